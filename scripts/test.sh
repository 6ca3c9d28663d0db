#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (the fuzz targets' corpus replays among them). Then builds the library and
# the helper as a packager would: the Release build type and no -Werror. Exits non-zero when a
# build step or a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel "$(nproc)"
cmake -S . -B build/packager -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLBOX_TESTS=OFF \
  -DQUILLBOX_BENCH=OFF
cmake --build build/packager --target tolvane
