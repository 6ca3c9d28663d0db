#!/usr/bin/env bash
# Checks the helper's systemd units as `cmake --install` writes them: `systemd-analyze verify`
# passes on both, the service starts the helper where it was installed, and the service's sandbox
# keeps `systemd-analyze security` at 5.0 or below. Installs with the prefix a distribution's
# package uses (/usr), not the one the build was configured with (/usr/local by default).
# Usage: check_systemd_units.sh BUILD_DIR
set -euo pipefail
build_dir=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=/usr

# verify resolves the units' dependencies (sysinit.target, ...) inside the root: give it the
# system's own unit files there.
mkdir -p "$root/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
DESTDIR="$root" cmake --install "$build_dir" --prefix "$prefix" >/dev/null

cd "$root"
units=$(find . -path '*/lib/systemd/system/app.quillbox.mac.tolvane.*' -printf '%P\n' | sort)
[ "$(echo "$units" | wc -l)" -eq 2 ] || { echo "expected two installed units, found: $units"; exit 1; }
service=$(echo "$units" | grep '\.service$')
helper=$(sed -n 's/^ExecStart=//p' "$service")
if [[ ! -x "$root$helper" || "$helper" != "$prefix/"* ]]; then
  echo "the service starts $helper, not the helper installed below $prefix"
  exit 1
fi

# shellcheck disable=SC2086  # one unit per word
systemd-analyze verify --root="$root" $units
systemd-analyze security --offline=true --root="$root" --threshold=50 "$service" | tail -n 1
