"""Truth end to end: models built by the model, solved by real solver programs.

Every small model carries its meaning as a Python predicate over the values by
name. Satisfiability is decided by enumerating all assignments of the model's
variables; the SAT solver must agree, and its model, read back through the
mapping file, must satisfy the predicate. Both file and storage mode are built;
the storage writes itself out as DIMACS text for the solver.
"""

import itertools
import os
import pickle
import re
import shutil
import subprocess

import pytest

import zantor.velt_engine as ve
from vorn_encoder._exceptions import FormulaError
from vorn_encoder.core.dumper import WriteType
from vorn_encoder.interface.expressions import (
    And, Equiv, IfThenElse, Implication, Or, OrIt, Sum, SumIt, Xor)
from vorn_encoder.interface.model import Model

from helpers.problems import KNAPSACK, SET_COVER
from helpers.stand_ins import KeepingManager

CADICAL = shutil.which("cadical")
RC2 = shutil.which("rc2.py")

pytestmark = [pytest.mark.skipif(CADICAL is None, reason="cadical is not installed"),
              pytest.mark.usefixtures("workdir")]


def storage_text(storage, weighted=False):
    """The storage written out as DIMACS or WCNF text by the engine itself."""
    return storage.to_wcnf() if weighted else storage.to_dimacs()


def solve_cnf(path):
    """(satisfiable, set of true variable numbers) from cadical."""
    run = subprocess.run([CADICAL, "-q", path], capture_output=True, text=True, timeout=60)
    assert run.returncode in (10, 20), run.stdout + run.stderr
    if run.returncode == 20:
        assert "s UNSATISFIABLE" in run.stdout
        return False, None
    values = [int(v) for line in run.stdout.splitlines() if line.startswith("v ")
              for v in line.split()[1:]]
    return True, {v for v in values if v > 0}


def values_by_name(mapping, true_numbers, family):
    """Values of the model variables of `family` by their display name."""
    return {name: int(number in true_numbers) for name, number in mapping.items()
            if name.startswith(family + "[")}


def build(make, use_storage, name="m", **build_args):
    """Build the model made by `make` and return (cnf path, mapping, model)."""
    vmanager = KeepingManager()
    model = Model(vmanager, {"use_storage": use_storage}, name)
    make(model)
    model.build_cnf(True, **build_args)
    mapping = pickle.load(open(name + "_mapping.pckl", "rb"))
    path = name + ".cnf"
    if use_storage:
        assert not os.path.exists(path)
        assert vmanager.storage is model.cnf_storage()
        with open(path, "w") as file:
            file.write(storage_text(vmanager.storage))
    return path, mapping, model


def key(*index):
    return "x[" + ", ".join(str(v) for v in index) + "]"


# ----------------------------------------------------------------------
# Hard constraints with foralls, Boolean structure and pseudo-Boolean parts
# ----------------------------------------------------------------------


def rows_at_most_one_columns_cover(model, total=None):
    x = model.get_variables("x", i=3, j=3)
    i, j = model.get_indexes("ij")
    model.add_constraint(Sum(x[i, j], j=range(3)) <= 1, i=range(3))
    model.add_constraint(Or(x[i, j], i=range(3)), WriteType.Part, j=range(3))
    if total is not None:
        model.add_constraint(Sum(x[i, j], i=range(3), j=range(3)) <= total)


def rows_columns_meaning(v, total=None):
    ok = all(sum(v[key(a, b)] for b in range(3)) <= 1 for a in range(3))
    ok = ok and all(any(v[key(a, b)] for a in range(3)) for b in range(3))
    return ok and (total is None or sum(v.values()) <= total)


def chain(model):
    x = model.get_variables("x", n=5)
    i = model.get_indexes(["i"])
    model.add_constraint(Implication(x[i], x[i + 1]), i=range(4))
    model.add_constraint(x[0])
    model.add_constraint(~x[4])


def chain_meaning(v):
    return (all(not v[key(a)] or v[key(a + 1)] for a in range(4))
            and v[key(0)] and not v[key(4)])


