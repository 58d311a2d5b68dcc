"""Solver programs and portfolio runs: protocol, time limit, winner, and no stray processes."""

import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from vorn_encoder._solving import portfolio
from vorn_encoder._exceptions import SolverError
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from fake_solvers.helpers import FAKE_SOLVER, assert_no_process_left, fake, has_ended, is_alive, processes_naming

run_processes = BatchSolver._BatchSolver__run_processes

SAT_CNF = "p cnf 3 4\n1 2 0\n-1 3 0\n-2 -3 0\n-3 0\n"
UNSAT_CNF = "p cnf 2 4\n1 2 0\n-1 2 0\n1 -2 0\n-1 -2 0\n"


@pytest.fixture
def cnf(tmp_path):
    path = tmp_path / "formula.cnf"
    # 4.3 clauses per variable: the estimated time limit is 100 seconds
    path.write_text("p cnf 1000 4300\n" + "1 0\n" * 4300)
    return str(path)


def recorded_argv(path):
    with open(path) as record:
        return json.load(record)


def test_records_keep_their_fields_and_compare_by_value():
    program = SolverProgram("/bin/solver", ["-q"])
    assert program.timeout_argument is None
    assert program == SolverProgram(path="/bin/solver", parameters=["-q"], timeout_argument=None)
    assert BatchSolver([program] * 3).num_solvers == 3
    assert BatchSolver([]).num_solvers == 0
    solver = BatchSolver([program], 7)
    assert solver.solver_programs == [program] and solver.timeout == 7


@pytest.mark.parametrize(
    "ratio, expected",
    [(0.0, 100), (4.3, 100), (4.543, 100), (4.6, 134), (4.7, 224), (4.8, 376), (4.9, 630), (5.0, 1056)],
)
def test_the_time_limit_estimate_is_at_least_100_seconds_and_grows_steeply(tmp_path, ratio, expected):
    # the estimate reaches the solver as its time option; the header gives the clause to variable ratio
    formula = tmp_path / "formula.cnf"
    formula.write_text("p cnf 1000 {}\n".format(round(ratio * 1000)))
    record = tmp_path / "argv.json"
    BatchSolver([fake("--record", str(record), "--say", "s SATISFIABLE", timeout_argument="--time")]).run_for_cnf(formula)
    assert recorded_argv(record)[-2] == "--time={}".format(expected)


@pytest.mark.parametrize("header, limit", [("p cnf 1000 4300", 100), ("p cnf 200 1000", 1056), ("p wcnf 10 46", 134)])
def test_without_a_time_limit_the_option_value_comes_from_the_header(tmp_path, header, limit):
    formula = tmp_path / "formula.cnf"
    formula.write_text(header + "\n")
    record = tmp_path / "argv.json"
    solver = BatchSolver([fake("--record", str(record), "--say", "s SATISFIABLE", timeout_argument="--time")])
    solver.run_for_cnf(formula)
    assert recorded_argv(record)[-2:] == ["--time={}".format(limit), str(formula)]
    assert solver.timeout is None


def test_the_argument_vector_is_absolute_program_parameters_option_and_formula(workdir):
    script = workdir / "solver.py"
    script.write_text("#!{}\n".format(sys.executable) + Path(FAKE_SOLVER).read_text())
    script.chmod(0o755)
    (workdir / "work").mkdir()
    (workdir / "work" / "f.cnf").write_text("p cnf 1 1\n1 0\n")
    programs = [
        SolverProgram("solver.py", ["--record", "a.json", "--sleep", "1", "--say", "s SATISFIABLE", "one  two"], ""),
        SolverProgram("./solver.py", ["--record", "b.json", "--sleep", "5"]),
    ]
    BatchSolver(programs, timeout=0).run_for_cnf("work/f.cnf")
    assert recorded_argv("a.json") == [
        os.path.join(str(workdir), "solver.py"),
        "--record", "a.json", "--sleep", "1", "--say", "s SATISFIABLE", "one  two",
        "=0",
        "work/f.cnf",
    ]
    argv = recorded_argv("b.json")
    assert argv[0] == os.path.join(str(workdir), "./solver.py")
    assert argv[-1] == "work/f.cnf" and not any(arg.startswith("=") for arg in argv)


