"""A build's formula file and mapping file, put in place as one pair.

A reader takes NAME.cnf (or NAME.wcnf) together with NAME_mapping.pckl: a
formula read with the mapping of another build gives wrong names and
values. So a build writes both files completely beside their places first
(synced to the disk), and only then puts them in place: the earlier mapping
is removed, the new formula takes its place, then the new mapping. Whenever
the build ends (an error, a full disk, an interrupt, SIGTERM, SIGKILL), what
stands is the earlier pair, the new pair, or a formula without a mapping,
which the result interpreter reports as such; never a formula beside the
mapping of another build.

Builds of one name in one folder take an advisory lock (flock) on the file
NAME_build.lock beside the outputs before they write the first of them, and
hold it until both are in place: two at a time are serialised. The holder
removes the siblings a killed build left, and the lock file when it is done.
"""

import contextlib
import errno
import os
from typing import Dict, Optional, Tuple

from vorn_encoder._exceptions import BuildError
from vorn_encoder.core import claimed_files
from vorn_encoder.core.vorn_logger import log_e, log_i

try:
    import fcntl
except ImportError:  # not a POSIX host: builds of one name are not serialised
    fcntl = None

_LOCK_TEMPLATE = "{}_build.lock"
# the formula files a name may have; all of them share its mapping file
_FORMULA_SUFFIXES = (".cnf", ".wcnf")
# what a write into a full file system raises
_FULL = (errno.ENOSPC, errno.EDQUOT)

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
        self._lock_fd: Optional[int] = None
        # "formula" / "mapping" -> (path, the complete sibling that replaces it)
        self._staged: Dict[str, Tuple[str, str]] = {}

    def open_formula(self, path: str, mode: str = "w"):
        return self.__staged("formula", path, mode)

    def open_mapping(self, path: str, mode: str = "wb"):
        return self.__staged("mapping", path, mode)

    @contextlib.contextmanager
    def __staged(self, kind, path, mode):
        self.__lock()
        sibling = claimed_files.claim_sibling(path)
        self._staged[kind] = (path, sibling)
        try:
            with open(sibling, mode) as file:
                yield file
                file.flush()
                # on the disk before it is put in place: a crash of the
                # machine cannot leave a renamed but empty file
                os.fsync(file.fileno())
        except OSError as error:
            if error.errno not in _FULL:
                raise
            message = ("No space left to write " + path + " (" + error.strerror
                       + "): no output file of this build was put in place")
            log_e(message)
            raise BuildError(message) from error

    def put_in_place(self):
        formula = self._staged.get("formula")
        mapping = self._staged.get("mapping")
        if formula is None and mapping is None:
            return
        if formula is not None and mapping is not None:
            # Until the new mapping stands, the formula stands alone: first
            # the earlier one, then the new one.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(mapping[0])
        for kind, staged in (("formula", formula), ("mapping", mapping)):
            if staged is not None:
                os.replace(staged[1], staged[0])
                claimed_files.forget([staged[1]])
                del self._staged[kind]
        _sync_directory(os.path.dirname(os.path.abspath((formula or mapping)[0])))

    def close(self):
        """Remove the siblings not put in place, then give the lock up."""
        claimed_files.release(sibling for _, sibling in self._staged.values())
        self._staged.clear()
        if self._lock_fd is not None:
            # removed while held: a build that waits on it sees it gone and
            # takes the lock file of the next name
            claimed_files.release([self.__lock_path()])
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
            fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o666)
            try:
                identity = _lock(fd, path, self._base)
            except BaseException:
                os.close(fd)
                raise
            if identity is not None:
                break
            os.close(fd)
        self._lock_fd = fd
        _held_locks.add(fd)
        claimed_files.hold(path, identity)
        # nobody writes these files now: siblings of them are a killed build's
        for suffix in _FORMULA_SUFFIXES:
            claimed_files.remove_left_siblings(self._base + suffix)
        claimed_files.remove_left_siblings(self._mapping_path)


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


def _sync_directory(directory):
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    except OSError as error:
        # some file systems do not sync a directory; the files themselves are
        if error.errno != errno.EINVAL:
            raise
    finally:
        os.close(fd)


@contextlib.contextmanager
def written_as_one_pair(base: str, mapping_path: str):
    """Within the block, the files opened through the yielded `OutputPair`
    are written beside their places; they are put in place together when the
    block ends without an error, and removed otherwise."""
    pair = OutputPair(base, mapping_path)
    try:
        yield pair
        pair.put_in_place()
    finally:
        pair.close()
