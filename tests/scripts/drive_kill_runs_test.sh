#!/usr/bin/env bash
# The fault loop fails when it ran fewer runs than asked: a run whose host could not start, or
# whose host ended by itself before it was killed, tested nothing. The host is a stand-in that
# serves the mount point as the plain folder it is (the writes land there, and its `sums` reads
# them back), so that the loop's own verdict would otherwise hold; the server is the real fake
# drive server. Needs root and /dev/fuse, as the loop does (exit status 77 without).
# Usage: drive_kill_runs_test.sh PATH/TO/demo FAKE_DRIVE_SERVER
set -uo pipefail
demo=$1
server=$2
[ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ] || { echo "needs root and /dev/fuse"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/host" <<'STUB'
#!/bin/bash
# drive_host --server URL --container DIR [OPTIONS] COMMAND [ARGUMENTS]
container=$4
shift 4
while [[ $1 == --* ]]; do shift 2; done
mkdir -p "$container"
case $1 in
  sign-up) cat >/dev/null; echo user-1 >"$container/user-id" ;;
  set-up) echo recovery >"$2" ;;
  sums) cd "$(dirname "$container")/Quillbox" && find . -type f -printf '%P\0' | xargs -0 -r sha256sum ;;
  serve)
    serves=$(($(cat "$container/serves" 2>/dev/null || echo 0) + 1))
    echo "$serves" >"$container/serves"
    if [ "$serves" -eq "$STUB_FAILING_SERVE" ]; then
      case $STUB_FAILURE in
        start) echo "stub: cannot mount" >&2; exit 1 ;;
        end) echo mounted; echo "stub: ended by itself" >&2; exit 0 ;;
      esac
    fi
    echo mounted
    exec sleep infinity ;;
esac
exit 0
STUB
chmod +x "$work/host"

failed=0
for failure in start end; do
  case $failure in
    start) said="run 2: the host did not mount" ;;
    end) said="run 2: the host ended by itself before it was killed" ;;
  esac
  status=0
  STUB_FAILING_SERVE=2 STUB_FAILURE=$failure FAULT_RATE=0 \
    bash "$demo/drive_kill_runs.sh" "$server" "$work/host" 3 >"$work/output" 2>&1 || status=$?
  if [ $status -ne 1 ] || ! grep -qx "$said" "$work/output" ||
    ! grep -q "^drive_kill_runs: 1 of 3 runs done: FAILED" "$work/output" ||
    grep -q "nothing acknowledged was lost" "$work/output"; then
    echo "FAILED: a host that could not $failure in run 2: status $status (want 1), said:"
    cat "$work/output"
    failed=1
  fi
done
exit $failed