def parity(model):
    x = model.get_variables("x", i=3, j=3)
    i, j = model.get_indexes("ij")
    model.add_constraint(Xor(x[i, j], j=range(3)), i=range(3))
    model.add_constraint(Equiv(x[0, 0], x[1, 1], x[2, 2]))
    model.add_constraint(IfThenElse(x[0, 0], ~x[0, 1], x[0, 2]))
    model.add_constraint(And(~x[i, 2] | x[i, 0], i=range(3)) ^ x[1, 0])


def parity_meaning(v):
    ok = all(sum(v[key(a, b)] for b in range(3)) % 2 == 1 for a in range(3))
    ok = ok and v[key(0, 0)] == v[key(1, 1)] == v[key(2, 2)]
    ok = ok and ((not v[key(0, 1)]) if v[key(0, 0)] else v[key(0, 2)])
    conj = all((not v[key(a, 2)]) or v[key(a, 0)] for a in range(3))
    return ok and (conj != bool(v[key(1, 0)]))


def weighted_rows(model, limit_second=False):
    x = model.get_variables("x", i=3, j=3)
    i = model.get_indexes(["i"])
    model.add_constraint(SumIt([3 * x[i, 0], 2 * x[i, 1], x[i, 2]]) == 3, i=range(3))
    model.add_constraint(x[0, 0] + x[1, 0] + x[2, 0] - x[0, 2] <= 1)
    if limit_second:
        model.add_constraint(Sum(x[i, 1], i=range(3)) <= 1)
        model.add_constraint(x[0, 0])


def weighted_rows_meaning(v, limit_second=False):
    ok = all(3 * v[key(a, 0)] + 2 * v[key(a, 1)] + v[key(a, 2)] == 3 for a in range(3))
    ok = ok and v[key(0, 0)] + v[key(1, 0)] + v[key(2, 0)] - v[key(0, 2)] <= 1
    return ok and (not limit_second
                   or (sum(v[key(a, 1)] for a in range(3)) <= 1 and v[key(0, 0)]))


CASES = [
    ("rows and columns", rows_at_most_one_columns_cover, rows_columns_meaning, 9),
    ("rows and columns, total 2", lambda m: rows_at_most_one_columns_cover(m, 2),
     lambda v: rows_columns_meaning(v, 2), 9),
    ("implication chain", chain, chain_meaning, 5),
    ("parity and structure", parity, parity_meaning, 9),
    ("weighted rows", weighted_rows, weighted_rows_meaning, 9),
    ("weighted rows, limited", lambda m: weighted_rows(m, True),
     lambda v: weighted_rows_meaning(v, True), 9),
]


def satisfiable_by_enumeration(meaning, names):
    return any(meaning(dict(zip(names, bits)))
               for bits in itertools.product((0, 1), repeat=len(names)))


