#!/usr/bin/env bash
# Soaks the sync engine's event loop: the engine runs in a process of its own while the fake drive
# server changes the drive and drops, stalls, refuses and ends its event stream at random. At the
# end the database must equal the server's tree, the engine's memory and thread count must have
# stayed flat, and its status must say it is up to date. Prints the figures.
#
#   scripts/sync-soak.sh [SECONDS] [PRESET]      (defaults: 600 seconds, the "asan" preset)
#
# The test suite runs the same soak for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
preset=${2:-asan}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target sync_tests -j3
QUILLBOX_SYNC_SOAK_SECONDS="$seconds" "build/$preset/tests/sync/sync_tests" \
  --gtest_filter='SyncEventProcessTest.SoakThroughDropsStallsRefusalsAndRestarts'
