"""Fault programs beside real solvers, and a host that is signalled: nothing may be left running.

Each fault program records its session (it leads one of its own) as a file
name in a folder; afterwards no live process may be left in any of them.
"""

import asyncio
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from vorn_encoder import batchsolver
from vorn_encoder._solving.answer import read_answer
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from fake_solvers.helpers import children_of_this_process, is_alive, processes_in_sessions

TESTS = os.path.dirname(os.path.abspath(__file__))
SAT_CNF = "p cnf 3 4\n1 2 0\n-1 3 0\n-2 -3 0\n-3 0\n"
UNSAT_CNF = "p cnf 2 4\n1 2 0\n-1 2 0\n1 -2 0\n-1 -2 0\n"

REAL = [name for name in ("cadical", "picosat", "minisat") if shutil.which(name)]
pytestmark = pytest.mark.skipif(not REAL, reason="no SAT solver program installed")


def shell(script, sessions):
    """A program run by the shell; it records its session in `sessions` first ($0 is that folder, $1 the formula)."""
    return SolverProgram("/bin/sh", ["-c", 'touch "$0/$$"; ' + script, str(sessions)])


def forking(sessions):
    return shell("while :; do sleep 30 & done", sessions)


def ignoring_termination(sessions):
    return shell("trap '' TERM; sleep 60", sessions)


def answering_an_error(sessions):
    return shell('echo "error: cannot read $1"; exit 1', sessions)


def slowed(name, delay):
    """A real solver that starts after `delay` seconds, so the fault programs are up before it answers."""
    return SolverProgram("/bin/sh", ["-c", 'sleep {}; exec "$0" "$1"'.format(delay), shutil.which(name)])


def left_behind(recorded):
    """The recorded programs still alive, and every live process of their sessions."""
    return sorted(set(processes_in_sessions(recorded)) | {pid for pid in recorded if is_alive(pid)})


def assert_nothing_left(sessions):
    recorded = {int(name) for name in os.listdir(sessions)}
    deadline = time.monotonic() + 10
    # Killed processes vanish at once; only a loaded machine needs a moment to reap them.
    while left_behind(recorded) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert left_behind(recorded) == []
    assert [pid for pid, state in children_of_this_process() if state != "Z"] == []


@pytest.fixture
def sessions(tmp_path):
    folder = tmp_path / "sessions"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("solver", REAL)
@pytest.mark.parametrize("satisfiable", [True, False], ids=["sat", "unsat"])
def test_fault_programs_beside_a_real_solver_neither_win_nor_outlive_the_run(tmp_path, sessions, solver, satisfiable):
    formula = tmp_path / "f.cnf"
    formula.write_text(SAT_CNF if satisfiable else UNSAT_CNF)
    programs = [forking(sessions), ignoring_termination(sessions), answering_an_error(sessions), slowed(solver, 0.5)]
    answer = read_answer(BatchSolver(programs, timeout=60).run_for_cnf(formula))
    assert answer.solved == satisfiable
    assert len(os.listdir(sessions)) == 3
    assert_nothing_left(sessions)


class BorderModel:
    """Per border a real CNF, satisfiable exactly on the good side of `best`."""

    use_target = True

    def __init__(self, best):
        self.best = best

    def cnf_storage(self):
        return None

    def build_cnf(self, dump_mapping=False, border=None, minimization=None, output_base=None):
        satisfiable = border >= self.best if minimization else border <= self.best
        with open(output_base + ".cnf", "w") as cnf:
            cnf.write(SAT_CNF if satisfiable else UNSAT_CNF)
        with open(output_base + "_mapping.pckl", "wb") as mapping:
            mapping.write(b"\x80\x04}\x94.")  # an empty mapping
        return True


@pytest.mark.skipif(not (shutil.which("minisat") and shutil.which("cadical")), reason="needs minisat and cadical")
@pytest.mark.parametrize("minimization, best", [(True, 37), (False, 62)])
@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
def test_searches_with_minisat_first_and_fault_programs_find_the_best_border(
    tmp_path, sessions, monkeypatch, minimization, best, parallel
):
    # minisat answers with a bare verdict line and mostly first; cadical is slowed down.
    monkeypatch.setattr(batchsolver, "_processor_count", lambda: 20)
    programs = [
        SolverProgram(shutil.which("minisat"), ["-verb=0"]),
        slowed("cadical", 0.2),
        answering_an_error(sessions),
        ignoring_termination(sessions),
        forking(sessions),
    ]
    solver = BatchSolver(programs, timeout=60)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(BorderModel(best), 0, 100, tmp_path / "work", minimization)
    assert result.border == best
    assert_nothing_left(sessions)


