#!/usr/bin/env bash
# The drive scripts' unmount (stop_host in demo/drive_common.sh) while another mount namespace holds
# a copy of the mount, made by a process that unshared its namespace while the drive was mounted:
# the host would serve that copy for ever. The unmount says so after its grace time and aborts the
# FUSE connection; the host ends with status 0 and the copy is dead. Each case runs in a mount
# namespace of its own, with the connections' control files (/sys/fs/fuse/connections) mounted or
# hidden, as in a container: the unmount then mounts them for itself.
# Needs root and /dev/fuse (exit status 77 without).
# Usage: drive_unmount_test.sh PATH/TO/demo FAKE_DRIVE_SERVER DRIVE_HOST
set -uo pipefail
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "needs root and /dev/fuse to mount"
  exit 77
fi
if [ $# -eq 3 ]; then
  failed=0
  for case in mounted hidden; do
    unshare --mount --propagation private bash "$0" "$@" "$case" || failed=1
  done
  exit $failed
fi

demo=$1 server_bin=$2 host_bin=$3 kind=$4
if [ "$kind" = mounted ]; then
  mount -t fusectl fusectl /sys/fs/fuse/connections
else
  mount -t tmpfs -o size=4k,mode=0555 none /sys/fs/fuse/connections
fi
source "$demo/drive_common.sh"
copy_pid=
trap '[ -z "$copy_pid" ] || kill "$copy_pid"; cleanup' EXIT
unmount_grace_seconds=2

start_server || { echo "$kind: the server did not start"; exit 1; }
echo "a demo password" | device host sign-up "Demo User" demo@example.test >/dev/null &&
  device host set-up "$work/recovery-key" >/dev/null || { echo "$kind: no account"; exit 1; }
start_host || { echo "$kind: the host did not mount"; tail -20 "$work/host.err"; exit 1; }

# A namespace of its own, with a private copy of every mount, this one's too.
unshare --mount sleep 600 &
copy_pid=$!
# Until unshare has made its namespace, the child's mount table is still this one's, which holds
# the mount: only a table of another namespace shows the copy.
in_copy() {
  [ "$(readlink "/proc/$copy_pid/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] &&
    grep -q " $mnt " "/proc/$copy_pid/mountinfo"
}
within 20 in_copy || { echo "$kind: no copy of the mount"; exit 1; }

failed=0
status=0
stop_host >"$work/stop.out" || status=$?
if [ $status -ne 0 ] ||
  ! grep -q "another mount namespace holds a copy of the mount; aborting its FUSE connection [0-9]*$" "$work/stop.out" ||
  [ "$(wc -l <"$work/stop.out")" -ne 1 ]; then
  echo "FAILED: control files $kind: the host ended with status $status (want 0); the unmount said:"
  cat "$work/stop.out"
  tail -20 "$work/host.err"
  failed=1
fi
# --root: entering a mount namespace resets the root to the namespace's own, which in a chroot (a
# CI root) is not this test's.
if error=$(nsenter --target "$copy_pid" --mount --root ls "$mnt" 2>&1) ||
  [[ $error != *"Transport endpoint is not connected"* ]]; then
  echo "FAILED: control files $kind: the copy of the mount still answers: $error"
  failed=1
fi
exit $failed
