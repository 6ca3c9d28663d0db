#!/usr/bin/env bash
# Soaks the sync engine's event loop: the engine runs in a process of its own while the fake drive
# server changes the drive and drops, stalls, refuses and ends its event stream at random. At the
# end the database must equal the server's tree, the engine's memory and thread count must have
# stayed flat, and its status must say it is up to date. Prints the figures.
#
#   scripts/sync-soak.sh [SECONDS] [PRESET]      (defaults: 600 seconds, the "asan" preset)
#
# SECONDS is a whole number from 1 to 999999999; anything else, or more arguments, is refused
# with exit status 2 before anything is built. The test suite runs the same soak for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 2 ]; then
  echo "usage: scripts/sync-soak.sh [SECONDS] [PRESET]" >&2
  exit 2
fi
seconds=${1:-600}
preset=${2:-asan}
# A soak of no seconds, or of seconds the test reads as something else, would soak nothing.
if ! [[ $seconds =~ ^[1-9][0-9]{0,8}$ ]]; then
  echo "sync-soak: SECONDS takes a whole number from 1 to 999999999, got '$seconds'" >&2
  exit 2
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target sync_tests -j3
QUILLBOX_SYNC_SOAK_SECONDS="$seconds" "build/$preset/tests/sync/sync_tests" \
  --gtest_filter='SyncEventProcessTest.SoakThroughDropsStallsRefusalsAndRestarts'
