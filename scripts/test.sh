#!/usr/bin/env bash
# Installs what is missing, then builds and tests as CI does (.ci/run runs this script), in three
# builds that together fit a two-core machine:
#
#   build/ci-asan      every target (the library, the helper, the tests, the demos, the
#                      benchmarks), built with clang, with AddressSanitizer and
#                      UndefinedBehaviorSanitizer; runs every test (the fuzz targets' corpus
#                      replays among them). Being clang's, it is also the check that the code, and
#                      so the fuzz preset, builds with clang.
#   build/ci-packager  the helper and its client as a packager builds them: GCC, Release, no
#                      -Werror, without the tests. They need only the library's lowest layers
#                      (varnel_system).
#   build/ci-tsan      the library, the helper, the demos and the test suites of concurrent
#                      services (label "concurrent") compiled as the release preset compiles them:
#                      GCC, -O2 (whose flow analysis adds warnings), NDEBUG, -Werror; with
#                      ThreadSanitizer on top, and line tables for its reports. So one GCC build is
#                      both the check that the build of scripts/run.sh succeeds and the
#                      ThreadSanitizer build; those suites run in it.
#
# Each build compiles the sources of one program or library as one (a unity build) and keeps at
# most line tables for debugging, and all but the packager's link with lld; ctest starts one
# process per test suite rather than per test: that is what makes three builds cheap (see the ci
# presets).
# Exits non-zero when a build step or a test fails.
#
# Each test run lists the tests that skipped themselves, and why, just before ctest's summary,
# which stays the last thing the script prints.
set -euo pipefail
cd "$(dirname "$0")/.."
# First, as the build lock needs python3.
./scripts/install-deps.sh clang libclang-rt-14-dev lld  # clang with its sanitizer runtimes, lld
source scripts/build-lock.sh &&
  lock_builds build/ci-asan build/ci-packager build/ci-tsan
jobs=$(nproc)

# The tests that mount a FUSE volume skip themselves without /dev/fuse. Where the system lets us
# (as root, and in a container that allows it), load the module and make the device; quietly,
# since a system that refuses still runs every other test.
if [ ! -c /dev/fuse ]; then
  modprobe fuse >/dev/null 2>&1 || true
  if [ ! -e /dev/fuse ]; then
    mknod -m 666 /dev/fuse c 10 229 >/dev/null 2>&1 || true
  fi
fi

# ctest with the given arguments, its skipped tests listed before its summary. The list is read
# from each test's output, which ctest keeps whole for that (one process runs a whole suite).
run_ctest() {
  local junit
  junit=$(mktemp --suffix=.xml)
  "$@" --output-junit "$junit" --test-output-size-passed 100000000 |
    awk -v junit="$junit" -f scripts/ctest-skips.awk
  rm -f "$junit"
}

cmake --preset ci-asan
cmake --build --preset ci-asan
run_ctest ctest --preset ci-asan --parallel "$jobs"

cmake --preset ci-packager
cmake --build --preset ci-packager

cmake --preset ci-tsan
cmake --build --preset ci-tsan

# ThreadSanitizer's runtime fails with "unexpected memory mapping" on kernels with more address
# randomisation bits than it knows, so the tests run with randomisation off where the system lets
# us switch it off.
no_aslr=(setarch "$(uname -m)" --addr-no-randomize)
"${no_aslr[@]}" true 2>/dev/null || no_aslr=()
run_ctest "${no_aslr[@]}" ctest --preset ci-tsan --parallel "$jobs"
