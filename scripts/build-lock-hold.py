"""Takes the lock of each build folder for scripts/build-lock.sh and holds it for the shell that
started it, safely where another local user can write a build folder.

    python3 scripts/build-lock-hold.py COMMAND FOLDER...      (with its output read by the shell)

For each FOLDER (made when missing) it opens FOLDER/.build.lock, making it with mode 0600 when
missing, without following a symbolic link and without waiting (an ordinary open of a FIFO waits
for a writer for ever). It keeps the file only when it is a regular file of this user's own, and
closes one that others may open to them, so that no one else can take its lock. Otherwise it says
on standard error, as COMMAND, why it refuses and what to do, and exits with 1.

Then it takes the locks in the order given, printing "waiting FOLDER" before it waits for one that
another process holds, and "held" once it holds them all. It holds them until the shell closes
its end of the output (or ends), and ends then, even while it still waits.
"""

import errno
import fcntl
import os
import pwd
import select
import signal
import stat
import sys
import threading

LOCK_NAME = ".build.lock"


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def nearest(path):
    """`path`, or the nearest folder above it that exists, with its owner."""
    while True:
        try:
            return path, os.lstat(path).st_uid
        except FileNotFoundError:
            parent = os.path.dirname(path)
            if parent in ("", path):
                parent = "."
            path = parent


def kind_of(mode):
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"),
                       (stat.S_ISBLK, "a device")):
        if test(mode):
            return name
    return "something else"


def refuse(command, text):
    print(f"{command}: {text}", file=sys.stderr)
    sys.exit(1)


def foreign_folder(command, folder, existing, owner):
    """Refuses a build folder of another user's (`existing` is the folder, or the nearest one above
    it when it is missing), such as one that a run as root built, used by an ordinary user."""
    name, me = user_name(owner), user_name(os.geteuid())
    sudo = "sudo " if os.geteuid() != 0 else ""
    what = f"the build folder {folder}" if existing == folder else f"{existing}, above {folder},"
    refuse(command,
           f"{what} belongs to {name}, not to {me}: run the command as {name} (as it ran when it "
           f"built there), or give the folder to {me}: {sudo}chown -R {me}: {existing}")


def foreign_file(command, folder, path, owner):
    """Refuses a lock file of another user's: in that user's own build folder, as the folder's; in
    anyone else's, as one planted there."""
    existing, folder_owner = nearest(folder)
    if folder_owner == owner:
        foreign_folder(command, folder, existing, owner)
    name, me = user_name(owner), user_name(os.geteuid())
    sudo = "sudo " if os.geteuid() != 0 else ""
    refuse(command,
           f"refusing {path}: it belongs to {name}, not to {me}; with it {name} could hold this "
           f"build back for ever. If {folder} is yours to take, give it to {me} "
           f"({sudo}chown -R {me}: {folder}) and start again.")


def cannot_use(command, folder, path, error):
    if error.errno in (errno.EACCES, errno.EPERM):
        try:
            owner = os.lstat(path).st_uid
        except FileNotFoundError:
            existing, owner = nearest(folder)
            if owner != os.geteuid():
                foreign_folder(command, folder, existing, owner)
        else:
            if owner != os.geteuid():
                foreign_file(command, folder, path, owner)
    refuse(command, f"cannot open {path}: {error.strerror}")


def open_lock(command, folder):
    path = os.path.join(folder, LOCK_NAME)
    try:
        os.makedirs(folder, exist_ok=True)
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o600)
    except OSError as error:
        if error.errno == errno.ELOOP:
            refuse(command,
                   f"refusing {path}: it is a symbolic link, which this command never makes; "
                   f"someone else who can write {folder} may have put it there. Remove it "
                   f"(rm {path}) and start again.")
        cannot_use(command, folder, path, error)
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        refuse(command,
               f"refusing {path}: it is {kind_of(info.st_mode)}, not a regular file; someone else "
               f"who can write {folder} may have put it there. Remove it (rm {path}) and start "
               f"again.")
    if info.st_uid != os.geteuid():
        foreign_file(command, folder, path, info.st_uid)
    if stat.S_IMODE(info.st_mode) & 0o077:
        os.fchmod(fd, 0o600)
    return fd


def take(folders, descriptors):
    try:
        for folder, fd in zip(folders, descriptors):
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                print(f"waiting {folder}", flush=True)
                fcntl.flock(fd, fcntl.LOCK_EX)
        print("held", flush=True)
    except OSError as error:  # the shell has gone, or the lock failed: it reads no "held"
        print(f"cannot lock a build folder: {error.strerror}", file=sys.stderr)
        os._exit(1)


def main():
    if len(sys.argv) < 3:
        print("usage: build-lock-hold.py COMMAND FOLDER...", file=sys.stderr)
        return 2
    # Ctrl-C is the shell's to take: the holder ends with it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    command, folders = sys.argv[1], sys.argv[2:]
    descriptors = [open_lock(command, folder) for folder in folders]
    threading.Thread(target=take, args=(folders, descriptors), daemon=True).start()
    # The output's write end reports an error once its reader is closed: the shell has let go of
    # the locks, or has gone.
    reader = select.poll()
    reader.register(sys.stdout.fileno(), 0)
    reader.poll()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
