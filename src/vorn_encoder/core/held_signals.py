"""Steps of a build that a signal must not cut in two.

A file is claimed and then recorded by its owner; a lock file is opened and
then recorded; a lock is taken and then let go. A KeyboardInterrupt or a
SIGTERM between two such statements would leave a file that nobody removes,
a descriptor that keeps the lock of a name for good, or a lock that every
later step waits on. Within `uninterrupted()`, in the main thread (the only
one that runs signal handlers), the handlers of this package keep the signal
back (`kept_back`) and act on it as soon as the outermost such block ends.

Blocks are short and never wait: a build that waits on another build's lock
stays interruptible. A handler of the host's own is not asked, and acts at
once as it always did.
"""

import os
import threading

# depth of the blocks under way in the main thread
_depth = 0
# (handler, signal number) of the first signal kept back meanwhile
_pending = None


def _forget_after_fork():
    global _depth, _pending
    _depth = 0
    _pending = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


class _Uninterrupted:
    __slots__ = ()

    def __enter__(self):
        global _depth
        if threading.current_thread() is threading.main_thread():
            _depth += 1

    def __exit__(self, *exc):
        global _depth
        if threading.current_thread() is threading.main_thread():
            _depth -= 1
            if _depth == 0 and _pending is not None:
                _act_on_pending()
        return False


_UNINTERRUPTED = _Uninterrupted()


def uninterrupted():
    """A block that the package's signal handlers let finish before they act."""
    return _UNINTERRUPTED


def kept_back(handler, signum) -> bool:
    """Whether a signal must wait for the block under way; `handler(signum,
    None)` then runs as the block ends. Called by a handler first thing."""
    global _pending
    if _depth == 0:
        return False
    if _pending is None:
        _pending = (handler, signum)
    return True


def _act_on_pending():
    global _pending
    pending, _pending = _pending, None
    if pending is not None:
        handler, signum = pending
        handler(signum, None)
