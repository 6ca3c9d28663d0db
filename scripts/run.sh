#!/usr/bin/env bash
# Installs what is missing, builds the optimised binaries and runs the mount helper in the
# foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/Tolvane/tolvane "$@"
