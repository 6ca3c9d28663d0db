#!/usr/bin/env bash
# Ctrl-C during the run command's drive scenario (scripts/run.sh): the run says that it stops,
# stops the scenario with its server and host, and exits with 130, and nothing else is printed
# after its line: no raw "Terminated" from bash for a command the stop killed.
# The run goes in a copy of the checkout with stand-ins for the package installer and cmake (the
# programs are built already), as an ordinary user (as root: nobody), so that it skips the helper
# and shows the drive through an unmounted device. The keyboard's SIGINT goes to the run's
# process group, as a terminal sends it, while the scenario runs its device commands.
# Usage: run_interrupt_test.sh PATH/TO/SOURCE FAKE_DRIVE_SERVER DRIVE_HOST
set -euo pipefail
source=$1 server=$2 host=$3

work=$(mktemp -d)
run=
trap '[ -z "$run" ] || kill -KILL -- "-$run" 2>/dev/null; rm -rf "$work"' EXIT
chmod 0711 "$work"
checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/demo" "$checkout/bin" \
  "$checkout/build/release/tests/support/fake_drive_server" "$checkout/build/release/demo"
cp "$source/scripts/run.sh" "$source/scripts/build-lock.sh" "$source/scripts/build-lock-hold.py" \
  "$checkout/scripts/"
cp "$source/demo/drive_scenario.sh" "$source/demo/drive_common.sh" "$checkout/demo/"
cp "$server" "$checkout/build/release/tests/support/fake_drive_server/"
cp "$host" "$checkout/build/release/demo/"
printf '#!/bin/sh\nexit 0\n' | tee "$checkout/scripts/install-deps.sh" >"$checkout/bin/cmake"
chmod 0755 "$checkout/scripts/install-deps.sh" "$checkout/bin/cmake"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$checkout"
  as_user=(setpriv --reuid 65534 --regid 65534 --clear-groups)
fi
mkfifo -m 0666 "$work/output"
# In a session of its own, with SIGINT as in the foreground (this script may run in the
# background, where it is ignored).
setsid env --default-signal=INT PATH="$checkout/bin:$PATH" HOME="$work" "${as_user[@]}" \
  bash "$checkout/scripts/run.sh" >"$work/output" 2>&1 &
run=$!
exec {lines}<"$work/output"
said=()
interrupted=
while IFS= read -r -t 120 line <&"$lines"; do
  said+=("$line")
  if [ -z "$interrupted" ] && [ "$line" = "== signing up, setting up end-to-end keys, recovering them on another device" ]; then
    kill -INT -- "-$run"
    interrupted=yes
  fi
done
status=0
wait "$run" || status=$?
run=

failed=0
stop="== run.sh: interrupted; stopping what it started"
if [ -z "$interrupted" ] || [ $status -ne 130 ] || [ "${said[-1]}" != "$stop" ]; then
  echo "FAILED: status $status (want 130), and the stop's line last; the run said:"
  printf '  %s\n' "${said[@]}"
  failed=1
fi
exit $failed
