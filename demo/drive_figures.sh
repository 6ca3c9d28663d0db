#!/usr/bin/env bash
# The drive's figures, measured in one run against the fake drive server on this machine:
#   - the time from another device's change (its upload done) to the change's appearance in the
#     mount's listing, over a number of changes: p50 and p95;
#   - sequential reads of one large file: through the mount cold (empty chunk cache, fresh mount),
#     through the mount warm (chunks cached, fresh mount, so not the kernel's page cache), beside
#     curl of the stored object's bytes from the server and cat of the same plaintext bytes from
#     a local file;
#   - a write of the same size through the mount with cp: its time and the host's CPU for it, the
#     time from cp's end until the first part reaches the server (the host's upload delay
#     included) and until the last byte has, and the host's CPU for the upload.
#
#   drive_figures.sh [FAKE_DRIVE_SERVER DRIVE_HOST [SIZE_MIB] [CHANGES]]
#
# SIZE_MIB defaults to 1024, CHANGES to 40 (each a whole number of at least 1; anything else is
# refused with exit status 2, as is a program path where no program is). Without programs it takes
# those of the optimised
# build (build/release of this checkout: `cmake --preset release && cmake --build --preset release
# --target drive_host fake_drive_server`), the only build whose figures mean anything. The load
# average of the machine is printed before and after. Needs root and /dev/fuse.
set -uo pipefail
release="$(cd "$(dirname "$0")/.." && pwd)/build/release"
server_bin=${1:-$release/tests/support/fake_drive_server/fake_drive_server}
host_bin=${2:-$release/demo/drive_host}
size_mib=${3:-1024}
changes=${4:-40}
source "$(dirname "$0")/drive_common.sh"
require_count SIZE_MIB "$size_mib"
require_count CHANGES "$changes"
require_programs "$server_bin" "$host_bin"
command -v curl >/dev/null || { echo "drive_figures: needs curl (scripts/install-deps.sh installs it)"; exit 1; }

if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "drive_figures: needs root and /dev/fuse to mount"
  exit 77
fi
echo "== load: $(uptime | sed 's/.*load average/load average/')"
start_server || { echo "no server"; exit 1; }
set_up_account || { echo "account set-up failed"; exit 1; }

echo "== making a $size_mib MiB file on the other device"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/large.bin"
device other put "$work/large.bin" large.bin >/dev/null || { echo "put failed"; exit 1; }
url=$(device other download-url large.bin)
host_flags=(--cache-mib $((size_mib + 64)))
start_host || { echo "no mount"; tail "$work/host.err"; exit 1; }

echo "== change to mount: $changes changes of the other device"
python3 - "$mnt" "$changes" "$host_bin" "$api" "$work" <<'EOF'
import os, subprocess, sys, time
mnt, count, host, api, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
env = dict(os.environ, XDG_RUNTIME_DIR=f"{work}/run-other")
with open(f"{work}/small.bin", "wb") as f:
    f.write(os.urandom(1000))
# Timed from the other device's "Uploaded" line, which its put prints within a few milliseconds
# of the server's acknowledgement (long before the program ends), and, as an upper bound, from
# the start of the put. A name already there at the line counts 0.
latencies, bounds = [], []
for i in range(count):
    name = f"change-{i}.bin"
    with open(f"{work}/other.err", "ab") as log:
        started = time.monotonic()
        put = subprocess.Popen([host, "--server", api, "--container", f"{work}/other", "put",
                                f"{work}/small.bin", name], env=env, stdout=subprocess.PIPE,
                               stderr=log, text=True)
        line = put.stdout.readline()
        done = time.monotonic()
        if not line.startswith("Uploaded"):
            sys.exit(f"the put of {name} failed")
        while name not in os.listdir(mnt):
            if time.monotonic() - done > 30:
                sys.exit(f"{name} did not appear")
            time.sleep(0.0005)
        seen = time.monotonic()
        latencies.append((seen - done) * 1000)
        bounds.append((seen - started) * 1000)
        put.stdout.read()
        if put.wait() != 0:
            sys.exit(f"the put of {name} failed")
