#!/usr/bin/env bash
# Pairs a new device with one that holds the account's keys, through the fake drive server:
# device A sets up end-to-end encryption and makes an encrypted file; device B asks to be paired;
# both show the same six-digit code, which each compares with the other's; A approves; B is then
# ready and opens A's file.
#
#   demo/pairing_demo.sh [SERVER-PROGRAM DEVICE-PROGRAM]
#
# Without arguments it builds the two programs (or finds them up to date) in the first build of
# the presets that exists: build/release (scripts/run.sh makes it), then build/asan (the everyday
# test build); with neither, it makes build/release. Each device is its own process
# with its own container (a fresh temporary folder), as two computers would be.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
fail() {
  echo "pairing_demo: $*" >&2
  exit 1
}
if [[ $# -eq 0 ]]; then
  command -v cmake >/dev/null || fail "cmake is missing: run scripts/install-deps.sh as root first"
  preset=release
  [[ ! -f "$root/build/release/build.ninja" && -f "$root/build/asan/build.ninja" ]] && preset=asan
  echo "Building the demo's programs in build/$preset"
  (cd "$root" && cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" --target fake_drive_server pairing_device) ||
    fail "could not build the demo's programs in build/$preset"
  set -- "$root/build/$preset/tests/support/fake_drive_server/fake_drive_server" \
    "$root/build/$preset/demo/pairing_device"
fi
[[ $# -eq 2 ]] || fail "usage: demo/pairing_demo.sh [SERVER-PROGRAM DEVICE-PROGRAM]"
server_program=$1
device_program=$2
for program in "$server_program" "$device_program"; do
  [[ -x "$program" ]] || fail "no program at $program"
done
user_id="5f0c1a2b3c4d5e6f70818293"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Notifications between the processes of a device stay inside the demo's folder.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

"$server_program" --devices 2 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  [[ $(wc -l <"$work/server.out") -ge 2 ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
port="$(sed -n 1p "$work/server.out")"
token_b="$(sed -n 2p "$work/server.out")"
if [[ -z "$port" || -z "$token_b" ]]; then
  cat "$work/server.err" >&2
  fail "the fake drive server did not start"
fi
url="http://127.0.0.1:$port/api"
echo "Fake drive server at $url"

device_a() { "$device_program" "$work/device-a" "$url" access-1 "$user_id" "$@" | sed -u 's/^/[device A] /'; }
device_b() { "$device_program" "$work/device-b" "$url" "$token_b" "$user_id" "$@" | sed -u 's/^/[device B] /'; }

device_a set-up
device_a make-file "Holiday plans.txt" "Meet at the station at nine." "$work/file.json"
device_b status
device_b request "$work/code-b" "$work/code-a" &
requester=$!
device_a approve "$work/code-a" "$work/code-b"
wait "$requester"
device_b open "$work/file.json" "Holiday plans.txt" "Meet at the station at nine."
[[ "$(cat "$work/code-a")" == "$(cat "$work/code-b")" ]]
echo "Both devices showed $(cat "$work/code-a"); device B now holds the account's keys."
