"""Loaded into the sanitized test run (pytest -p): a fork of the test process
first waits for threads that Python has already let go of to finish exiting.

GCC's address sanitizer does not lock its allocator around fork, and a thread
that is still exiting hands its allocator cache back under the allocator's
locks. Forked at that moment, a child (a process-pool worker) inherits a taken
lock and hangs at its first allocation, which with PYTHONMALLOC=malloc is
almost at once. Threads that Python still runs are left alone.
"""

import os
import threading
import time

_LONGEST_WAIT = 2.0  # seconds; an exit takes microseconds


def _wait_for_exiting_threads():
    deadline = time.monotonic() + _LONGEST_WAIT
    while len(os.listdir("/proc/self/task")) > threading.active_count() and time.monotonic() < deadline:
        time.sleep(0.0005)


if os.path.isdir("/proc/self/task"):
    os.register_at_fork(before=_wait_for_exiting_threads)
