"""Passes what solver programs write to their error streams on to the host's, never waiting for it.

The host's error stream may be a pipe that nobody reads: a write there would
wait for good, and with it the event loop of every run. So a run never
writes there itself. It queues the bytes, and a thread of this module writes
them on to the host's error stream, waiting there whenever it must. While
the host's stream takes nothing (unread, or slower than the programs write
for long), at most 16 MiB are held back: what comes beyond is dropped, so
that the program's words are lost, never its run nor the host's memory.

A run waits at its end, briefly, until what it queued is written, so that a
program's last words come before whatever the host says next; it stops
waiting as soon as the writing makes no progress.
"""

import asyncio
import collections
import os
import threading
from typing import Deque, Optional

# How much may wait for the host's error stream before more is dropped.
_HELD_BYTES = 16 * 1024 * 1024
# How long a run's end waits for the writing on to make progress.
_PATIENCE_SECONDS = 0.2
_POLL_SECONDS = 0.01

# The queued chunks; appending and taking are atomic, so neither side takes a lock.
_queue: Deque[bytes] = collections.deque()
_lock = threading.Lock()  # only for starting the thread
# The writing end of the pipe that wakes the thread, once it runs in this process.
_wake: Optional[int] = None
_woken: Optional[int] = None
# Bytes queued, and bytes the thread has written on (or lost to a closed stream).
_handed = 0
_passed = 0


def forward(data: bytes) -> None:
    """Queues `data` for the host's error stream, without waiting; dropped when too much waits already."""
    global _handed
    if not data or _handed - _passed + len(data) > _HELD_BYTES:
        return
    wake = _started()
    _queue.append(bytes(data))
    _handed += len(data)
    try:
        os.write(wake, b"\0")
    except OSError:
        pass  # full of wake-ups already: the thread is bound to look at the queue


async def passed_on() -> None:
    """Waits until what was queued is written on, while the writing makes progress."""
    progress, waited = _passed, 0.0
    while _passed < _handed and waited < _PATIENCE_SECONDS:
        await asyncio.sleep(_POLL_SECONDS)
        if _passed == progress:
            waited += _POLL_SECONDS
        else:
            progress, waited = _passed, 0.0


def _started() -> int:
    """The writing end of the wake-up pipe; the thread is started first when it does not run yet."""
    global _wake, _woken
    if _wake is None:
        with _lock:
            if _wake is None:
                _woken, _wake = _start_thread()
    return _wake


def _start_thread():
    """Starts the thread that writes on; the reading and writing ends of its wake-up pipe.

    A host that cannot start it (no memory left for a thread) fails here, as anywhere else.
    """
    woken, wake = os.pipe()  # neither end is inherited by what the host runs
    try:
        os.set_blocking(wake, False)
        threading.Thread(target=_write_on, args=(woken,), name="vorn_encoder error stream", daemon=True).start()
    except BaseException:
        os.close(woken)
        os.close(wake)
        raise
    return woken, wake


def _write_on(woken: int) -> None:
    """The thread: each time it is woken, writes everything queued on to the host's error stream."""
    global _passed
    while True:
        try:
            if not os.read(woken, 65536):
                return
        except OSError:
            return
        while _queue:
            chunks = []
            while _queue:
                chunks.append(_queue.popleft())
            data = b"".join(chunks)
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
    """A forked copy of the host has no such thread: it starts one of its own when it needs one."""
    global _lock, _wake, _woken, _handed, _passed
    _lock = threading.Lock()
    for end in (_wake, _woken):
        if end is not None:
            os.close(end)
    _wake = _woken = None
    _queue.clear()
    _handed = _passed = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)