@pytest.mark.parametrize(
    "output, expected, warned",
    [
        ("s SATISFIABLE\nv 1 0\n", "s SATISFIABLE\nv 1 0\n", False),
        ("s UNSATISFIABLE\n", "s UNSATISFIABLE\n", False),
        ("SATISFIABLE\n", "SATISFIABLE\n", False),
        # no result once the time limit has run out: the program's own limit stopped it
        ("s UNKNOWN\n", "s UNSATISFIABLE", True),
    ],
)
def test_run_for_cnf_returns_an_answer_unchanged_and_a_substitute_otherwise(cnf, logged, output, expected, warned):
    waited = ["--sleep", "1.2"] if warned else []
    solver = BatchSolver([fake(*waited, "--say", output.rstrip("\n"))], timeout=1)
    assert solver.run_for_cnf(cnf) == expected
    messages = [entry for entry in logged if entry[0] != "debug"]
    assert messages[0] == ("info", "Starting to solve CNF")
    assert messages[1] == ("info", "Finished to solve CNF")
    assert (("warning", "Reached time limit for CNF solution with no results") in messages) == warned


@pytest.mark.parametrize(
    "output, expected",
    [("s OPTIMUM FOUND\no 1\nv -1 2", None), ("s OPTIMUM FOUND\no 1", ""), ("s UNSATISFIABLE", "")],
)
def test_run_for_wcnf_returns_values_unchanged_and_the_empty_text_without_them(tmp_path, logged, output, expected):
    wcnf = tmp_path / "f.wcnf"
    wcnf.write_text("p wcnf 2 3\nh 1 2 0\n1 -1 0\n1 -2 0\n")
    program = fake("--say", output)
    answer = BatchSolver([program]).run_for_wcnf(wcnf)
    assert answer == (output + "\n" if expected is None else expected)
    # a solution without values is named; no values because the hard clauses fail needs no word
    warnings = [
        ("warning", "No solver program gave the values of a solution to '{}': '{}' printed a solution but no values "
         "(a program prints them only when told to, such as rc2.py with -vv)".format(wcnf, program.path))
    ] if output == "s OPTIMUM FOUND\no 1" else []
    assert [entry for entry in logged if entry[0] != "debug"] == [
        ("info", "Starting to solve WCNF"),
        ("info", "Finished to solve WCNF"),
    ] + warnings


def test_the_first_program_to_answer_wins_and_the_others_are_killed(cnf):
    slow = fake("--say", "s UNSATISFIABLE", "--sleep", "30", "--say", "too late")
    quick = fake("--sleep", "0.2", "--say", "s SATISFIABLE")
    started = time.monotonic()
    assert BatchSolver([slow, quick], timeout=60).run_for_cnf(cnf) == "s SATISFIABLE\n"
    assert time.monotonic() - started < 10
    assert_no_process_left(cnf)


@pytest.mark.parametrize(
    "failing",
    [
        pytest.param(["--crash"], id="crash"),
        pytest.param([], id="empty output"),
        pytest.param(["--say", "s SATISFIABLE", "--crash"], id="answer then crash"),
        pytest.param(["--non-ascii"], id="not ASCII"),
        pytest.param(["--say", "  "], id="blank output"),
    ],
)
def test_a_failed_program_does_not_win_while_another_still_runs(cnf, failing):
    answering = fake("--sleep", "0.5", "--say", "s UNSATISFIABLE")
    assert BatchSolver([fake(*failing), answering], timeout=60).run_for_cnf(cnf) == "s UNSATISFIABLE\n"
    assert_no_process_left(cnf)


@pytest.mark.parametrize("operation", ["run_for_cnf", "run_for_wcnf"])
def test_when_every_program_fails_the_run_raises_naming_each_ones_status_and_last_error_line(cnf, logged, operation):
    programs = [
        fake("--error", "first words", "--error", "about to crash", "--crash"),
        fake("--error", "cannot read the formula", "--exit", "3"),
        fake("--non-ascii"),
    ]
    with pytest.raises(SolverError) as failed:
        getattr(BatchSolver(programs, timeout=60), operation)(cnf)
    message = str(failed.value)
    assert message.startswith("Every solver program failed on '{}': ".format(cnf))
    python = "'{}'".format(sys.executable)
    assert message.count(python) == 3
    for said in (
        "exit status -{}, last line of its error stream: 'about to crash'".format(int(signal.SIGABRT)),
        "exit status 3, last line of its error stream: 'cannot read the formula'",
        "exit status 0, nothing on its error stream",
    ):
        assert said in message
    # Each failure is logged with its reason as it happens, and the run once more at its end.
    warnings = [msg for level, msg in logged if level == "warning"]
    assert len(warnings) == 3 and all(msg.startswith("Solver program " + python) for msg in warnings)
    assert any("not ASCII" in msg for msg in warnings)
    assert [level for level, msg in logged].count("critical") == 1
    assert ("warning", "Reached time limit for CNF solution with no results") not in logged
    assert_no_process_left(cnf)


