"""Runs external SAT and MaxSAT solver programs on formula files.

A portfolio run starts every solver program on one file at the same time
and takes the output of the first one that answers; the others are killed.
On top of it sit two searches for the best border of a model's target: a
sequential bisection and a parallel one that tries several borders per pass.

Every child is killed, together with the processes it started, and reaped
before the operation that started it returns, whatever way it returns
(answer, time limit, failure, cancellation, interrupt). Children stay in the
host's process group, so that a signal to the host's job (a terminal's
interrupt, a supervisor's termination) reaches them too.
"""

import asyncio
import math
import os
import signal
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple, Union

from ._exceptions import FormulaError, SolverError
from .core.vorn_logger import log_c, log_d, log_e, log_i, log_w

PathLike = Union[str, "os.PathLike[str]"]

# The wait for the first answer lasts this much longer than the solvers'
# own time limit, so that a program can still report when it stops.
_EXTRA_WAIT_SECONDS = 10

# How long a killed program may take to end and close its output.
_PIPE_GRACE_SECONDS = 5

_CNF_ANSWER = "SATISFIABLE"
_WCNF_ANSWER = "v "
_BORDER_ANSWER = "s SATISFIABLE"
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
        raise _refuse(
            "The first line of '{}' must hold exactly a variable count and a clause count "
            "after the format, found: '{}'".format(formula_path, header.strip())
        )
    try:
        variable_count, clause_count = float(fields[0]), float(fields[1])
        if not (math.isfinite(variable_count) and math.isfinite(clause_count)):
            raise ValueError("not finite")
    except ValueError:
        raise _refuse(
            "The variable and clause counts in the first line of '{}' are not numbers: '{}'".format(
                formula_path, header.strip()
            )
        ) from None
    if variable_count == 0:
        raise _refuse("The variable count in the first line of '{}' is 0".format(formula_path))
    return clause_count / variable_count


