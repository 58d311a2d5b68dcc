"""A build's formula file and mapping file, put in place as one pair.

A reader takes NAME.cnf (or NAME.wcnf) together with NAME_mapping.pckl: a
formula read with the mapping of another build gives wrong names and
values. So a build writes both files completely beside their places first,
and only then puts them in place: the earlier mapping is removed, the new
formula takes its place (an atomic rename), then the new mapping. Whenever
the build ends (an error, a full disk, an interrupt, SIGTERM, SIGKILL), what
stands is the earlier pair, the new pair, or a formula without a mapping,
which the result interpreter reports as such; never a formula beside the
mapping of another build that wrote both.

Two cases are left so by design. A build without the mapping file
(`dump_mapping=False`) replaces the formula and leaves an earlier mapping
file of the name in place, which may be another build's. And NAME.cnf and
NAME.wcnf share NAME_mapping.pckl: the mapping stands beside the formula of
the build that wrote it last, and the formula of the other kind, written
earlier, stands beside it too.

The promise is about a build that is killed, stopped or raced, not about the
machine losing power: nothing is synced to the disk (the files are derived
data that a build writes again), so after a crash of the machine the files
may be what the file system kept of them.

Builds of one name in one folder take an advisory lock (flock) on the file
NAME_build.lock beside the outputs before they write the first of them, and
hold it until both are in place: two at a time are serialised. The lock file
is opened where it stands, never through a link; a name that holds anything
but a regular file is refused. The holder removes the siblings a killed
build left, and the lock file when it is done. The lock goes with the
process: the kernel lets it go when the process ends, however it ends.
"""

import contextlib
import errno
import os
import stat
from typing import Dict, Optional, Tuple

from vorn_encoder._exceptions import BuildError
from vorn_encoder.core import claimed_files
from vorn_encoder.core.held_signals import uninterrupted
from vorn_encoder.core.vorn_logger import log_i, refuse

try:
    import fcntl
except ImportError:  # not a POSIX host: builds of one name are not serialised
    fcntl = None

_LOCK_TEMPLATE = "{}_build.lock"
# the formula files a name may have; all of them share its mapping file
_FORMULA_SUFFIXES = (".cnf", ".wcnf")
# The lock file is opened where it stands, never through a link; a FIFO or a
# device at its place must not block the open.
_LOCK_FLAGS = (os.O_RDWR | os.O_CREAT | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0)
               | getattr(os, "O_CLOEXEC", 0))

# descriptors of the lock files held now: a forked child closes its copies,
# which would otherwise hold the lock until the child ends
_held_locks = set()


def _close_held_locks_after_fork():
    for fd in _held_locks:
        with contextlib.suppress(OSError):
            os.close(fd)
    _held_locks.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_close_held_locks_after_fork)


