#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need, and the packages
# named as arguments (for example `clang libclang-rt-14-dev`, clang and its sanitizer runtimes).
# Idempotent: does nothing when all packages are present; runs apt-get update only when one is missing.
# When another package manager holds apt's lock (an automatic update at first boot, say), it says so
# and waits for up to five minutes. It says what it does (a first install takes minutes) and shows
# apt's errors and warnings; apt's own progress output is left out. Stopped by Ctrl-C or a TERM, it
# says that it was interrupted and fails.
set -euo pipefail

packages=(
  ca-certificates git cmake ninja-build g++ pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
  libcpp-httplib-dev libsystemd-dev libfuse3-dev fuse3 attr
  util-linux mount procps systemd shared-mime-info
  curl  # demo/drive_figures.sh reads a stored object with it; the README's fake server example
  python3  # the drive demos compare and time what went through the mount with it
  iproute2  # ss: demo/drive_figures.sh watches the bytes the fake server receives
  btrfs-progs  # mkfs.btrfs: the snapshot clone test loop-mounts a btrfs image (shared extents)
  "$@"
)
lock_wait_seconds=300

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
echo "install-deps: missing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# apt-get with its arguments, tried again while another process holds apt's lock, until
# $lock_wait_seconds have passed. `apt-get update` does not honour apt's lock time-out, so the
# waiting is done here; the time-out still covers the gaps between two tries. A lock held by
# another process shows as "Could not get lock ...", or for dpkg's frontend lock
# (/var/lib/dpkg/lock-frontend) possibly only as "Unable to acquire the dpkg frontend lock ...,
# is another process using it?": both mean "wait".
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
# Ctrl-C or a TERM: apt may end its step normally all the same, and bash goes on after a command
# that the signal did not kill; so the script says that it was interrupted and ends with the
# signal's status, never "done".
interrupted() {
  echo "install-deps: interrupted; the packages may be installed only in part: run it again" >&2
  exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
apt_get() {
  local deadline=$((SECONDS + lock_wait_seconds)) said=
  until apt-get -o DPkg::Lock::Timeout=10 "$@" >/dev/null 2>"$errors"; do
    if ! grep -q -e 'Could not get lock' -e 'frontend lock.*another process' "$errors" ||
      [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "install-deps: another package manager holds apt's lock ($(grep -m1 -o 'process.*' "$errors" || echo 'unknown process')); waiting up to $((lock_wait_seconds / 60)) minutes for it"
      said=1
    fi
    sleep 5
  done
  cat "$errors" >&2
}
started=$SECONDS
echo "install-deps: updating the package lists"
apt_get update -qq
echo "install-deps: installing ${#missing[@]} package(s) and what they need; a first install takes some minutes"
apt_get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done in $((SECONDS - started)) s"
