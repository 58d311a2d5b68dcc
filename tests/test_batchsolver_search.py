"""Sequential and parallel border searches over a stand-in model with a known best border."""

import asyncio
import os
import pickle
import shutil
import time

import pytest

from vorn_encoder import batchsolver
from vorn_encoder._exceptions import FormulaError
from vorn_encoder.batchsolver import BatchSolver, BinarySearchResult, SolverProgram

from fake_solvers.helpers import assert_no_process_left, fake

run_processes_for_borders = BatchSolver._BatchSolver__run_processes_for_borders

SAT_CNF = "p cnf 1 1\n1 0\n"
UNSAT_CNF = "p cnf 1 2\n1 0\n-1 0\n"


class StubModel:
    """Builds, per border, a CNF that is satisfiable exactly on the good side of `best`.

    `impossible` names the borders at which the bounded target is a contradiction,
    which the model reports with FormulaError instead of writing a file.
    """

    def __init__(self, best, impossible=lambda border: False, storage=None):
        self.best = best
        self.impossible = impossible
        self.storage = storage
        self.borders = []
        self.bases = []

    use_target = True

    def cnf_storage(self):
        return self.storage

    def build_cnf(self, dump_mapping=False, border=None, minimization=None, output_base=None):
        self.borders.append(border)
        self.bases.append(output_base)
        if self.impossible(border):
            raise FormulaError("Contradiction was detected in target")
        satisfiable = border >= self.best if minimization else border <= self.best
        with open(output_base + ".cnf", "w") as cnf:
            cnf.write(SAT_CNF if satisfiable else UNSAT_CNF)
        if dump_mapping:
            with open(output_base + "_mapping.pckl", "wb") as mapping:
                pickle.dump({"x[0]": 1}, mapping, pickle.HIGHEST_PROTOCOL)
        return None


def sat_solver():
    for name in ("picosat", "cadical"):
        path = shutil.which(name)
        if path:
            return SolverProgram(path, [])
    pytest.skip("no SAT solver program installed")


@pytest.fixture
def processors(monkeypatch):
    def set_count(count):
        monkeypatch.setattr(batchsolver, "_processor_count", lambda: count)

    return set_count


def infos(logged):
    return [msg for level, msg in logged if level == "info"]


def result_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("solver_result_for_border="))


# Sequential search


@pytest.mark.parametrize(
    "minimization, best, borders, last_line",
    [
        (True, 37, [50, 25, 37, 31, 34, 35, 36], "New left and right border: 36, 37"),
        (False, 62, [50, 75, 62, 68, 65, 63], "New left and right border: 62, 63"),
    ],
)
def test_the_sequential_search_bisects_to_the_best_border(tmp_path, logged, minimization, best, borders, last_line):
    model = StubModel(best)
    folder = tmp_path / "work"
    result = BatchSolver([sat_solver()]).run_binary_search(model, 0, 100, folder, minimization)
    assert model.borders == borders
    assert result == BinarySearchResult(
        solver_result_path=str(folder / "solver_result_for_border={}.txt".format(best)),
        mapping_path=str(folder / "cnf_for_border={}_mapping.pckl".format(best)),
        border=best,
    )
    assert "s SATISFIABLE" in (folder / "solver_result_for_border={}.txt".format(best)).read_text()
    satisfiable = [b for b in borders if (b >= best if minimization else b <= best)]
    assert result_files(folder) == sorted("solver_result_for_border={}.txt".format(b) for b in satisfiable)
    lines = infos(logged)
    assert lines[0] == "Created directory for temporary solver files"
    assert lines[1] == "Starting to generate CNF file for border 50"
    assert "Solution for border {} is satisfiable".format(best) in lines
    assert "Solution for border {} is unsatisfiable".format(borders[-1]) in lines
    assert lines[-1] == last_line


@pytest.mark.parametrize("left, right", [(10, 11), (20, 10), (5, 5)])
def test_an_interval_no_wider_than_the_tolerance_builds_nothing(tmp_path, logged, left, right):
    model = StubModel(0)
    folder = tmp_path / "work"
    assert BatchSolver([sat_solver()]).run_binary_search(model, left, right, folder, True) is None
    assert model.borders == [] and folder.is_dir()
    assert infos(logged) == ["Created directory for temporary solver files"]


