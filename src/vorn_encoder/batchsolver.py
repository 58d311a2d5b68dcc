"""Runs external SAT and MaxSAT solver programs on formula files.

A portfolio run starts every solver program on one file at the same time
and takes the first answer that stands its checks against the file; a
program that fails is logged and the others go on (`_solving.portfolio`).
On top of it sit two searches for the best border of a model's target: a
sequential bisection and a parallel one that tries several borders per pass.
A border counted unsatisfiable only because its time limit ran out is
recorded in the result's `unproven_borders`.

Every program is killed with its whole process group, and reaped, before
the operation that started it returns, whatever way it returns; the host's
interrupt or termination stops the work first (`_solving.host_loop`).
"""

import asyncio
import math
import os
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple, Union

from ._exceptions import FormulaError, SolverError
from ._solving.answer import UNSATISFIABLE, Answer
from ._solving.formula_file import header_difficulty, refuse_unreadable
from ._solving.host_loop import HostLoop
from ._solving.portfolio import Outcome, absolute, finish, refuse_unstartable, run_portfolio, wait_and_get_result
from ._solving.program_process import ProgramProcess
from .core import termination
from .core.vorn_logger import log_c, log_d, log_i, log_w, refuse

PathLike = Union[str, "os.PathLike[str]"]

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
    """The best border a search found, with its saved answer and its mapping file.

    `unproven_borders` lists, in the order first tried and each once, the
    borders the search counted as unsatisfiable only because their time
    limit ran out: while it is not empty, a better border may exist.
    """

    solver_result_path: str
    mapping_path: str
    border: int
    unproven_borders: List[int] = field(default_factory=list)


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


# The run of a border whose target is a contradiction: no solution, proven by the build.
_CONTRADICTION = Outcome(Answer(UNSATISFIABLE, None, ""))


async def _no_formula() -> Outcome:
    return _CONTRADICTION


@dataclass
class _PassAnswers:
    """What the border runs of one pass decided: the best satisfiable border, and the time-outs read."""

    sat_task: Optional[int] = None
    result: Optional[str] = None
    timed_out: List[int] = field(default_factory=list)


async def _decide_borders(tasks: List["asyncio.Future"], minimization_task: bool) -> _PassAnswers:
    """Reads the border runs of a pass (ascending borders) until their answers decide the pass.

    Returns the position and output of the best satisfiable border (none when
    there is none) and the positions read whose run ended at its time limit.
    """
    left_border_tasks, right_border_tasks = 0, len(tasks)
    answers = _PassAnswers()
    try:
        while left_border_tasks != right_border_tasks:
            done, _ = await asyncio.wait(
                tasks[left_border_tasks:right_border_tasks], return_when=asyncio.FIRST_COMPLETED
            )
            for position, task in enumerate(tasks):
                if task not in done or not left_border_tasks <= position < right_border_tasks:
                    continue
                outcome = task.result()
                if outcome is None:
                    raise _no_output_failure("An error occurred when starting the batch solver", _START_FAILURE_LOG)
                satisfiable = _satisfiable(outcome)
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
                    answers.sat_task, answers.result = position, outcome.answer.text
                if outcome.timed_out:
                    answers.timed_out.append(position)
        return answers
    finally:
        # Every run outside the window has ended or was cancelled; an error can leave runs
        # inside it. Cancelled runs kill their programs: wait until those are reaped.
        for task in tasks[left_border_tasks:right_border_tasks]:
            task.cancel()
        await finish(tasks)


def _satisfiable(outcome: Optional[Outcome]) -> bool:
    return outcome is not None and outcome.answer is not None and outcome.answer.solved


def _add_unproven(unproven_borders: List[int], timed_out: List[int]) -> None:
    """Adds the borders whose time limit ran out, in the order tried, each border once."""
    for border in timed_out:
        if border not in unproven_borders:
            unproven_borders.append(border)


def _warn_unproven(unproven_borders: List[int], result: "Optional[BinarySearchResult]") -> None:
    if not unproven_borders:
        return
    best = "none was found" if result is None else "the best border found, {}, is not proven best".format(result.border)
    log_w(
        "The search counted borders {} as unsatisfiable only because their time limit ran out: {}".format(
            unproven_borders, best
        )
    )


