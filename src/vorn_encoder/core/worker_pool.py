"""The process pool of a parallel dump, whose workers end with their host.

A pool of one worker per processor receives the whole batch as one
submission. Each worker asks the kernel for SIGTERM when its parent dies
(PR_SET_PDEATHSIG on Linux; elsewhere a thread watches the parent), so a
host killed even by SIGKILL leaves no worker behind. A worker whose host is
gone removes the chunk files of its batch before it ends: the host claimed
them, and nobody else will. A worker terminated while its host lives just
ends; the host's dump then fails and releases the files itself.

A caller that stops waiting (an interrupt, an error raised into the wait)
takes the workers down with it instead of waiting for the batch.
"""

import concurrent.futures
import contextlib
import ctypes
import multiprocessing
import os
import signal
import sys
import threading
import time

from vorn_encoder.core import claimed_files, termination

_PR_SET_PDEATHSIG = 1
_KILL = getattr(signal, "SIGKILL", signal.SIGTERM)
# how often a worker without PR_SET_PDEATHSIG looks at its parent
_WATCH_INTERVAL = 0.5
# how long a terminated worker waits to see whether its host is dying
_HOST_EXIT_WAIT = 2.0

# in a worker: the process to outlive never, and the files of its batch
_host = None
_batch_files = []


def run_batch(function, batch, files):
    """`function(batch)` in a worker of a new pool; its result or its error.

    `files` are the paths the batch writes, claimed by the caller.
    """
    context = multiprocessing.get_context()
    # under fork the parent of a worker is this process; a worker that finds
    # another one was orphaned before it could ask to end with its parent
    expected_parent = os.getpid() if context.get_start_method() == "fork" else None
    pool = concurrent.futures.ProcessPoolExecutor(
        os.cpu_count(), mp_context=context, initializer=_watch_host,
        initargs=(expected_parent,))
    pids = []
    try:
        submission = pool.submit(_run_in_worker, function, batch, list(files))
        # the workers were started by the submission (they are forked at once)
        pids = list(getattr(pool, "_processes", None) or ())
        termination.track_workers(pids)
        try:
            return submission.result()
        except BaseException:
            if not submission.done():
                _kill(pids)
            raise
    finally:
        pool.shutdown(wait=True)
        termination.untrack_workers(pids)


def _kill(pids):
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, _KILL)


def _run_in_worker(function, batch, files):
    global _batch_files
    # the identities now, while the host holds the files: a name that is
    # claimed again after them is somebody else's
    identified = []
    for path in files:
        with contextlib.suppress(OSError):
            identified.append((path, claimed_files.identity_of(path)))
    _batch_files = identified
    return function(batch)


def _watch_host(expected_parent):
    """Worker initializer: end when the host ends."""
    global _host
    _host = os.getppid()
    signal.signal(signal.SIGTERM, _on_sigterm)
    if not _parent_death_signal(signal.SIGTERM):
        threading.Thread(target=_watch_parent, args=(_host,), daemon=True).start()
    if expected_parent is not None and _host != expected_parent:
        _on_sigterm(signal.SIGTERM, None)  # the host died before we could ask


def _parent_death_signal(signum):
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_PDEATHSIG, signum, 0, 0, 0) == 0
    except (AttributeError, OSError):
        return False


def _watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(_WATCH_INTERVAL)
    os.kill(os.getpid(), signal.SIGTERM)


def _on_sigterm(signum, frame):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if _host_ends():
        for path, identity in _batch_files:
            with contextlib.suppress(OSError):
                claimed_files.remove_if_same(path, identity)
    termination.end_by_sigterm()


def _host_ends():
    """Whether the host is gone, or going: then this worker is the last to hold the files.

    The kernel sends the parent-death signal when the thread that forked us
    ends, which a dying host's other threads may outlive for a moment; a
    host that still has us after that lives, and someone else terminated us.
    """
    deadline = time.monotonic() + _HOST_EXIT_WAIT
    while os.getppid() == _host:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