def test_negative_borders_name_their_files_with_a_sign(tmp_path):
    model = StubModel(-5)
    result = BatchSolver([sat_solver()]).run_binary_search(model, -7, -2, str(tmp_path), True)
    assert model.borders[0] == -5
    assert (tmp_path / "cnf_for_border=-5.cnf").exists()
    assert result.mapping_path == str(tmp_path / "cnf_for_border=-5_mapping.pckl")
    assert result.border == -5


def test_a_relative_folder_gives_relative_formula_paths_and_absolute_results(workdir):
    # the program is handed the formula's path as the search names it
    script = 'echo "$2" >> "$0"; exec "$1" "$2"'
    recording = SolverProgram("/bin/sh", ["-c", script, str(workdir / "solved"), sat_solver().path])
    solver = BatchSolver([recording])
    result = solver.run_binary_search(StubModel(37), 0, 100, "work", True)
    solved = (workdir / "solved").read_text().splitlines()
    assert solved[0] == os.path.join("work", "cnf_for_border=50.cnf")
    assert result.solver_result_path == os.path.join(str(workdir), "work", "solver_result_for_border=37.txt")
    assert result.mapping_path == os.path.join(str(workdir), "work", "cnf_for_border=37_mapping.pckl")


def test_the_tolerance_stops_the_search_early(tmp_path):
    model = StubModel(37)
    result = BatchSolver([sat_solver()]).run_binary_search(model, 0, 100, tmp_path, True, tolerance=10)
    assert model.borders == [50, 25, 37, 31]
    assert result.border == 37


def test_a_solver_that_never_answers_in_time_makes_every_border_unsatisfiable(tmp_path, logged):
    # A time limit of 0 has run out by the time the program reports no result.
    solver = BatchSolver([fake("--say", "s UNKNOWN")], timeout=0)
    result = solver.run_binary_search(StubModel(37), 0, 100, tmp_path, True)
    assert result is None
    assert infos(logged)[-1] == "New left and right border: 99, 100"
    assert result_files(tmp_path) == []


@pytest.mark.parametrize(
    "minimization, best, impossible",
    [(True, 37, lambda border: border < 30), (False, 62, lambda border: border > 70)],
)
@pytest.mark.parametrize("parallel", [False, True])
def test_a_border_where_the_target_is_a_contradiction_counts_as_unsatisfiable(
    tmp_path, processors, minimization, best, impossible, parallel
):
    processors(4)
    model = StubModel(best, impossible)
    solver = BatchSolver([sat_solver()])
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(model, 0, 100, tmp_path, minimization)
    assert any(impossible(border) for border in model.borders)
    assert result.border == best


@pytest.mark.parametrize(
    "make_solver, model, tolerance, message",
    [
        (lambda: BatchSolver([sat_solver()]), StubModel(1), 0, "The tolerance of a border search must be at least 1, got 0"),
        (lambda: BatchSolver([]), StubModel(1), 1, "A border search needs at least one solver program"),
        (
            lambda: BatchSolver([sat_solver()]),
            StubModel(1, storage=object()),
            1,
            'A border search needs a model in file mode ("use_storage" false)',
        ),
    ],
)
@pytest.mark.parametrize("parallel", [False, True])
def test_a_search_that_cannot_work_is_refused_before_anything_is_done(
    tmp_path, logged, make_solver, model, tolerance, message, parallel
):
    solver = make_solver()
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    folder = tmp_path / "work"
    with pytest.raises(ValueError) as refused:
        search(model, 0, 100, folder, True, tolerance)
    assert str(refused.value) == message
    assert ("error", message) in logged
    assert model.borders == [] and not folder.exists()


def test_a_missing_parent_folder_fails_before_anything_is_built(tmp_path, logged):
    model = StubModel(1)
    with pytest.raises(FileNotFoundError):
        BatchSolver([sat_solver()]).run_binary_search(model, 0, 100, tmp_path / "a" / "b", True)
    assert model.borders == [] and infos(logged) == []


