"""Files claimed by exclusive creation.

Every file a file-mode model writes in its temporary directory (hard and
soft part files, chunk files of parallel dumps, the target's part file) and
the temporary file behind each output file is created with O_EXCL before
anything is written to it. A name that exists already, whoever made it
(another model, thread or process, or a run that was killed), is skipped for
the next number: no two writers ever share a file, and a stale file never
blocks a build.

The process keeps the identity (device and inode) of every file it claimed
and has not released. A file is removed only while its name still leads to
that very file, so a name that another process claimed after ours was gone
is never touched; and a process that must end at once (`termination`) knows
every file it leaves behind. A forked child starts with nothing claimed: the
files are its parent's.

A file claimed in a directory the process took (`take_directory`) is also
listed in the process's owner file there (`owner_files`): should the process
be killed, a later build removes it (`sweep_directory`).

Each step that creates or removes a file and records it is one step for the
package's signal handlers (`held_signals`): a KeyboardInterrupt or a SIGTERM
waits for its end, so no file exists unrecorded.

The records take no lock: each change of them is one operation of a
built-in container, whole for other threads under the interpreter's lock.
A handler of the host's own may run between any two calls of the main
thread, and may build a model of its own there; a lock held across such a
call would leave that build waiting for good on its own thread.
"""

import contextlib
import itertools
import os
import re
from typing import Callable, Dict, Iterable, List, Tuple

from vorn_encoder.core import owner_files
# remove `path` when it is still the file of that identity (also the pool workers')
from vorn_encoder.core.owner_files import remove_if_same
from vorn_encoder.core.held_signals import uninterrupted

_Identity = Tuple[int, int]

# absolute path -> (identity, claim number) of every file this process
# claimed and still holds; the claim number tells two claims of one name
# apart, whose files may even share an inode number
_claimed: Dict[str, Tuple[_Identity, int]] = {}
_claim_numbers = itertools.count()
# absolute paths of the directories this process created to claim files in
_directories_made = set()

# the sibling through which an output file is written, numbered until free
_REPLACEMENT_TEMPLATE = "{}.{:05}.tmp"

_CREATE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)


def _forget_after_fork():
    _claimed.clear()
    _directories_made.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


def make_directory(directory: str) -> bool:
    """Create `directory` (one level) unless it exists; whether this call created it.

    A file of that name is refused with the host's error, as `os.mkdir` does.
    """
    with uninterrupted():
        try:
            os.mkdir(directory)
        except FileExistsError:
            if not os.path.isdir(directory):
                raise
            return False
        _directories_made.add(os.path.abspath(directory))
    return True


def claim(directory: str, names_of: Callable[[int], List[str]], start: int = 0,
          make_missing_directory: bool = False) -> Tuple[int, List[str]]:
    """Create the files `names_of(n)` in `directory`, empty and exclusively,
    for the first number n from `start` on for which all of them are free.

    Returns n and the absolute paths, in the order of the names. When one of
    the names is taken, the files this attempt created are removed and the
    next number is tried. With `make_missing_directory` a directory that is
    gone (the last model of another process removed it) is made again.
    """
    directory = os.path.abspath(directory)
    number = start
    # one step: every file created is recorded, and removed again unless all were
    with uninterrupted():
        while True:
            paths = [os.path.join(directory, name) for name in names_of(number)]
            created = []
            try:
                for path in paths:
                    _create(path)
                    created.append(path)
            except FileExistsError:
                release(created)
                number += 1
                continue
            except FileNotFoundError:
                release(created)
                if not make_missing_directory or os.path.isdir(directory):
                    raise
                make_directory(directory)
                continue
            except BaseException:
                release(created)
                raise
            return number, paths


def _create(path: str):
    fd = os.open(path, _CREATE_FLAGS, 0o666)
    try:
        status = os.fstat(fd)
        identity = (status.st_dev, status.st_ino)
        _claimed[path] = (identity, next(_claim_numbers))
        # listed in the same step: only a SIGKILL just before leaves it unlisted
        owner_files.note(path, identity, True)
    finally:
        os.close(fd)


def release(paths: Iterable[str]):
    """Remove the claimed files among `paths` that are still the ones claimed.

    Only the holder of a file releases it: once it is gone, another model
    of this process may claim the name again at once.
    """
    for path in paths:
        path = os.path.abspath(path)
        with uninterrupted():
            held = _claimed.get(path)
            if held is None:
                continue
            # let go before it goes: a list that outlives us never names a
            # file that a later claim of the name may have made
            owner_files.note(path, held[0], False)
            remove_if_same(path, held[0])
            # The name is free now: a claim of it made meanwhile keeps its
            # record. No call between the test and the removal, so neither
            # another thread nor a handler comes in between.
            if path in _claimed and _claimed[path] is held:
                del _claimed[path]


