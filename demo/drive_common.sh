# Shared steps of the drive's scripts (sourced): a work folder, the fake drive server, two devices
# of one account (this one, "host", and "other"), and the host serving the drive at "$mnt".
# The caller sets server_bin and host_bin first; `cleanup` stops whatever was started.

work=$(mktemp -d /tmp/quillbox-drive.XXXXXX)
chmod 0700 "$work"
mnt="$work/Quillbox"
mkdir -m 0700 "$mnt" "$work/run-host" "$work/run-other"
server_pid=
host_pid=
host_flags=()

cleanup() {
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
  within 60 grep -q '^mounted$' "$work/host.out"
}

# Unmounts and waits for the host to exit; answers its exit status.
stop_host() {
  local status=0
  umount "$mnt" || umount -l "$mnt"
  wait "$host_pid" || status=$?
  host_pid=
  return $status
}
