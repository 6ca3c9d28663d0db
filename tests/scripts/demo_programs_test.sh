#!/usr/bin/env bash
# The drive's scripts in demo/ given a program path where no program is: each names that path and
# exits with status 2 at once, before it starts a server or makes an account (a wrong path would
# otherwise show as a server that never answers, or a failed set-up, much later).
# Usage: demo_programs_test.sh PATH/TO/demo FAKE_DRIVE_SERVER
set -uo pipefail
demo=$1
server=$2
failed=0
for script in drive_scenario.sh drive_kill_runs.sh drive_soak.sh drive_figures.sh; do
  for programs in "/nonexistent/fake_drive_server $server" "$server /nonexistent/drive_host" \
    "$demo $server"; do
    read -r first second <<<"$programs"
    if [ -x "$first" ] && [ -f "$first" ]; then missing=$second; else missing=$first; fi
    want="${script%.sh}: no program $missing (build it first)"
    status=0
    output=$(bash "$demo/$script" "$first" "$second" 2>&1) || status=$?
    if [ $status -ne 2 ] || [ "$output" != "$want" ]; then
      echo "FAILED: $script $first $second: status $status (want 2), said:"
      echo "$output"
      echo "(want: $want)"
      failed=1
    fi
  done
done
exit $failed
