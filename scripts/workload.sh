#!/usr/bin/env bash
# The long form of the mount's random workload (tests/workload/): runs each seed of SEEDS in a
# test process of its own, PROCESSES of them side by side, says after each seed how many are done
# and how many failed, and ends with the counts and every failed seed with the line that runs it
# again. A failed seed's whole report (its shape, its last operations, the host's last words) is
# kept in a folder it names.
#
#   scripts/workload.sh [-j PROCESSES] [-o OPERATIONS] [-c] [-b PRESET | -p PROGRAM] SEEDS
#
#   SEEDS          one seed (17) or a range FIRST-LAST (1-200)
#   -j PROCESSES   seeds run side by side (default: half the cores, at least 1)
#   -o OPERATIONS  operations per seed (default 150)
#   -c             calm: no upload completes while the operations run (default: racing)
#   -b PRESET      builds workload_tests in that preset's build first (default asan)
#   -p PROGRAM     runs this workload_tests program instead, building nothing
#
# A value that is none of these is refused with a line naming it and exit status 2. Needs root
# and /dev/fuse (exit status 77 without). Ctrl-C or a TERM stops every seed that runs, with its
# host processes, takes their mounts away and removes their folders (which hold the test
# account's keys), then prints what ran so far. Exit status 0 when every seed passed, 1 when one
# failed, 130 after Ctrl-C and 143 after a TERM.
set -uo pipefail
name=workload
max_operations=100000  # as the test program takes them

# Ends the script with status 2, saying that "$1" takes "$2" and got "$3".
refuse() {
  echo "$name: $1 takes $2, got '$3'" >&2
  exit 2
}
# Ends the script with status 2, saying how it is used (after what was wrong, "$1", if given).
usage() {
  echo "${1:+$name: $1; }usage: scripts/workload.sh [-j PROCESSES] [-o OPERATIONS] [-c]" \
    "[-b PRESET | -p PROGRAM] SEEDS" >&2
  exit 2
}

processes=$(($(nproc) / 2))
[ "$processes" -ge 1 ] || processes=1
operations=150
calm=0
preset=asan
program=
while getopts ':j:o:cb:p:' option; do
  case $option in
    j) processes=$OPTARG ;;
    o) operations=$OPTARG ;;
    c) calm=1 ;;
    b) preset=$OPTARG ;;
    p) program=$OPTARG ;;
    :) usage "-$OPTARG needs a value" ;;
    *) usage "no option -$OPTARG" ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
seeds=$1

# Whole numbers without sign or leading zero; 18 digits at most, which bash's arithmetic holds.
number='(0|[1-9][0-9]{0,17})'
[[ $seeds =~ ^$number(-$number)?$ ]] ||
  refuse SEEDS "a seed or a range FIRST-LAST with FIRST <= LAST" "$seeds"
