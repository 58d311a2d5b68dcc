"""A portfolio run: every solver program on one formula file at once, the first acceptable answer taken.

Each program that ends is judged at once. Its answer counts only when it
is whole and stands the checks against the formula (`answer_check`); a
program that ends without one has failed, unless it ends once the run's
time limit has run out without a result, or by a signal (its own limit
stopped it). A failure is logged with its reason and the others go on. A
run that needs values (MaxSAT) sets a solution without values aside while
another program may still give them. The run ends with the first answer
that counts, with the time limit (no program answered in time), or, when
every program failed, with `SolverError` naming each one. A failure of the
host itself (no memory left, say) is no program's: it ends the run and is
raised as it is.

Every program runs in a session (and so a process group) of its own and is
killed with its whole group, so nothing it starts outlives the run that
started it, however fast it forks; the program itself is reaped before the
run returns, whatever way it returns (answer, time limit, failure,
cancellation). Should the host end before that, however it ends, a watcher
kills the groups (`program_watcher`).
"""

import asyncio
import os
import shutil
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

from .._exceptions import SolverError
from ..core.vorn_logger import log_c, log_d, log_e, log_w, refuse
from . import answer_check, error_relay
from .answer import Answer, AnswerError, NoResult, read_answer
from .formula_file import declared_variable_count
from .output_collector import OutputCollector, OutputLimitExceeded, answer_size_limit
from .program_process import ProgramProcess, kill_group
from .program_process import start as start_program

# The wait for the first answer lasts this much longer than the solvers'
# own time limit, so that a program can still report when it stops.
EXTRA_WAIT_SECONDS = 10


@dataclass(frozen=True)
class Outcome:
    """How a portfolio run ended: with the answer that won, or with its time limit (`answer` none).

    `without_values` names the programs that reported a solution without
    its values in a run that needs them, and did not end it.
    """

    answer: Optional[Answer]
    without_values: Tuple[str, ...] = ()

    @property
    def timed_out(self) -> bool:
        return self.answer is None


@dataclass(frozen=True)
class ProgramFailure:
    """A program that ended without an answer that counts, and why."""

    program: str
    exit_status: Optional[int]
    last_error_line: str
    reason: str

    def summary(self) -> str:
        said = (
            "last line of its error stream: '{}'".format(self.last_error_line)
            if self.last_error_line
            else "nothing on its error stream"
        )
        return "'{}': exit status {}, {}".format(self.program, self.exit_status, said)


def absolute(path) -> str:
    """Prefixes a relative path with the working directory, without normalising it."""
    path = os.fspath(path)
    return path if os.path.isabs(path) else os.path.join(os.getcwd(), path)


def argument_vector(program, timeout: int, formula_path: str) -> List[str]:
    arguments = [absolute(program.path)]
    arguments.extend(program.parameters)
    if program.timeout_argument is not None:
        arguments.append("{}={}".format(program.timeout_argument, timeout))
    arguments.append(formula_path)
    return arguments


def _cannot_start(program) -> Optional[str]:
    """Why the program cannot be started, or none when it looks startable."""
    path = absolute(program.path)
    if not os.path.exists(path):
        reason = "'{}' does not exist".format(path)
        if not os.path.isabs(os.fspath(program.path)):
            reason += " (a relative path is taken from the working directory"
            found = shutil.which(os.fspath(program.path))
            reason += "; '{}' on the search path is '{}')".format(program.path, found) if found else ")"
        return reason
    if os.path.isdir(path):
        return "'{}' is a directory".format(path)
    if not os.access(path, os.X_OK):
        return "'{}' is not executable".format(path)
    return None


def refuse_unstartable(programs) -> None:
    for program in programs:
        reason = _cannot_start(program)
        if reason is not None:
            refuse(SolverError, "Solver program '{}' cannot be started: {}".format(os.fspath(program.path), reason))


def _kill(process) -> None:
    """Kills the program's whole process group: the program and everything it started."""
    kill_group(process.pid)


