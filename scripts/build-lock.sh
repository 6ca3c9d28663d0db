# Sourced by the run and test commands: `lock_builds FOLDER...` takes an exclusive lock on each
# build folder (a file ".build.lock" in it) and holds it until the script exits or calls
# `unlock_builds`, so that two commands never build, or run what they built, in one folder at once
# (the second one's build would fail on files the first one is writing). When another command
# holds a lock, it says so and waits for it. The folders are locked in sorted order, so commands
# that lock several never wait for one another in a circle.
lock_builds() {
  local folder fd
  build_lock_fds=()
  while read -r folder; do
    mkdir -p "$folder"
    exec {fd}>>"$folder/.build.lock"
    if ! flock --nonblock "$fd"; then
      echo "== waiting for another build in $folder to finish"
      flock "$fd"
    fi
    build_lock_fds+=("$fd")
  done < <(printf '%s\n' "$@" | sort -u)
}

unlock_builds() {
  local fd
  for fd in "${build_lock_fds[@]}"; do exec {fd}>&-; done
  build_lock_fds=()
}