class OutputPair:
    """The output files of one build under one name, put in place together.

    `open_formula` and `open_mapping` open a file for writing as the
    formula container and the name mapping expect (a context manager that
    yields the open file); the first of them takes the lock.
    """

    def __init__(self, base: str, mapping_path: str):
        self._base = base
        self._mapping_path = mapping_path
        # the open lock file, from the moment it is opened; locked once
        # `_holds_lock` (then this build removes it when done)
        self._lock_fd: Optional[int] = None
        self._holds_lock = False
        # "formula" / "mapping" -> (path, the complete sibling that replaces it)
        self._staged: Dict[str, Tuple[str, str]] = {}

    def open_formula(self, path: str, mode: str = "w"):
        return self.__staged("formula", path, mode)

    def open_mapping(self, path: str, mode: str = "wb"):
        return self.__staged("mapping", path, mode)

    @contextlib.contextmanager
    def __staged(self, kind, path, mode):
        self.__lock()
        with uninterrupted():
            # staged from the moment it exists: `close` removes it
            self._staged[kind] = (path, claimed_files.claim_sibling(path))
        # A host error (a full disk among them) passes through as it is; the
        # earlier pair stays, the sibling goes with `close`.
        with open(self._staged[kind][1], mode) as file:
            yield file

    def put_in_place(self):
        formula = self._staged.get("formula")
        mapping = self._staged.get("mapping")
        if formula is not None and mapping is not None:
            # Until the new mapping stands, the formula stands alone: first
            # the earlier one, then the new one.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(mapping[0])
        for kind, staged in (("formula", formula), ("mapping", mapping)):
            if staged is not None:
                with uninterrupted():
                    os.replace(staged[1], staged[0])
                    claimed_files.forget([staged[1]])
                    del self._staged[kind]

    def close(self):
        """Remove the siblings not put in place, then give the lock up.

        One step, whatever stopped the build: a signal meanwhile acts once
        the lock is given up."""
        with uninterrupted():
            claimed_files.release(sibling for _, sibling in self._staged.values())
            self._staged.clear()
            if self._holds_lock:
                # removed while held: a build that waits on it sees it gone and
                # takes the lock file of the next name
                claimed_files.release([self.__lock_path()])
                self._holds_lock = False
            self.__close_lock_file()

    def __close_lock_file(self):
        if self._lock_fd is not None:
            _held_locks.discard(self._lock_fd)
            os.close(self._lock_fd)
            self._lock_fd = None

    def __lock_path(self):
        return os.path.abspath(_LOCK_TEMPLATE.format(self._base))

    def __lock(self):
        if self._lock_fd is not None or fcntl is None:
            return
        path = self.__lock_path()
        while True:
            with uninterrupted():
                self._lock_fd = _open_lock_file(path)
                _held_locks.add(self._lock_fd)
            # may wait for another build: interruptible, and `close` closes it
            identity = _lock(self._lock_fd, path, self._base)
            if identity is not None:
                break
            # its holder removed it meanwhile: the lock is taken on a new file
            with uninterrupted():
                self.__close_lock_file()
        with uninterrupted():
            claimed_files.hold(path, identity)
            self._holds_lock = True
        # nobody writes these files now: siblings of them are a killed build's
        for suffix in _FORMULA_SUFFIXES:
            claimed_files.remove_left_siblings(self._base + suffix)
        claimed_files.remove_left_siblings(self._mapping_path)


def _open_lock_file(path):
    """Open (create) the lock file where it stands; a `BuildError` naming it
    when the name holds a link, a folder or anything else but a file."""
    try:
        fd = os.open(path, _LOCK_FLAGS, 0o666)
    except OSError as error:
        if error.errno not in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
            raise
        # a link (never followed, its target never created), a folder, a socket
        _refuse_lock_file(path)
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        _refuse_lock_file(path)
    return fd


def _refuse_lock_file(path):
    refuse(BuildError, "The lock file of the build, " + path + ", is not a regular file "
           "(a link, a folder or another kind of file): remove it, or build under another name")


def _lock(fd, path, base):
    """Lock the open lock file; its identity, or None when its holder removed
    it meanwhile (then the lock is taken on a new file)."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log_i("Waiting for another build of " + base + " to finish")
        fcntl.flock(fd, fcntl.LOCK_EX)
    status = os.fstat(fd)
    identity = (status.st_dev, status.st_ino)
    try:
        return identity if claimed_files.identity_of(path) == identity else None
    except FileNotFoundError:
        return None


@contextlib.contextmanager
def written_as_one_pair(base: str, mapping_path: str):
    """Within the block, the files opened through the yielded `OutputPair`
    are written beside their places; they are put in place together when the
    block ends without an error, and removed otherwise."""
    pair = OutputPair(base, mapping_path)
    step = uninterrupted()
    in_step = False
    try:
        yield pair
        # From here until the lock is given up, one step: a signal meanwhile
        # acts once the pair stands and the lock is free, and none can land
        # between the last write and the clean-up.
        step.__enter__()
        in_step = True
        pair.put_in_place()
    finally:
        if not in_step:
            step.__enter__()
        try:
            pair.close()
        finally:
            step.__exit__(None, None, None)