class BatchSolver:
    """Runs solver programs on formula files and searches the best border of a model's target.

    `solver_programs` are the programs of every run, all started on the same
    file; the first one to print an answer that stands its checks against
    the file wins and the others are killed. `timeout` is the time limit of every run in seconds; without it,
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
        """Runs every solver program on a CNF file and returns the first answer that counts, unchanged.

        Each program's answer is read and checked against the file: its
        values must satisfy every clause, and the program's exit status must
        report a result: 0, or 10 or 20 (30 for an optimum) agreeing with it.
        A program that ends without such an answer (an error exit, no result
        line, values before the result line, cut short or wrong, a crash,
        more output than any answer to the file can hold) has failed: it is
        logged with its reason and the others go on. An
        unsatisfiable result and a bare verdict without values cannot be
        checked this way and are taken as they stand. When no program
        answers within the time limit (a program that reports no result, or
        is ended by a signal, once the limit has run out counts as such),
        the result is "s UNSATISFIABLE", with a warning. Blocks the caller;
        every program is killed before it returns.

        Raises `SolverError` when a program cannot be started or every
        program failed (naming each one's exit status and the last line of
        its error stream), `OSError` naming the file when it cannot be read,
        and any failure of the host during the run (`MemoryError`) as it is.
        """
        outcome = self.__solve(cnf_path, "CNF")
        if outcome.timed_out:
            log_w("Reached time limit for CNF solution with no results")
            return _NO_ANSWER
        return outcome.answer.text

    def run_for_wcnf(self, wcnf_path: PathLike) -> str:
        """Runs every solver program on a WCNF file and returns the first answer that counts and gives values.

        As `run_for_cnf`; an answer's values must satisfy every hard clause,
        and its last cost line ("o"), when it prints one, must be the weight
        of the soft clauses its values leave unsatisfied. A solution printed
        without values (rc2.py without -vv) does not end the run while
        another program may still give values. The result is the empty text
        when no program answers in time, when the hard clauses are
        unsatisfiable, or when only solutions without values came: then a
        warning names each program that printed no values.
        """
        outcome = self.__solve(wcnf_path, "WCNF")
        if outcome.answer is not None and outcome.answer.values is not None:
            return outcome.answer.text
        if outcome.without_values:
            log_w(
                "No solver program gave the values of a solution to '{}': {} printed a solution but no values "
                "(a program prints them only when told to, such as rc2.py with -vv)".format(
                    os.fspath(wcnf_path), ", ".join("'{}'".format(path) for path in outcome.without_values)
                )
            )
        return ""

    def __solve(self, formula_path: PathLike, kind: str) -> Outcome:
        """One portfolio run on the file, logged as a run on a file of `kind` ("CNF" or "WCNF")."""
        _refuse_inside_a_running_loop()
        refuse_unstartable(self.solver_programs)
        formula_path = os.fspath(formula_path)
        refuse_unreadable(formula_path)
        log_i("Starting to solve {}".format(kind))
        # A MaxSAT run's result is its values: a solution without them does not end the run.
        outcome = _drive(BatchSolver.__run_processes(
            self.solver_programs, formula_path, self.timeout, needs_values=kind == "WCNF"
        ))
        log_i("Finished to solve {}".format(kind))
        if outcome is not None:
            return outcome
        if kind == "CNF":
            raise _no_output_failure("An error occurred when starting the batch solver", _START_FAILURE_LOG)
        raise _no_output_failure(
            "An error occurred when executing the batch solver", "Something went wrong, no log output obtained"
        )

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
        (created when missing), and the solver programs solve it as in
        `run_for_cnf`. A border at which the target is a contradiction counts
        as unsatisfiable, and so does one whose time limit ran out: such a
        border is unproven, listed in the result's `unproven_borders`, and a
        warning at the end says the best border found is not proven best.
        When every program fails at a border, `SolverError` ends the search.
        Without a `timeout` of the batch solver, each border takes the
        estimated limit of its file, which can run to hours: pass `timeout`
        to bound the search. The answer of every satisfiable border is saved
        as "solver_result_for_border=b.txt".

        Returns the `BinarySearchResult` of the best satisfiable border tried
        (its saved answer, its mapping file, the border, the unproven
        borders), or none when no border tried was satisfiable.
        """
        self.__check_search(model, tolerance)
        BatchSolver.__prepare_folder(temp_folder)
        result = None
        unproven_borders: List[int] = []
        # A SIGTERM meanwhile removes the model's part files before the host ends by it.
        with termination.files_removed_on_sigterm():
            while right_border - left_border > tolerance:
                border = (right_border + left_border) // 2
                log_i("Starting to generate CNF file for border {}".format(border))
                base = BatchSolver.__border_base(temp_folder, border)
                outcome = _CONTRADICTION
                if BatchSolver.__build_border(model, base, border, minimization_task):
                    outcome = self.__solve(base + ".cnf", "CNF")
                if _satisfiable(outcome):
                    log_i("Solution for border {} is satisfiable".format(border))
                    result = BatchSolver.__save_result(temp_folder, base, border, outcome.answer.text)
                    if minimization_task:
                        right_border = border
                    else:
                        left_border = border
                else:
                    if outcome.timed_out:
                        log_w("Reached time limit for CNF solution with no results")
                        _add_unproven(unproven_borders, [border])
                    log_i("Solution for border {} is unsatisfiable".format(border))
                    if minimization_task:
                        left_border = border
                    else:
                        right_border = border
                log_i("New left and right border: {}, {}".format(left_border, right_border))
        return BatchSolver.__finish_search(result, unproven_borders)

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

        A time-out counts as unsatisfiable, unproven, as in `run_binary_search`;
        without a `timeout` of the batch solver each border takes its file's
        estimated limit, which can run to hours. Only the answer of each
        pass's best satisfiable border is saved.
        """
        self.__check_search(model, tolerance)
        BatchSolver.__prepare_folder(temp_folder)
        # Each border run gets about one processor per program; never less than one border.
        cpu_count = max(1, _processor_count() // self.num_solvers)
        log_d("Number of CPUs for solver: {}".format(cpu_count))
        result = None
        unproven_borders: List[int] = []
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
                answers = host.run(_decide_borders(runs, minimization_task))
                segments_idx, solver_result = answers.sat_task, answers.result
                # A border may be tried again in a later pass (the interval's left end), or twice in one.
                _add_unproven(unproven_borders, [borders[position] for position in sorted(answers.timed_out)])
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
        return BatchSolver.__finish_search(result, unproven_borders)

    @staticmethod
    def __finish_search(
        result: Optional[BinarySearchResult], unproven_borders: List[int]
    ) -> Optional[BinarySearchResult]:
        _warn_unproven(unproven_borders, result)
        if result is not None:
            result.unproven_borders = unproven_borders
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
        answers = await _decide_borders(tasks, minimization_task)
        return answers.sat_task, answers.result

    @staticmethod
    async def __run_processes(
        solver_programs: Sequence[SolverProgram],
        cnf_path: str,
        timeout: Optional[int],
        started: "Optional[asyncio.Future[None]]" = None,
        needs_values: bool = False,
    ) -> Optional[Outcome]:
        if timeout is None:
            timeout = int(BatchSolver.__timeout_expected(header_difficulty(cnf_path)))
        return await run_portfolio(solver_programs, cnf_path, timeout, started, needs_values)

    @staticmethod
    async def __wait_and_get_result(process: ProgramProcess) -> Optional[bytes]:
        """The program's whole output, as bytes, once it has ended; none when cancelled."""
        return await wait_and_get_result(process)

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
        refuse_unstartable(self.solver_programs)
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
            solver_result_path=absolute(result_path),
            mapping_path=absolute(base + _MAPPING_SUFFIX),
            border=border,
        )

    @staticmethod
    def __shrink_share(cpu_count: int, left_border: int, right_border: int, tolerance: int) -> int:
        while tolerance < right_border - left_border <= cpu_count:
            cpu_count //= 2
        return max(1, cpu_count)


def _processor_count() -> int:
    return os.cpu_count() or 1
