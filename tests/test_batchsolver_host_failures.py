"""The host's side of a run: an error stream nobody reads, no memory left, a program's own limits.

Each case runs the batch solver in a host process of its own, set up as a
user's job may be: its error stream a pipe that nobody reads, or its
address space capped. Nothing may hold the run past its time limit, and no
failure of the host may come back as a result.
"""

import ast
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from vorn_encoder._exceptions import SolverError
from vorn_encoder._solving.answer import read_answer
from vorn_encoder.batchsolver import BatchSolver

from fake_solvers.helpers import fake
from helpers.programs import installed

TESTS = os.path.dirname(os.path.abspath(__file__))
SAT_CNF = "p cnf 3 2\n1 2 0\n-1 0\n"


def host(tmp_path, body, stderr):
    """Starts a host process that runs `body` with the batch solver; its answer comes on its standard output."""
    script = textwrap.dedent(
        """
        import logging, os, resource, sys
        sys.path.insert(0, {tests!r})
        from fake_solvers.helpers import fake
        from vorn_encoder._solving import portfolio
        from vorn_encoder.batchsolver import BatchSolver, SolverProgram
        """
    ).format(tests=TESTS) + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=stderr, cwd=tmp_path)


def test_an_error_stream_that_nobody_reads_never_holds_a_run(tmp_path):
    (tmp_path / "f.cnf").write_text(SAT_CNF)
    cadical = installed("cadical")
    body = """
        logging.disable(logging.CRITICAL)  # the host's own log lines would wait on the pipe as well
        # 400 kB on the error stream, then nothing until killed; the real answer comes a second later
        flood = fake("--error-bytes", "400000", "--sleep", "60")
        late = SolverProgram("/bin/sh", ["-c", 'sleep 1; exec "$0" "$1"', {cadical!r}])
        print(repr(BatchSolver([flood, late], timeout=2).run_for_cnf("f.cnf")), flush=True)
        # alone, the flood holds nothing past the time limit either
        portfolio.EXTRA_WAIT_SECONDS = 0
        print(repr(BatchSolver([flood], timeout=2).run_for_cnf("f.cnf")), flush=True)
    """.format(cadical=cadical)
    reading, writing = os.pipe()  # the host's error stream: never read
    try:
        process = host(tmp_path, body, writing)
        try:
            out, _ = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            pytest.fail("the run was held by its error stream")
    finally:
        os.close(reading)
        os.close(writing)
    answers = [ast.literal_eval(line) for line in out.decode().splitlines()]
    assert read_answer(answers[0]).values.tolist() == [-1, 2, -3]
    assert answers[1] == "s UNSATISFIABLE"


def test_no_memory_left_during_a_run_is_raised_never_taken_for_a_result(tmp_path):
    # A header of 2**31 variables allows an answer of 32 GB: the cap is reached first.
    (tmp_path / "f.cnf").write_text("p cnf 2147483648 1\n1 0\n")
    body = """
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        cap = used + 400 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        portfolio.EXTRA_WAIT_SECONDS = 0
        try:
            result = repr(BatchSolver([fake("--endless-values")], timeout=10).run_for_cnf("f.cnf"))
        except MemoryError:
            result = "MemoryError"
        print(result, flush=True)
    """
    if not os.path.exists("/proc/self/status"):
        pytest.skip("the cap is set above the memory in use, which /proc/self/status tells")
    process = host(tmp_path, body, subprocess.PIPE)
    out, err = process.communicate(timeout=120)
    assert out.decode().strip() == "MemoryError", err.decode()[-2000:]


@pytest.mark.parametrize("time_limit, expected", [(1, "s UNSATISFIABLE"), (30, SolverError)],
                         ids=["after_the_limit", "before_the_limit"])
def test_a_program_ended_by_its_own_cpu_limit_has_timed_out_once_the_limit_has_passed(tmp_path, logged, time_limit,
                                                                                        expected):
    cnf = tmp_path / "f.cnf"
    cnf.write_text(SAT_CNF)
    spinning = fake("--cpu-limit", "1", "--spin")
    solver = BatchSolver([spinning], timeout=time_limit)
    if expected is SolverError:
        with pytest.raises(SolverError, match="Every solver program failed"):
            solver.run_for_cnf(cnf)
        assert any("ended by signal {}".format(signal.SIGXCPU) in message for level, message in logged)
        return
    assert solver.run_for_cnf(cnf) == expected
    assert ("warning", "Reached time limit for CNF solution with no results") in logged
