"""Shared pieces of the batch solver tests: fake solver programs and a look at the process table."""

import os
import sys
import time

from vorn_encoder.batchsolver import SolverProgram

FAKE_SOLVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_solver.py")


def fake(*options, timeout_argument=None):
    """A fake solver program carrying out `options` (see fake_solver.py)."""
    return SolverProgram(sys.executable, [FAKE_SOLVER, *options], timeout_argument)


def _proc_entries():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            yield int(entry)


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None once it is gone."""
    try:
        with open("/proc/{}/stat".format(pid)) as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def _stats():
    for pid in _proc_entries():
        fields = _stat_fields(pid)
        if fields is not None:
            yield pid, fields


def children_of_this_process():
    """Every process whose parent is the test process, zombies included: (pid, state)."""
    return [(pid, fields[0]) for pid, fields in _stats() if int(fields[1]) == os.getpid()]


def processes_naming(marker):
    """Every live process whose command line holds `marker`."""
    found = []
    for pid in _proc_entries():
        try:
            with open("/proc/{}/cmdline".format(pid), "rb") as cmdline:
                if marker.encode() in cmdline.read():
                    found.append(pid)
        except OSError:
            continue
    return found


def is_alive(pid):
    """Whether process `pid` runs (a zombie does not)."""
    fields = _stat_fields(pid)
    return fields is not None and fields[0] != "Z"


def has_ended(pid, within=5.0):
    """Whether process `pid` ends within `within` seconds: a SIGKILL sent takes a moment to land."""
    deadline = time.monotonic() + within
    while is_alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def processes_in_sessions(sessions):
    """Every live process (zombies left out) that belongs to one of the `sessions`."""
    return [pid for pid, fields in _stats() if fields[0] != "Z" and int(fields[3]) in sessions]


def assert_no_process_left(marker):
    assert children_of_this_process() == []
    # killed, they may not have ended yet on a busy machine: a moment is allowed
    assert [pid for pid in processes_naming(marker) if not has_ended(pid)] == []