async def _start(arguments: List[str], output_limit: int = answer_size_limit(None)) -> ProgramProcess:
    """Starts a program as the leader of a session (and so of a process group) of its own.

    Of its output at most `output_limit` bytes are kept (by default as much as
    for a formula whose header cannot be read); past them it is stopped.
    """
    starting = asyncio.ensure_future(start_program(arguments, OutputCollector(output_limit)))
    try:
        return await asyncio.shield(starting)
    except asyncio.CancelledError:
        # The program may be running already, and starting others: let the start complete,
        # then stop it with its group. (A start cut short would kill the program alone.)
        try:
            await finish([starting])
        finally:
            if not starting.cancelled() and starting.exception() is None:
                _kill(starting.result())
                await _reap(starting.result())
        raise


async def finish(awaitables) -> None:
    """Waits until every one of `awaitables` has ended, even when cancelled meanwhile.

    Cleanup runs here: a cancellation arriving while killed programs are being
    reaped must not break it off (the pipes and the exit status would be left
    to a loop that is about to close). The cancellation is raised once all is done.
    """
    futures = [asyncio.ensure_future(awaitable) for awaitable in awaitables]
    cancellation = None
    while not all(future.done() for future in futures):
        try:
            await asyncio.wait(futures)
        except asyncio.CancelledError as error:
            cancellation = error
    for future in futures:
        if not future.cancelled():
            future.exception()  # retrieved: failures of cleanup are of no interest
    if cancellation is not None:
        raise cancellation


async def _reap(process: ProgramProcess) -> None:
    """Waits for a (killed) program to end and its pipes to close, so nothing of it is left."""
    await finish([process.reap()])


async def wait_and_get_result(process: ProgramProcess) -> Optional[bytes]:
    """The program's whole output, as bytes, once it has ended; none when cancelled.

    A program that prints more than its output's limit is stopped with its
    group, and the wait fails with `OutputLimitExceeded`.
    """
    try:
        output = await process.output()
    except asyncio.CancelledError:
        _kill(process)
        await _reap(process)
        return None
    return output


class _ProgramRun:
    """One started program of a run: its process, its wait, where and when it started."""

    def __init__(self, process: ProgramProcess, path: str, started_at: float) -> None:
        self.process = process
        self.path = path
        self.started_at = started_at
        self.wait = asyncio.ensure_future(wait_and_get_result(process))


async def _stop(runs: List[_ProgramRun]) -> None:
    """Kills every program's group (the winner's too: what it left behind) and reaps the programs."""
    for run in runs:
        _kill(run.process)
        if not run.wait.done():
            run.wait.cancel()
    cancellation = None
    try:
        await finish([run.wait for run in runs])
    except asyncio.CancelledError as error:
        cancellation = error
    # A wait cancelled before it ever ran has not reaped its program.
    await finish([_reap(run.process) for run in runs])
    if cancellation is not None:
        raise cancellation


# What became of a program that ended: its answer counts, its own time limit stopped it, or it failed.
_TIMED_OUT = object()

# A program's own limit is kept by the kernel's clock of its CPU time, which
# can run ahead of ours: NTP slews the monotonic clock by up to 500 ppm, and
# a CPU limit of 1 s was seen to stop a program 0.7 ms before our clock said
# a second had passed. Within this share of the limit plus this many seconds
# of it, the limit counts as run out.
_OWN_CLOCK_SHARE = 0.001
_OWN_CLOCK_SECONDS = 0.01


def _out_of_time(elapsed: float, time_limit: float) -> bool:
    """Whether a program that ran `elapsed` seconds may have been stopped by its own limit."""
    return elapsed >= time_limit * (1 - _OWN_CLOCK_SHARE) - _OWN_CLOCK_SECONDS


