# Shared steps of the drive's scripts (sourced): a work folder, the fake drive server, two devices
# of one account (this one, "host", and "other"), and the host serving the drive at "$mnt".
# The caller sets server_bin and host_bin first; `cleanup` stops whatever was started.

# Ends the script with status 2 unless "$2" is a whole number from 1 to 999999999, saying that
# the knob named "$1" takes one: a loop over no runs, seconds or files checks nothing, and would
# pass. Leading zeros are refused too, as bash would read such a number as octal.
require_count() {
  [[ $2 =~ ^[1-9][0-9]{0,8}$ ]] ||
    refuse_knob "$1" "a whole number from 1 to 999999999" "$2"
}

# Ends the script with status 2, saying that the knob "$1" takes "$2" and got "$3".
refuse_knob() {
  echo "$(basename "$0" .sh): $1 takes $2, got '$3'" >&2
  exit 2
}

# Ends the script with status 2, naming the first of "$@" that is no program it can run: a wrong
# path would otherwise show only later, as a server that never answers or a failed set-up.
require_programs() {
  local program
  for program in "$@"; do
    [ -f "$program" ] && [ -x "$program" ] ||
      { echo "$(basename "$0" .sh): no program $program (build it first)" >&2; exit 2; }
  done
}

work=$(mktemp -d /tmp/quillbox-drive.XXXXXX)
chmod 0700 "$work"
mnt="$work/Quillbox"
mkdir -m 0700 "$mnt" "$work/run-host" "$work/run-other"
server_pid=
host_pid=
host_flags=()

cleanup() {
  # Told again to stop while it cleans up (run.sh repeats a signal that bash may have lost): it
  # finishes first.
  trap '' INT TERM
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null
    wait "$host_pid" 2>/dev/null
  fi
  # Only the host mounts there (the folder is this run's own); a host that ended cleanly unmounted.
  if mountpoint -q "$mnt"; then umount -l "$mnt"; fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  if [ -n "${QUILLBOX_KEEP_WORK:-}" ]; then
    echo "kept $work"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
# Told to stop (Ctrl-C, or a TERM to the script's process group): stop at once, check nothing more.
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs "$@" until it succeeds, for at most $1 seconds.
within() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# Starts the fake drive server with "$@" and a second device; sets api and other_token.
start_server() {
  : >"$work/server.out"
  "$server_bin" --devices 2 "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  within 10 bash -c "[ \$(wc -l <'$work/server.out') -ge 2 ]" || return 1
  api="http://127.0.0.1:$(sed -n 1p "$work/server.out")/api/"
  other_token=$(sed -n 2p "$work/server.out")
}

# A command of device $1 ("host" or "other"), each with its own container and runtime folder;
# its log goes to $work/$1.err.
device() {
  local name=$1
  shift
  XDG_RUNTIME_DIR="$work/run-$name" "$host_bin" --server "$api" --container "$work/$name" "$@" \
    2>>"$work/$name.err"
}

# Signs this device up, sets up the keys, and gives the other device the keys by recovery.
set_up_account() {
  echo "a demo password" | device host sign-up "Demo User" demo@example.test >/dev/null &&
    device host set-up "$work/recovery-key" >/dev/null &&
    device other adopt "$other_token" "$(cat "$work/host/user-id")" >/dev/null &&
    device other recover "$work/recovery-key" >/dev/null
}

# Serves the drive at $mnt with host_flags in the background; waits until it is mounted.
start_host() {
  : >"$work/host.out"
  XDG_RUNTIME_DIR="$work/run-host" "$host_bin" --server "$api" --container "$work/host" \
    "${host_flags[@]}" serve "$mnt" >"$work/host.out" 2>>"$work/host.err" &
  host_pid=$!
  # A host that ended (it could not start) is not waited for.
  within 60 host_mounted_or_ended && grep -q '^mounted$' "$work/host.out"
}
host_mounted_or_ended() { grep -q '^mounted$' "$work/host.out" || host_ended; }

# Whether the host has ended (it may not have been waited for yet).
host_ended() {
  local stat
  stat=$(cat "/proc/$host_pid/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat:0:1}" = Z ]
}

# Aborts the FUSE connection number $1: the kernel ends it as if its server had gone. Where the
# connections' control files are not mounted (in a container, say), they are mounted for this in a
# mount namespace of its own, which leaves the system as it was.
abort_connection() {
  local control=/sys/fs/fuse/connections
  if [ -e "$control/$1/abort" ]; then
    echo 1 >"$control/$1/abort"
  else
    unshare --mount --propagation private \
      sh -c 'mount -t fusectl fusectl "$1" && echo 1 >"$1/$2/abort"' abort "$control" "$1"
  fi
}

# Unmounts and waits for the host to exit; answers its exit status. The host serves until the
# kernel ends its FUSE connection, which happens once no mount of it is left in any mount
# namespace. A process that made a mount namespace of its own while the drive was mounted (a
# service started with PrivateTmp, say, or `unshare -m`) holds a copy of the mount that the umount
# here does not remove, and the host would wait for it for ever. So when the host has not ended
# $unmount_grace_seconds seconds after the umount, this says so and aborts the connection, which
# ends the host's session as an unmount does; the copy elsewhere then answers every access with an
# error. Should that fail, the host is killed.
unmount_grace_seconds=10
stop_host() {
  local status=0 device connection=
  # The connection is named by the minor number of the mount's device (its major is 0).
  device=$(mountpoint -d "$mnt" 2>/dev/null) && connection=${device#*:}
  umount "$mnt" || umount -l "$mnt"
  if ! within "$unmount_grace_seconds" host_ended; then
    echo "   the host still serves $unmount_grace_seconds s after the unmount: another mount namespace holds a copy of the mount; aborting its FUSE connection${connection:+ $connection}"
    if [ -z "$connection" ] || ! abort_connection "$connection" || ! within 10 host_ended; then
      echo "   the connection could not be aborted; killing the host"
      kill -KILL "$host_pid"
    fi
  fi
  wait "$host_pid" || status=$?
  host_pid=
  return $status
}
