#!/usr/bin/env bash
# How the run and test commands take turns on a build folder (scripts/build-lock.sh): a second
# command waits, saying so, while another holds the folder's lock, and goes on once it is free; a
# TERM stops a waiting command at once, waiter and all; an unheld folder is taken without a word.
# Usage: build_lock_test.sh PATH/TO/build-lock.sh
set -euo pipefail
library=$1
work=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
mkfifo "$work/release" "$work/holding"

# The first command: takes the lock, reports it, holds it until told to let go (or for a minute).
hold='source "$1"; lock_builds "$2"; echo held >"$3"; read -r -t 60 _ <>"$4"'
bash -c "$hold" \
  holder "$library" "$work/build" "$work/holding" "$work/release" &
holder=$!
read -r _ <"$work/holding"

# The second: must wait, and say so, while the first holds the folder. Its lines come through a
# FIFO, read one by one as it writes them.
mkfifo "$work/second"
bash -c 'source "$1"; lock_builds "$2" "$3"; echo "got both"' \
  second "$library" "$work/build" "$work/other" >"$work/second" 2>&1 &
second=$!
exec {lines}<"$work/second"
read -r first <&"$lines" || first="(nothing)"
if [ "$first" != "== waiting for another build in $work/build to finish" ]; then
  echo "FAILED: the second command did not wait for the first; it said: $first"
  failed=1
fi
echo go >"$work/release"
wait "$holder"
holder=
read -r next <&"$lines" || next="(nothing)"
if ! wait "$second" || [ "$next" != "got both" ]; then
  echo "FAILED: the second command did not go on once the lock was free; it said: $next"
  failed=1
fi

# Told to stop while it waits, a command stops at once, as run.sh does with its trap, and leaves no
# waiter behind: nothing but the holder has the lock file open once it has gone.
bash -c "$hold" holder "$library" "$work/build" "$work/holding" "$work/release" &
holder=$!
read -r _ <"$work/holding"
bash -c 'source "$1"; trap "exit 143" TERM; lock_builds "$2"; echo "went on"' \
  second "$library" "$work/build" >"$work/second" 2>&1 &
second=$!
exec {lines}<"$work/second"
read -r _ <&"$lines"  # it waits
# Should it take the TERM only once the lock is free, the holder lets go after a minute.
kill -TERM "$second"
status=0
wait "$second" || status=$?
if ! kill -0 "$holder" 2>/dev/null || [ $status -ne 143 ]; then
  echo "FAILED: a waiting command told to stop did not stop at once (status $status; the holder" \
    "$(kill -0 "$holder" 2>/dev/null && echo "still holds the lock" || echo "had let go"))"
  failed=1
fi
# The processes, other than the holder and its children, that have the lock file open.
others_open() {
  local link pid
  for link in /proc/[0-9]*/fd/*; do
    [ "$link" -ef "$work/build/.build.lock" ] || continue
    pid=${link#/proc/}
    pid=${pid%%/*}
    [ "$pid" = "$holder" ] || [ "$(ps -o ppid= -p "$pid" | tr -d ' ')" = "$holder" ] || echo "$pid"
  done
}
deadline=$((SECONDS + 30))
while [ -n "$(others_open)" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
if [ -n "$(others_open)" ]; then
  echo "FAILED: the stopped command left a waiter behind: $(others_open | xargs ps -o pid=,args= -p)"
  failed=1
fi
echo go >"$work/release"
wait "$holder"
holder=

# Unheld: taken at once, quietly; unlock_builds lets another take it.
output=$(bash -c 'source "$1"; lock_builds "$2"; unlock_builds; flock --nonblock "$2/.build.lock" true && echo free' \
  quiet "$library" "$work/build")
if [ "$output" != free ]; then
  echo "FAILED: an unheld folder: '$output' (want only 'free')"
  failed=1
fi
exit $failed