def caller(tmp_path, body):
    """A host process that runs `body` with the batch solver; its error stream goes to a file."""
    script = textwrap.dedent(
        """
        import faulthandler, os, signal, sys, time
        faulthandler.dump_traceback_later(100, exit=True)  # a hang shows where, in the error file
        sys.path.insert(0, {tests!r})
        from fake_solvers.helpers import fake
        from vorn_encoder.batchsolver import BatchSolver, SolverProgram
        from test_batchsolver_faults import BorderModel, ignoring_termination

        class SlowModel(BorderModel):
            # Builds its first border at once and takes a minute over every later one.
            builds = 0

            def build_cnf(self, *args, **kwargs):
                self.builds += 1
                if self.builds > 1:
                    open({building!r}, "w").close()
                    time.sleep(60)
                return super().build_cnf(*args, **kwargs)

        sessions = {sessions!r}
        solver = BatchSolver([ignoring_termination(sessions), fake("--ignore-term", "--sleep", "60")], 120)
        """
    ).format(tests=TESTS, sessions=str(tmp_path / "sessions"), building=str(tmp_path / "building"))
    with open(tmp_path / "errors", "wb") as errors:
        return subprocess.Popen([sys.executable, "-c", script + textwrap.dedent(body)], stderr=errors, cwd=tmp_path)


def wait_for(condition, process, tmp_path):
    deadline = time.monotonic() + 60
    while not condition() and time.monotonic() < deadline:
        assert process.poll() is None, (tmp_path / "errors").read_text()
        time.sleep(0.05)
    assert condition()


def end(process):
    if process.poll() is None:
        process.kill()
        process.wait()


BODIES = {
    "portfolio run": 'open("f.cnf", "w").write("p cnf 1 1\\n1 0\\n"); solver.run_for_cnf("f.cnf")',
    "sequential search": 'solver.run_binary_search(BorderModel(37), 0, 100, "work", True)',
    "parallel search": 'solver.run_parallel_binary_search(BorderModel(37), 0, 100, "work", True)',
}


@pytest.mark.parametrize("operation", sorted(BODIES))
def test_the_hosts_termination_kills_every_program_before_the_host_ends(tmp_path, sessions, operation):
    host = caller(tmp_path, BODIES[operation])
    try:
        wait_for(lambda: len(os.listdir(sessions)) >= 1, host, tmp_path)
        host.send_signal(signal.SIGTERM)
        assert host.wait(timeout=120) == -signal.SIGTERM
    finally:
        end(host)
    assert_nothing_left(sessions)


def test_the_hosts_termination_while_the_parallel_search_builds_kills_the_programs_already_running(
    tmp_path, sessions
):
    # The first border's programs run while the second border builds: they are started as soon as
    # their files are written, and the termination reaches them there.
    host = caller(
        tmp_path,
        """
        import vorn_encoder.batchsolver as b
        b._processor_count = lambda: 8
        solver.run_parallel_binary_search(SlowModel(37), 0, 100, "work", True)
        """,
    )
    try:
        wait_for(lambda: (tmp_path / "building").exists() and len(os.listdir(sessions)) >= 1, host, tmp_path)
        host.send_signal(signal.SIGTERM)
        assert host.wait(timeout=120) == -signal.SIGTERM
    finally:
        end(host)
    assert_nothing_left(sessions)


def test_the_callers_own_termination_handler_runs_and_no_program_outlives_it(tmp_path, sessions):
    host = caller(
        tmp_path,
        """
        def leave(signum, frame):
            open("handled", "w").close()
            raise SystemExit(3)

        signal.signal(signal.SIGTERM, leave)
        open("f.cnf", "w").write("p cnf 1 1\\n1 0\\n")
        solver.run_for_cnf("f.cnf")
        """,
    )
    try:
        wait_for(lambda: len(os.listdir(sessions)) >= 1, host, tmp_path)
        host.send_signal(signal.SIGTERM)
        assert host.wait(timeout=120) == 3
    finally:
        end(host)
    assert (tmp_path / "handled").exists()
    assert_nothing_left(sessions)


def test_a_run_leaves_the_callers_event_loop_and_signal_handlers_as_they_were(tmp_path):
    formula = tmp_path / "f.cnf"
    formula.write_text(SAT_CNF)
    program = SolverProgram(shutil.which(REAL[0]), [])
    own_loop = asyncio.new_event_loop()
    asyncio.set_event_loop(own_loop)

    def own_handler(signum, frame):
        pass

    previous = signal.signal(signal.SIGTERM, own_handler)
    try:
        read_answer(BatchSolver([program], timeout=60).run_for_cnf(formula))
        assert asyncio.get_event_loop_policy().get_event_loop() is own_loop
        assert not own_loop.is_closed()
        assert signal.getsignal(signal.SIGTERM) is own_handler
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        BatchSolver([program], timeout=60).run_for_cnf(formula)
        assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        assert asyncio.get_event_loop_policy().get_event_loop() is own_loop
    finally:
        signal.signal(signal.SIGTERM, previous)
        asyncio.set_event_loop(None)
        own_loop.close()


def test_a_run_from_another_thread_answers_and_leaves_the_signal_handlers_alone(tmp_path, sessions):
    import threading

    formula = tmp_path / "f.cnf"
    formula.write_text(SAT_CNF)
    programs = [SolverProgram(shutil.which(REAL[0]), []), ignoring_termination(sessions)]
    answers = []
    worker = threading.Thread(target=lambda: answers.append(BatchSolver(programs, timeout=60).run_for_cnf(formula)))
    worker.start()
    worker.join(120)
    assert read_answer(answers[0]).solved
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
    assert_nothing_left(sessions)