first=${seeds%-*}
last=${seeds#*-}
[ "$first" -le "$last" ] || refuse SEEDS "a seed or a range FIRST-LAST with FIRST <= LAST" "$seeds"
[[ $processes =~ ^[1-9][0-9]{0,2}$ ]] || refuse "-j PROCESSES" "a whole number from 1 to 999" "$processes"
if ! [[ $operations =~ ^[1-9][0-9]{0,5}$ ]] || [ "$operations" -gt $max_operations ]; then
  refuse "-o OPERATIONS" "a whole number from 1 to $max_operations" "$operations"
fi
[[ $preset =~ ^[A-Za-z0-9_-]+$ ]] || refuse "-b PRESET" "a preset's name" "$preset"

if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "$name: the workload needs root and /dev/fuse to mount; nothing ran" >&2
  exit 77
fi

if [ -z "$program" ]; then
  cd "$(dirname "$0")/.." || exit 1
  # Held until the end: a build in the same folder would change the program under the seeds.
  source scripts/build-lock.sh
  lock_builds "build/$preset" || exit 1
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" --target workload_tests -j3 || exit 1
  program=$PWD/build/$preset/tests/workload/workload_tests
fi
if [ ! -x "$program" ]; then
  echo "$name: no test program at '$program'" >&2
  exit 2
fi

mode=racing
[ $calm = 1 ] && mode=calm
total=$((last - first + 1))
# Each seed's test program, with its hosts, runs in a session of its own (its process group is
# its pid), and makes its folders below a folder of this run's own.
work=$(mktemp -d "${TMPDIR:-/tmp}/quillbox-workload.XXXXXX") || exit 1
chmod 0700 "$work"
declare -A running=()  # pid -> seed
failures=
passed=0
failed=()

# Kills each running seed's process group, takes away the mounts left below the work folder and
# removes it. A seed's hosts are in its group; a killed host leaves its mount behind.
clean_up() {
  local pid point
  trap '' INT TERM
  for pid in "${!running[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null
  done
  for pid in "${!running[@]}"; do
    wait "$pid" 2>/dev/null
  done
  running=()
  # /proc/self/mounts writes a space in a path as \040; the deepest mount goes first.
  while read -r _ point _; do
    point=$(printf '%b' "$point")
    case $point in "$work"/*) umount -l "$point" 2>/dev/null ;; esac
  done < <(tac /proc/self/mounts)
  rm -rf --one-file-system "$work"
}

# The counts and every failed seed, with the line that runs it again.
summary() {
  local seed
  echo "$name: $((passed + ${#failed[@]})) of $total seeds ran ($mode, $operations operations each): $passed passed, ${#failed[@]} failed"
  for seed in "${failed[@]}"; do
    echo "  seed $seed failed: $(grep -m1 -E '^seed [0-9]+ \(' "$failures/seed-$seed.log" || echo "see its report")"
    echo "    report: $failures/seed-$seed.log"
    echo "    again:  scripts/workload.sh -o $operations$([ $calm = 1 ] && echo ' -c') -p $program $seed"
  done
}

stop() {
  clean_up
  echo "$name: stopped; every seed that ran is stopped, its mounts and folders gone" >&2
  summary
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'clean_up' EXIT

# Starts seed $1 in the background.
start() {
  local seed=$1
  mkdir -m 0700 "$work/seed-$seed"
  TMPDIR=$work/seed-$seed QUILLBOX_WORKLOAD_SEEDS=$seed QUILLBOX_WORKLOAD_OPERATIONS=$operations \
    QUILLBOX_WORKLOAD_CALM=$calm setsid "$program" \
    --gtest_filter=MountWorkloadTest.SeededRunsEndAsTheModelSays >"$work/seed-$seed.log" 2>&1 &
  running[$!]=$seed
}

# Takes the end of one seed. No command substitution here: bash can lose a trap that arrives
# while it reads one.
finish_one() {
  local pid status=0 seed verdict=passed stamp
  wait -n -p pid "${!running[@]}" || status=$?
  [ -n "$pid" ] || return 0
  seed=${running[$pid]}
  unset "running[$pid]"
  if [ $status -eq 0 ]; then
    passed=$((passed + 1))
    rm -f "$work/seed-$seed.log"
  else
    if [ -z "$failures" ]; then
      printf -v stamp '%(%Y%m%d-%H%M%S)T' -1
      failures=$PWD/workload-failures-$stamp-$$
      mkdir -p "$failures"
    fi
    mv "$work/seed-$seed.log" "$failures/seed-$seed.log"
    failed+=("$seed")
    verdict="FAILED (status $status)"
  fi
  rm -rf --one-file-system "$work/seed-$seed"
  echo "$name: seed $seed $verdict; $((passed + ${#failed[@]})) of $total done, ${#failed[@]} failed"
}

echo "$name: seeds $seeds, $mode, $operations operations each, $processes side by side ($program)"
seed=$first
while [ "$seed" -le "$last" ] || [ ${#running[@]} -gt 0 ]; do
  if [ "$seed" -le "$last" ] && [ ${#running[@]} -lt "$processes" ]; then
    start "$seed"
    seed=$((seed + 1))
    continue
  fi
  finish_one
done
summary
[ ${#failed[@]} -eq 0 ]
