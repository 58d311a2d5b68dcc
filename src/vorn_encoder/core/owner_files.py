"""Owner files: which process holds which files of a temporary directory.

Part file names are fixed by their format, so the process that holds a file
cannot be told by its name. Each process that claims files in a temporary
directory keeps an owner file there, "owner_{pid}_{n:05}.claims", locked
with flock for as long as it uses the directory, and lists in it every file
it claims there ("+ DEV INO NAME") and every file it lets go ("- DEV INO
NAME"): one write of one line each, on a descriptor opened for appending.
"made" says that the process created the directory.

A process killed by a signal it cannot catch leaves its owner file unlocked.
A later model or build (`sweep`) takes that lock and removes each file the owner file
still lists, if its name still leads to the listed file, then the owner file;
the directory goes with the sweeping process if the dead one had made it. A
file no owner lists is never touched, nor any file of a process that runs:
its owner file stays locked until the process lets it go or ends.

A file is let go in its list before it is removed, by its process or by a
sweep, so a list never names a file that a later claim of the name may have
made (inode numbers are reused). A SIGKILL between a file's creation and its
line, or between its release line and its removal, leaves that one file
behind unlisted: a window of microseconds, where every file stayed before.
"""

import os
import re
import stat
import sys

from vorn_encoder.core.held_signals import uninterrupted

try:
    import fcntl
except ImportError:  # no flock here: nothing is listed, nothing swept
    fcntl = None

_OWNER_TEMPLATE = "owner_{}_{:05}.claims"
_OWNER_PREFIX = "owner_"
_OWNER_NAME = re.compile(r"owner_[0-9]+_[0-9]{5,}\.claims")
_MADE = b"made\n"

# how the host encodes file names (`os.fsencode`)
_FS_ENCODING, _FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | _CLOEXEC
# a FIFO or a link put there under an owner's name must not block or lead us away
_SWEEP_FLAGS = (os.O_RDWR | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0)
                | getattr(os, "O_NONBLOCK", 0) | _CLOEXEC)


class _Owner:
    """This process's owner file in one directory, open and locked."""

    __slots__ = ("path", "identity", "file")

    def __init__(self, path, identity, file):
        self.path = path
        self.identity = identity
        # a closed file object refuses a late write, where a bare descriptor
        # number could meanwhile stand for another file
        self.file = file


# absolute directory -> this process's owner file there; one operation of a
# built-in dict per change, no lock (see `claimed_files`)
_owned = {}


def _forget_after_fork():
    # the child's copies of the descriptors: closing them leaves the parent's
    # lock in place, which only ends with the parent's own descriptor
    for owner in list(_owned.values()):
        try:
            owner.file.close()
        except OSError:
            pass
    _owned.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


def take(directory: str, made: bool = False):
    """Create and lock this process's owner file in `directory`, unless it has one.

    `made`: this process created the directory. Where no owner file can be
    made or locked (a read-only directory, a file system without flock),
    files are claimed unlisted, as before owner files.
    """
    directory = os.path.abspath(directory)
    if fcntl is None or directory in _owned:
        return
    with uninterrupted():
        owner = _create_locked(directory)
        if owner is None:
            return
        try:
            if made:
                owner.file.write(_MADE)
        except OSError:
            _drop(owner)
            return
        # another thread, or a handler that ran meanwhile, may have taken it first
        if _owned.setdefault(directory, owner) is not owner:
            _drop(owner)


def _create_locked(directory):
    pid = os.getpid()
    number = 0
    while True:
        path = os.path.join(directory, _OWNER_TEMPLATE.format(pid, number))
        number += 1
        try:
            fd = os.open(path, _CREATE_FLAGS, 0o666)
        except FileExistsError:
            continue
        except OSError:
            return None
        status = os.fstat(fd)
        owner = _Owner(path, (status.st_dev, status.st_ino), open(fd, "ab", buffering=0))
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            # a sweep took it for a dead process's between our creation and our
            # lock: empty, it removes nothing but the file itself
            owner.file.close()
            continue
        except OSError:
            _drop(owner)
            return None
        if _identity_at(path) != owner.identity:
            owner.file.close()  # swept before we had it: ours is the next name
            continue
        return owner


