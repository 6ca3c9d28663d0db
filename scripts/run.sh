#!/usr/bin/env bash
# Installs what is missing, builds the optimised helper and its client, and shows the helper at
# work: starts it on a socket of its own in a fresh folder under /run (with a configuration file
# there that puts the mount point and the mount source in that folder too), sends it a mount
# request as an ordinary user and an unmount request as root with the client, prints both replies,
# and then lets the helper run until it exits by itself after 30 seconds without a request.
#
# Then, as its main part, runs the drive on this machine against the fake drive server (nothing to
# configure, nothing leaves the machine): signs up, mounts the drive at a temporary folder and
# shows, one line a check, files of another device appearing in the mount, reads, a write that
# reaches the server encrypted, a rename and a removal, and a folder's link opened from its URL
# alone (demo/drive_scenario.sh); where the machine cannot mount, it says so and shows the rest.
#
# With arguments, runs the helper in the foreground with those arguments instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the run started and must stop when it ends early: the helper, the scenario's process group
# (its server, host and device commands), and the helper's folder, with whatever is mounted in it.
helper=
scenario=
demo=
# Whether process $1 has ended (a child not yet waited for stays as a zombie).
ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat:0:1}" = Z ]
}
finish() {
  if [ -n "$helper" ]; then
    kill "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
    helper=
  fi
  if [ -n "$scenario" ]; then
    # The scenario stops its own server and host and removes its work folder. Its group gets the
    # keyboard's signal, as a group in the foreground would: bash reports a command it waits for
    # that another signal kills with a raw line ("Terminated"), one that SIGINT kills without.
    # Bash loses a trap that arrives while it reads a command substitution, so the signal goes
    # again each second until the scenario has ended (its cleanup ignores it); after 30 s, the
    # group is killed.
    for _ in $(seq 30); do
      kill -INT -- "-$scenario" 2>/dev/null || break
      for _ in $(seq 10); do
        ended "$scenario" && break 2
        sleep 0.1
      done
    done
    ended "$scenario" || kill -KILL -- "-$scenario" 2>/dev/null || true
    wait "$scenario" 2>/dev/null || true
    scenario=
  fi
  if [ -n "$demo" ]; then
    if mountpoint -q "$demo/Volumes/Quillbox"; then umount -l "$demo/Volumes/Quillbox"; fi
    rm -rf --one-file-system "$demo"
    demo=
  fi
}
# Ctrl-C or a TERM: stop at once, say so, and leave nothing behind.
interrupted() {
  trap - INT TERM
  echo
  echo "== run.sh: interrupted; stopping what it started"
  finish
  exit "$1"
}
trap finish EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

./scripts/install-deps.sh
source scripts/build-lock.sh
lock_builds build/release
cmake --preset release >/dev/null
# Only the helper and its client, the drive's host and the fake drive server: the library's tests
# and benchmarks are not part of the run.
cmake --build --preset release --target tolvane tolvane-client drive_host fake_drive_server
unlock_builds
bin=build/release/Tolvane

if [ $# -gt 0 ]; then
  trap - EXIT INT TERM
  exec "$bin/tolvane" "$@"
fi
helper_demo() {
  # Under /run, not /tmp: every folder above the mount point and the source must belong to root and
  # be writable by no one else.
  demo=$(mktemp -d /run/quillbox-demo.XXXXXX)
  # Ordinary users must reach the socket and the client.
  chmod 0755 "$demo"
  mkdir -m 0755 "$demo/Volumes"
  printf '{"mountPoint": "%s", "source": "%s"}\n' "$demo/Volumes/Quillbox" "$demo/MountSource" \
    >"$demo/tolvane.json"
  install -m 0755 "$bin/tolvane-client" "$demo/tolvane-client"
  socket="$demo/tolvane.sock"

  # The user who called sudo, or else nobody.
  uid=${SUDO_UID:-65534}
  gid=${SUDO_GID:-65534}
  if [ "$uid" -eq 0 ]; then uid=65534 gid=65534; fi

  echo "== starting the helper on $socket (its log follows)"
  "$bin/tolvane" --socket "$socket" --config "$demo/tolvane.json" --log-stderr &
  helper=$!
  for _ in $(seq 50); do
    [ -S "$socket" ] && break
    sleep 0.1
  done

  echo "== mount, asked by uid $uid gid $gid"
  setpriv --reuid "$uid" --regid "$gid" --clear-groups "$demo/tolvane-client" mount --socket "$socket" ||
    true
  echo "== unmount, asked by root"
  "$demo/tolvane-client" unmount --socket "$socket" || true

  echo "== waiting for the helper to exit by itself after 30 idle seconds"
  status=0
  wait "$helper" || status=$?
  helper=
  echo "== the helper exited with status $status"
}

if [ "$(id -u)" -ne 0 ]; then
  echo "== run.sh: not root: the helper's demonstration needs root (it creates folders, hands"
  echo "   them to users and mounts); going on with the drive"
else
  helper_demo
fi

echo
echo "== the drive, end to end, against the fake drive server on this machine"
# In a process group of its own, so that Ctrl-C reaches only this script, which then stops the
# scenario as a whole (and the scenario its server and host) instead of having the scenario check
# programs that the keyboard's signal killed under it. Waited for in the background, so that a
# signal is taken at once; with SIGINT as it is in the foreground (a command started in the
# background ignores it), for `finish` stops it with SIGINT.
setsid env --default-signal=INT bash demo/drive_scenario.sh \
  build/release/tests/support/fake_drive_server/fake_drive_server build/release/demo/drive_host &
scenario=$!
status=0
wait "$scenario" || status=$?
scenario=
# 77: every check held, but this machine could not mount.
[ $status -eq 0 ] || [ $status -eq 77 ]
