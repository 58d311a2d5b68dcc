"""Shared pieces of the batch solver tests: fake solver programs and a look at the process table."""

import os
import sys

from vorn_encoder.batchsolver import SolverProgram

FAKE_SOLVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_solver.py")


def fake(*options, timeout_argument=None):
    """A fake solver program carrying out `options` (see fake_solver.py)."""
    return SolverProgram(sys.executable, [FAKE_SOLVER, *options], timeout_argument)


def _proc_entries():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            yield int(entry)


def children_of_this_process():
    """Every process whose parent is the test process, zombies included: (pid, state)."""
    found = []
    for pid in _proc_entries():
        try:
            with open("/proc/{}/stat".format(pid)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            found.append((pid, fields[0]))
    return found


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
    try:
        with open("/proc/{}/stat".format(pid)) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes_in_sessions(sessions):
    """Every live process (zombies left out) that belongs to one of the `sessions`."""
    found = []
    for pid in _proc_entries():
        try:
            with open("/proc/{}/stat".format(pid)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) in sessions:
            found.append(pid)
    return found


def assert_no_process_left(marker):
    assert children_of_this_process() == []
    assert processes_naming(marker) == []
