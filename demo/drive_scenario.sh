#!/usr/bin/env bash
# The drive end to end on this machine, against the fake drive server (nothing leaves the
# machine): signs up, sets up keys, mounts the drive at a temporary folder and shows, one line a
# check, what happens when another device of the account adds files, when files are read, written,
# renamed and removed through the mount, and when a folder's link is opened by someone holding
# only its URL. Then unmounts and stops everything it started.
#
#   drive_scenario.sh FAKE_DRIVE_SERVER DRIVE_HOST
#
# Where the machine cannot mount (no /dev/fuse, not root), it says so and shows the rest through
# a second, unmounted device. Exit status: 0 every check held, 1 a check failed, 77 the checks
# without the mount held but the mount could not be shown, 2 a program path where no program is.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: drive_scenario.sh FAKE_DRIVE_SERVER DRIVE_HOST" >&2
  exit 2
fi
server_bin=$1
host_bin=$2

source "$(dirname "$0")/drive_common.sh"
require_programs "$server_bin" "$host_bin"

failures=0
step() { echo "== $*"; }
ok() { echo "   ok: $*"; }
fail() {
  echo "   FAILED: $*"
  failures=$((failures + 1))
}

step "starting the fake drive server on 127.0.0.1"
start_server && ok "the server answers at $api" || {
  fail "the server did not start"
  exit 1
}

step "signing up, setting up end-to-end keys, recovering them on another device"
set_up_account &&
  ok "signed up; keys set up; another device of the account holds them by recovery" ||
  fail "sign-up, key set-up or the other device's recovery"

head -c 200000 /dev/urandom >"$work/photo.bin"
printf 'Shopping list:\n- bread\n- tea\n' >"$work/notes.txt"
step "the other device adds an encrypted file"
device other mkdir Photos >/dev/null &&
  device other put "$work/photo.bin" Photos/photo.bin >/dev/null &&
  ok "Photos/photo.bin (200000 bytes) uploaded encrypted" || fail "the other device's upload"

can_mount=yes
why=
if [ "$(id -u)" -ne 0 ]; then
  can_mount=no why="not root"
elif [ ! -c /dev/fuse ]; then
  can_mount=no why="no /dev/fuse"
fi

if [ $can_mount = yes ]; then
  step "mounting the drive at $mnt"
  if start_host && grep -q " $mnt fuse" /proc/mounts; then
    ok "the drive is mounted (pid $host_pid)"
  else
    fail "the drive did not mount; its log:"
    tail -20 "$work/host.err"
    can_mount=no why="the host could not mount"
  fi
fi

if [ $can_mount = yes ]; then
  step "the other device's files appear in the mount, also one added while it is mounted"
  listed() { ls "$mnt" | grep -qx notes.txt && ls "$mnt/Photos" | grep -qx photo.bin; }
  ls "$mnt" "$mnt/Photos" >/dev/null
  device other put "$work/notes.txt" notes.txt >/dev/null || fail "the other device's upload"
  added=$SECONDS
  within 20 listed &&
    ok "within $((SECONDS - added)) s of its upload: $(ls -1 "$mnt" | tr '\n' ' ')and Photos/: $(ls -1 "$mnt/Photos" | tr '\n' ' ')" ||
    fail "they did not appear within 20 s"

  step "cat of a file gives its bytes"
  cat "$mnt/notes.txt" | cmp -s - "$work/notes.txt" && cmp -s "$mnt/Photos/photo.bin" "$work/photo.bin" &&
    ok "notes.txt and Photos/photo.bin read back exactly, decrypted on the fly" ||
    fail "the bytes read differ"

  step "a file written into the mount is uploaded"
  head -c 3000000 /dev/urandom >"$work/written.bin"
  cp "$work/written.bin" "$mnt/report.bin" && sync "$mnt/report.bin"
  reads_back() { device other cat report.bin 2>/dev/null | cmp -s - "$work/written.bin"; }
  if within 60 reads_back; then
    ok "the server's stored object, fetched and decrypted by the other device, equals the 3000000 bytes written"
  else
    fail "the other device did not read the written bytes from the server within 60 s"
  fi

  step "a rename and a removal reach the server"
  mv "$mnt/report.bin" "$mnt/Photos/report-final.bin" && rm "$mnt/notes.txt"
  moved_and_removed() {
    local listing inner
    listing=$(device other ls 2>/dev/null) && inner=$(device other ls Photos 2>/dev/null) &&
      ! grep -qx notes.txt <<<"$listing" && ! grep -qx report.bin <<<"$listing" &&
      grep -qx report-final.bin <<<"$inner"
  }
  if within 30 moved_and_removed; then
    ok "the other device sees Photos/report-final.bin, and neither report.bin nor notes.txt"
  else
    fail "the other device does not see the rename and the removal within 30 s"
  fi
else
  step "cannot mount here ($why): the rest goes through an unmounted device"
  device other put "$work/notes.txt" notes.txt >/dev/null || fail "the other device's upload"
  got=$(device host cat notes.txt 2>/dev/null)
  [ "$got" = "$(cat "$work/notes.txt")" ] &&
    ok "this device reads notes.txt from the server, decrypted: exact" ||
    fail "this device's read of notes.txt"
  head -c 3000000 /dev/urandom >"$work/written.bin"
  device host put "$work/written.bin" report.bin >/dev/null &&
    device other cat report.bin 2>/dev/null | cmp -s - "$work/written.bin" &&
    ok "a file this device uploads reads back exactly on the other device" ||
    fail "the upload of this device"
fi

step "a link to the shared folder opens for a reader holding only the URL"
url=$(device other link Photos 2>/dev/null)
opened=$("$host_bin" --server "$api" open-link "$url" 2>/dev/null)
if grep -qx "shared: Photos" <<<"$opened" && grep -qx "item: photo.bin" <<<"$opened"; then
  ok "$url opens to: $(tr '\n' ' ' <<<"$opened")"
else
  fail "the link did not open: $opened"
fi
tampered="${url%?}A"
[ "$tampered" = "$url" ] && tampered="${url%?}B"
if ! "$host_bin" --server "$api" open-link "$tampered" >/dev/null 2>&1; then
  ok "a link with another secret opens nothing"
else
  fail "a link with another secret opened"
fi

if [ $can_mount = yes ]; then
  step "unmounting"
  status=0
  stop_host || status=$?
  [ $status -eq 0 ] && ok "unmounted; the host exited with status 0" ||
    fail "the host exited with status $status"
fi

step "stopping the server"
kill "$server_pid" && wait "$server_pid"
server_pid=
ok "stopped; removing $work"

if [ $failures -gt 0 ]; then
  echo "== $failures check(s) FAILED"
  exit 1
fi
if [ $can_mount = no ]; then
  echo "== every check held; the mount could not be shown ($why)"
  exit 77
fi
echo "== every check held"
