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
but a regular file is refused. The holder removes the siblings an earlier
build left, and the lock file when it is done. The lock goes with the
process: the kernel lets it go when the process ends, however it ends.

Within the process, a handler of the host's own (a time-out that raises,
`sys.exit`) may raise between any two calls of the build, its clean-up
included. So the lock is held by a `BuildLock` of the compiled core, which
the build enters as a `with` block (`name_lock`) before it starts writing:
the block's exit gives the lock up in one call of the core, and the host
runs no handler of its own between the block's end and that call. What
the clean-up of the pair may leave when cut short, a sibling, is removed by
the next build of the name.
"""

import contextlib
import os
import weakref
from typing import Dict, Tuple

from vorn_encoder._exceptions import BuildError
from vorn_encoder.core import claimed_files
from vorn_encoder.core.held_signals import interruptible, uninterrupted
from vorn_encoder.core.vorn_logger import log_i, refuse

try:
    import fcntl  # noqa: F401 (a POSIX host: builds of one name are serialised)
except ImportError:
    fcntl = None
from zantor.velt_engine._core.files import BuildLock

_LOCK_TEMPLATE = "{}_build.lock"
# the formula files a name may have; all of them share its mapping file
_FORMULA_SUFFIXES = (".cnf", ".wcnf")

# the build locks made, as weak references without a callback (a callback
# would run Python code as a lock goes, where the host's handlers may raise
# and Python drops what they raise): a forked child closes its copies of
# their files, which would otherwise hold the lock until the child ends
_build_locks = []


def _close_lock_files_after_fork():
    for reference in _build_locks:
        lock = reference()
        if lock is not None:
            lock.close()
    _build_locks.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_close_lock_files_after_fork)


def name_lock(base: str) -> BuildLock:
    """The lock of the builds of `base`, for a `with` block around a build
    (and its `written_as_one_pair`): taken when the first output is opened,
    given up when the block ends, however it ends."""
    lock = BuildLock(os.path.abspath(_LOCK_TEMPLATE.format(base)))
    # the references of locks gone are dropped here, one list operation
    _build_locks[:] = [reference for reference in _build_locks if reference() is not None]
    _build_locks.append(weakref.ref(lock))
    return lock


class OutputPair:
    """The output files of one build under one name, put in place together.

    `open_formula` and `open_mapping` open a file for writing as the
    formula container and the name mapping expect (a context manager that
    yields the open file); the first of them takes the lock.
    """

    def __init__(self, base: str, mapping_path: str, lock: BuildLock):
        self._base = base
        self._mapping_path = mapping_path
        # the name's lock, given up by the `with` block of its maker
        self._lock = lock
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
        """Remove the siblings not put in place.

        One step, whatever stopped the build: a signal of the package
        meanwhile acts once it is done."""
        with uninterrupted():
            claimed_files.release(sibling for _, sibling in self._staged.values())
            self._staged.clear()
            # the lock file is no longer this build's to remove at a SIGTERM;
            # the block that made the lock gives it up
            claimed_files.forget([self._lock.path])

    def __lock(self):
        lock = self._lock
        if lock.is_open or fcntl is None:
            return
        while True:
            if not lock.open():
                _refuse_lock_file(lock.path)
            # may wait for another build: interruptible; the block that
            # made the lock gives it up
            if not lock.try_lock():
                log_i("Waiting for another build of " + self._base + " to finish")
                with interruptible():
                    lock.wait()
            if lock.still_named():
                break
            # its holder removed it meanwhile: the lock is taken on a new file
        with uninterrupted():
            # held from here: removed when given up, and at a SIGTERM
            lock.hold()
            claimed_files.hold(lock.path, lock.identity())
        # nobody else writes these files now: siblings of them are left over
        for suffix in _FORMULA_SUFFIXES:
            claimed_files.remove_left_siblings(self._base + suffix)
        claimed_files.remove_left_siblings(self._mapping_path)


def _refuse_lock_file(path):
    refuse(BuildError, "The lock file of the build, " + path + ", is not a regular file "
           "(a link, a folder or another kind of file): remove it, or build under another name")


@contextlib.contextmanager
def written_as_one_pair(base: str, mapping_path: str, lock: BuildLock):
    """Within the block, the files opened through the yielded `OutputPair`
    are written beside their places; they are put in place together when the
    block ends without an error, and removed otherwise.

    `lock` is the name's lock (`name_lock`) of an enclosing `with` block,
    which gives it up."""
    pair = OutputPair(base, mapping_path, lock)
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
