#!/usr/bin/env bash
# Checks the helper's systemd units as `cmake --install` writes them: `systemd-analyze verify`
# passes on both, and the service's sandbox keeps `systemd-analyze security` at 5.0 or below.
# Usage: check_systemd_units.sh BUILD_DIR
set -euo pipefail
build_dir=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR="$root" cmake --install "$build_dir" >/dev/null
# verify resolves the units' dependencies (sysinit.target, ...) inside the root: give it the
# system's own unit files there.
mkdir -p "$root/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"

cd "$root"
units=$(find . -path '*/lib/systemd/system/app.quillbox.mac.tolvane.*' -printf '%P\n' | sort)
[ "$(echo "$units" | wc -l)" -eq 2 ] || { echo "expected two installed units, found: $units"; exit 1; }
service=$(echo "$units" | grep '\.service$')

# shellcheck disable=SC2086  # one unit per word
systemd-analyze verify --root="$root" $units
systemd-analyze security --offline=true --root="$root" --threshold=50 "$service" | tail -n 1
