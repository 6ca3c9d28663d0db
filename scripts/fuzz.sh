#!/usr/bin/env bash
# Runs one libFuzzer target for a while on several cores:
#
#   scripts/fuzz.sh TARGET [SECONDS] [JOBS]      (defaults: 3600 seconds, all cores)
#
# TARGET is the name of a fuzz/*_fuzz.cc file without ".cc". The run starts from the checked-in
# seed corpus fuzz/corpus/TARGET/ and never writes there: the inputs it finds that reach new code
# go to build/fuzz/corpus/TARGET/ (kept between runs), and every input that crashes the target,
# leaks or times out goes to build/fuzz/findings/TARGET/. It goes on after a crash and exits
# non-zero when anything was found. Builds with clang (the "fuzz" preset), which it installs when
# missing, with llvm-symbolizer (package llvm-14), so that the stack of a finding names its
# functions, files and lines.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [JOBS]" >&2
  exit 2
fi
target=$1
seconds=${2:-3600}
jobs=${3:-$(nproc)}
if [ ! -f "fuzz/$target.cc" ]; then
  echo "fuzz.sh: no fuzz target fuzz/$target.cc" >&2
  exit 2
fi
./scripts/install-deps.sh clang libclang-rt-14-dev llvm-14  # clang with its sanitizer runtimes
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$target"
mkdir -p "build/fuzz/corpus/$target" "build/fuzz/findings/$target"
"build/fuzz/fuzz/$target" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
  -artifact_prefix="build/fuzz/findings/$target/" \
  "build/fuzz/corpus/$target" "fuzz/corpus/$target"
found=$(find "build/fuzz/findings/$target" -type f | wc -l)
if [ "$found" -gt 0 ]; then
  echo "fuzz.sh: $found finding(s) in build/fuzz/findings/$target/" >&2
  exit 1
fi
