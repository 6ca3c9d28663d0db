#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (the fuzz targets' corpus replays among them); then builds the test suites of
# concurrent services with ThreadSanitizer and runs them; then builds the library and the helper as
# a packager would: the Release build type and no -Werror. Exits non-zero when a build step or a
# test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel "$(nproc)"

# ThreadSanitizer: only the suites of concurrent services (the preset's build targets). Its runtime
# fails with "unexpected memory mapping" on kernels with more address randomisation bits than it
# knows, so the tests run with randomisation off where the system lets us switch it off.
cmake --preset tsan
cmake --build --preset tsan
no_aslr=(setarch "$(uname -m)" --addr-no-randomize)
"${no_aslr[@]}" true 2>/dev/null || no_aslr=()
"${no_aslr[@]}" ctest --preset tsan --parallel "$(nproc)"

# As a packager builds: the Release build type, no -Werror.
cmake -S . -B build/packager -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLBOX_TESTS=OFF \
  -DQUILLBOX_BENCH=OFF
cmake --build build/packager --target tolvane
