#!/usr/bin/env bash
# Pairs a new device with one that holds the account's keys, through the fake drive server:
# device A sets up end-to-end encryption and makes an encrypted file; device B asks to be paired;
# both show the same six-digit code; A approves; B is then ready and opens A's file.
#
#   demo/pairing_demo.sh [SERVER-PROGRAM DEVICE-PROGRAM]
#
# The programs default to those of the asan build (build/asan). Each device is its own process
# with its own container (a fresh temporary folder), as two computers would be.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
server_program="${1:-$root/build/asan/tests/support/fake_drive_server/fake_drive_server}"
device_program="${2:-$root/build/asan/demo/pairing_device}"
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
  sleep 0.1
done
port="$(sed -n 1p "$work/server.out")"
token_b="$(sed -n 2p "$work/server.out")"
[[ -n "$port" && -n "$token_b" ]] || { echo "the fake drive server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/api"
echo "Fake drive server at $url"

device_a() { "$device_program" "$work/device-a" "$url" access-1 "$user_id" "$@" | sed -u 's/^/[device A] /'; }
device_b() { "$device_program" "$work/device-b" "$url" "$token_b" "$user_id" "$@" | sed -u 's/^/[device B] /'; }

device_a set-up
device_a make-file "Holiday plans.txt" "Meet at the station at nine." "$work/file.json"
device_b status
device_b request "$work/code-b" &
requester=$!
device_a approve "$work/code-a" "$work/code-b"
wait "$requester"
device_b open "$work/file.json" "Holiday plans.txt" "Meet at the station at nine."
[[ "$(cat "$work/code-a")" == "$(cat "$work/code-b")" ]]
echo "Both devices showed $(cat "$work/code-a"); device B now holds the account's keys."