def test_a_program_that_fails_at_once_loses_the_race_and_the_others_go_on(cnf, logged):
    failing = fake("--error", "unknown option", "--exit", "1")
    answering = fake("--sleep", "0.5", "--say", "s SATISFIABLE", "--say", "v 1 0")
    assert BatchSolver([failing, answering], timeout=60).run_for_cnf(cnf) == "s SATISFIABLE\nv 1 0\n"
    assert any(level == "warning" and "no result line" in msg for level, msg in logged)


def test_a_programs_error_stream_reaches_the_hosts_as_it_comes(cnf, capfd):
    program = fake("--error", "c parsing", "--error", "c done", "--say", "s UNSATISFIABLE")
    assert BatchSolver([program], timeout=60).run_for_cnf(cnf) == "s UNSATISFIABLE\n"
    assert capfd.readouterr().err.endswith("c parsing\nc done\n")


def test_the_time_limit_ends_the_run_kills_every_program_and_gives_no_answer(cnf, logged, monkeypatch, tmp_path):
    monkeypatch.setattr(portfolio, "EXTRA_WAIT_SECONDS", 0)
    sleepers = [
        fake("--sleep", "30"),
        fake("--ignore-term", "--sleep", "30"),
        fake("--child", str(tmp_path) + "/grandchild", "--sleep", "30"),
    ]
    started = time.monotonic()
    assert BatchSolver(sleepers, timeout=1).run_for_cnf(cnf) == "s UNSATISFIABLE"
    assert 1 <= time.monotonic() - started < 10
    assert ("warning", "Reached time limit for CNF solution with no results") in logged
    assert_no_process_left(str(tmp_path))


def test_a_program_that_leaves_a_process_holding_its_output_is_answered_and_cleaned_up(cnf, tmp_path):
    # The program ends at once, but its child keeps the output open: what it printed is its answer.
    program = fake("--say", "s SATISFIABLE", "--child", str(tmp_path) + "/left-behind")
    # (the child sleeps a minute, longer than the time limit)
    assert BatchSolver([program], timeout=30).run_for_cnf(cnf) == "s SATISFIABLE\n"
    assert_no_process_left(str(tmp_path))


ANSWER = "s SATISFIABLE\nv -1 2 -3 0\n"

# Each prints a whole answer, starts a helper that keeps the output open, records the helper and exits.
HELPERS_HOLDING_THE_OUTPUT = {
    "shell, helper in its group": 'printf "{answer}"; sleep 60 & echo $! > "$0"',
    "shell, helper in a session of its own": 'printf "{answer}"; setsid sleep 60 & echo $! > "$0"',
    "python, helper in its group": "python",
    "python, helper in a session of its own": "python",
    # far more than a pipe holds by default: read while the program runs
    "python, long output, helper in its group": "python",
}

LONG_LINE = "c line {:06} of a long output\n"


def long_lines(kind):
    # about a megabyte, which a widened pipe still holds at once
    return 33000 if "long" in kind else 0


def printed_answer(kind):
    lines = long_lines(kind)
    return "".join(LONG_LINE.format(n) for n in range(lines)) + ANSWER


def helper_holding_the_output(kind, helper_record, one_write=False):
    if kind.startswith("shell"):
        script = HELPERS_HOLDING_THE_OUTPUT[kind].format(answer=ANSWER.replace("\n", "\\n"))
        return SolverProgram("/bin/sh", ["-c", script, str(helper_record)])
    script = textwrap.dedent(
        """
        import fcntl, os, subprocess, sys
        helper = subprocess.Popen(["sleep", "60"], start_new_session={own_session})
        open(sys.argv[1], "w").write(str(helper.pid))
        text = ("".join({line!r}.format(n) for n in range({lines})) + {answer!r}).encode()
        if {one_write}:
            fcntl.fcntl(1, 1031, len(text))  # F_SETPIPE_SZ: the pipe holds it all
        os.write(1, text)
        """
    ).format(line=LONG_LINE, lines=long_lines(kind), answer=ANSWER, own_session="session" in kind,
             one_write=one_write)
    return SolverProgram(sys.executable, ["-c", script, str(helper_record)])


