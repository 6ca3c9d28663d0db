#!/usr/bin/env bash
# How install-deps.sh meets apt's lock: it waits while apt says that another process holds a lock
# (in either of the two ways apt says it), and fails at once, showing apt's error, on any other
# failure. apt-get, dpkg-query and sleep are stand-ins on PATH: the real apt would change this
# machine and need the network. The stand-in apt-get fails with a given error for a given number
# of calls (of one step, update or install) and then succeeds. What it waits for is said, in
# either step, with the steps themselves.
# Usage: install_deps_test.sh PATH/TO/install-deps.sh
set -euo pipefail
script=$1
# install-deps.sh installs only as root; as anyone else it stops before apt.
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Every package counts as installed but the one the test asks for.
cat >"$work/bin/dpkg-query" <<'TOOL'
#!/bin/bash
[ "${!#}" = quillbox-test-package ] && { echo -n 'unknown ok not-installed'; exit 1; }
echo -n 'install ok installed'
TOOL
cat >"$work/bin/apt-get" <<'TOOL'
#!/bin/bash
echo "$*" >>"$FAKE_APT_CALLS"
# Asked to: the install waits for Ctrl-C, and then ends normally, as apt may.
if [ -n "${FAKE_APT_INTERRUPTED:-}" ] && [[ " $* " == *" install "* ]]; then
  trap 'exit 0' INT
  touch "$FAKE_APT_INTERRUPTED"
  read -r -t 60 _ <>"$FAKE_APT_BLOCK"
  exit 0
fi
tries=$(grep -c -w -e "$FAKE_APT_FAILING_STEP" "$FAKE_APT_CALLS")
if [[ " $* " == *" $FAKE_APT_FAILING_STEP "* ]] && [ "$tries" -le "$FAKE_APT_FAILURES" ]; then
  printf '%s\n' "$FAKE_APT_ERROR" >&2
  exit 100
fi
echo "apt's own progress output"
TOOL
cat >"$work/bin/sleep" <<'TOOL'
#!/bin/bash
echo "$*" >>"$FAKE_SLEEPS"
TOOL
chmod +x "$work/bin/"*

failed=0
# check NAME EXPECTED-STATUS FAILURES ERROR-LINES EXPECTED-OUTPUT-PATTERN EXPECTED-CALLS [STEP]
# STEP (update by default) is the step whose calls fail.
check() {
  local name=$1 want_status=$2 failures=$3 error=$4 want_output=$5 want_calls=$6 status=0
  local step=${7:-update}
  : >"$work/calls"
  : >"$work/sleeps"
  FAKE_APT_CALLS="$work/calls" FAKE_APT_FAILURES=$failures FAKE_APT_ERROR=$error \
    FAKE_APT_FAILING_STEP=$step FAKE_SLEEPS="$work/sleeps" PATH="$work/bin:$PATH" \
    bash "$script" quillbox-test-package >"$work/output" 2>&1 || status=$?
  local calls
  calls=$(wc -l <"$work/calls")
  if [ "$status" -ne "$want_status" ] || ! grep -q -e "$want_output" "$work/output" ||
    grep -q "apt's own progress output" "$work/output" || [ "$calls" -ne "$want_calls" ]; then
    echo "FAILED: $name: status $status (want $want_status), $calls apt-get calls (want" \
      "$want_calls), output:"
    cat "$work/output"
    failed=1
  fi
}

held_by_apt='E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)
E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?'
frontend_only='E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?'
not_found='E: Unable to locate package quillbox-test-package'

# Two refused tries, then update and install.
check "lock held by a named process" 0 2 "$held_by_apt" 'process 4242 (apt-get)' 4
check "frontend lock held, no process named" 0 2 "$frontend_only" 'waiting up to 5 minutes' 4
check "another error" 1 1 "$not_found" 'Unable to locate package' 1
# What install-deps.sh waited: one pause per refused try.
check "waits between tries" 0 3 "$frontend_only" 'missing quillbox-test-package' 5
[ "$(wc -l <"$work/sleeps")" -eq 3 ] || { echo "FAILED: $(wc -l <"$work/sleeps") pauses, want 3"; failed=1; }
# The lock taken by another package manager between the update and the install: the wait is said.
check "lock held at the install" 0 2 "$held_by_apt" 'process 4242 (apt-get)' 4 install
check "an error at the install" 1 1 "$not_found" 'Unable to locate package' 2 install
# What it does, step by step, in order.
check "steps said" 0 0 "" '' 2
want="install-deps: missing quillbox-test-package
install-deps: updating the package lists
install-deps: installing 1 package(s) and what they need; a first install takes some minutes"
if [ "$(head -3 "$work/output")" != "$want" ] || ! tail -1 "$work/output" | grep -qx 'install-deps: done in [0-9]* s'; then
  echo "FAILED: the steps said:"
  cat "$work/output"
  failed=1
fi

# Ctrl-C during the install, to the script's process group as the keyboard sends it: the script
# says it was interrupted, ends with 130, and never says "done".
mkfifo "$work/block"
: >"$work/calls"
FAKE_APT_CALLS="$work/calls" FAKE_APT_FAILURES=0 FAKE_APT_ERROR="" FAKE_APT_FAILING_STEP=update \
  FAKE_SLEEPS="$work/sleeps" FAKE_APT_INTERRUPTED="$work/installing" FAKE_APT_BLOCK="$work/block" \
  PATH="$work/bin:$PATH" setsid env --default-signal=INT bash "$script" quillbox-test-package \
  >"$work/output" 2>&1 &
installer=$!
for _ in $(seq 600); do
  [ -e "$work/installing" ] && break
  sleep 0.1
done
kill -INT -- "-$installer"
status=0
wait "$installer" || status=$?
if [ $status -ne 130 ] || grep -q 'done' "$work/output" ||
  ! grep -qx 'install-deps: interrupted; the packages may be installed only in part: run it again' \
    "$work/output"; then
  echo "FAILED: Ctrl-C during the install: status $status (want 130), said:"
  cat "$work/output"
  failed=1
fi
exit $failed