def give_up(directory: str):
    """Remove this process's owner file in `directory`: it holds no file there any more."""
    directory = os.path.abspath(directory)
    with uninterrupted():
        owner = _owned.pop(directory, None)
        if owner is not None:
            _drop(owner)


def _drop(owner):
    # removed while still locked: a sweep never finds it unlocked
    remove_if_same(owner.path, owner.identity)
    owner.file.close()


def remove_own():
    """Remove every owner file of this process, for a process about to end
    (a signal handler): nothing raised."""
    for owner in list(_owned.values()):
        try:
            remove_if_same(owner.path, owner.identity)
        except OSError:
            pass


def note(path: str, identity, held: bool):
    """List the absolute `path` as claimed (`held`) or let go, when this
    process has an owner file in its directory."""
    # on every claim and release of a part file: kept to a few built-in calls
    directory, _, name = path.rpartition(os.sep)
    owner = _owned.get(directory)
    if owner is None or "\n" in name:
        return
    # not listed on a full disk or an owner file given up meanwhile: it may stay behind
    _write(owner, _line(held, identity, name))


def _line(held, identity, name):
    return b"%s %d %d %s\n" % (b"+" if held else b"-", identity[0], identity[1],
                               name.encode(_FS_ENCODING, _FS_ERRORS))


def _write(owner, line):
    try:
        owner.file.write(line)
    except (OSError, ValueError):
        pass


def sweep(directory: str) -> bool:
    """Remove the owner files in `directory` whose processes no longer run,
    and the files they still list; whether one of them had made the directory
    (this process then lists that it did)."""
    directory = os.path.abspath(directory)
    if fcntl is None:
        return False
    try:
        names = os.listdir(directory)
    except OSError:
        return False
    own = _owned.get(directory)
    made = False
    for name in names:
        # most names are part files: the prefix tells them apart at little cost
        if not name.startswith(_OWNER_PREFIX) or _OWNER_NAME.fullmatch(name) is None:
            continue
        path = os.path.join(directory, name)
        if own is not None and path == own.path:
            continue
        with uninterrupted():
            try:
                made = _sweep_owner(directory, path, own) or made
            except OSError:
                pass  # what it still lists stays listed: the next build tries again
    return made


def _sweep_owner(directory, path, own):
    """Sweep one owner file if its process is gone; whether it had made the directory."""
    try:
        fd = os.open(path, _SWEEP_FLAGS)
    except OSError:
        return False  # gone already, or not ours to mark
    with open(fd, "r+b", buffering=0) as file:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False  # its process runs (or this file system cannot tell)
        # an owner file is removed only under its lock: if its name still
        # leads to it, no sweep has taken it before us
        identity = (status.st_dev, status.st_ino)
        if _identity_at(path) != identity:
            return False
        data = file.read()
        made, held = _read_lines(data.split(b"\n")[:-1])  # the last one is unfinished, or empty
        if made and own is not None:
            _write(own, _MADE)
        if not data.endswith(b"\n"):
            file.write(b"\n")
        for name, listed in held:
            # let go first, as its process would have: a sweep cut short
            # leaves a list that never names a file a later claim has made
            file.write(_line(False, listed, name))
            remove_if_same(os.path.join(directory, name), listed)
        remove_if_same(path, identity)
    return made


def _read_lines(lines):
    """Whether "made" is listed, and the (name, identity) still held, in claim order."""
    made = False
    held = {}
    for line in lines:
        if line == _MADE[:-1]:
            made = True
            continue
        parts = line.split(b" ", 3)
        if len(parts) != 4 or parts[0] not in (b"+", b"-"):
            continue
        try:
            identity = (int(parts[1]), int(parts[2]))
        except ValueError:
            continue
        name = os.fsdecode(parts[3])
        if not _plain_name(name):
            continue
        if parts[0] == b"+":
            held[(name, identity)] = None
        else:
            held.pop((name, identity), None)
    return made, list(held)


def _plain_name(name):
    # a name in this very directory, and not an owner file
    return (name not in ("", ".", "..") and os.sep not in name
            and (os.altsep is None or os.altsep not in name) and "\0" not in name
            and _OWNER_NAME.fullmatch(name) is None)


def _identity_at(path):
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    return status.st_dev, status.st_ino


def remove_if_same(path, identity):
    """Remove `path` when it is still that regular file."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISREG(status.st_mode) and (status.st_dev, status.st_ino) == identity:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
