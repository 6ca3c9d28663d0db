#!/usr/bin/env bash
# Nothing acknowledged is lost: runs the drive's host against the fake drive server, writes files
# through the mount (each closed; every second one also fsynced), renames some and moves some into
# a folder, mostly while their first upload is still under way, and kills the
# host with SIGKILL at a random moment of the writes, commits and uploads; then restarts it, again
# and again. At the end it restarts the host once more, lets it settle, and compares the server's
# tree, every object fetched and decrypted by another device of the account, with what the mount
# acknowledged: a write is acknowledged when its close (and fsync) returned success, a rename
# when mv returned. The server fails at random throughout the runs (503 answers and connections
# dropped after the request was handled) unless FAULT_RATE=0.
#
#   drive_kill_runs.sh FAKE_DRIVE_SERVER DRIVE_HOST [RUNS]
#
# RUNS (default $QUILLBOX_KILL_RUNS, else 5) is a whole number of at least 1, FAULT_RATE a number
# from 0 to 1. QUILLBOX_KILL_RENAMES=0 leaves the renames and moves out (1, the default, keeps
# them). Other values are refused with exit status 2, and so is a program path where no program is.
# Needs root and /dev/fuse (exit status 77 without).
# Exit status 0 when every run asked for ran (the host mounted, and was still serving when it was
# killed), no acknowledged byte was lost, no object is corrupted and no acknowledged file is on the
# server twice, 1 otherwise.
set -uo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: drive_kill_runs.sh FAKE_DRIVE_SERVER DRIVE_HOST [RUNS]" >&2
  exit 2
fi
server_bin=$1
host_bin=$2
runs=${3:-${QUILLBOX_KILL_RUNS:-5}}
fault_rate=${FAULT_RATE:-0.05}
renames=${QUILLBOX_KILL_RENAMES:-1}

source "$(dirname "$0")/drive_common.sh"
require_count "RUNS (or QUILLBOX_KILL_RUNS)" "$runs"
[[ $fault_rate =~ ^(0|0?\.[0-9]+|1|1\.0*)$ ]] ||
  refuse_knob FAULT_RATE "a number from 0 to 1" "$fault_rate"
[[ $renames =~ ^[01]$ ]] || refuse_knob QUILLBOX_KILL_RENAMES "0 or 1" "$renames"
require_programs "$server_bin" "$host_bin"

if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "drive_kill_runs: needs root and /dev/fuse to mount; skipped"
  exit 77
fi
mkdir -m 0700 "$work/src"
writer_pid=
stop_writer() {
  if [ -n "$writer_pid" ]; then
    kill "$writer_pid" 2>/dev/null
    wait "$writer_pid" 2>/dev/null
  fi
  writer_pid=
}
trap 'stop_writer; cleanup' EXIT

start_server --faults "$fault_rate" || { echo "no server"; exit 1; }
set_up_account || { echo "account set-up failed"; exit 1; }
[ "$fault_rate" != 0 ] && kill -USR1 "$server_pid"

# The journal of acknowledgements: "WRITE name sha256", "MOVING old new" before a rename and
# "MOVED old new" once mv returned.
journal="$work/journal"
: >"$journal"
writer() {
  local run=$1 i=0 size name digest previous=
  while true; do
    i=$((i + 1))
    name="r$run-$i.bin"
    size=$(((RANDOM * 32768 + RANDOM) % 3000000))
    head -c "$size" /dev/urandom >"$work/src/$name"
    digest=$(sha256sum <"$work/src/$name" | cut -d' ' -f1)
    local copied=0
    if [ $((i % 2)) -eq 0 ]; then
      # dd with conv=fsync: the close comes after an fsync of the file.
      dd if="$work/src/$name" of="$mnt/$name" bs=1M conv=fsync status=none 2>/dev/null && copied=1
    else
      cp "$work/src/$name" "$mnt/$name" 2>/dev/null && copied=1
    fi
    # The journal keeps the digest; the source goes, so that long runs do not fill the disk.
    rm -f "$work/src/$name"
    [ $copied -eq 1 ] || continue
    echo "WRITE $name $digest" >>"$journal"
    if [ "$renames" = 1 ] && [ $((i % 3)) -eq 0 ] && [ -n "$previous" ]; then
      # Every second one of these goes into the folder as well.
      local target="moved-$previous"
      [ $((i % 6)) -eq 0 ] && target="Moved/$previous"
      echo "MOVING $previous $target" >>"$journal"
      mv "$mnt/$previous" "$mnt/$target" 2>/dev/null &&
        echo "MOVED $previous $target" >>"$journal"
      previous=
    else
      previous=$name
    fi
  done
}

