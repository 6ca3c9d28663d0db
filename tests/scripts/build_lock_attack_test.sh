#!/usr/bin/env bash
# The build lock (scripts/build-lock.sh) against another local user who can write a build folder,
# attacking as that user would: a symbolic link in the lock file's place (root would make a file
# where it points), a FIFO (its open would hang the command), and a file of the user's own that the
# user holds locked (the command would wait for ever). Each is refused at once, with a line saying
# what it is, and nothing is made elsewhere. Besides: an ordinary user in a build folder that a run
# as root made is told what to do, and a lock file that others could open (as older commands made
# it) is closed to them.
# Usage: build_lock_attack_test.sh PATH/TO/scripts  (needs root, to be the other user too)
set -euo pipefail
scripts=$1
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 77; }

work=$(mktemp -d)
attacker=
trap '[ -z "$attacker" ] || kill "$attacker" 2>/dev/null; rm -rf "$work"' EXIT
# The other user passes through the work folder and reads its own copy of the library.
chmod 0711 "$work"
mkdir -m 0755 "$work/lib"
cp "$scripts/build-lock.sh" "$scripts/build-lock-hold.py" "$work/lib/"
chmod 0644 "$work/lib/"*
as_other() { setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
# lock FOLDER: takes the folder's lock and lets it go, as the run command does; prints what it
# said. Ends after 20 s, with status 124, should it wait (a command of the old kind would for ever).
lock() { timeout 20 bash -c 'source "$1"; lock_builds "$2" && unlock_builds' lock "$work/lib/build-lock.sh" "$1" 2>&1; }
failed=0

# refused NAME FOLDER PATTERN: the lock of FOLDER, taken as root, fails at once, saying PATTERN.
refused() {
  local name=$1 folder=$2 pattern=$3 status=0 output
  output=$(lock "$folder") || status=$?
  if [ $status -ne 1 ] || ! grep -q -e "$pattern" <<<"$output"; then
    echo "FAILED: $name: status $status (want 1, at once), said: $output"
    failed=1
  fi
}

mkdir -m 0777 "$work/link" "$work/fifo" "$work/held"
as_other ln -s "$work/planted" "$work/link/.build.lock"
refused "a symbolic link" "$work/link" "refusing $work/link/.build.lock: it is a symbolic link"
if [ -e "$work/planted" ]; then
  echo "FAILED: root made the file the planted link points to"
  failed=1
fi

as_other mkfifo "$work/fifo/.build.lock"
refused "a FIFO" "$work/fifo" "refusing $work/fifo/.build.lock: it is a FIFO"

# The other user's own lock file, held by that user.
mkfifo -m 0666 "$work/holding"
setpriv --reuid 65534 --regid 65534 --clear-groups \
  bash -c 'exec 3>"$1"; flock 3; echo held >"$2"; exec sleep 600' \
  attacker "$work/held/.build.lock" "$work/holding" &
attacker=$!
read -r -t 30 _ <>"$work/holding" || { echo "FAILED: the other user did not take its lock"; exit 1; }
refused "another user's file, held" "$work/held" \
  "refusing $work/held/.build.lock: it belongs to nobody, not to root"
kill "$attacker"
attacker=

# A build folder that a run as root made (with a lock file of either mode: 0600 now, 0644 as
# older commands made it), then used by an ordinary user: told to run as root, or to take it.
for mode in 0600 0644; do
  mkdir -m 0755 "$work/root-$mode"
  install -m "$mode" /dev/null "$work/root-$mode/.build.lock"
  status=0
  output=$(as_other bash -c 'source "$1"; lock_builds "$2"' ordinary "$work/lib/build-lock.sh" \
    "$work/root-$mode" 2>&1) || status=$?
  want="ordinary: the build folder $work/root-$mode belongs to root, not to nobody: run the command as root"
  if [ $status -ne 1 ] || [[ $output != "$want"*"sudo chown -R nobody: $work/root-$mode" ]]; then
    echo "FAILED: a folder of root's, lock file mode $mode: status $status (want 1), said: $output"
    failed=1
  fi
done

# A lock file of root's own that others could open is closed to them: no one else can take it.
mkdir -m 0755 "$work/open"
install -m 0644 /dev/null "$work/open/.build.lock"
output=$(lock "$work/open") || echo "FAILED: taking a lock file of root's own: $output"
if as_other flock --nonblock "$work/open/.build.lock" true 2>/dev/null; then
  echo "FAILED: the other user can still take the lock of root's lock file"
  failed=1
fi
exit $failed
