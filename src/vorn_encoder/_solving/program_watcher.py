"""A watcher process that kills the host's solver programs when the host ends, however it ends.

Solver programs run in sessions of their own, out of reach of whatever ends
the host: a SIGKILL, a signal while the programs run from a worker thread, an
interpreter that exits without waiting for a daemon thread. The watcher
covers all of these with one mechanism. It is started once per host process,
when the first program starts, and reads from a pipe whose writing end only
the host holds: "+N" when the program of group N has started, "-N" once that
group is killed and its program reaped. When the host ends, in any way, the
kernel closes the writing end; the watcher then kills every group still
listed and ends.

The writing end is not inherited by the programs (nor by anything else the
host runs; a forked copy of the host closes it at once), so only the host's
end closes the pipe. The watcher is started through a short-lived process
that forks it and exits: it is not the host's child, so the host has no
zombie to reap and the watcher is not counted among the host's children. It
leads no group the host is part of, so a Ctrl-C at the terminal does not
reach it, and it keeps no directory in use.
"""

import os
import subprocess
import sys
import threading
from typing import Optional, Set

from ..core.vorn_logger import log_d

# Runs in the watcher, under an interpreter without site packages: standard library only.
_WATCHER_SOURCE = """
import os, signal
signal.signal(signal.SIGINT, signal.SIG_IGN)
if os.fork():
    os._exit(0)
groups = set()
pending = b""
while True:
    try:
        data = os.read(0, 65536)
    except OSError:
        data = b""
    if not data:
        break
    *lines, pending = (pending + data).split(b"\\n")
    for line in lines:
        if line[:1] == b"+":
            groups.add(int(line[1:]))
        elif line[:1] == b"-":
            groups.discard(int(line[1:]))
for group in groups:
    try:
        os.killpg(group, signal.SIGKILL)
    except OSError:
        pass
"""

_lock = threading.Lock()
# the writing end of the watcher's pipe, once started in this process
_writing_end: Optional[int] = None
# the groups of the programs that run now: told again to a watcher started anew
_groups: Set[int] = set()
# set when a watcher could not be started: no second try
_unavailable = False


def ensure_started() -> None:
    """Starts the watcher unless it runs: done before a program starts, so that its start holds up none."""
    with _lock:
        _writing_end_or_none()


def watch(group: int) -> None:
    """The program of `group` has started: the watcher kills the group should the host end."""
    with _lock:
        _groups.add(group)
        _send(b"+%d\n" % group)


def forget(group: int) -> None:
    """The group is killed and its program reaped: its number may be given to another process."""
    with _lock:
        _groups.discard(group)
        _send(b"-%d\n" % group)


def _writing_end_or_none() -> Optional[int]:
    """The writing end of the watcher's pipe; a watcher started anew is told every group that runs."""
    global _writing_end, _unavailable
    if _writing_end is None and not _unavailable:
        _writing_end = _start_watcher()
        if _writing_end is None:
            _unavailable = True
        elif _groups:
            _send(b"".join(b"+%d\n" % group for group in _groups))
    return _writing_end


def _send(message: bytes) -> None:
    global _writing_end
    if _writing_end_or_none() is None:
        return
    try:
        os.write(_writing_end, message)
    except OSError as error:
        # the watcher is gone (someone killed it): the next message starts another one
        log_d("The watcher of the solver programs is gone: {}".format(error))
        os.close(_writing_end)
        _writing_end = None


def _start_watcher() -> Optional[int]:
    """Starts the watcher and returns the writing end of its pipe, or none when it cannot start."""
    if not sys.executable:
        log_d("No interpreter to run the watcher of the solver programs")
        return None
    reading, writing = os.pipe()  # neither end is inherited by what the host runs
    started = False
    try:
        starter = subprocess.Popen(
            [sys.executable, "-I", "-S", "-c", _WATCHER_SOURCE],
            stdin=reading, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            cwd="/", start_new_session=True,
        )
        started = starter.wait() == 0
    except OSError as error:
        log_d("The watcher of the solver programs cannot be started: {}".format(error))
    finally:
        os.close(reading)
        if not started:
            # also when interrupted: a watcher that runs sees the pipe close and ends
            os.close(writing)
    return writing if started else None


def _forget_after_fork() -> None:
    """A forked copy of the host holds no end of the pipe and watches nothing of the host's."""
    global _lock, _writing_end
    _lock = threading.Lock()
    if _writing_end is not None:
        os.close(_writing_end)
        _writing_end = None
    _groups.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)
