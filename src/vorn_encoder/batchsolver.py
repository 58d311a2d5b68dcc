"""Runs external SAT and MaxSAT solver programs on formula files.

A portfolio run starts every solver program on one file at the same time
and takes the output of the first one that answers; the others are killed.
On top of it sit two searches for the best border of a model's target: a
sequential bisection and a parallel one that tries several borders per pass.

Every program runs in a session (and so a process group) of its own and is
killed with its whole group, so nothing it starts outlives the operation that
started it, however fast it forks; the program itself is reaped before that
operation returns, whatever way it returns (answer, time limit, failure,
cancellation, the host's interrupt or termination, see `_host_loop`). Should
the host end before that, however it ends, a watcher kills the groups
(`_program_watcher`). Only a process that leaves the group on purpose (a
session or group of its own) escapes. A program has finished once it has
ended: what it printed is its output, whatever it left behind that still
holds the output open (`_program_process`).
"""

import asyncio
import math
import os
import shutil
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple, Union

from ._exceptions import FormulaError, SolverError
from ._host_loop import HostLoop
from ._program_process import ProgramProcess, kill_group
from ._program_process import start as start_program
from .core import termination
from .core.vorn_logger import log_c, log_d, log_e, log_i, log_w, refuse
from .solver_answer import AnswerError, SolverAnswer, output_text, read_answer
from .solver_output import OutputCollector, OutputLimitExceeded, answer_size_limit

PathLike = Union[str, "os.PathLike[str]"]

# The wait for the first answer lasts this much longer than the solvers'
# own time limit, so that a program can still report when it stops.
_EXTRA_WAIT_SECONDS = 10

# How far into a formula file its header line is looked for, past comment lines.
_HEADER_SEARCH_BYTES = 1024 * 1024

_NO_ANSWER = "s UNSATISFIABLE"

_BORDER_BASE_TEMPLATE = "cnf_for_border={}"
_BORDER_RESULT_TEMPLATE = "solver_result_for_border={}.txt"
_MAPPING_SUFFIX = "_mapping.pckl"

_START_FAILURE_LOG = (
    "\n"
    + " " * 16 + "An error occurred when starting the batch solver. "
    + "\n"
    + " " * 16 + "Make sure that all input arguments are specified correctly, "
    + "\n"
    + " " * 16 + "and the paths to each solver in the input arguments are absolute"
    + "\n"
    + " " * 12
)


@dataclass
class SolverProgram:
    """A SAT or MaxSAT solver program and how to call it.

    `path` is the program's file (a relative path is taken from the working
    directory), `parameters` are the arguments given before the formula
    file's path, and `timeout_argument`, when set, is an option name the
    program gets as NAME=SECONDS with the run's time limit.

    Example: SolverProgram("/usr/bin/cadical", ["-q"])
    """

    path: PathLike
    parameters: Sequence[str]
    timeout_argument: Optional[str] = None


@dataclass
class BinarySearchResult:
    solver_result_path: str
    mapping_path: str
    border: int


def _absolute(path: PathLike) -> str:
    """Prefixes a relative path with the working directory, without normalising it."""
    path = os.fspath(path)
    return path if os.path.isabs(path) else os.path.join(os.getcwd(), path)


def _argument_vector(program: SolverProgram, timeout: int, formula_path: str) -> List[str]:
    arguments = [_absolute(program.path)]
    arguments.extend(program.parameters)
    if program.timeout_argument is not None:
        arguments.append("{}={}".format(program.timeout_argument, timeout))
    arguments.append(formula_path)
    return arguments


def _header_difficulty(formula_path: str) -> float:
    """The clause count divided by the variable count, read from the first line."""
    with open(formula_path) as formula:
        header = formula.readline()
    fields = header.strip().split()[2:]
    if len(fields) != 2:
        refuse(
            ValueError,
            "The first line of '{}' must hold exactly a variable count and a clause count "
            "after the format, found: '{}'".format(formula_path, header.strip()),
        )
    try:
        variable_count, clause_count = float(fields[0]), float(fields[1])
    except ValueError:
        variable_count = clause_count = math.nan
    if not (math.isfinite(variable_count) and math.isfinite(clause_count)):
        refuse(
            ValueError,
            "The variable and clause counts in the first line of '{}' are not numbers: '{}'".format(
                formula_path, header.strip()
            ),
        )
    if variable_count == 0:
        refuse(ValueError, "The variable count in the first line of '{}' is 0".format(formula_path))
    return clause_count / variable_count