def identity_of(path: str) -> _Identity:
    status = os.lstat(path)
    return status.st_dev, status.st_ino


def release_everything():
    """Remove every file this process holds, then the directories it made when empty.

    For a process that is about to end: nothing is logged and nothing raised.
    Run by a signal handler. Each copy below is one step for the host,
    whatever other threads do meanwhile.
    """
    held = list(_claimed.items())
    made = list(_directories_made)
    for path, (identity, _) in held:
        with contextlib.suppress(OSError):
            remove_if_same(path, identity)
    # last: until the files are gone, a later build may still sweep them
    owner_files.remove_own()
    for directory in made:
        with contextlib.suppress(OSError):
            os.rmdir(directory)


def remove_made_directory(directory: str):
    """Remove a directory this process made, when it holds nothing (any more)."""
    directory = os.path.abspath(directory)
    with uninterrupted():
        if directory not in _directories_made:
            return
        with contextlib.suppress(OSError):
            # another process may claim a file in it at any time: then it stays
            os.rmdir(directory)
            _directories_made.discard(directory)


def take_directory(directory: str):
    """List the files this process claims in `directory` from now on in its
    owner file there (`owner_files`), so that they can be removed after a
    kill. The caller then removes what killed processes left there
    (`sweep_directory`), before its claims have to skip past their names."""
    directory = os.path.abspath(directory)
    owner_files.take(directory, made=directory in _directories_made)


def sweep_directory(directory: str):
    """Remove the files that processes no longer running left listed in
    `directory`; the directory then goes with this process, as with them,
    if one of them had made it."""
    directory = os.path.abspath(directory)
    if owner_files.sweep(directory):
        _directories_made.add(directory)


def leave_directory(directory: str):
    """This process holds no file in `directory` any more: its owner file
    goes, then the directory if the process made it and it is empty."""
    owner_files.give_up(directory)
    remove_made_directory(directory)


@contextlib.contextmanager
def replaced_on_success(path: str, mode: str = "w"):
    """Open a claimed sibling of `path` for writing; it replaces `path` once
    the block has ended without an error, and is removed otherwise.

    A reader of `path` sees the earlier file or the whole new one, never a
    part of it, and a failed write leaves the earlier file as it was.
    """
    sibling = None
    try:
        with uninterrupted():
            # recorded here before a signal kept back meanwhile acts
            sibling = claim_sibling(path)
        with open(sibling, mode) as file:
            yield file
        with uninterrupted():
            os.replace(sibling, path)
            forget([sibling])
    except BaseException:
        if sibling is not None:
            release([sibling])
        raise


def claim_sibling(path: str) -> str:
    """Claim a free sibling of `path` through which it is written; its absolute path."""
    directory, base = os.path.split(path)
    _, (sibling,) = claim(directory or os.curdir,
                          lambda n: [_REPLACEMENT_TEMPLATE.format(base, n)])
    return sibling


def remove_left_siblings(path: str):
    """Remove the siblings of `path` that an earlier writer left behind.

    Only for a caller that holds the lock of the builds of `path`: no other
    writer of it runs now, so every sibling is left over, by a build that
    was killed or by one of this process whose clean-up a handler of the
    host's own cut short.
    """
    directory, base = os.path.split(os.path.abspath(path))
    pattern = re.compile(re.escape(base) + r"\.[0-9]{5,}\.tmp")
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return
    for name in names:
        sibling = os.path.join(directory, name)
        if pattern.fullmatch(name) is None:
            continue
        if sibling in _claimed:
            release([sibling])
            continue
        with contextlib.suppress(FileNotFoundError, IsADirectoryError):
            os.unlink(sibling)


def hold(path: str, identity: _Identity):
    """Hold a file this process did not create by claiming it (a lock file it
    took over): released, and removed at a SIGTERM, like a claimed one."""
    with uninterrupted():
        _claimed[os.path.abspath(path)] = (identity, next(_claim_numbers))


def forget(paths: Iterable[str]):
    """Stop holding files that now belong elsewhere (moved), without removing them."""
    with uninterrupted():
        for path in paths:
            path = os.path.abspath(path)
            held = _claimed.pop(path, None)
            if held is not None:
                owner_files.note(path, held[0], False)