def _descendants(pid: int) -> List[int]:
    """The live descendants of a process, read from the process table (none where there is no /proc)."""
    children = {}
    try:
        entries = os.listdir("/proc")
    except OSError:
        return []
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(entry), "rb") as stat:
                parent = int(stat.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def _writes_to(pid: str, fd: str, link: str) -> bool:
    """Whether descriptor `fd` of process `pid` is the writing end of the pipe `link`.

    Only a writer keeps the output from ending; a process that holds the
    reading end (a copy of the host forked meanwhile) is none of the program's.
    """
    try:
        if os.readlink("/proc/{}/fd/{}".format(pid, fd)) != link:
            return False
        with open("/proc/{}/fdinfo/{}".format(pid, fd)) as info:
            for line in info:
                if line.startswith("flags:"):
                    return int(line.split()[1], 8) & os.O_ACCMODE != os.O_RDONLY
    except (OSError, ValueError, IndexError):
        pass
    return False


def _output_holders(process: asyncio.subprocess.Process) -> List[int]:
    """The processes, other than this one, that hold the program's output pipe open for writing."""
    transport = getattr(process, "_transport", None)
    pipe = transport.get_pipe_transport(1) if transport is not None else None
    if pipe is None:
        return []
    try:
        link = "pipe:[{}]".format(os.fstat(pipe.get_extra_info("pipe").fileno()).st_ino)
        entries = os.listdir("/proc")
    except (OSError, ValueError, AttributeError):
        return []
    holders = []
    for entry in entries:
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            descriptors = os.listdir("/proc/{}/fd".format(entry))
        except OSError:
            continue
        if any(_writes_to(entry, fd, link) for fd in descriptors):
            holders.append(int(entry))
    return holders


def _kill(process: asyncio.subprocess.Process) -> None:
    """Kills the program, every process it started that still runs under it, and whatever
    else it left behind holding its output open.

    The signals go straight to the process ids: killing through the process
    object would first poll, and so reap, a program that has just ended,
    behind the back of the event loop that waits for it. A program whose end
    the loop has seen is not signalled again (its id may be taken by now).
    """
    victims = set(_output_holders(process))
    if process.returncode is None:
        victims.update(_descendants(process.pid))
        victims.add(process.pid)
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass  # already gone


def _is_failure(process: asyncio.subprocess.Process, wait: "asyncio.Future") -> bool:
    """A program that crashed, said nothing or wrote something unreadable has no answer."""
    if wait.cancelled() or wait.exception() is not None:
        return True
    output = wait.result()
    if output is None or not output.strip():
        return True
    return process.returncode is not None and process.returncode < 0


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


async def _drain(process: asyncio.subprocess.Process) -> None:
    try:
        await asyncio.wait_for(process.communicate(), _PIPE_GRACE_SECONDS)
    except asyncio.TimeoutError:
        # Something out of our reach still holds the output open: stop listening,
        # so that the run is not held up by it.
        transport = getattr(process, "_transport", None)
        if transport is not None:
            transport.close()
        await asyncio.wait_for(process.wait(), _PIPE_GRACE_SECONDS)


async def _reap(process: asyncio.subprocess.Process) -> None:
    """Waits for a (killed) program to end and its output pipe to close, so nothing of it is left."""
    await _finish([_drain(process)])


async def _stop(runs: List[Tuple[asyncio.subprocess.Process, "asyncio.Future"]]) -> None:
    """Kills every program whose wait is still running and reaps all of them."""
    for process, wait in runs:
        if not wait.done():
            _kill(process)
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


def _refuse(message: str) -> ValueError:
    log_e(message)
    return ValueError(message)


def _drive(operation):
    """Runs an operation to completion on an event loop of the calling thread.

    The batch solver blocks its caller, so it cannot be called from a task of a running loop.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(operation)
    operation.close()
    raise RuntimeError("The batch solver blocks its caller and cannot be called from a running event loop")


async def _no_formula() -> str:
    """The border run of a border whose target is a contradiction: no solution."""
    return ""


class BatchSolver:
    def __init__(self, solver_programs: Sequence[SolverProgram], timeout: Optional[int] = None):
        self.solver_programs = solver_programs
        self.timeout = timeout

    @property
    def num_solvers(self) -> int:
        return len(self.solver_programs)

    def run_for_cnf(self, cnf_path: PathLike) -> str:
        log_i("Starting to solve CNF")
        output = _drive(BatchSolver.__run_processes(self.solver_programs, os.fspath(cnf_path), self.timeout))
        log_i("Finished to solve CNF")
        if output is None:
            raise _no_output_failure("An error occurred when starting the batch solver", _START_FAILURE_LOG)
        if _CNF_ANSWER in output:
            return output
        log_w("Reached time limit for CNF solution with no results")
        return _NO_ANSWER

    def run_for_wcnf(self, wcnf_path: PathLike) -> str:
        log_i("Starting to solve WCNF")
        output = _drive(BatchSolver.__run_processes(self.solver_programs, os.fspath(wcnf_path), self.timeout))
        log_i("Finished to solve WCNF")
        if output is None:
            raise _no_output_failure(
                "An error occurred when executing the batch solver",
                "Something went wrong, no log output obtained",
            )
        if _WCNF_ANSWER in output:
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
        self.__check_search(model, tolerance)
        BatchSolver.__prepare_folder(temp_folder)
        result = None
        while right_border - left_border > tolerance:
            border = (right_border + left_border) // 2
            log_i("Starting to generate CNF file for border {}".format(border))
            base = BatchSolver.__border_base(temp_folder, border)
            output = None
            if BatchSolver.__build_border(model, base, border, minimization_task):
                output = self.run_for_cnf(base + ".cnf")
            if output is not None and _BORDER_ANSWER in output:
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
        self.__check_search(model, tolerance)
        BatchSolver.__prepare_folder(temp_folder)
        # Each border run gets about one processor per program; never less than one border.
        cpu_count = max(1, _processor_count() // self.num_solvers)
        log_d("Number of CPUs for solver: {}".format(cpu_count))
        result = None
        # An interval that is already no wider than the share is still searched, with a smaller share.
        cpu_count = BatchSolver.__shrink_share(cpu_count, left_border, right_border, tolerance)
        while right_border - left_border > max(tolerance, cpu_count):
            point_count = right_border - left_border + 1
            segment_point_count = point_count // cpu_count
            borders = []
            cnf_paths = []
            log_i("Starting to generate CNF for middle borders")
            for idx in range(cpu_count):
                if idx < cpu_count - 1:
                    border = left_border + idx * segment_point_count + (segment_point_count - 1) // 2
                else:
                    border = left_border + (right_border - left_border + idx * segment_point_count) // 2
                borders.append(border)
                base = BatchSolver.__border_base(temp_folder, border)
                built = BatchSolver.__build_border(model, base, border, minimization_task)
                cnf_paths.append(base + ".cnf" if built else None)
            log_i("Finished to generate CNF for borders: {}".format(borders))
            log_i("Starting to solve CNFs")
            segments_idx, solver_result = _drive(
                BatchSolver.__run_processes_for_borders(
                    self.solver_programs, cnf_paths, minimization_task, self.timeout
                )
            )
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
                    satisfiable = _BORDER_ANSWER in output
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

    @staticmethod
    async def __run_processes(
        solver_programs: Sequence[SolverProgram], cnf_path: str, timeout: Optional[int]
    ) -> Optional[str]:
        if timeout is None:
            timeout = int(BatchSolver.__timeout_expected(_header_difficulty(cnf_path)))
        if len(solver_programs) == 0:
            raise _refuse("No solver program is given to the batch solver")
        loop = asyncio.get_running_loop()
        runs = []
        try:
            for program in solver_programs:
                arguments = _argument_vector(program, timeout, cnf_path)
                try:
                    process = await asyncio.create_subprocess_exec(
                        *arguments, stdout=asyncio.subprocess.PIPE
                    )
                except OSError as error:
                    log_d("Solver program {} cannot be started: {}".format(arguments[0], error))
                    return None
                runs.append((process, asyncio.ensure_future(BatchSolver.__wait_and_get_result(process))))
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
                    if not _is_failure(process, wait):
                        return wait.result()
                    log_d("Solver program {} ended without an answer".format(process.pid))
            # Time limit reached, or every program failed: no answer.
            return ""
        finally:
            await _stop(runs)

    @staticmethod
    async def __wait_and_get_result(process: asyncio.subprocess.Process) -> Optional[str]:
        try:
            output, _ = await process.communicate()
        except asyncio.CancelledError:
            _kill(process)
            await _reap(process)
            return None
        return output.decode("ascii")

    @staticmethod
    def __timeout_expected(difficulty_cnf: float) -> float:
        try:
            growth = math.exp(5.16 * difficulty_cnf)
        except OverflowError:
            raise _refuse(
                "The clause to variable ratio {} is too large to estimate a time limit".format(difficulty_cnf)
            ) from None
        return 10.0 * max(math.exp(-21.14) * growth, 10.0)

    def __check_search(self, model, tolerance) -> None:
        if tolerance < 1:
            raise _refuse("The tolerance of a border search must be at least 1, got {}".format(tolerance))
        if self.num_solvers == 0:
            raise _refuse("A border search needs at least one solver program")
        if model.cnf_storage() is not None:
            raise _refuse("A border search needs a model in file mode (\"use_storage\" false)")
        if not model.use_target:
            # every border would build the same CNF and any of them would win
            raise _refuse("A border search needs a model with a target (add_target)")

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
        with open(result_path, "w") as result_file:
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