# A run counts once its host was killed while it served: a run that could not start, or whose
# host ended by itself, tested nothing, and the loop ends there as failed.
runs_done=0
fewer_runs() {
  echo "drive_kill_runs: $runs_done of $runs runs done: FAILED; the host's log ends:"
  tail -20 "$work/host.err"
  exit 1
}
for run in $(seq 1 "$runs"); do
  start_host || { echo "run $run: the host did not mount"; fewer_runs; }
  # The folder the moves go to, made once (the server may refuse a try).
  if [ "$renames" = 1 ] && [ ! -d "$mnt/Moved" ]; then
    within 30 mkdir -p "$mnt/Moved" 2>/dev/null || { echo "run $run: no folder for the moves"; exit 1; }
  fi
  writer "$run" &
  writer_pid=$!
  # A random moment within the first three seconds of writes, commits and uploads.
  sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  if host_ended; then
    stop_writer
    echo "run $run: the host ended by itself before it was killed"
    fewer_runs
  fi
  kill -9 "$host_pid"
  wait "$host_pid" 2>/dev/null
  host_pid=
  stop_writer
  umount -l "$mnt" 2>/dev/null
  runs_done=$((runs_done + 1))
  echo "run $run: killed the host after $(grep -c '^WRITE' "$journal") acknowledged writes and" \
    "$(grep -c '^MOVED' "$journal") acknowledged renames in all"
done
[ "$runs_done" -eq "$runs" ] || fewer_runs

# Settle: faults end, the host runs once more until every acknowledged file is on the server.
[ "$fault_rate" != 0 ] && kill -USR2 "$server_pid"
start_host || { echo "the final host did not mount"; exit 1; }
python3 - "$journal" >"$work/expected" <<'EOF'
import sys
files = {}
pending = {}
for line in open(sys.argv[1]):
    kind, a, b = line.split()
    if kind == "WRITE":
        files[a] = b
    elif kind == "MOVING":
        pending[a] = b
    elif kind == "MOVED":
        files[b] = files.pop(a)
        pending.pop(a, None)
# A rename that may or may not have happened: either name is acknowledged.
for old, new in pending.items():
    if old in files:
        print(f"{files.pop(old)} {old}|{new}")
for name, digest in sorted(files.items()):
    print(f"{digest} {name}")
EOF
# Writes its verdict to $work/verdict, replacing the one before: only the last is shown.
compare() {
  device other sums >"$work/sums" 2>/dev/null
  python3 - "$work/expected" "$work/sums" >"$work/verdict" <<'EOF'
import sys
expected = [line.split() for line in open(sys.argv[1])]
stored = {}
for line in open(sys.argv[2]):
    digest, name = line.rstrip("\n").split("  ", 1)
    stored[name] = digest
lost = [names for digest, names in expected
        if not any(stored.get(n) == digest for n in names.split("|"))]
corrupted = [n for n, d in stored.items() if d == "unreadable"]
# A file renamed for sure is under its new name (else it counts as lost). Its old name is
# counted when the server still has it too: a copy left by a run killed after the server
# completed an upload and before the host recorded it (the next run sends the file again).
renamed = [names for digest, names in expected if "|" not in names and (
           names.startswith("moved-") or names.startswith("Moved/"))]
moved = [names for names in renamed if names.startswith("Moved/")]
acknowledged = {n for digest, names in expected for n in names.split("|")}
stale = [n for n in renamed
         if n.split("/", 1)[-1].removeprefix("moved-") in stored.keys() - acknowledged]
# A duplicate: one more file on the server with the content of an acknowledged one (each write's
# content is random, so equal digests are copies): the file sent again under a free name
# ("name (1).bin"), or left under its old name as well, after a completion whose answer was lost.
# The empty file's digest is left out: two empty writes are no copy.
empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
copies = {}
for name, digest in stored.items():
    copies.setdefault(digest, []).append(name)
duplicates = []
for digest, names in expected:
    held = sorted(copies.get(digest, [])) if digest != empty else []
    kept = next((n for n in held if n in names.split("|")), held[0] if held else None)
    duplicates += [n for n in held if n != kept]
print(f"{len(expected)} acknowledged files, {len(stored)} on the server, "
      f"{len(lost)} lost or different, {len(corrupted)} unreadable, "
      f"{len(renamed)} acknowledged renames checked ({len(moved)} into a folder), "
      f"{len(stale)} old names also left, {len(duplicates)} duplicates")
for names in lost[:10]:
    print("  lost:", names)
for names in stale[:10]:
    print("  also under its old name:", names)
for name in duplicates[:10]:
    print("  duplicate:", name)
sys.exit(1 if lost or corrupted or duplicates else 0)
EOF
}
if within 180 compare; then
  status=0
else
  status=1
fi
cat "$work/verdict"
if [ $status -ne 0 ] && [ -n "${QUILLBOX_KEEP_WORK:-}" ] && command -v gdb >/dev/null; then
  gdb -p "$host_pid" -batch -ex "thread apply all bt" >"$work/host.stacks" 2>&1
fi
stop_host
if [ $status -eq 0 ]; then
  echo "drive_kill_runs: $runs_done runs, fault rate $fault_rate: nothing acknowledged was lost or" \
    "duplicated"
else
  echo "drive_kill_runs: $runs_done runs: acknowledged data LOST, corrupted or DUPLICATED; the host's" \
    "log ends:"
  tail -30 "$work/host.err"
fi
exit $status
