"""Passes what solver programs write to their error streams on to the host's, never waiting for it.

The host's error stream may be a pipe that nobody reads: a write there would
wait for good, and with it the event loop of every run. So a run never
writes there itself. It hands the bytes to a relay pipe of this module
(non-blocking), and a thread of this module writes them on to the host's
error stream, waiting there whenever it must. What the relay pipe cannot
take at once (once about 1 MiB waits in it for a slow or unread host
stream) is dropped: the program's words are lost, never its run.

A run waits at its end, briefly, until what it handed over is written, so
that a program's last words come before whatever the host says next; it
stops waiting as soon as the writing makes no progress.
"""

import asyncio
import os
import threading
from typing import Optional

try:
    import fcntl
except ImportError:  # not a POSIX host
    fcntl = None

# How much may wait in the relay pipe for the host's error stream (where the host lets a pipe grow so far).
_RELAY_BYTES = 1024 * 1024
# How long a run's end waits for the writing on to make progress.
_PATIENCE_SECONDS = 0.2
_POLL_SECONDS = 0.01

_lock = threading.Lock()
# the relay pipe's ends, once the relay runs in this process
_writing_end: Optional[int] = None
_reading_end: Optional[int] = None
# Bytes handed to the relay, and bytes its thread has written on (or lost to a closed stream).
_handed = 0
_passed = 0


def forward(data: bytes) -> None:
    """Hands `data` on to the host's error stream, without waiting; what cannot be taken at once is dropped."""
    global _handed
    if not data:
        return
    writing_end = _started()
    try:
        written = os.write(writing_end, data)
    except OSError:
        return  # full (BlockingIOError), or the relay is gone: the words are dropped
    _handed += written


async def passed_on() -> None:
    """Waits until what was handed over is written on, while the writing makes progress."""
    progress, waited = _passed, 0.0
    while _passed < _handed and waited < _PATIENCE_SECONDS:
        await asyncio.sleep(_POLL_SECONDS)
        if _passed == progress:
            waited += _POLL_SECONDS
        else:
            progress, waited = _passed, 0.0


def _started() -> int:
    """The relay pipe's writing end; the relay is started first when it does not run yet."""
    global _writing_end, _reading_end
    if _writing_end is None:
        with _lock:
            if _writing_end is None:
                _reading_end, _writing_end = _start_relay()
    return _writing_end


def _start_relay():
    """Starts the relay thread; the reading and writing ends of its pipe.

    A host that cannot start it (no memory left for a thread) fails here, as anywhere else.
    """
    reading_end, writing_end = os.pipe()  # neither end is inherited by what the host runs
    try:
        os.set_blocking(writing_end, False)
        if fcntl is not None and hasattr(fcntl, "F_SETPIPE_SZ"):
            try:
                fcntl.fcntl(writing_end, fcntl.F_SETPIPE_SZ, _RELAY_BYTES)
            except OSError:
                pass  # the host's own bound on pipes holds: the pipe stays as large as it is
        threading.Thread(target=_write_on, args=(reading_end,), name="vorn_encoder error relay", daemon=True).start()
    except BaseException:
        os.close(reading_end)
        os.close(writing_end)
        raise
    return reading_end, writing_end


def _write_on(reading_end: int) -> None:
    """The relay thread: writes what comes through the relay pipe on to the host's error stream."""
    global _passed
    while True:
        try:
            data = os.read(reading_end, 65536)
        except OSError:
            data = b""
        if not data:
            return
        view = memoryview(data)
        while view:
            try:
                written = os.write(2, view)
            except InterruptedError:
                continue
            except OSError:
                break  # the host's error stream is closed: the words are lost
            view = view[written:]
        _passed += len(data)


def _forget_after_fork() -> None:
    """A forked copy of the host has no relay thread: it starts one of its own when it needs one."""
    global _lock, _writing_end, _reading_end, _handed, _passed
    _lock = threading.Lock()
    for end in (_writing_end, _reading_end):
        if end is not None:
            os.close(end)
    _writing_end = _reading_end = None
    _handed = _passed = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)