def pick(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]
print(f"change to mount: p50 {pick(latencies, 0.5):.1f} ms, p95 {pick(latencies, 0.95):.1f} ms "
      f"(max {max(latencies):.1f}, {count} changes) after the other device's upload was "
      f"acknowledged; p50 {pick(bounds, 0.5):.0f} ms, p95 {pick(bounds, 0.95):.0f} ms after its "
      f"put started")
EOF

# Seconds and MiB/s of one sequential read done by "$@"; a read that fails has no figure, only
# its failure, and answers 1.
timed() {
  local start end status=0
  start=$(date +%s.%N)
  "$@" >/dev/null || status=$?
  end=$(date +%s.%N)
  if [ $status -ne 0 ]; then
    echo "FAILED ($1 exited with status $status)"
    return 1
  fi
  python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); print(f'{s:7.2f} s {int(sys.argv[3])/s:8.0f} MiB/s')" \
    "$start" "$end" "$size_mib"
}
# The CPU seconds (user + system) the host has used so far.
host_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / tick }' "/proc/$host_pid/stat"
}
# A read through the mount, with the CPU seconds the host spent on it.
mount_read() {
  local before line
  before=$(host_cpu)
  line=$(timed dd if="$mnt/large.bin" of=/dev/null bs=1M status=none) || { echo "$line"; return 1; }
  echo "$line, host CPU $(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$before" "$(host_cpu)") s"
}
# Prints one figure's line: the label and what "$@" printed; counts a failure.
figures_failed=0
figure() {
  local label=$1 line
  shift
  line=$("$@") || figures_failed=$((figures_failed + 1))
  echo "   $label $line"
}
echo "== sequential read of $size_mib MiB"
figure "mount, cold:     " mount_read
stop_host
start_host || { echo "no second mount"; exit 1; }
figure "mount, warm:     " mount_read
figure "curl, encrypted: " timed curl -sf -o /dev/null "$url"
figure "cat, local file: " timed cat "$work/large.bin"

echo "== sequential write of $size_mib MiB with cp"
python3 - "$mnt" "$work/large.bin" "$host_pid" "$(sed -n 1p "$work/server.out")" "$host_bin" "$api" "$work" <<'EOF' || figures_failed=$((figures_failed + 1))
import os, re, subprocess, sys, time
mnt, source, host, port, host_bin, api, work = sys.argv[1:8]
size, host = os.path.getsize(source), int(host)
tick = os.sysconf("SC_CLK_TCK")
def cpu(pid):  # user + system seconds so far
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick
def received():  # the bytes the server's open connections have received
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return sum(int(n) for n in re.findall(r"bytes_received:(\d+)", out))
def uploaded():  # whether the other device finds the file on the server
    env = dict(os.environ, XDG_RUNTIME_DIR=f"{work}/run-other")
    return subprocess.run([host_bin, "--server", api, "--container", f"{work}/other",
                           "download-url", "written.bin"], env=env, capture_output=True).returncode == 0
before_cpu, before_bytes = cpu(host), received()
start = time.monotonic()
subprocess.run(["cp", source, f"{mnt}/written.bin"], check=True)
copied = time.monotonic()
write_cpu = cpu(host) - before_cpu
# 8 MiB: well inside the first part, far beyond any other request of the upload.
while received() - before_bytes < 8 << 20:
    if time.monotonic() - copied > 600:
        sys.exit("no part of the written file reached the server")
first = time.monotonic()
while not uploaded():
    if time.monotonic() - copied > 600:
        sys.exit("the upload of the written file did not complete")
    time.sleep(0.02)
done = time.monotonic()
print(f"   cp: {copied - start:.2f} s, {size / 1048576 / (copied - start):.0f} MiB/s, host CPU "
      f"{write_cpu:.2f} s; first part at the server {first - copied:.2f} s after cp ended, the "
      f"upload complete {done - copied:.2f} s after, host CPU for the upload "
      f"{cpu(host) - before_cpu - write_cpu:.2f} s")
EOF
stop_host
echo "== load: $(uptime | sed 's/.*load average/load average/')"
[ $figures_failed -eq 0 ] || { echo "drive_figures: $figures_failed figure(s) failed"; exit 1; }
