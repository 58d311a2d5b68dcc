"""Whole models written as a user writes them, solved by real solver programs and checked by meaning.

Every answer is judged against the problem itself (queens that do not attack,
colourings that are proper, covers that cover), and known optima and solution
counts are checked: 92 solutions of 8 queens, the cheapest weighted vertex cover
of the Petersen graph found by enumeration.
"""

import gc
import itertools
import json
import os
import pickle
import shutil
import subprocess
import sys

import pytest
from pysat.formula import CNF
from pysat.solvers import Cadical153

import zantor.velt_engine as ve
from vorn_encoder import (BatchSolver, Implication, Model, SolverProgram, Sum, SumIt,
                          WriteType)

N = 8
SAT_SOLVERS = [SolverProgram(path, []) for path in map(shutil.which, ("cadical", "picosat"))
               if path]
RC2 = shutil.which("rc2.py")

# The Petersen graph with vertex weights; its cheapest vertex cover is found by enumeration.
PETERSEN = ([(v, (v + 1) % 5) for v in range(5)] + [(5 + v, 5 + (v + 2) % 5) for v in range(5)]
            + [(v, v + 5) for v in range(5)])
WEIGHTS = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3]


def solutions(clauses, mapping, names):
    """Every assignment of the named variables that extends to a model of the clauses."""
    numbers = [mapping[name] for name in names]
    found = set()
    with Cadical153(bootstrap_with=clauses) as solver:
        while solver.solve():
            true = {v for v in solver.get_model() if v > 0}
            values = tuple(int(number in true) for number in numbers)
            found.add(values)
            solver.add_clause([-n if b else n for n, b in zip(numbers, values)])
    return found


def built_clauses(model, use_storage, name):
    with open(name + "_mapping.pckl", "rb") as file:
        mapping = pickle.load(file)
    if use_storage:
        return model.cnf_storage().get_hard_clauses(), mapping
    return CNF(from_file=name + ".cnf").clauses, mapping


def interpret(answer_path, mapping_path):
    """The answer by variable name, through the command-line result interpreter."""
    subprocess.run([sys.executable, "-m", "vorn_encoder.scripts.result_interpreter",
                    str(answer_path), str(mapping_path), "answer.json"], check=True)
    with open("answer.json") as file:
        return json.load(file)


# ----------------------------------------------------------------------
# Eight queens: shifted indexes over two foralls, exactly-one sums
# ----------------------------------------------------------------------

def queens(use_storage, write_type, parallel):
    model = Model(ve.manager(), {"use_storage": use_storage}, "queens")
    q = model.get_variables("q", row=N, col=N)
    i, j = model.get_indexes(["i", "j"])
    model.add_constraint(Sum(q[i, j], j=range(N)) == 1, write_type, parallel, i=range(N))
    model.add_constraint(Sum(q[i, j], i=range(N)) == 1, write_type, parallel, j=range(N))
    for d in range(1, N):
        model.add_constraint(~q[i, j] | ~q[i + d, j + d], write_type, parallel,
                             i=range(N - d), j=range(N - d))
        model.add_constraint(~q[i, j + d] | ~q[i + d, j], write_type, parallel,
                             i=range(N - d), j=range(N - d))
    return model


@pytest.mark.parametrize("use_storage, write_type, parallel", [
    (False, WriteType.All, False), (False, WriteType.Part, True),
    (True, WriteType.All, True), (True, WriteType.Part, False)])
def test_eight_queens_has_92_solutions_and_none_attacks(workdir, use_storage, write_type,
                                                        parallel):
    model = queens(use_storage, write_type, parallel)
    model.build_cnf(dump_mapping=True)
    clauses, mapping = built_clauses(model, use_storage, "queens")
    names = ["q[{}, {}]".format(r, c) for r in range(N) for c in range(N)]
    boards = solutions(clauses, mapping, names)
    assert len(boards) == 92
    for board in boards:
        placed = [divmod(k, N) for k, value in enumerate(board) if value]
        assert len(placed) == N
        for key in (lambda r, c: r, lambda r, c: c, lambda r, c: r - c, lambda r, c: r + c):
            assert len({key(r, c) for r, c in placed}) == N
    del model
    gc.collect()
    assert not os.path.exists("tmp")


# ----------------------------------------------------------------------
# Graph colouring: i + 1, i - 4 and 2 * i, an implication, a fixed colour
# ----------------------------------------------------------------------

COLOUR_EDGES = [(0, 1), (1, 2), (2, 3), (3, 4), (0, 4), (0, 5), (2, 5), (4, 5)]


@pytest.mark.parametrize("use_storage, write_type", [(False, WriteType.Part),
                                                     (True, WriteType.All)])