def _declared_variable_count(formula_path: str) -> Optional[int]:
    """The variable count of the formula's "p" line, none when it cannot be read.

    Only a regular file is opened (a pipe would give away what its program
    needs to read), and only the comment lines before the header are passed.
    """
    try:
        if not os.path.isfile(formula_path):
            return None
        with open(formula_path, "rb") as formula:
            read = 0
            while read <= _HEADER_SEARCH_BYTES:
                line = formula.readline(_HEADER_SEARCH_BYTES)
                read += len(line)
                if line.startswith(b"p"):
                    fields = line.split()
                    return int(fields[2]) if len(fields) >= 3 and fields[2].isdigit() else None
                if not line.startswith(b"c"):
                    return None
    except OSError:
        pass
    return None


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
            await _finish([starting])
        finally:
            if not starting.cancelled() and starting.exception() is None:
                _kill(starting.result())
                await _reap(starting.result())
        raise


def _cannot_start(program: SolverProgram) -> Optional[str]:
    """Why the program cannot be started, or none when it looks startable."""
    path = _absolute(program.path)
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


def _refuse_unstartable(programs: Sequence[SolverProgram]) -> None:
    for program in programs:
        reason = _cannot_start(program)
        if reason is not None:
            refuse(SolverError, "Solver program '{}' cannot be started: {}".format(os.fspath(program.path), reason))


def _answer(output: Union[bytes, str, None], variable_count: Optional[int] = None) -> Optional[SolverAnswer]:
    """The answer an output holds, none when it holds none (see `read_answer`)."""
    if output is None:
        return None
    try:
        return read_answer(output, variable_count)
    except AnswerError:
        return None


def _satisfiable(output: Optional[str]) -> bool:
    answer = _answer(output)
    return answer is not None and answer.solved


def _is_failure(process: ProgramProcess, wait: "asyncio.Future", variable_count: Optional[int]) -> bool:
    """A program that crashed, printed too much or printed no complete answer has failed."""
    if wait.cancelled() or wait.exception() is not None:
        return True
    if process.returncode is not None and process.returncode < 0:
        return True
    return _answer(wait.result(), variable_count) is None


async def _finish(awaitables) -> None:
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
    """Waits for a (killed) program to end and its output pipe to close, so nothing of it is left."""
    await _finish([process.reap()])


async def _stop(runs: List[Tuple[ProgramProcess, "asyncio.Future"]]) -> None:
    """Kills every program's group (the winner's too: what it left behind) and reaps the programs."""
    for process, wait in runs:
        _kill(process)
        if not wait.done():
            wait.cancel()
    cancellation = None
    try:
        await _finish([wait for _, wait in runs])
    except asyncio.CancelledError as error:
        cancellation = error
    # A wait cancelled before it ever ran has not reaped its program.
    await _finish([_reap(process) for process, _ in runs])
    if cancellation is not None:
        raise cancellation


async def _stop_tasks(running: List["asyncio.Future"], tasks: List["asyncio.Future"]) -> None:
    """Cancels the `running` tasks, then waits until every task has ended."""
    for task in running:
        task.cancel()
    await _finish(tasks)


def _no_output_failure(message: str, log_text: str) -> SolverError:
    log_c(log_text)
    return SolverError(message)