@pytest.mark.parametrize("kind", sorted(HELPERS_HOLDING_THE_OUTPUT))
def test_once_a_program_has_ended_what_it_printed_is_its_answer(tmp_path, kind):
    formula = tmp_path / "f.cnf"
    formula.write_text(SAT_CNF)
    helper_record = tmp_path / "helper"
    answers = []
    # the run must not wait for the helper; the thread only guards the test from hanging
    run = threading.Thread(
        target=lambda: answers.append(
            BatchSolver([helper_holding_the_output(kind, helper_record)], timeout=30).run_for_cnf(formula)
        ),
        daemon=True,
    )
    run.start()
    run.join(60)
    helper = int(helper_record.read_text())
    try:
        assert answers == [printed_answer(kind)]
        if "session" not in kind:
            # left behind in the program's group: killed with it
            assert has_ended(helper)
    finally:
        if is_alive(helper):
            os.kill(helper, signal.SIGKILL)


def test_an_output_still_in_the_pipe_when_the_program_ends_is_taken_whole(tmp_path):
    # The loop is held up while the program writes its whole output at once and ends, so its
    # end is seen before most of the output is read.
    kind = "python, long output, helper in its group"
    helper_record = tmp_path / "helper"
    program = helper_holding_the_output(kind, helper_record, one_write=True)

    async def held_up_while_the_program_ends():
        run = asyncio.ensure_future(run_processes([program], str(tmp_path / "f.cnf"), 30))
        while not helper_record.exists():
            await asyncio.sleep(0.01)
        time.sleep(1)
        return await asyncio.wait_for(run, 60)

    (tmp_path / "f.cnf").write_text(SAT_CNF)
    assert asyncio.run(held_up_while_the_program_ends()).answer.text == printed_answer(kind)
    assert has_ended(int(helper_record.read_text()))


def test_every_program_leads_a_session_and_process_group_of_its_own(cnf, tmp_path):
    pid, group = tmp_path / "pid", tmp_path / "group"
    program = fake("--pid", str(pid), "--group", str(group), "--say", "s SATISFIABLE")
    BatchSolver([program], timeout=5).run_for_cnf(cnf)
    assert int(group.read_text()) == int(pid.read_text()) != os.getpgrp()


def test_the_wait_lasts_the_time_limit_plus_ten_seconds(cnf):
    # A limit of 0 is passed on unchanged and the program still has the 10 extra seconds.
    program = fake("--sleep", "1", "--say", "s SATISFIABLE", timeout_argument="--time")
    assert BatchSolver([program], timeout=0).run_for_cnf(cnf) == "s SATISFIABLE\n"


@pytest.mark.parametrize(
    "make_program, reason",
    [
        (lambda d: SolverProgram(str(d / "no_such_solver"), []), "'{d}/no_such_solver' does not exist"),
        (lambda d: SolverProgram(str(d), []), "'{d}' is a directory"),
        (lambda d: SolverProgram(str(d / "not_executable"), []), "'{d}/not_executable' is not executable"),
    ],
    ids=["missing", "directory", "not_executable"],
)
@pytest.mark.parametrize("operation", ["run_for_cnf", "run_for_wcnf"])
def test_a_program_that_cannot_be_started_is_refused_before_any_program_starts(
    cnf, logged, tmp_path, make_program, reason, operation
):
    (tmp_path / "not_executable").write_text("#!/bin/sh\n")
    record = tmp_path / "argv.json"
    program = make_program(tmp_path)
    solver = BatchSolver([fake("--record", str(record), "--say", "s SATISFIABLE"), program], timeout=60)
    message = "Solver program '{}' cannot be started: {}".format(program.path, reason.format(d=tmp_path))
    with pytest.raises(SolverError) as refused:
        getattr(solver, operation)(cnf)
    assert str(refused.value) == message
    assert ("error", message) in logged
    assert not record.exists()
    assert_no_process_left(cnf)


def test_a_bare_program_name_is_refused_with_where_it_was_looked_for(cnf, workdir, monkeypatch):
    monkeypatch.setenv("PATH", os.path.dirname(sys.executable))
    name = os.path.basename(sys.executable)
    with pytest.raises(SolverError) as refused:
        BatchSolver([SolverProgram(name, [])], timeout=5).run_for_cnf(cnf)
    assert str(refused.value) == (
        "Solver program '{name}' cannot be started: '{cwd}/{name}' does not exist (a relative path is taken "
        "from the working directory; '{name}' on the search path is '{found}')"
    ).format(name=name, cwd=workdir, found=shutil.which(name))


