"""Models built with their mapping files, solved by real solver programs, read back by name.

Each model's meaning is a predicate over the values by name, and its optimum
is found by enumerating every assignment; the names and values that the
result interpreter writes must satisfy that meaning.
"""

import json
import pickle
import shutil

import pytest

from vorn_encoder import BatchSolver, Model, Or, SolverProgram, Sum, SumIt

from helpers.problems import KNAPSACK
from helpers.programs import interpret, solve

CADICAL = shutil.which("cadical")
RC2 = shutil.which("rc2.py")

# File-mode models keep their part files in "tmp" under the working directory.
pytestmark = pytest.mark.usefixtures("workdir")


def read_json(path):
    with open(path) as file:
        return json.load(file)


def knapsack_model(name):
    model = Model(None, {"use_storage": False}, name)
    KNAPSACK.add_to(model)
    return model


@pytest.mark.skipif(CADICAL is None, reason="cadical is not installed")
def test_a_target_model_solved_by_a_sat_solver_reads_back_as_a_packing_at_its_border():
    optimum = KNAPSACK.best()
    model = knapsack_model("k")
    for border in (optimum, optimum + 1):
        model.build_cnf(True, border, False, output_base=f"k{border}")
        solve([CADICAL], f"k{border}.cnf", f"k{border}.txt")
        interpret(f"k{border}.txt", f"k{border}_mapping.pckl", f"k{border}.json")

    with open(f"k{optimum}_mapping.pckl", "rb") as file:
        assert any(name.startswith("_pbct_aux") for name in pickle.load(file))
    answer = read_json(f"k{optimum}.json")
    assert set(answer) == {f"x[{k}]" for k in range(len(KNAPSACK.weights))}
    assert KNAPSACK.answer_value(answer) == optimum
    with open(f"k{optimum + 1}.json") as file:
        assert file.read() == "UNSATISFIABLE\n"


@pytest.mark.skipif(CADICAL is None, reason="cadical is not installed")
def test_the_best_border_of_a_search_reads_back_from_its_saved_files():
    optimum = KNAPSACK.best()
    search = BatchSolver([SolverProgram(CADICAL, [])])
    result = search.run_binary_search(knapsack_model("k"), 0, sum(KNAPSACK.values) + 1, "borders", False)
    assert result.border == optimum

    interpret(result.solver_result_path, result.mapping_path, "best.json")
    answer = read_json("best.json")
    assert KNAPSACK.answer_value(answer) == optimum


def grid_model():
    """At most one per row of x[i, j], at least one per column, exactly three in all."""
    model = Model(None, {"use_storage": False}, "grid")
    x = model.get_variables("x", i=3, j=3)
    i, j = model.get_indexes(["i", "j"])
    model.add_constraint(Sum(x[i, j], j=range(3)) <= 1, i=range(3))
    model.add_constraint(Or(x[i, j], i=range(3)), j=range(3))
    model.add_constraint(Sum(x[i, j], i=range(3), j=range(3)) == 3)
    return model


def grid_ok(v):
    rows = all(sum(v[f"x[{i}, {j}]"] for j in range(3)) <= 1 for i in range(3))
    columns = all(any(v[f"x[{i}, {j}]"] for i in range(3)) for j in range(3))
    return rows and columns and sum(v.values()) == 3


@pytest.mark.skipif(CADICAL is None, reason="cadical is not installed")
def test_a_model_with_indexes_reads_back_by_display_name():
    grid_model().build_cnf(True)
    output = solve([CADICAL], "grid.cnf", "grid.txt")
    assert "s SATISFIABLE" in output
    interpret("grid.txt", "grid_mapping.pckl", "grid.json")
    answer = read_json("grid.json")
    assert set(answer) == {f"x[{i}, {j}]" for i in range(3) for j in range(3)}
    assert grid_ok(answer)


def test_cnf_mode_names_every_clause_of_a_built_model():
    grid_model().build_cnf(True)
    interpret("grid.cnf", "grid_mapping.pckl", "grid.txt", "-c", "-s", "grid_stat.json")

    with open("grid_mapping.pckl", "rb") as file:
        key2name = {number: name for name, number in pickle.load(file).items()}
    with open("grid.cnf") as file:
        clauses = [[int(t) for t in line.split()[:-1]] for line in file if not line.startswith("p")]
    with open("grid.txt") as file:
        lines = file.read().splitlines()
    assert lines == [" ".join(("~" if k < 0 else "") + key2name[abs(k)] for k in c) for c in clauses]

    counts = {}
    for number in (abs(k) for c in clauses for k in c):
        if not key2name[number].startswith(("_bxpr_aux", "_pbct_aux")):
            counts[key2name[number]] = counts.get(key2name[number], 0) + 1
    assert read_json("grid_stat.json") == counts
    assert set(counts) == {f"x[{i}, {j}]" for i in range(3) for j in range(3)}


@pytest.mark.skipif(RC2 is None, reason="rc2.py is not installed")
@pytest.mark.parametrize("options", [["-vv"], ["-vv", "--vnew"]], ids=["literals", "string_of_bits"])
def test_a_soft_model_solved_by_a_maxsat_solver_reads_back_at_its_optimum(options):
    model = Model(None, {"use_storage": False}, "soft")
    x = model.get_variables("x", n=len(KNAPSACK.weights))
    model.add_constraint(SumIt([w * x[k] for k, w in enumerate(KNAPSACK.weights)]) <= KNAPSACK.capacity)
    model.add_soft_constraint(SumIt([v * x[k] for k, v in enumerate(KNAPSACK.values)]))
    model.build_wcnf(True)
    output = solve([RC2, *options], "soft.wcnf", "soft.txt")
    assert "s OPTIMUM FOUND" in output

    interpret("soft.txt", "soft_mapping.pckl", "soft.json")
    answer = read_json("soft.json")
    assert set(answer) == {f"x[{k}]" for k in range(len(KNAPSACK.weights))}
    assert KNAPSACK.answer_value(answer) == KNAPSACK.best()