def _refuse_inside_a_running_loop() -> None:
    """The batch solver blocks its caller, so it cannot be called from a task of a running loop."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return
    raise RuntimeError("The batch solver blocks its caller and cannot be called from a running event loop")


def _drive(operation):
    """Runs an operation to completion on an event loop of its own in the calling thread.

    Its callers have refused a running loop before making the operation.
    """
    with HostLoop() as host:
        return host.run(operation)


async def _no_formula() -> str:
    """The border run of a border whose target is a contradiction: no solution."""
    return ""


async def _decide_borders(
    tasks: List["asyncio.Future"], minimization_task: bool
) -> Tuple[Optional[int], Optional[str]]:
    """Reads the border runs of a pass (ascending borders) until their answers decide the pass.

    Returns the position and output of the best satisfiable border, or (none, none).
    """
    left_border_tasks, right_border_tasks = 0, len(tasks)
    sat_task, result = None, None
    try:
        while left_border_tasks != right_border_tasks:
            done, _ = await asyncio.wait(
                tasks[left_border_tasks:right_border_tasks], return_when=asyncio.FIRST_COMPLETED
            )
            for position, task in enumerate(tasks):
                if task not in done or not left_border_tasks <= position < right_border_tasks:
                    continue
                output = task.result()
                if output is None:
                    raise _no_output_failure("An error occurred when starting the batch solver", _START_FAILURE_LOG)
                satisfiable = _satisfiable(output)
                if satisfiable == bool(minimization_task):
                    # Decides every border on the far side of this one.
                    for other in tasks[position + 1 : right_border_tasks]:
                        other.cancel()
                    right_border_tasks = position
                else:
                    for other in tasks[left_border_tasks:position]:
                        other.cancel()
                    left_border_tasks = position + 1
                if satisfiable:
                    sat_task, result = position, output
        return sat_task, result
    finally:
        # Every run outside the window has ended or was cancelled; an error can leave runs
        # inside it. Cancelled runs kill their programs: wait until those are reaped.
        await _stop_tasks(tasks[left_border_tasks:right_border_tasks], tasks)


class BatchSolver:
    """Runs solver programs on formula files and searches the best border of a model's target.

    `solver_programs` are the programs of every run, all started on the same
    file; the first one to print a complete answer wins and the others are
    killed. `timeout` is the time limit of every run in seconds; without it,
    each run estimates a limit from its file's header line (at least 100
    seconds, and hours for a formula with many clauses per variable).
    """

    def __init__(self, solver_programs: Sequence[SolverProgram], timeout: Optional[int] = None):
        self.solver_programs = solver_programs
        self.timeout = timeout

    @property
    def num_solvers(self) -> int:
        """The number of solver programs."""
        return len(self.solver_programs)

    def run_for_cnf(self, cnf_path: PathLike) -> str:
        """Runs every solver program on a CNF file and returns the first complete answer, unchanged.

        A program that prints no complete answer (no result line, values cut
        short, a crash) has failed and does not win, and so has one that
        prints more than any answer to the file can hold: it is stopped
        there, so a program's output never takes more memory than that. Only
        the answer's own lines must be ASCII; a comment line in any encoding
        (a path the program echoes) spoils nothing. When no program answers
        within the time limit plus 10 seconds, or every one fails, the result
        is "s UNSATISFIABLE", with a warning: a time-out counts as no
        solution. Blocks the caller; every program is killed before it returns.
        Raises `SolverError` when a program cannot be started.
        """
        _refuse_inside_a_running_loop()
        _refuse_unstartable(self.solver_programs)
        log_i("Starting to solve CNF")
        output = _drive(BatchSolver.__run_processes(self.solver_programs, os.fspath(cnf_path), self.timeout))
        log_i("Finished to solve CNF")
        if output is None:
            raise _no_output_failure("An error occurred when starting the batch solver", _START_FAILURE_LOG)
        # the runs hand back only an output that holds a whole answer, or ""
        if output:
            return output
        log_w("Reached time limit for CNF solution with no results")
        return _NO_ANSWER

    def run_for_wcnf(self, wcnf_path: PathLike) -> str:
        """Runs every solver program on a WCNF file and returns the first complete answer that gives values.

        As `run_for_cnf`, except that the result is the empty text when no
        program answers in time, every one fails, or the answer gives no
        values (the hard clauses are unsatisfiable). An answer is complete
        only when it gives a value for every variable of the file's header.
        """
        _refuse_inside_a_running_loop()
        _refuse_unstartable(self.solver_programs)
        log_i("Starting to solve WCNF")
        output = _drive(BatchSolver.__run_processes(self.solver_programs, os.fspath(wcnf_path), self.timeout))
        log_i("Finished to solve WCNF")
        if output is None:
            raise _no_output_failure(
                "An error occurred when executing the batch solver",
                "Something went wrong, no log output obtained",
            )
        answer = _answer(output)
        if answer is not None and answer.literals is not None:
            return output
        return ""

    def run_binary_search(
        self,
        model,
        left_border: int,
        right_border: int,
        temp_folder: PathLike,
        minimization_task: bool,
        tolerance: int = 1,
    ) -> Optional[BinarySearchResult]:
        """Finds the best border of the model's target by bisection, one border at a time.

        The best border is the smallest satisfiable one for a minimisation
        (target <= border) and the largest for a maximisation (target >=
        border). The two given borders are never tried: for a minimisation
        `left_border` is taken as unsatisfiable and `right_border` as
        satisfiable, for a maximisation the other way round. The search stops
        once the interval is no wider than `tolerance`.

        For each border b it tries, the model (in file mode, with a target)
        builds "cnf_for_border=b.cnf" and its mapping file in `temp_folder`
        (created when missing), and `run_for_cnf` solves it. A time-out, or a
        border at which the target is a contradiction, counts as
        unsatisfiable. Without a `timeout` of the batch solver, each border
        takes the estimated limit of its file, which can run to hours: pass
        `timeout` to bound the search. The answer of every satisfiable border
        is saved as "solver_result_for_border=b.txt".

        Returns the `BinarySearchResult` of the best satisfiable border tried
        (its saved answer, its mapping file, the border), or none when no
        border tried was satisfiable.
        """
        self.__check_search(model, tolerance)
        BatchSolver.__prepare_folder(temp_folder)
        result = None
        # A SIGTERM meanwhile removes the model's part files before the host ends by it.
        with termination.files_removed_on_sigterm():
            while right_border - left_border > tolerance:
                border = (right_border + left_border) // 2
                log_i("Starting to generate CNF file for border {}".format(border))
                base = BatchSolver.__border_base(temp_folder, border)
                output = None
                if BatchSolver.__build_border(model, base, border, minimization_task):
                    output = self.run_for_cnf(base + ".cnf")
                if _satisfiable(output):
                    log_i("Solution for border {} is satisfiable".format(border))
                    result = BatchSolver.__save_result(temp_folder, base, border, output)
                    if minimization_task:
                        right_border = border
                    else:
                        left_border = border
                else:
                    log_i("Solution for border {} is unsatisfiable".format(border))
                    if minimization_task:
                        left_border = border
                    else:
                        right_border = border
                log_i("New left and right border: {}, {}".format(left_border, right_border))
        return result

    def run_parallel_binary_search(
        self,
        model,
        left_border: int,
        right_border: int,
        temp_folder: PathLike,
        minimization_task: bool,
        tolerance: int = 1,
    ) -> Optional[BinarySearchResult]:
        """Finds the best border of the model's target, trying several borders at once.

        Parameters, files and result are those of `run_binary_search`. Each
        pass splits the interval into as many segments as the processor
        count divided by the number of solver programs (at least one) and
        tries the middle border of each; a border's programs start as soon as
        its files are built, while the next border builds. Answers that
        decide other borders stop those borders' runs. Unlike the sequential
        search, a pass may try the interval's left end itself (when the
        segments are one or two borders wide). The search stops once the
        interval is no wider than `tolerance` and the share.

        A time-out counts as unsatisfiable; without a `timeout` of the batch
        solver each border takes its file's estimated limit, which can run to
        hours. Only the answer of each pass's best satisfiable border is saved.
        """
        self.__check_search(model, tolerance)
        BatchSolver.__prepare_folder(temp_folder)
        # Each border run gets about one processor per program; never less than one border.
        cpu_count = max(1, _processor_count() // self.num_solvers)
        log_d("Number of CPUs for solver: {}".format(cpu_count))
        result = None
        # An interval that is already no wider than the share is still searched, with a smaller share.
        cpu_count = BatchSolver.__shrink_share(cpu_count, left_border, right_border, tolerance)
        # A SIGTERM meanwhile stops the programs, removes the model's part files and ends the host.
        with termination.files_removed_on_sigterm(), HostLoop() as host:
            while right_border - left_border > max(tolerance, cpu_count):
                point_count = right_border - left_border + 1
                segment_point_count = point_count // cpu_count
                borders = []
                runs = []
                log_i("Starting to generate CNF for middle borders")
                for idx in range(cpu_count):
                    if idx < cpu_count - 1:
                        border = left_border + idx * segment_point_count + (segment_point_count - 1) // 2
                    else:
                        border = left_border + (right_border - left_border + idx * segment_point_count) // 2
                    borders.append(border)
                    base = BatchSolver.__border_base(temp_folder, border)
                    built = BatchSolver.__build_border(model, base, border, minimization_task)
                    # The border's programs start now and run while the next border builds.
                    runs.append(BatchSolver.__start_border_run(
                        host, self.solver_programs, base + ".cnf" if built else None, self.timeout
                    ))
                log_i("Finished to generate CNF for borders: {}".format(borders))
                log_i("Starting to solve CNFs")
                segments_idx, solver_result = host.run(_decide_borders(runs, minimization_task))
                log_i("Finishing to solve CNFs")
                if minimization_task:
                    if solver_result is None:
                        left_border = borders[-1]
                    else:
                        if segments_idx > 0:
                            left_border = borders[segments_idx - 1]
                        right_border = borders[segments_idx]
                else:
                    if solver_result is None:
                        right_border = borders[0]
                    else:
                        left_border = borders[segments_idx]
                        if segments_idx < len(borders) - 1:
                            right_border = borders[segments_idx + 1]
                if solver_result is not None:
                    border = borders[segments_idx]
                    base = BatchSolver.__border_base(temp_folder, border)
                    result = BatchSolver.__save_result(temp_folder, base, border, solver_result)
                log_i("New left and right border: {}, {}".format(left_border, right_border))
                cpu_count = BatchSolver.__shrink_share(cpu_count, left_border, right_border, tolerance)
        return result

    @staticmethod
    def __start_border_run(
        host: HostLoop, solver_programs: Sequence[SolverProgram], cnf_path: Optional[str], timeout: Optional[int]
    ) -> "asyncio.Task":
        """Starts a border's portfolio run on the host loop and returns once its programs are started."""
        if cnf_path is None:
            return host.start(_no_formula())
        started = host.loop.create_future()
        run = host.start(BatchSolver.__run_processes(solver_programs, cnf_path, timeout, started))
        # Ends as well when the run ends before it has started every program (an error).
        host.run(asyncio.wait([run, started], return_when=asyncio.FIRST_COMPLETED))
        return run

    @staticmethod
    async def __run_processes_for_borders(
        solver_programs: Sequence[SolverProgram],
        cnf_paths: Sequence[Optional[str]],
        minimization_task: bool,
        timeout: Optional[int],
    ) -> Tuple[Optional[int], Optional[str]]:
        tasks = [
            asyncio.ensure_future(
                BatchSolver.__run_processes(solver_programs, path, timeout) if path is not None else _no_formula()
            )
            for path in cnf_paths
        ]
        return await _decide_borders(tasks, minimization_task)

    @staticmethod
    async def __run_processes(
        solver_programs: Sequence[SolverProgram],
        cnf_path: str,
        timeout: Optional[int],
        started: "Optional[asyncio.Future[None]]" = None,
    ) -> Optional[str]:
        if timeout is None:
            timeout = int(BatchSolver.__timeout_expected(_header_difficulty(cnf_path)))
        if len(solver_programs) == 0:
            refuse(ValueError, "No solver program is given to the batch solver")
        variable_count = _declared_variable_count(cnf_path)
        output_limit = answer_size_limit(variable_count)
        loop = asyncio.get_running_loop()
        runs = []
        paths = {}
        try:
            for program in solver_programs:
                arguments = _argument_vector(program, timeout, cnf_path)
                try:
                    process = await _start(arguments, output_limit)
                except OSError as error:
                    log_e("Solver program '{}' cannot be started: {}".format(arguments[0], error))
                    return None
                runs.append((process, asyncio.ensure_future(BatchSolver.__wait_and_get_result(process))))
                paths[process.pid] = arguments[0]
            if started is not None:
                started.set_result(None)
            deadline = loop.time() + timeout + _EXTRA_WAIT_SECONDS
            pending = [wait for _, wait in runs]
            while pending:
                remaining = deadline - loop.time()
                if remaining <= 0:
                    break
                done, _ = await asyncio.wait(pending, timeout=remaining, return_when=asyncio.FIRST_COMPLETED)
                if not done:
                    break
                for process, wait in runs:
                    if wait not in done:
                        continue
                    pending.remove(wait)
                    if not _is_failure(process, wait, variable_count):
                        return output_text(wait.result())
                    if not wait.cancelled() and isinstance(wait.exception(), OutputLimitExceeded):
                        log_w(
                            "Solver program '{}' printed more than {} bytes, more than any answer to '{}' "
                            "can hold: it was stopped".format(paths[process.pid], output_limit, cnf_path)
                        )
                    else:
                        log_d("Solver program {} ended without an answer".format(process.pid))
            # Time limit reached, or every program failed: no answer.
            return ""
        finally:
            await _stop(runs)

    @staticmethod
    async def __wait_and_get_result(process: ProgramProcess) -> Optional[bytes]:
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

    @staticmethod
    def __timeout_expected(difficulty_cnf: float) -> float:
        try:
            growth = math.exp(5.16 * difficulty_cnf)
        except OverflowError:
            growth = math.inf
        if math.isinf(growth):
            refuse(ValueError, "The clause to variable ratio {} is too large to estimate a time limit".format(difficulty_cnf))
        return 10.0 * max(math.exp(-21.14) * growth, 10.0)

    def __check_search(self, model, tolerance) -> None:
        if tolerance < 1:
            refuse(ValueError, "The tolerance of a border search must be at least 1, got {}".format(tolerance))
        if self.num_solvers == 0:
            refuse(ValueError, "A border search needs at least one solver program")
        _refuse_unstartable(self.solver_programs)
        if model.cnf_storage() is not None:
            refuse(ValueError, "A border search needs a model in file mode (\"use_storage\" false)")
        if not model.use_target:
            # every border would build the same CNF and any of them would win
            refuse(ValueError, "A border search needs a model with a target (add_target)")

    @staticmethod
    def __prepare_folder(temp_folder: PathLike) -> None:
        if not os.path.isdir(temp_folder):
            os.mkdir(temp_folder)
        log_i("Created directory for temporary solver files")

    @staticmethod
    def __border_base(temp_folder: PathLike, border: int) -> str:
        return os.path.join(temp_folder, _BORDER_BASE_TEMPLATE.format(border))

    @staticmethod
    def __build_border(model, base: str, border: int, minimization_task: bool) -> bool:
        """Builds the border's CNF and mapping file; false when the target cannot hold at this border."""
        try:
            model.build_cnf(True, border, minimization_task, output_base=base)
        except FormulaError:
            # The model found the bounded target to be a contradiction: no solution at this border.
            return False
        return True

    @staticmethod
    def __save_result(temp_folder: PathLike, base: str, border: int, output: str) -> BinarySearchResult:
        result_path = os.path.join(temp_folder, _BORDER_RESULT_TEMPLATE.format(border))
        # Only the answer's own lines are sure to be ASCII; what else a program
        # printed must not make the save fail in any encoding.
        with open(result_path, "w", errors="backslashreplace") as result_file:
            result_file.write(output)
        return BinarySearchResult(
            solver_result_path=_absolute(result_path),
            mapping_path=_absolute(base + _MAPPING_SUFFIX),
            border=border,
        )

    @staticmethod
    def __shrink_share(cpu_count: int, left_border: int, right_border: int, tolerance: int) -> int:
        while tolerance < right_border - left_border <= cpu_count:
            cpu_count //= 2
        return max(1, cpu_count)


def _processor_count() -> int:
    return os.cpu_count() or 1
