#!/usr/bin/env bash
# The workload's long form (scripts/workload.sh).
#
#   workload_script_test.sh knobs SCRIPT
#     Seeds, counts and options that are no such thing are each refused with one line naming them
#     and exit status 2, before anything is built or started: a range that runs backwards would
#     otherwise run nothing and pass, and a count of -1 run for ever.
#   workload_script_test.sh summary SCRIPT
#     With a stand-in for the test program that fails the even seeds: a line after each seed with
#     the seeds done and failed so far, and at the end the counts and each failed seed with its
#     report's first line, where its report is kept, and the line that runs it again; exit status
#     1. As root with /dev/fuse, which the script asks for; else skipped (77).
#   workload_script_test.sh interrupt SCRIPT WORKLOAD_TESTS
#     Ctrl-C (SIGINT to the run's process group, as a terminal sends it) and a TERM, each while
#     seeds run with their hosts serving their mounts: the run exits with 130 or 143, and leaves
#     no process, no mount and no folder (whose files hold the test account's recovery key)
#     behind. The same for Ctrl-C of the test program run alone. As root with /dev/fuse; else
#     skipped (77).
set -uo pipefail
mode=$1 script=$2
failed=0

knobs() {
  local seeds="takes a seed or a range FIRST-LAST with FIRST <= LAST"
  local count="takes a whole number from 1 to"
  # check EXPECTED-LINE ARGUMENTS...: no program is started, for none is there.
  check() {
    local want=$1 status=0 output
    shift
    output=$(bash "$script" -p /nonexistent/workload_tests "$@" 2>&1) || status=$?
    if [ $status -ne 2 ] || [ "$output" != "$want" ]; then
      echo "FAILED: workload.sh $*: status $status (want 2), said:"
      echo "$output"
      echo "(want: $want)"
      failed=1
    fi
  }
  local bad
  for bad in 5-3 abc 3- 1-2-3 07 1.5 " 4" 1234567890123456789 ""; do
    check "workload: SEEDS $seeds, got '$bad'" "$bad"
  done
  for bad in -1 0 abc 2.5 007 100001 18446744073709551615; do
    check "workload: -o OPERATIONS $count 100000, got '$bad'" -o "$bad" 1-3
  done
  for bad in 0 -2 x 1000 04; do
    check "workload: -j PROCESSES $count 999, got '$bad'" -j "$bad" 1-3
  done
  check "workload: -b PRESET takes a preset's name, got '../x'" -b ../x 1
  local usage="usage: scripts/workload.sh [-j PROCESSES] [-o OPERATIONS] [-c] [-b PRESET | -p PROGRAM] SEEDS"
  check "$usage" 1 2
  check "$usage"
  # A negative seed reads as an option, unless after "--".
  check "workload: no option -4; $usage" -4
  check "workload: SEEDS $seeds, got '-4'" -- -4
  check "workload: no option -x; $usage" -x 1
  check "workload: -o needs a value; $usage" -o
}

summary() {
  if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
    echo "the workload script needs root and /dev/fuse; skipped"
    exit 77
  fi
  local root status=0 output report
  root=$(mktemp -d)
  cat >"$root/workload_tests" <<'STAND_IN'
#!/bin/bash
seed=$QUILLBOX_WORKLOAD_SEEDS
[ "$QUILLBOX_WORKLOAD_CALM" = 1 ] || exit 3
if [ $((seed % 2)) -eq 0 ]; then
  echo "seed $seed ($QUILLBOX_WORKLOAD_OPERATIONS operations; replay with ...): what differs"
  exit 1
fi
STAND_IN
  chmod +x "$root/workload_tests"
  output=$(cd "$root" && bash "$script" -p "$root/workload_tests" -j 1 -o 70 -c 3-6 2>&1) ||
    status=$?
  report=$(find "$root" -name 'workload-failures-*' -type d)
  local want="workload: seeds 3-6, calm, 70 operations each, 1 side by side ($root/workload_tests)
workload: seed 3 passed; 1 of 4 done, 0 failed
workload: seed 4 FAILED (status 1); 2 of 4 done, 1 failed
workload: seed 5 passed; 3 of 4 done, 1 failed
workload: seed 6 FAILED (status 1); 4 of 4 done, 2 failed
workload: 4 of 4 seeds ran (calm, 70 operations each): 2 passed, 2 failed
  seed 4 failed: seed 4 (70 operations; replay with ...): what differs
    report: $report/seed-4.log
    again:  scripts/workload.sh -o 70 -c -p $root/workload_tests 4
  seed 6 failed: seed 6 (70 operations; replay with ...): what differs
    report: $report/seed-6.log
    again:  scripts/workload.sh -o 70 -c -p $root/workload_tests 6"
  if [ $status -ne 1 ] || [ "$output" != "$want" ] || [ ! -s "$report/seed-6.log" ]; then
    echo "FAILED: status $status (want 1), said:"
    echo "$output"
    echo "(want:"
    echo "$want)"
    failed=1
  fi
  rm -rf "$root"
}

