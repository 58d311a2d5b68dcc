"""A SIGTERM while a model writes files: leave nothing behind, then end by it.

By default SIGTERM ends a process at once, and the part files, the chunk
files and the directory "tmp" of a build that runs stay behind (until a
later model or build there removes them, `owner_files`). While a
model writes files in the main thread (`files_removed_on_sigterm`), and only
if SIGTERM still has its default disposition, a handler takes its place: it
kills the pool workers of a parallel dump that runs, removes every file the
process claimed and the directories it made when they are empty, restores
the default disposition and sends the signal again, so the process still
ends by SIGTERM. Afterwards the default disposition is restored. A handler
the host installed is left alone, and so are builds in other threads (only
the main thread may install a handler).

A border search holds the handler for its whole run, builds and solver runs
alike; while a run's programs are up, the run's loop takes the signal over
(`vorn_encoder._solving.host_loop`), stops the programs, and hands the signal back to it.

The handler waits for a step under way that must not be cut in two
(`held_signals`): a SIGTERM then acts at its end. An interrupt is Python's
own handler's, which a model's calls hold like every handler of the host's.
The SIGTERM handler itself waits on no lock, so a signal at any moment of a
build ends the process.
"""

import contextlib
import os
import signal
import threading
import time

from vorn_encoder.core import claimed_files, held_signals

# pool workers of the parallel dumps that run now
_workers = set()
_depth = 0
# the process that installed the handler: a forked child ends by default
_owner = None
# how long the handler waits for killed workers before removing their files
_WORKER_WAIT = 5.0
_KILL = getattr(signal, "SIGKILL", signal.SIGTERM)
# how long the handler waits for its own SIGTERM to end the process
_END_WAIT = 2.0


def _forget_after_fork():
    global _depth
    _workers.clear()
    _depth = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


def track_workers(pids):
    _workers.update(pids)


def untrack_workers(pids):
    _workers.difference_update(pids)


@contextlib.contextmanager
def files_removed_on_sigterm():
    """Within the block, a SIGTERM removes the process's claimed files first."""
    global _depth, _owner
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    counted = False
    try:
        # a signal kept back acts at the end of each step, where the
        # block's own `finally` is in force already
        with held_signals.uninterrupted():
            if _depth > 0 or signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
                if _depth == 0:
                    _owner = os.getpid()
                    signal.signal(signal.SIGTERM, _on_sigterm)
                _depth += 1
                counted = True
        yield
    finally:
        with held_signals.uninterrupted():
            if counted:
                _depth -= 1
                if _depth == 0 and signal.getsignal(signal.SIGTERM) is _on_sigterm:
                    signal.signal(signal.SIGTERM, signal.SIG_DFL)


@held_signals.package_handler
def _on_sigterm(signum, frame):
    if held_signals.kept_back(_on_sigterm, signum):
        return
    if os.getpid() == _owner:
        _stop_workers()
        claimed_files.release_everything()
    end_by_sigterm()


# the handler in place within `files_removed_on_sigterm`: it ends the process as
# the default disposition would, its files removed first
removing_files_then_ending = _on_sigterm


def end_by_sigterm():
    """End the process by SIGTERM with its default disposition, and run nothing more.

    Another thread may take the signal: this one must not go on meanwhile
    (it could claim a file after the files were removed).
    """
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)
    deadline = time.monotonic() + _END_WAIT
    while time.monotonic() < deadline:
        time.sleep(0.01)
    # SIGTERM is blocked in every thread: end anyway, with the status a shell gives it
    os._exit(128 + signal.SIGTERM)


def _stop_workers():
    """Kill the workers and wait for them: a live one could still create a chunk file."""
    pids = list(_workers)
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, _KILL)
    deadline = time.monotonic() + _WORKER_WAIT
    for pid in pids:
        while True:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                break  # reaped already, or not our child
            if done or time.monotonic() > deadline:
                break
            time.sleep(0.01)