# Parallel search


@pytest.mark.parametrize(
    "minimization, best, borders, last_line",
    [
        (True, 37, [12, 37, 62, 87, 14, 20, 26, 33, 33, 36], "New left and right border: 36, 37"),
        (False, 62, [12, 37, 62, 87, 64, 70, 76, 83, 63], "New left and right border: 62, 63"),
    ],
)
def test_the_parallel_search_tries_the_borders_of_each_pass_in_order(
    tmp_path, logged, processors, minimization, best, borders, last_line
):
    processors(8)
    model = StubModel(best)
    folder = tmp_path / "work"
    result = BatchSolver([sat_solver(), sat_solver()]).run_parallel_binary_search(model, 0, 100, folder, minimization)
    assert model.borders == borders
    assert result == BinarySearchResult(
        solver_result_path=str(folder / "solver_result_for_border={}.txt".format(best)),
        mapping_path=str(folder / "cnf_for_border={}_mapping.pckl".format(best)),
        border=best,
    )
    assert ("debug", "Number of CPUs for solver: 4") in logged
    lines = infos(logged)
    assert lines[:3] == [
        "Created directory for temporary solver files",
        "Starting to generate CNF for middle borders",
        "Finished to generate CNF for borders: [12, 37, 62, 87]",
    ]
    assert lines[3:5] == ["Starting to solve CNFs", "Finishing to solve CNFs"]
    assert lines[-1] == last_line
    assert_no_process_left(str(tmp_path))


def test_a_share_wider_than_the_segments_tries_every_point_but_the_last(tmp_path, processors):
    processors(8)
    model = StubModel(556)
    result = BatchSolver([sat_solver()]).run_parallel_binary_search(model, 552, 562, tmp_path, True)
    assert model.borders[:8] == [552, 553, 554, 555, 556, 557, 558, 560]
    assert result.border == 556


@pytest.mark.parametrize(
    "minimization, interval", [(True, "New left and right border: 87, 100"), (False, "New left and right border: 0, 12")]
)
def test_a_pass_without_a_satisfiable_border_moves_past_its_outermost_border(
    tmp_path, logged, processors, minimization, interval
):
    processors(4)
    best = 100 if minimization else 0
    result = BatchSolver([sat_solver()]).run_parallel_binary_search(StubModel(best), 0, 100, tmp_path, minimization)
    assert infos(logged)[5] == interval
    assert result is None
    assert result_files(tmp_path) == []


@pytest.mark.parametrize("count, programs", [(1, 2), (1, 1), (3, 5)])
def test_more_programs_than_processors_still_search_one_border_at_a_time(tmp_path, processors, count, programs):
    processors(count)
    model = StubModel(37)
    result = BatchSolver([sat_solver()] * programs).run_parallel_binary_search(model, 0, 100, tmp_path, True)
    assert model.borders == [50, 25, 37, 31, 34, 35, 36]
    assert result.border == 37


@pytest.mark.parametrize("minimization, best", [(True, 3), (False, 2)])
def test_an_interval_no_wider_than_the_share_is_still_searched(tmp_path, processors, minimization, best):
    processors(8)
    result = BatchSolver([sat_solver()]).run_parallel_binary_search(StubModel(best), 0, 5, tmp_path, minimization)
    assert result.border == best


# Border runs of one pass


def border_files(tmp_path, *plans):
    """One formula per border; each plan is what the fake solver does on it."""
    paths = []
    for position, plan in enumerate(plans):
        path = tmp_path / "cnf_for_border={}.cnf".format(position)
        path.write_text("p cnf 1 1\nc fake {}\n".format(plan))
        paths.append(str(path))
    return paths