def _judge(run: _ProgramRun, formula_path: str, time_limit: int, ended_at: float, output_limit: int):
    """The program's answer when it counts, `_TIMED_OUT`, or its `ProgramFailure`."""
    status = run.process.returncode

    def failure(reason: str) -> ProgramFailure:
        return ProgramFailure(run.path, status, run.process.last_error_line, reason)

    error = run.wait.exception()
    if isinstance(error, OutputLimitExceeded):
        return failure(
            "it printed more than {} bytes, more than any answer to '{}' can hold: it was stopped".format(
                output_limit, formula_path
            )
        )
    if error is not None:
        raise error  # the host's failure, not the program's
    # Once the time limit has run out, a program's own limit may stop it: by a
    # signal (SIGXCPU of its CPU limit), or with a report of no result.
    out_of_time = _out_of_time(ended_at - run.started_at, time_limit)
    if status is not None and status < 0:
        return _TIMED_OUT if out_of_time else failure("it was ended by signal {}".format(-status))
    try:
        answer = read_answer(run.wait.result())
    except NoResult as refusal:
        return _TIMED_OUT if out_of_time else failure(str(refusal))
    except AnswerError as refusal:
        return failure(str(refusal))
    reason = answer_check.refusal(answer, formula_path, status)
    if reason is not None:
        return failure(reason)
    return answer


def _every_program_failed(formula_path: str, failures: List[ProgramFailure]) -> SolverError:
    log_c(
        "Every solver program failed on '{}':\n".format(formula_path)
        + "\n".join("  {}: {}".format(failure.summary(), failure.reason) for failure in failures)
    )
    return SolverError(
        "Every solver program failed on '{}': {}".format(
            formula_path, "; ".join(failure.summary() for failure in failures)
        )
    )


async def run_portfolio(
    solver_programs: Sequence,
    formula_path: str,
    time_limit: int,
    started: "Optional[asyncio.Future[None]]" = None,
    needs_values: bool = False,
) -> Optional[Outcome]:
    """Runs every program on the file and returns the run's `Outcome`, none when a program cannot start.

    `started`, when given, is set once every program has started. With
    `needs_values`, a solution without values does not end the run: the
    run goes on for an answer that gives them (or no solution), and ends
    without an answer when none comes. Raises `SolverError` when every
    program failed.
    """
    if len(solver_programs) == 0:
        refuse(ValueError, "No solver program is given to the batch solver")
    output_limit = answer_size_limit(declared_variable_count(formula_path))
    loop = asyncio.get_running_loop()
    runs: List[_ProgramRun] = []
    try:
        for program in solver_programs:
            arguments = argument_vector(program, time_limit, formula_path)
            started_at = loop.time()
            try:
                process = await _start(arguments, output_limit)
            except OSError as error:
                log_e("Solver program '{}' cannot be started: {}".format(arguments[0], error))
                return None
            runs.append(_ProgramRun(process, arguments[0], started_at))
        if started is not None:
            started.set_result(None)
        deadline = loop.time() + time_limit + EXTRA_WAIT_SECONDS
        pending = {run.wait: run for run in runs}
        failures: List[ProgramFailure] = []
        without_values: List[str] = []
        while pending:
            remaining = deadline - loop.time()
            if remaining <= 0:
                break
            done, _ = await asyncio.wait(list(pending), timeout=remaining, return_when=asyncio.FIRST_COMPLETED)
            if not done:
                break
            ended_at = loop.time()
            for run in runs:
                if run.wait not in done:
                    continue
                del pending[run.wait]
                verdict = _judge(run, formula_path, time_limit, ended_at, output_limit)
                if isinstance(verdict, Answer) and needs_values and verdict.solved and verdict.values is None:
                    log_d("Solver program '{}' reported a solution without values".format(run.path))
                    without_values.append(run.path)
                elif isinstance(verdict, Answer):
                    return Outcome(verdict)
                elif verdict is _TIMED_OUT:
                    log_d("Solver program '{}' reached its time limit without an answer".format(run.path))
                else:
                    log_w("Solver program '{}' failed on '{}': {}".format(run.path, formula_path, verdict.reason))
                    failures.append(verdict)
        if len(failures) == len(runs):
            raise _every_program_failed(formula_path, failures)
        return Outcome(None, tuple(without_values))
    finally:
        await _stop(runs)
        # the programs' last words on their error streams before the host's next ones
        await error_relay.passed_on()