# The folders, mounts and processes below $1, one a line.
leftovers() {
  local root=$1 file
  find "$root" -mindepth 1 -maxdepth 3
  grep -F " $root/" /proc/self/mounts
  # A bracket in the pattern, so that grep's own command line does not match it.
  for file in $(grep -lsE "[${root:0:1}]${root:1}/" /proc/[0-9]*/cmdline); do
    echo "process ${file//[!0-9]/}: $(tr '\0' ' ' 2>/dev/null <"$file")"
  done
}

# Whether $2 mounts are below $1 while process $3 runs; fails at once when it has ended.
mounts_below() {
  kill -0 "$3" 2>/dev/null || return 2
  [ "$(grep -cF " $1/" /proc/self/mounts)" -ge "$2" ]
}

# Polls the command "$@" until it succeeds (0), ends with 2 (it never will), or 120 s pass.
eventually() {
  local deadline=$((SECONDS + 120)) status
  while true; do
    "$@"
    status=$?
    [ $status -eq 0 ] && return 0
    [ $status -eq 2 ] || [ $SECONDS -ge $deadline ] && return 1
    sleep 0.05
  done
}

# Whether nothing is left below $1.
nothing_below() {
  [ -z "$(leftovers "$1")" ]
}

# Starts the run of case $1 in the background, its output in $2.out, its folders below $2; sets
# `run` to its process (and group).
start_run() {
  # In a session of its own, with SIGINT as in the foreground (this script may run in the
  # background, where it is ignored).
  case $1 in
    script)
      # Two seeds side by side, each long enough to be running when the signal comes.
      TMPDIR=$2 setsid env --default-signal=INT bash "$script" -j 2 -o 100000 -p "$program" 1-4 \
        >"$2.out" 2>&1 &
      ;;
    program)
      TMPDIR=$2 QUILLBOX_WORKLOAD_SEEDS=1 QUILLBOX_WORKLOAD_OPERATIONS=100000 \
        setsid env --default-signal=INT "$program" \
        --gtest_filter=MountWorkloadTest.SeededRunsEndAsTheModelSays >"$2.out" 2>&1 &
      ;;
  esac
  run=$!
}

interrupt() {
  program=$3
  if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
    echo "the workload needs root and /dev/fuse to mount; skipped"
    exit 77
  fi
  local what how signal want mounts root run status left
  # The script's run with Ctrl-C and with a TERM, and the test program run alone with Ctrl-C,
  # whose cleaning process cleans up once the program has gone.
  for what in "script INT 130 2" "script TERM 143 2" "program INT 130 1"; do
    read -r how signal want mounts <<<"$what"
    root=$(mktemp -d)
    start_run "$how" "$root"
    # Until the seeds' hosts serve their mounts: their folders then hold the account's keys.
    if ! eventually mounts_below "$root" "$mounts" "$run"; then
      echo "FAILED ($what): the seeds' mounts did not come; the run said:"
      cat "$root.out"
      failed=1
    fi
    if [ -z "$(find "$root" -name recovery-key)" ]; then
      echo "FAILED ($what): no recovery key below $root while the seeds run"
      failed=1
    fi
    kill "-$signal" -- "-$run"
    status=0
    wait "$run" || status=$?
    [ "$how" = program ] && eventually nothing_below "$root"
    left=$(leftovers "$root")
    if [ $status -ne "$want" ] || [ -n "$left" ]; then
      echo "FAILED ($what): status $status (want $want); left behind:"
      echo "$left"
      echo "the run said:"
      cat "$root.out"
      failed=1
    fi
    # What a failed check left, so that the next one starts clean.
    grep -F " $root/" /proc/self/mounts | while read -r _ point _; do umount -l "$point"; done
    rm -rf --one-file-system "$root" "$root.out"
  done
}

case $mode in
  knobs) knobs ;;
  summary) summary ;;
  interrupt) interrupt "$@" ;;
  *) echo "usage: workload_script_test.sh knobs|summary|interrupt SCRIPT [WORKLOAD_TESTS]" >&2; exit 2 ;;
esac
exit $failed