def test_border_runs_stop_as_soon_as_the_answers_decide_the_pass(tmp_path):
    paths = border_files(
        tmp_path,
        "--sleep 1.5 --say 's UNSATISFIABLE'",
        "--sleep 3 --say 's SATISFIABLE' --say one",
        "--sleep 0.5 --say 's SATISFIABLE'",
        "--ignore-term --sleep 60 --say 's SATISFIABLE'",
    )
    started = time.monotonic()
    outcome = asyncio.run(run_processes_for_borders([fake("--follow-file")], paths, True, 120))
    assert outcome == (1, "s SATISFIABLE\none\n")
    assert time.monotonic() - started < 30
    assert_no_process_left(str(tmp_path))


@pytest.mark.parametrize("minimization", [True, False])
def test_border_runs_without_a_satisfiable_answer_give_nothing(tmp_path, minimization):
    paths = border_files(tmp_path, *["--say 's UNSATISFIABLE'"] * 4)
    assert asyncio.run(run_processes_for_borders([fake("--follow-file")], paths, minimization, 60)) == (None, None)


def test_border_runs_for_no_border_give_nothing_at_once():
    assert asyncio.run(run_processes_for_borders([fake()], [], True, 60)) == (None, None)


def test_a_failing_border_run_ends_the_pass_and_kills_the_other_runs(tmp_path):
    paths = border_files(tmp_path, "--sleep 60", "--sleep 60")
    with open(paths[1], "w") as broken:
        broken.write("c no header\n")
    with pytest.raises(ValueError):
        asyncio.run(run_processes_for_borders([fake("--follow-file")], paths, True, None))
    assert_no_process_left(str(tmp_path))


class PipelinedModel(StubModel):
    """Notes, at each build after the first of a pass, whether the programs of the border before have started.

    Within a pass the borders ascend; a run is cancelled only once every border of the pass is built.
    """

    def __init__(self, best):
        super().__init__(best)
        self.started_before_next_build = []

    def build_cnf(self, dump_mapping=False, border=None, minimization=None, output_base=None):
        if self.borders and self.borders[-1] < border:
            pid_file = self.bases[-1] + ".pid"
            deadline = time.monotonic() + 30
            while not os.path.exists(pid_file) and time.monotonic() < deadline:
                time.sleep(0.02)
            self.started_before_next_build.append(os.path.exists(pid_file))
        super().build_cnf(dump_mapping, border, minimization, output_base)
        with open(output_base + ".cnf", "a") as cnf:
            cnf.write("c fake --pid '{}.pid'\n".format(output_base))


def test_the_parallel_search_starts_a_borders_programs_before_it_builds_the_next_border(tmp_path, processors):
    processors(8)
    model = PipelinedModel(37)
    # The solver answers only once the fake beside it is up: else the border's run could be over
    # (and the fake killed) before the fake has noted its start.
    after_the_fake = SolverProgram(
        "/bin/sh", ["-c", 'until [ -e "${1%.cnf}.pid" ]; do sleep 0.01; done; exec "$0" "$1"', sat_solver().path]
    )
    programs = [fake("--follow-file", "--sleep", "0.2"), after_the_fake]
    result = BatchSolver(programs).run_parallel_binary_search(model, 0, 100, tmp_path, True)
    assert result.border == 37
    assert model.borders[:4] == [12, 37, 62, 87]
    assert model.started_before_next_build and all(model.started_before_next_build)
    assert_no_process_left(str(tmp_path))


def test_a_build_that_fails_inside_a_pass_stops_the_programs_of_the_borders_built_before(tmp_path, processors):
    # The first borders' programs run while later borders build; the error ends them too.
    processors(4)

    class FailingModel(PipelinedModel):
        def build_cnf(self, dump_mapping=False, border=None, minimization=None, output_base=None):
            if len(self.borders) == 2:
                raise OSError("disk full")
            return super().build_cnf(dump_mapping, border, minimization, output_base)

    model = FailingModel(37)
    programs = [fake("--follow-file", "--ignore-term", "--sleep", "60")]
    with pytest.raises(OSError, match="disk full"):
        BatchSolver(programs).run_parallel_binary_search(model, 0, 100, tmp_path, True)
    assert model.started_before_next_build == [True]
    assert_no_process_left(str(tmp_path))
