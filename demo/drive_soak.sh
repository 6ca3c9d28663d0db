#!/usr/bin/env bash
# The drive's host under a steady mix of reads, writes, renames and remote changes for a while:
# its memory (resident set), threads and open descriptors are sampled every few seconds and must
# stay flat, and its chunk cache, given a small limit, must stay within it.
#
#   drive_soak.sh FAKE_DRIVE_SERVER DRIVE_HOST [SECONDS]
#
# A program path where no program is, or SECONDS that is not a whole number of at least 1, is
# refused with exit status 2. SECONDS defaults to
# $QUILLBOX_SOAK_SECONDS, else 30 (600 for the long form). Needs root and /dev/fuse (exit status
# 77 without). Flat means: after the first quarter of the run (warm-up),
# threads vary by at most 4, descriptors by at most 16, and the resident set grows by at most half
# of its warm value; the cache's largest size is printed beside its limit and one chunk per file
# the soak keeps open.
set -uo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: drive_soak.sh FAKE_DRIVE_SERVER DRIVE_HOST [SECONDS]" >&2
  exit 2
fi
server_bin=$1
host_bin=$2
seconds=${3:-${QUILLBOX_SOAK_SECONDS:-30}}
cache_mib=8
chunk_mib=4

source "$(dirname "$0")/drive_common.sh"
require_count "SECONDS (or QUILLBOX_SOAK_SECONDS)" "$seconds"
require_programs "$server_bin" "$host_bin"
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "drive_soak: needs root and /dev/fuse to mount; skipped"
  exit 77
fi
mix_pid=
remote_pid=
# The loads end at the end of their current round, so that no command of theirs still writes into
# the work folder while it is removed; one still running after 30 seconds (a hung mount) is killed.
stop_load() {
  touch "$work/stop-load"
  local deadline=$((SECONDS + 30))
  for pid in $mix_pid $remote_pid; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  mix_pid= remote_pid=
}
trap 'stop_load; cleanup' EXIT

start_server || { echo "no server"; exit 1; }
set_up_account || { echo "account set-up failed"; exit 1; }
# Files of the other device, larger together than the cache's limit, so that reads evict.
for i in 1 2 3 4; do
  head -c $((5 * 1048576)) /dev/urandom >"$work/remote-$i.bin"
  device other put "$work/remote-$i.bin" "remote-$i.bin" >/dev/null || { echo "put failed"; exit 1; }
done
host_flags=(--cache-mib "$cache_mib")
# Under AddressSanitizer, freed memory waits in a quarantine of 256 MiB by default, which would
# read as growth: a small one keeps the resident set a measure of what the host holds.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4"
start_host || { echo "the host did not mount"; tail -20 "$work/host.err"; exit 1; }

# Local load: reads of remote files, writes of new files, renames of them.
mix() {
  local i=0
  while [ ! -e "$work/stop-load" ]; do
    i=$((i + 1))
    cat "$mnt/remote-$((i % 4 + 1)).bin" >/dev/null 2>&1
    head -c $((RANDOM * 8)) /dev/urandom >"$mnt/local-$i.bin" 2>/dev/null
    [ $((i % 2)) -eq 0 ] && mv "$mnt/local-$((i - 1)).bin" "$mnt/renamed-$i.bin" 2>/dev/null
    [ $((i % 7)) -eq 0 ] && rm -f "$mnt/renamed-$((i - 5)).bin" 2>/dev/null
    ls -l "$mnt" >/dev/null 2>&1
  done
}
# Remote load: the other device keeps adding and replacing files.
remote() {
  local i=0
  while [ ! -e "$work/stop-load" ]; do
    i=$((i + 1))
    head -c $((RANDOM * 4)) /dev/urandom >"$work/change.bin"
    device other put "$work/change.bin" "changed-$((i % 5)).bin" >/dev/null 2>&1
  done
}
mix &
mix_pid=$!
remote &
remote_pid=$!

status_of() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$host_pid/status"; }
samples="$work/samples"
: >"$samples"
cache_peak=0
end=$((SECONDS + seconds))
echo "  load: $(uptime | sed 's/.*load average/load average/')"
echo "  second  rss-KiB  threads  fds  cache-KiB"
while [ $SECONDS -lt $end ]; do
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    # The bytes of the chunk files (whole KiB): what the cache's limit counts. `du` would add the
    # folders' own blocks, and a cache at exactly its limit would read as over it.
    cache=$(find "$work/host/chunks" -type f -printf '%s\n' 2>/dev/null |
      awk '{ bytes += $1 } END { print int(bytes / 1024) }')
    [ "${cache:-0}" -gt $cache_peak ] && cache_peak=$cache
    sleep 0.3
  done
  kill -0 "$host_pid" 2>/dev/null || { echo "the host died"; tail -30 "$work/host.err"; exit 1; }
  line="$((seconds - end + SECONDS)) $(status_of VmRSS) $(status_of Threads) $(ls "/proc/$host_pid/fd" | wc -l) $cache"
  echo "$line" >>"$samples"
  printf '  %6s %8s %8s %4s %10s\n' $line
done
stop_load
echo "  load: $(uptime | sed 's/.*load average/load average/')"

python3 - "$samples" "$cache_peak" "$cache_mib" "$chunk_mib" <<'EOF'
import sys
rows = [list(map(int, line.split())) for line in open(sys.argv[1])]
peak, limit, chunk = int(sys.argv[2]), int(sys.argv[3]) * 1024, int(sys.argv[4]) * 1024
warm = rows[len(rows) // 4:] or rows
rss = [r[1] for r in warm]; threads = [r[2] for r in warm]; fds = [r[3] for r in warm]
print(f"after warm-up: rss {rss[0]}..{max(rss)} KiB (end {rss[-1]}), threads {min(threads)}..{max(threads)}, "
      f"fds {min(fds)}..{max(fds)}; cache peak {peak} KiB, limit {limit} KiB + {chunk} KiB per open file")
flat = max(threads) - min(threads) <= 4 and max(fds) - min(fds) <= 16 and max(rss) <= rss[0] * 1.5
within = peak <= limit + chunk
print("flat" if flat else "NOT flat", "; cache", "within its limit" if within else "OVER its limit")
sys.exit(0 if flat and within else 1)
EOF
verdict=$?
stop_host || { echo "the host exited with an error"; verdict=1; }
exit $verdict
