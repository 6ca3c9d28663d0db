#!/usr/bin/env bash
# How the run and test commands take turns on a build folder (scripts/build-lock.sh): a second
# command waits, saying so, while another holds the folder's lock, and goes on once it is free; an
# unheld folder is taken without a word.
# Usage: build_lock_test.sh PATH/TO/build-lock.sh
set -euo pipefail
library=$1
work=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
mkfifo "$work/release" "$work/holding"

# The first command: takes the lock, reports it, holds it until told to let go.
bash -c 'source "$1"; lock_builds "$2"; echo held >"$3"; read -r _ <"$4"' \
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

# Unheld: taken at once, quietly; unlock_builds lets another take it.
output=$(bash -c 'source "$1"; lock_builds "$2"; unlock_builds; flock --nonblock "$2/.build.lock" true && echo free' \
  quiet "$library" "$work/build")
if [ "$output" != free ]; then
  echo "FAILED: an unheld folder: '$output' (want only 'free')"
  failed=1
fi
exit $failed
