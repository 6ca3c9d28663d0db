# Sourced by the run and test commands: `lock_builds FOLDER...` takes an exclusive lock on each
# build folder (a file ".build.lock" in it) and holds it until the script exits or calls
# `unlock_builds`, so that two commands never build, or run what they built, in one folder at once
# (the second one's build would fail on files the first one is writing). When another command
# holds a lock, it says so and waits for it; a TERM or an INT (Ctrl-C) stops the script while it
# waits, as at any other time. The folders are locked in sorted order, so commands that lock
# several never wait for one another in a circle.
#
# Another local user may be able to write a build folder. So the lock file is opened without
# following a symbolic link and without waiting on a FIFO, is made with mode 0600 and kept closed
# to others, and anything else in its place (a link, a FIFO, a file of another user's) is refused
# with a line that says what to do, as is a build folder of another user's (one that a run as root
# built, used by an ordinary user). The locks are held by scripts/build-lock-hold.py, a process
# that ends when this shell lets go (`unlock_builds`) or ends.
build_lock_holder_script="$(dirname "${BASH_SOURCE[0]}")/build-lock-hold.py"
build_lock_pipe=
build_lock_holder=

lock_builds() {
  local folders=() line
  unlock_builds
  mapfile -t folders < <(printf '%s\n' "$@" | sort -u)
  exec {build_lock_pipe}< <(exec python3 "$build_lock_holder_script" "${0##*/}" "${folders[@]}" </dev/null)
  build_lock_holder=$!
  # Waits in `read`, which lets this shell's traps run at once.
  while read -r line <&"$build_lock_pipe"; do
    case $line in
      held) return 0 ;;
      waiting\ *) echo "== waiting for another build in ${line#waiting } to finish" ;;
    esac
  done
  unlock_builds
  return 1  # the holder said why
}

unlock_builds() {
  [ -n "$build_lock_pipe" ] || return 0
  exec {build_lock_pipe}<&-
  # A child of this shell may still have the pipe open: end the holder here and now.
  kill "$build_lock_holder" 2>/dev/null || true
  wait "$build_lock_holder" 2>/dev/null || true
  build_lock_pipe=
  build_lock_holder=
}