def test_a_program_whose_start_fails_all_the_same_gives_a_run_without_output(cnf, logged, tmp_path):
    # Passes the checks, but the kernel cannot run it: the run reports that it got no output.
    script = tmp_path / "no_interpreter"
    script.write_text("#!/no/such/interpreter\n")
    script.chmod(0o755)
    programs = [fake("--sleep", "30", str(tmp_path)), SolverProgram(str(script), [])]
    with pytest.raises(SolverError, match="^An error occurred when starting the batch solver$"):
        BatchSolver(programs, timeout=60).run_for_cnf(cnf)
    critical = [msg for level, msg in logged if level == "critical"]
    assert len(critical) == 1 and len(critical[0]) == 238
    assert critical[0].split("\n")[1].strip() == "An error occurred when starting the batch solver."
    assert any(level == "error" and str(script) in msg for level, msg in logged)
    assert ("info", "Finished to solve CNF") in logged
    assert_no_process_left(str(tmp_path))


@pytest.mark.parametrize(
    "first_line",
    ["p cnf 0 10", "p wcnf 2 3 4", "p cnf a b", "c comment", "p cnf 1 138", "p cnf 1", "p cnf 1 nan", "p cnf 1 inf"],
)
def test_a_bad_header_fails_the_run_before_anything_starts(tmp_path, logged, first_line):
    formula = tmp_path / "formula.cnf"
    formula.write_text(first_line + "\n1 0\n")
    record = tmp_path / "argv.json"
    with pytest.raises(ValueError) as refused:
        BatchSolver([fake("--record", str(record))]).run_for_cnf(formula)
    assert not record.exists()
    # Refused input is logged at error level with the text it is raised with.
    assert ("error", str(refused.value)) in logged


@pytest.mark.parametrize("operation", ["run_for_cnf", "run_for_wcnf"])
@pytest.mark.parametrize("timeout", [None, 3])
@pytest.mark.parametrize("unreadable, error", [("missing.cnf", FileNotFoundError), ("folder", IsADirectoryError)])
def test_a_formula_file_that_cannot_be_read_is_refused_before_any_program_starts(
    tmp_path, operation, timeout, unreadable, error
):
    (tmp_path / "folder").mkdir()
    record = tmp_path / "argv.json"
    path = str(tmp_path / unreadable)
    with pytest.raises(error) as refused:
        getattr(BatchSolver([fake("--record", str(record), "--say", "s SATISFIABLE")], timeout), operation)(path)
    assert refused.value.filename == path and "The formula file cannot be read" in str(refused.value)
    assert not record.exists()


def test_an_empty_program_list_fails_the_run(cnf):
    with pytest.raises(ValueError, match="No solver program"):
        BatchSolver([], timeout=5).run_for_cnf(cnf)


def test_the_batch_solver_refuses_to_block_a_running_event_loop(cnf):
    async def inside_a_task():
        BatchSolver([fake("--say", "s SATISFIABLE")], timeout=5).run_for_cnf(cnf)

    with pytest.raises(RuntimeError, match="running event loop"):
        asyncio.run(inside_a_task())
    assert_no_process_left(cnf)


def test_a_cancelled_portfolio_run_kills_and_reaps_its_programs(cnf, tmp_path):
    programs = [fake("--ignore-term", "--sleep", "30"), fake("--child", str(tmp_path) + "/gc", "--sleep", "30")]

    async def cancel_soon():
        run = asyncio.ensure_future(run_processes(programs, cnf, 60))
        # Both programs and the grandchild must be up; a slow machine may take a while.
        deadline = time.monotonic() + 30
        while len(processes_naming(str(tmp_path))) < 3 and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        assert len(processes_naming(str(tmp_path))) >= 3
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    asyncio.run(cancel_soon())
    assert_no_process_left(str(tmp_path))


def test_killing_a_program_kills_its_group_by_its_id_alone_and_spares_a_reader_of_its_output(tmp_path):
    # A copy of the host forked while a run goes on holds the reading end of the
    # program's output; it is the host's, not the program's, and must live on.
    class BareProcess:
        def __init__(self, process):
            self.pid, self.returncode = process.pid, process.returncode

    async def kill_the_program():
        program = await portfolio._start([sys.executable, FAKE_SOLVER, "--child", str(tmp_path), "--sleep", "60", "f"])
        reading_end = program._transport.get_pipe_transport(1).get_extra_info("pipe").fileno()
        bystander = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(60)"], pass_fds=[reading_end]
        )
        try:
            deadline = time.monotonic() + 30
            while len(processes_naming(str(tmp_path))) < 1 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            portfolio._kill(BareProcess(program))
            assert await asyncio.wait_for(program.wait(), 30) == -signal.SIGKILL
            time.sleep(0.2)
            assert bystander.poll() is None
        finally:
            bystander.kill()
            bystander.wait()

    asyncio.run(kill_the_program())
    assert_no_process_left(str(tmp_path))


