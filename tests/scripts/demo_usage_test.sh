#!/usr/bin/env bash
# The drive's scripts in demo/ given too few programs: each says how it is used and exits with 2,
# before it starts or makes anything.
# Usage: demo_usage_test.sh PATH/TO/demo
set -uo pipefail
demo=$1
failed=0
for case in "drive_scenario.sh FAKE_DRIVE_SERVER DRIVE_HOST" \
  "drive_kill_runs.sh FAKE_DRIVE_SERVER DRIVE_HOST [RUNS]" \
  "drive_soak.sh FAKE_DRIVE_SERVER DRIVE_HOST [SECONDS]"; do
  script=${case%% *}
  for arguments in "" "/bin/true"; do
    status=0
    # shellcheck disable=SC2086 # the arguments are meant to split
    output=$(bash "$demo/$script" $arguments 2>&1) || status=$?
    if [ $status -ne 2 ] || [ "$output" != "usage: $case" ]; then
      echo "FAILED: $script ${arguments:-(no arguments)}: status $status (want 2), said:"
      echo "$output"
      failed=1
    fi
  done
done
exit $failed
