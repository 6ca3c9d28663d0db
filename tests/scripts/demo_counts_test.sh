#!/usr/bin/env bash
# The drive's scripts in demo/ given a count, a duration, a size or a rate that is no such number:
# each refuses it with a line naming the knob and exit status 2, before it starts anything. A loop
# over no runs would otherwise check nothing and pass.
# Usage: demo_counts_test.sh PATH/TO/demo
set -uo pipefail
demo=$1
# No program is started: these stand in for the server and the host.
programs="/nonexistent/fake_drive_server /nonexistent/drive_host"
count="takes a whole number from 1 to 999999999"
failed=0
# check SCRIPT ENVIRONMENT ARGUMENTS EXPECTED-LINE
check() {
  local script=$1 environment=$2 arguments=$3 want=$4 status=0 output
  # shellcheck disable=SC2086 # the environment and the arguments are meant to split
  output=$(env $environment bash "$demo/$script" $arguments 2>&1) || status=$?
  if [ $status -ne 2 ] || [ "$output" != "$want" ]; then
    echo "FAILED: $environment $script $arguments: status $status (want 2), said:"
    echo "$output"
    echo "(want: $want)"
    failed=1
  fi
}
for bad in abc 0 -3 2.5 12x 007 1234567890; do
  check drive_kill_runs.sh "" "$programs $bad" \
    "drive_kill_runs: RUNS (or QUILLBOX_KILL_RUNS) $count, got '$bad'"
  check drive_kill_runs.sh "QUILLBOX_KILL_RUNS=$bad" "$programs" \
    "drive_kill_runs: RUNS (or QUILLBOX_KILL_RUNS) $count, got '$bad'"
  check drive_soak.sh "" "$programs $bad" \
    "drive_soak: SECONDS (or QUILLBOX_SOAK_SECONDS) $count, got '$bad'"
  check drive_soak.sh "QUILLBOX_SOAK_SECONDS=$bad" "$programs" \
    "drive_soak: SECONDS (or QUILLBOX_SOAK_SECONDS) $count, got '$bad'"
  check drive_figures.sh "" "$programs $bad" "drive_figures: SIZE_MIB $count, got '$bad'"
  check drive_figures.sh "" "$programs 1 $bad" "drive_figures: CHANGES $count, got '$bad'"
done
for bad in abc -0.5 1.5 2 .; do
  check drive_kill_runs.sh "FAULT_RATE=$bad" "$programs 1" \
    "drive_kill_runs: FAULT_RATE takes a number from 0 to 1, got '$bad'"
done
for bad in no 2 -1; do
  check drive_kill_runs.sh "QUILLBOX_KILL_RENAMES=$bad" "$programs 1" \
    "drive_kill_runs: QUILLBOX_KILL_RENAMES takes 0 or 1, got '$bad'"
done
exit $failed
