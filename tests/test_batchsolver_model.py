"""Border searches on real models with a pseudo-Boolean target, solved by real SAT solver programs.

The optimum of every model is found by enumerating all assignments; the search
must find the same border, and the saved answer read back through the saved
mapping file must reach it.
"""

import itertools
import pickle
import shutil

import pytest

from vorn_encoder import batchsolver
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from helpers.problems import SET_COVER, Knapsack
from helpers.stand_ins import KeepingManager

model_module = pytest.importorskip("vorn_encoder.interface.model")

SOLVERS = [SolverProgram(path, []) for path in map(shutil.which, ("cadical", "picosat")) if path]
pytestmark = pytest.mark.skipif(not SOLVERS, reason="no SAT solver program installed")

# A knapsack one item larger than the shared one, with room for more.
KNAPSACK = Knapsack([3, 4, 5, 6, 2, 7], [4, 5, 6, 7, 1, 9], 13)


def optimum(judge, size, minimization):
    scores = [judge(bits) for bits in itertools.product((0, 1), repeat=size)]
    scores = [score for score in scores if score is not None]
    return min(scores) if minimization else max(scores)


CASES = {
    # name: (build, judge, size, minimisation, left, right); the borders beyond the
    # reach of the target (a value above 32, a count below 0) are contradictions,
    # and both searches meet some of them.
    "maximised knapsack": (KNAPSACK.add_to, KNAPSACK.value, len(KNAPSACK.weights), False, 0,
                           2 * sum(KNAPSACK.values) + 10),
    "minimised set cover": (SET_COVER.add_to, SET_COVER.size, len(SET_COVER.sets), True, -10,
                            len(SET_COVER.sets)),
}


def chosen_by_answer(result, size):
    with open(result.mapping_path, "rb") as mapping_file:
        mapping = pickle.load(mapping_file)
    with open(result.solver_result_path) as answer:
        values = {int(v) for line in answer if line.startswith("v ") for v in line.split()[1:]}
    return [int(mapping["x[{}]".format(k)] in values) for k in range(size)]


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
def test_a_border_search_finds_the_known_optimum_of_a_real_model(workdir, monkeypatch, logged, case,
                                                                parallel):
    monkeypatch.setattr(batchsolver, "_processor_count", lambda: 4 * len(SOLVERS))
    make, judge, size, minimization, left, right = CASES[case]
    model = model_module.Model(None, {"use_storage": False}, "search")
    make(model)
    solver = BatchSolver(SOLVERS)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(model, left, right, "borders", minimization)
    best = optimum(judge, size, minimization)
    assert result.border == best
    assert judge(chosen_by_answer(result, size)) == best
    assert "Contradiction was detected in target" in [message for _, message in logged]


def test_a_search_refuses_a_model_in_storage_mode(workdir):
    model = model_module.Model(KeepingManager(), {}, "stored")
    KNAPSACK.add_to(model)
    with pytest.raises(ValueError, match="file mode"):
        BatchSolver(SOLVERS).run_binary_search(model, 0, 40, "borders", False)
    assert not (workdir / "borders").exists()


@pytest.mark.parametrize("parallel", [False, True])
def test_a_search_refuses_a_model_without_target_instead_of_naming_a_meaningless_border(
        workdir, parallel):
    # every border of such a model builds the same CNF, so any border would "win"
    model = model_module.Model(None, {"use_storage": False}, "hard")
    x = model.get_variables("x", n=2)
    model.add_constraint(x[0] | x[1])
    solver = BatchSolver(SOLVERS)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    with pytest.raises(ValueError, match="A border search needs a model with a target"):
        search(model, 0, 40, "borders", True)
    assert not (workdir / "borders").exists()
