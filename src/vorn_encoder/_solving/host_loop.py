"""An event loop for one blocking call of the batch solver, and the host's signals while it is open.

The loop is the call's own: it is never made the thread's current loop, so a
caller that has a loop of its own finds it still current afterwards.

Solver programs run in sessions of their own, so a signal to the host does
not reach them. While the loop is open in the main thread, the host's
interrupt (SIGINT, while Python's default handler is in place) and
termination (SIGTERM, while its default action is in place, or the handler
of a model that writes files, `core.termination`) stop the work on the loop
instead; once every program is killed and reaped, the host's handlers are
restored and the signal is delivered again, so the host is interrupted or
terminated as it would have been (its files removed first). A handler of the caller's
own is left in place and does what it does; should it raise, the work is
stopped and cleaned up the same way before the error leaves the call.

A failure of the host inside a callback of the loop (no memory left while a
program's output is read, say), which the loop would only log, stops the
work the same way and is raised by the call: nothing of a run in which the
host failed is taken for its result.
"""

import asyncio
import signal
import threading
from typing import Any, Coroutine, Dict, List, Optional

from ..core import held_signals, termination


class _HostSignal(BaseException):
    """Ends the caller's work between runs when the host is signalled (a build of the parallel search)."""


# How long tasks that are no work of ours may take to end once the work is stopped.
_LEFTOVER_GRACE_SECONDS = 5

# Signals taken over, each only while the host would otherwise end on it at once: by
# default, or (SIGTERM) once the files of a model that writes them are removed.
_TAKEN_OVER = (
    (signal.SIGINT, (signal.default_int_handler,)),
    (signal.SIGTERM, (signal.SIG_DFL, termination.removing_files_then_ending)),
)


class HostLoop:
    """A private event loop that runs coroutines to completion in the calling thread.

    Use it as a context manager: on leaving, every task started on it that is
    still running is cancelled and run until it has ended (which kills and
    reaps its programs), the loop is closed, the host's signal handlers are
    put back and a signal that stopped the work is delivered again.
    """

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._signal: Optional[int] = None
        self._main: Optional["asyncio.Task[Any]"] = None
        self._tasks: List["asyncio.Task[Any]"] = []
        self._previous: Dict[int, Any] = {}
        self._closing = False
        # the first failure of a callback on the loop, to be raised by the call
        self._failure: Optional[BaseException] = None
        self.loop.set_exception_handler(self._on_failure)

    def run(self, coroutine: Coroutine[Any, Any, Any]) -> Any:
        """Runs `coroutine` as a task on the loop until it is done and returns its result."""
        if self._signal is not None:
            coroutine.close()
            raise _HostSignal()
        self._main = self.start(coroutine)
        try:
            result = self.loop.run_until_complete(self._main)
        except asyncio.CancelledError:
            self._raise_failure()
            if self._signal is not None:
                raise _HostSignal() from None
            raise
        finally:
            self._main = None
        self._raise_failure()
        return result

    def _on_failure(self, loop: asyncio.AbstractEventLoop, context: Dict[str, Any]) -> None:
        """The loop's handler of a callback's failure: the work is stopped, and the call raises it."""
        error = context.get("exception")
        if error is None or isinstance(error, asyncio.CancelledError) or self._failure is not None:
            loop.default_exception_handler(context)
            return
        self._failure = error
        if self._main is not None and not self._main.done():
            self._main.cancel()

    def _raise_failure(self) -> None:
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure

    def start(self, coroutine: Coroutine[Any, Any, Any]) -> "asyncio.Task[Any]":
        """Starts `coroutine` as a task on the loop; it runs whenever the loop runs, and is stopped on leaving."""
        task = self.loop.create_task(coroutine)
        self._tasks = [known for known in self._tasks if not known.done()] + [task]
        return task

    def _on_signal(self, signum: int, frame: Any) -> None:
        if held_signals.kept_back(self._on_signal, signum):
            return  # a build's step under way ends first; the signal acts then
        if self._signal is not None:
            return  # already stopping
        self._signal = signum
        if self._closing or _opening_or_closing(frame):
            return  # the cleanup under way, or the one at the opening's end, is what it asks for
        if self.loop.is_running():
            if self._main is not None and not self._main.done():
                self._main.cancel()
            self.loop.call_soon_threadsafe(lambda: None)  # wake the loop from its wait
        else:
            raise _HostSignal()

    def close(self) -> None:
        self._closing = True
        try:
            # Only the tasks started here are cancelled: they stop and reap their own programs,
            # and the loop's inner tasks (pipes being connected, outputs being read) must be left
            # to finish for that. Whatever is still pending afterwards is cancelled briefly.
            _cancel_and_finish(self.loop, [task for task in self._tasks if not task.done()])
            _cancel_and_finish(self.loop, list(asyncio.all_tasks(self.loop)), _LEFTOVER_GRACE_SECONDS)
            self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        finally:
            self.loop.close()
            for signum, handler in self._previous.items():
                signal.signal(signum, handler)
            self._previous = {}

    def __enter__(self) -> "HostLoop":
        if threading.current_thread() is threading.main_thread():
            for signum, endings in _TAKEN_OVER:
                if signal.getsignal(signum) in endings:
                    self._previous[signum] = signal.signal(signum, self._on_signal)
        if self._signal is not None:
            # signalled while the handlers were put in place: nothing was begun
            self.__exit__(None, None, None)
        return self

    def __exit__(self, error_type, error, trace) -> bool:
        self.close()
        if self._signal is not None:
            _deliver_again(self._signal)
        return False


# the loop's handler asks for a build's step itself
held_signals.package_handler(HostLoop._on_signal)


# While the loop's handlers are put in place or taken out, the handler only
# notes a signal: raising there would leave them in place for good.
_OPENING_AND_CLOSING = frozenset(
    method.__code__ for method in (HostLoop.__enter__, HostLoop.__exit__, HostLoop.close)
)


def _opening_or_closing(frame: Any) -> bool:
    while frame is not None:
        if frame.f_code in _OPENING_AND_CLOSING:
            return True
        frame = frame.f_back
    return False


def _cancel_and_finish(loop: asyncio.AbstractEventLoop, tasks: List["asyncio.Task[Any]"], timeout=None) -> None:
    if not tasks:
        return
    for task in tasks:
        task.cancel()
    # Cleanup must not be broken off by a further signal: the handler ignores it meanwhile.
    loop.run_until_complete(asyncio.wait(tasks, timeout=timeout))
    for task in tasks:
        if task.done() and not task.cancelled():
            task.exception()  # retrieved: an error of a task stopped here is of no interest


def _deliver_again(signum: int) -> None:
    """Delivers the signal to the host, whose own handling is in place again."""
    signal.raise_signal(signum)
    # Still here: the signal is blocked or its default ignored by now.
    if signum == signal.SIGINT:
        raise KeyboardInterrupt()
    raise SystemExit(128 + signum)