def test_an_interrupted_caller_leaves_no_program_behind(tmp_path):
    pid_file = tmp_path / "pid"
    formula = tmp_path / "formula.cnf"
    formula.write_text("p cnf 1 1\n1 0\n")
    script = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, {tests!r})
        from fake_solvers.helpers import fake
        from vorn_encoder.batchsolver import BatchSolver
        BatchSolver([fake("--pid", {pid!r}, "--ignore-term", "--sleep", "60")], 120).run_for_cnf({cnf!r})
        """
    ).format(tests=os.path.dirname(os.path.abspath(__file__)), pid=str(pid_file), cnf=str(formula))
    # The caller's error stream goes to a file: a pipe would also wait for every
    # process that inherited it, and a loaded machine needs time to start Python.
    with open(tmp_path / "errors", "wb") as errors:
        caller = subprocess.Popen([sys.executable, "-c", script], stderr=errors)
    try:
        deadline = time.monotonic() + 60
        while not (pid_file.exists() and pid_file.read_text()) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert caller.poll() is None, (tmp_path / "errors").read_text()
        solver_pid = int(pid_file.read_text())
        caller.send_signal(signal.SIGINT)
        caller.wait(timeout=120)
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
    assert b"KeyboardInterrupt" in (tmp_path / "errors").read_bytes()
    assert solver_pid > 0
    assert processes_naming(str(tmp_path)) == []


REAL_SOLVERS = [
    pytest.param("cadical", [], None, id="cadical"),
    pytest.param("picosat", [], None, id="picosat"),
    pytest.param("cryptominisat5", [], "--maxtime", id="cryptominisat5"),
    pytest.param("minisat", ["-verb=0"], "-cpu-lim", id="minisat"),
]


def clause_values(answer):
    return {int(value) for line in answer.splitlines() if line.startswith("v ") for value in line.split()[1:]}


@pytest.mark.parametrize("name, parameters, timeout_argument", REAL_SOLVERS)
def test_real_solver_programs_answer_small_formulas(tmp_path, name, parameters, timeout_argument):
    program = shutil.which(name)
    if program is None:
        pytest.skip(name + " is not installed")
    sat, unsat = tmp_path / "sat.cnf", tmp_path / "unsat.cnf"
    sat.write_text(SAT_CNF)
    unsat.write_text(UNSAT_CNF)
    solver = BatchSolver([SolverProgram(program, parameters, timeout_argument)])
    sat_answer, unsat_answer = solver.run_for_cnf(sat), solver.run_for_cnf(unsat)
    assert "UNSATISFIABLE" not in sat_answer and "SATISFIABLE" in sat_answer
    assert "UNSATISFIABLE" in unsat_answer
    if name != "minisat":
        # The values must satisfy every clause of the formula: x1 false, x2 true, x3 false.
        assert {-1, 2, -3} <= clause_values(sat_answer)


def test_a_portfolio_of_real_solvers_answers_and_leaves_nothing_behind(tmp_path):
    programs = [SolverProgram(shutil.which(name), []) for name in ("cadical", "picosat") if shutil.which(name)]
    if not programs:
        pytest.skip("no SAT solver installed")
    formula = tmp_path / "sat.cnf"
    formula.write_text(SAT_CNF)
    assert "s SATISFIABLE" in BatchSolver(programs + [fake("--sleep", "30")], timeout=60).run_for_cnf(formula)
    assert_no_process_left(str(tmp_path))


def test_a_real_maxsat_solver_answers_a_wcnf_file(tmp_path):
    program = shutil.which("rc2.py")
    if program is None:
        pytest.skip("rc2.py is not installed")
    wcnf = tmp_path / "f.wcnf"
    # Hard: x1 or x2; soft: not x1 (weight 3), not x2 (weight 1): the optimum sets x2 only, cost 1.
    wcnf.write_text("p wcnf 2 3\nh 1 2 0\n3 -1 0\n1 -2 0\n")
    answer = BatchSolver([SolverProgram(program, ["-vv"])], timeout=60).run_for_wcnf(wcnf)
    assert "o 1" in answer.splitlines()
    assert clause_values(answer) == {-1, 2}
