#!/usr/bin/env bash
# scripts/sync-soak.sh given SECONDS that are no whole number of seconds, or too many arguments:
# it refuses them with a line saying what it takes and exit status 2, before it configures or
# builds anything (a soak of no seconds would soak nothing, and pass).
# Usage: sync_soak_usage_test.sh PATH/TO/scripts
set -uo pipefail
scripts=$1
failed=0
# A cmake that only says it ran: a script that went on would configure and build nothing.
stand_ins=$(mktemp -d)
trap 'rm -rf "$stand_ins"' EXIT
printf '#!/bin/sh\necho "cmake ran"\nexit 99\n' >"$stand_ins/cmake"
chmod +x "$stand_ins/cmake"
# check EXPECTED-LINE ARGUMENTS...
check() {
  local want=$1 status=0 output
  shift
  output=$(PATH="$stand_ins:$PATH" bash "$scripts/sync-soak.sh" "$@" 2>&1) || status=$?
  if [ $status -ne 2 ] || [ "$output" != "$want" ]; then
    echo "FAILED: sync-soak.sh $*: status $status (want 2), said:"
    echo "$output"
    echo "(want: $want)"
    failed=1
  fi
}
for bad in abc 0 -3 2.5 12x 007 1234567890; do
  check "sync-soak: SECONDS takes a whole number from 1 to 999999999, got '$bad'" "$bad"
done
check "usage: scripts/sync-soak.sh [SECONDS] [PRESET]" 30 asan extra
exit $failed
