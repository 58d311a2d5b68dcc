"""Steps of a build that a signal must not cut in two.

A file is claimed and then recorded by its owner; a lock file is opened and
then recorded; a formula's clauses are written and then counted. A signal
handler that raises between two such statements (KeyboardInterrupt, a
SIGTERM, a host's time-out) would leave a file that nobody removes, a
descriptor that keeps the lock of a name for good, or counts that no longer
match the clauses. Within a step (`uninterrupted()`, or `step` where no
call may come before it: a clean-up), in the main thread (the only one that
runs signal handlers), the handlers of this package keep the signal back
(`kept_back`) and act on it as soon as the outermost step ends. Steps are
entered and left by the compiled core, in one call each.

The host's own handlers are asked too while the package works on a model
(`host_handlers_held`): the whole call is one step for them, and every Python
handler the host has in place is wrapped for that time so that it waits.
Only the long work of the call is open to them (`interruptible`): the
evaluation and encoding of a formula, the writing of clauses and files, the
wait for another build's lock. There a handler acts at once, and what it
raises passes through clean-up that is a step again; elsewhere it acts as
the call ends. The host's handlers are back in place when the call returns.

Steps are short and never wait: a build that waits on another build's lock
stays interruptible.
"""

import os
import signal
import threading

import _signal

from zantor.velt_engine._core.steps import Steps

# (handler, signal number) of each signal kept back meanwhile, in order
_pending = []
# every signal a handler can be set for
_SIGNALS = tuple(sorted(int(signum) for signum in signal.valid_signals()))


def _act_on_pending(frame):
    """Run the handlers kept back, in order. When several raise, the last
    one's exception propagates, the earlier ones as its context, as when
    the host runs them one after the other."""
    global _pending
    pending, _pending = _pending, []
    error = None
    for handler, signum in pending:
        try:
            handler(signum, frame if isinstance(handler, _HostHandler) else None)
        except BaseException as raised:
            if error is not None and raised is not error and raised.__context__ is None:
                raised.__context__ = error
            error = raised
    if error is not None:
        try:
            raise error
        finally:
            error = None


# The steps under way in the main thread. They are entered and left by the
# compiled core, in one call each: a handler of the host's that raises can
# come before a step or after it, never between its end and its count.
_STEPS = Steps(threading.main_thread().ident, _act_on_pending)


def _forget_after_fork():
    global _pending
    _STEPS.forget(threading.get_ident())
    _pending = []


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


# the step itself, for a `with` block that no call may come before (a
# clean-up: a handler may act at any call before the step has begun)
step = _STEPS


def uninterrupted():
    """A block that the package's signal handlers, and the host's while the
    package works, let finish before they act."""
    return _STEPS


def interruptible():
    """A block of long work within a step, open to signals as if no step
    were under way: a signal kept back acts as it begins."""
    return _STEPS.opened()


def kept_back(handler, signum) -> bool:
    """Whether a signal must wait for the block under way; `handler(signum,
    frame)` then runs as the block ends. Called by a handler first thing."""
    if _STEPS.depth == 0:
        return False
    if (handler, signum) not in _pending:
        # a signal that comes again before it acted acts once, as with the host
        _pending.append((handler, signum))
    _STEPS.set_waiting()
    return True


class _HostHandler:
    """A handler of the host's own while the package works: it lets the step
    under way finish first."""

    __slots__ = ("handler",)

    def __init__(self, handler):
        self.handler = handler

    def __call__(self, signum, frame):
        if not kept_back(self, signum):
            self.handler(signum, frame)


class _HostHandlersHeld:
    """Within the block, in the main thread, the host's handlers wait for a
    step under way (see the module's text); nested blocks leave them to the
    outermost one."""

    __slots__ = ("_wrapped",)

    def __init__(self):
        # (signal number, the wrapper put in its place) of each handler wrapped
        self._wrapped = []

    def __enter__(self):
        if threading.current_thread() is not threading.main_thread():
            return self
        try:
            # A handler already wrapped waits for this step; one not yet
            # wrapped may act at once, as it would before the block.
            with _STEPS:
                for signum in _SIGNALS:
                    handler = _signal.getsignal(signum)
                    if callable(handler) and not _is_packages(handler):
                        wrapper = _HostHandler(handler)
                        self._wrapped.append((signum, wrapper))
                        _signal.signal(signum, wrapper)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if not self._wrapped:
            return False
        with _STEPS:
            wrapped, self._wrapped = self._wrapped, []
            for signum, wrapper in wrapped:
                # unless the host has put another handler in place meanwhile
                if _signal.getsignal(signum) is wrapper:
                    _signal.signal(signum, wrapper.handler)
        return False


def host_handlers_held():
    """A block within which the host's own signal handlers let the steps of
    the package finish before they act. A call of the package on a model is
    one step within it (`with step, host_handlers_held():`), its long work
    open (`interruptible`)."""
    return _HostHandlersHeld()


# handlers that ask `kept_back` themselves (set by `package_handler`)
_PACKAGE_HANDLERS = set()


def package_handler(handler):
    """Mark a handler of the package: it asks `kept_back` itself, and is not wrapped."""
    _PACKAGE_HANDLERS.add(handler)
    return handler


def _is_packages(handler):
    if isinstance(handler, _HostHandler):
        return True
    # a bound method of the package (the run loop's handler) compares by its function
    return getattr(handler, "__func__", handler) in _PACKAGE_HANDLERS