def test_the_colourings_of_a_small_graph_are_exactly_its_proper_ones(workdir, use_storage,
                                                                     write_type):
    model = Model(ve.manager(), {"use_storage": use_storage}, "col")
    x = model.get_variables("x", v=6, c=3)
    i, c = model.get_indexes(["i", "c"])
    model.add_constraint(Sum(x[i, c], c=range(3)) == 1, write_type, True, i=range(6))
    model.add_constraint(~x[i, c] | ~x[i + 1, c], write_type, True, i=range(4), c=range(3))
    model.add_constraint(~x[i - 4, c] | ~x[i, c], write_type, i=range(4, 5), c=range(3))
    model.add_constraint(Implication(x[2 * i, c], ~x[5, c]), write_type, i=range(3),
                         c=range(3))
    model.add_constraint(x[0, 0], write_type)
    model.build_cnf(dump_mapping=True)
    clauses, mapping = built_clauses(model, use_storage, "col")
    names = ["x[{}, {}]".format(v, k) for v in range(6) for k in range(3)]
    proper = {tuple(int(colour[v] == k) for v in range(6) for k in range(3))
              for colour in itertools.product(range(3), repeat=6)
              if colour[0] == 0 and all(colour[a] != colour[b] for a, b in COLOUR_EDGES)}
    assert len(proper) == 8
    assert solutions(clauses, mapping, names) == proper


# ----------------------------------------------------------------------
# A weighted target, minimised and maximised by both border searches
# ----------------------------------------------------------------------

def best_weight(edge_ok):
    return [sum(w * b for w, b in zip(WEIGHTS, bits))
            for bits in itertools.product((0, 1), repeat=10)
            if all(edge_ok(bits[a], bits[b]) for a, b in PETERSEN)]


@pytest.mark.skipif(not SAT_SOLVERS, reason="no SAT solver program installed")
@pytest.mark.parametrize("minimization", [True, False])
@pytest.mark.parametrize("parallel", [False, True])
def test_both_searches_find_the_best_weighted_cover_or_independent_set(workdir, minimization,
                                                                      parallel):
    # minimisation: cheapest vertex cover; maximisation: heaviest independent set
    edge_ok = (lambda a, b: a or b) if minimization else (lambda a, b: not (a and b))
    model = Model(None, {"use_storage": False}, "petersen")
    x = model.get_variables("x", v=10)
    for a, b in PETERSEN:
        model.add_constraint(x[a] | x[b] if minimization else ~x[a] | ~x[b])
    model.add_target(SumIt([w * x[v] for v, w in enumerate(WEIGHTS)]))
    solver = BatchSolver(SAT_SOLVERS, timeout=30)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(model, 0, sum(WEIGHTS), "borders", minimization)
    optimum = (min if minimization else max)(best_weight(edge_ok))
    assert result.border == optimum == (19 if minimization else 20)
    answer = interpret(result.solver_result_path, result.mapping_path)
    bits = [answer["x[{}]".format(v)] for v in range(10)]
    assert all(edge_ok(bits[a], bits[b]) for a, b in PETERSEN)
    assert sum(w * b for w, b in zip(WEIGHTS, bits)) == optimum


# ----------------------------------------------------------------------
# Soft constraints: a WCNF file solved by a MaxSAT solver program
# ----------------------------------------------------------------------

@pytest.mark.skipif(RC2 is None, reason="rc2.py of python-sat is not installed")
@pytest.mark.parametrize("weighted", [True, False])
def test_a_maxsat_solver_finds_the_cheapest_cover_of_the_soft_model(workdir, weighted):
    model = Model(None, {"use_storage": False}, "cover")
    x = model.get_variables("x", v=10)
    i = model.get_indexes(["i"])
    for a, b in PETERSEN:
        model.add_constraint(x[a] | x[b])
    if weighted:
        model.add_soft_constraint(SumIt([w * x[v] for v, w in enumerate(WEIGHTS)]), 1, True)
    else:
        model.add_soft_constraint(x[i], 2, True, i=range(10))
    model.build_wcnf(dump_mapping=True)
    output = BatchSolver([SolverProgram(RC2, ["-vv"])], timeout=30).run_for_wcnf("cover.wcnf")
    assert "s OPTIMUM FOUND" in output
    (workdir / "rc2.txt").write_text(output)
    answer = interpret("rc2.txt", "cover_mapping.pckl")
    bits = [answer["x[{}]".format(v)] for v in range(10)]
    assert all(bits[a] or bits[b] for a, b in PETERSEN)
    if weighted:
        assert sum(w * b for w, b in zip(WEIGHTS, bits)) == 19
    else:
        assert sum(bits) == 6  # the smallest vertex cover of the Petersen graph
        assert "o 12" in output.splitlines()


# ----------------------------------------------------------------------
# Slips a user makes, in a loop of models that come and go
# ----------------------------------------------------------------------

def test_models_made_in_a_loop_survive_slips_and_leave_nothing_behind(workdir):
    for k in range(6):
        model = Model(None, {"use_storage": False}, "loop")
        z = model.get_variables("z", n=4)
        i, j = model.get_indexes(["i", "j"])
        model.add_constraint(Sum(z[i], i=range(4)) == 2, parallel=k % 2 == 0)
        with pytest.raises(IndexError, match=r"z\(i \+ 1\)"):
            model.add_constraint(~z[i] | z[i + 1], i=range(4))
        with pytest.raises(NameError, match="'j'"):
            model.add_constraint(~z[i] | ~z[j], WriteType.Part, i=range(4))
        model.add_constraint(~z[i] | z[i + 1], i=range(3))
        model.build_cnf(dump_mapping=True)
        clauses, mapping = built_clauses(model, False, "loop")
        names = ["z[{}]".format(v) for v in range(4)]
        assert solutions(clauses, mapping, names) == {(0, 0, 1, 1)}
    del model
    gc.collect()
    assert sorted(os.listdir(".")) == ["loop.cnf", "loop_mapping.pckl"]