@pytest.mark.parametrize("use_storage", [False, True], ids=["file", "storage"])
@pytest.mark.parametrize(
    "make, meaning, count", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hard_constraints_are_satisfiable_exactly_when_their_meaning_is(
        use_storage, make, meaning, count):
    path, mapping, _ = build(make, use_storage)
    names = [name for name in mapping if name.startswith("x[")]
    assert len(names) == count
    expected = satisfiable_by_enumeration(meaning, names)
    satisfiable, true_numbers = solve_cnf(path)
    assert satisfiable == expected
    if satisfiable:
        assert meaning(values_by_name(mapping, true_numbers, "x"))


# ----------------------------------------------------------------------
# A target on either side of its known optimum
# ----------------------------------------------------------------------


@pytest.mark.parametrize("use_storage", [False, True], ids=["file", "storage"])
def test_a_maximised_target_is_satisfiable_up_to_its_optimum_only(use_storage):
    optimum = KNAPSACK.best()
    for border, expected in ((optimum, True), (optimum + 1, False)):
        name = "k" + str(border)
        path, mapping, _ = build(KNAPSACK.add_to, use_storage, name, border=border, minimization=False)
        satisfiable, true_numbers = solve_cnf(path)
        assert satisfiable is expected, border
        if satisfiable:
            value = KNAPSACK.answer_value(values_by_name(mapping, true_numbers, "x"))
            assert value is not None and value >= border


@pytest.mark.parametrize("use_storage", [False, True], ids=["file", "storage"])
def test_a_minimised_target_is_satisfiable_down_to_its_optimum_only(use_storage):
    optimum = SET_COVER.best()
    assert optimum >= 2
    for border, expected in ((optimum, True), (optimum - 1, False)):
        name = "c" + str(border)
        path, mapping, _ = build(SET_COVER.add_to, use_storage, name, border=border, minimization=True)
        satisfiable, true_numbers = solve_cnf(path)
        assert satisfiable is expected, border
        if satisfiable:
            v = values_by_name(mapping, true_numbers, "x")
            assert SET_COVER.answer_size(v) is not None and sum(v.values()) <= border


def test_one_file_mode_model_serves_every_border_of_a_search():
    optimum = KNAPSACK.best()
    model = Model(None, {"use_storage": False}, "k")
    KNAPSACK.add_to(model)
    os.mkdir("search")
    answers = {}
    for border in range(optimum - 2, optimum + 3):
        base = os.path.join("search", "cnf_for_border=" + str(border))
        try:
            model.build_cnf(True, border, False, output_base=base)
        except FormulaError:
            answers[border] = False
            continue
        answers[border], true_numbers = solve_cnf(base + ".cnf")
        if answers[border]:
            mapping = pickle.load(open(base + "_mapping.pckl", "rb"))
            assert KNAPSACK.answer_value(values_by_name(mapping, true_numbers, "x")) >= border
    assert answers == {b: b <= optimum for b in answers}


# ----------------------------------------------------------------------
# Soft constraints: a real MaxSAT solver finds the known optimum cost
# ----------------------------------------------------------------------


def solve_wcnf(path):
    run = subprocess.run([RC2, "-vv", path], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "s OPTIMUM FOUND" in run.stdout
    cost = int(re.search(r"^o (\d+)$", run.stdout, re.M).group(1))
    values = [int(v) for line in run.stdout.splitlines() if line.startswith("v ")
              for v in line.split()[1:]]
    return cost, {v for v in values if v > 0}


@pytest.mark.skipif(RC2 is None, reason="rc2.py is not installed")
@pytest.mark.parametrize("use_storage", [False, True], ids=["file", "storage"])
def test_a_soft_model_has_its_known_optimum_cost(use_storage):
    vmanager = KeepingManager()
    model = Model(vmanager, {"use_storage": use_storage}, "soft")
    x = model.get_variables("x", n=len(KNAPSACK.weights))
    y = model.get_variables("y", n=len(SET_COVER.sets))
    model.add_constraint(SumIt([w * x[k] for k, w in enumerate(KNAPSACK.weights)]) <= KNAPSACK.capacity)
    k = model.get_indexes(["k"])
    for element in range(5):
        model.add_constraint(OrIt([y[n] for n, s in enumerate(SET_COVER.sets) if element in s]))
    # maximise the knapsack's value; minimise the cover, each set weighted 2
    model.add_soft_constraint(SumIt([v * x[k] for k, v in enumerate(KNAPSACK.values)]))
    model.add_soft_constraint(y[k], 2, True, k=range(len(SET_COVER.sets)))
    assert model.build_wcnf(True) is True
    if use_storage:
        with open("soft.wcnf", "w") as file:
            file.write(storage_text(vmanager.storage, weighted=True))
    cost, true_numbers = solve_wcnf("soft.wcnf")
    expected = (sum(KNAPSACK.values) - KNAPSACK.best()) + 2 * SET_COVER.best()
    assert cost == expected
    mapping = pickle.load(open("soft_mapping.pckl", "rb"))
    xs = values_by_name(mapping, true_numbers, "x")
    ys = {key(k): v for k, v in
          ((int(name[2:-1]), v) for name, v in values_by_name(mapping, true_numbers, "y").items())}
    assert KNAPSACK.answer_value(xs) == KNAPSACK.best()
    assert SET_COVER.answer_size(ys) is not None and sum(ys.values()) == SET_COVER.best()



def test_the_engine_managers_interpreter_reads_the_solvers_model_back_by_name():
    vmanager = ve.manager()
    model = Model(vmanager, {}, "m")
    parity(model)
    assert model.build_cnf() is True
    storage = vmanager.get_cnf_storage()
    with open("m.cnf", "w") as file:
        file.write(storage.to_dimacs())
    satisfiable, true_numbers = solve_cnf("m.cnf")
    assert satisfiable
    literals = [n if n in true_numbers else -n for n in range(1, storage.get_variable_count() + 1)]
    values = vmanager.get_witness_interpreter().interpret(literals)
    assert set(values) == {key(a, b) for a in range(3) for b in range(3)}
    assert parity_meaning({name: int(bool(v)) for name, v in values.items()})


# ----------------------------------------------------------------------
# A comparison holds only where it must hold: its encoder auxiliaries are free
# ----------------------------------------------------------------------

def models_of(model, names):
    """Every assignment of the named variables that extends to a model of the built CNF."""
    from pysat.formula import CNF
    from pysat.solvers import Cadical153

    model.build_cnf(dump_mapping=True)
    with open(model.get_name() + "_mapping.pckl", "rb") as file:
        mapping = pickle.load(file)
    numbers = [mapping[name] for name in names]
    found = set()
    with Cadical153(bootstrap_with=CNF(from_file=model.get_name() + ".cnf").clauses) as solver:
        while solver.solve():
            true = {v for v in solver.get_model() if v > 0}
            values = tuple(int(n in true) for n in numbers)
            found.add(values)
            solver.add_clause([-n if b else n for n, b in zip(numbers, values)])
    return found


FOUR = ["x[{}]".format(k) for k in range(4)]

SOUND_PLACES = [
    (lambda x: (x[0] + x[1] + x[2] >= 2) | (x[3] + x[0] == 2), lambda a, b, c, d: a + b + c >= 2 or d + a == 2),
    (lambda x: Implication(x[3], x[0] + x[1] + x[2] <= 1), lambda a, b, c, d: not d or a + b + c <= 1),
    (lambda x: IfThenElse(x[3], x[0] + x[1] == 1, x[1] + x[2] >= 2), lambda a, b, c, d: a + b == 1 if d else b + c >= 2),
    (lambda x: (x[0] | x[1]) & (2 * x[2] - x[3] >= 1), lambda a, b, c, d: (a or b) and 2 * c - d >= 1),
    # comparisons whose clauses need no auxiliary mean the same in any place
    (lambda x: Implication(x[0] + x[1] + x[2] >= 2, x[3]), lambda a, b, c, d: a + b + c < 2 or d),
    (lambda x: IfThenElse(x[0] + x[1] + x[2] >= 2, x[3], ~x[3]), lambda a, b, c, d: d if a + b + c >= 2 else not d),
    (lambda x: x[3] | ~(x[2] & (x[0] + x[1] + x[2] <= 1)), lambda a, b, c, d: d or not (c and a + b + c <= 1)),
]

UNSOUND_PLACES = [
    lambda x: ~(x[0] + x[1] + x[2] + x[3] >= 3),
    lambda x: (x[0] + x[1] + x[2] + x[3] == 2) ^ x[0],
    lambda x: Equiv(2 * x[0] + x[1] + 3 * x[2] <= 3, x[3]),
    lambda x: Implication(2 * x[0] + x[1] + x[2] >= 2, x[3]),
    lambda x: IfThenElse(2 * x[0] + x[1] + x[2] >= 2, x[3], ~x[3]),
    lambda x: x[3] | ~(x[2] & (x[0] + x[1] + 2 * x[2] <= 2)),
]


@pytest.mark.parametrize("make, meaning", SOUND_PLACES)
def test_a_comparison_where_it_must_hold_has_exactly_its_meanings_solutions(make, meaning):
    model = Model(None, {"use_storage": False}, "places")
    x = model.get_variables("x", n=4)
    model.add_constraint(make(x))
    expected = {bits for bits in itertools.product((0, 1), repeat=4) if meaning(*bits)}
    assert models_of(model, FOUR) == expected


@pytest.mark.parametrize("make", UNSOUND_PLACES)
def test_a_comparison_under_a_negation_is_refused_since_its_auxiliaries_are_free(make):
    model = Model(None, {"use_storage": False}, "places")
    x = model.get_variables("x", n=4)
    with pytest.raises(FormulaError, match="comparison"):
        model.add_constraint(make(x))
    # the model stays usable
    model.add_constraint(x[0] + x[1] + x[2] + x[3] <= 1)
    assert models_of(model, FOUR) == {bits for bits in itertools.product((0, 1), repeat=4)
                                      if sum(bits) <= 1}
