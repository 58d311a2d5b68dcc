"""However the host ends during a border search, no solver program and no part file is left.

A host process runs a search over a real file-mode model with programs that
ignore termination and fork without end; each records its session (it leads
one of its own) as a file name in a folder. The host is signalled while the
programs run, from the main thread or from a worker thread.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from fake_solvers.helpers import is_alive, processes_in_sessions

TESTS = os.path.dirname(os.path.abspath(__file__))

HOST = """
import os, sys, threading, time
sys.path.insert(0, {tests!r})
import vorn_encoder.batchsolver as batchsolver
from vorn_encoder import Model, Sum
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

batchsolver._processor_count = lambda: 2


def recorded(script):
    return SolverProgram("/bin/sh", ["-c", 'touch "$0/$$"; ' + script, {sessions!r}])


model = Model(None, {{"use_storage": False}}, "m")
x = model.get_variables("x", n=8)
i = model.get_indexes("i")
model.add_constraint(Sum(x[i], i=range(8)) <= 5)
model.add_target(Sum(x[i], i=range(8)))
solver = BatchSolver([recorded("trap '' TERM INT; sleep 60"), recorded("while :; do sleep 30 & done")], 120)


def search():
    getattr(solver, {operation!r})(model, 0, 8, "work", True)


if {in_thread!r}:
    # a daemon thread: the host ends without waiting for it
    threading.Thread(target=search, daemon=True).start()
    time.sleep(300)
else:
    search()
"""


def host(tmp_path, operation, in_thread):
    script = HOST.format(tests=TESTS, sessions=str(tmp_path / "sessions"), operation=operation, in_thread=in_thread)
    with open(tmp_path / "errors", "wb") as errors:
        return subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdin=subprocess.DEVNULL, stderr=errors, cwd=tmp_path)


def left_behind(sessions):
    recorded = {int(name) for name in os.listdir(sessions)}
    return sorted(set(processes_in_sessions(recorded)) | {pid for pid in recorded if is_alive(pid)})


def watchers_of(host_pid):
    """The processes that read from a pipe whose other end the host holds (its watcher)."""
    pipes = set()
    # (past the standard streams, which the host shares with whatever started it)
    for fd in os.listdir("/proc/{}/fd".format(host_pid)):
        if int(fd) <= 2:
            continue
        try:
            link = os.readlink("/proc/{}/fd/{}".format(host_pid, fd))
        except OSError:
            continue
        if link.startswith("pipe:"):
            pipes.add(link)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != host_pid:
            try:
                if os.readlink("/proc/{}/fd/0".format(entry)) in pipes:
                    found.append(int(entry))
            except OSError:
                continue
    return found


def part_files(tmp_path):
    folder = tmp_path / "tmp"
    return sorted(os.listdir(folder)) if folder.exists() else []


@pytest.mark.parametrize("operation", ["run_binary_search", "run_parallel_binary_search"])
@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "worker thread"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL], ids=["TERM", "INT", "KILL"])
def test_no_program_outlives_the_host_however_it_ends(tmp_path, operation, in_thread, signum):
    (tmp_path / "sessions").mkdir()
    process = host(tmp_path, operation, in_thread)
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(tmp_path / "sessions")) < 2 and time.monotonic() < deadline:
            assert process.poll() is None, (tmp_path / "errors").read_text()
            time.sleep(0.05)
        assert len(os.listdir(tmp_path / "sessions")) >= 2
        assert part_files(tmp_path) != []
        watchers = watchers_of(process.pid)
        assert len(watchers) == 1
        process.send_signal(signum)
        process.wait(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    # The programs go with the host or right after it; a loaded machine needs a moment.
    deadline = time.monotonic() + 10
    while (left_behind(tmp_path / "sessions") or is_alive(watchers[0])) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert left_behind(tmp_path / "sessions") == []
    # the watcher does not outlive the host either
    assert not is_alive(watchers[0])
    if signum != signal.SIGKILL and not in_thread:
        assert part_files(tmp_path) == []
