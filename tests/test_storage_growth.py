"""A clause storage filled by many merges, one per dump: its buffers move a
logarithmic number of times, not once per merge, and it holds exactly the
clauses that a file-mode build of the same model writes, whose meaning a
SAT solver confirms assignment by assignment."""

import itertools
import math
import random
import sys

import pytest
from pysat.solvers import Solver

import zantor.velt_engine as ve
from vorn_encoder.interface.expressions import Sum, SumIt
from vorn_encoder.interface.model import Model

from helpers.stand_ins import KeepingManager

pytestmark = pytest.mark.usefixtures("workdir")


def merged_one_by_one(merges=2000):
    """Sizes of a storage after each merge of a one-clause-each storage, and
    the most moves that geometric growth of its three buffers allows."""
    storage, sizes = ve.wcnf_storage(), []
    for k in range(1, merges + 1):
        piece = ve.wcnf_storage()
        piece.add_hard_clause([k, -(k + 1)])
        piece.add_soft_clause([k], 3)
        storage.merge(piece)
        sizes.append(sys.getsizeof(storage))
    assert storage.num_hard_clauses() == storage.num_soft_clauses() == merges
    return sizes, 3 * (math.ceil(math.log2(3 * merges)) + 2)


def filled_by_a_models_rows(rows=300, terms=6):
    """Sizes of a storage-mode model's storage after each add_constraint (each
    merges the dump of the row before), and the most moves that geometric
    growth of the hard buffer allows."""
    model = Model(KeepingManager(), {"use_storage": True}, "rows")
    x = model.get_variables("x", r=rows, t=terms)
    sizes = []
    for r in range(rows):
        model.add_constraint(SumIt([(k + 1) * x[r, k] for k in range(terms)]) <= 2 * terms)
        sizes.append(sys.getsizeof(model.cnf_storage()))
    literals = sum(len(clause) + 1 for clause in model.cnf_storage().get_hard_clauses())
    assert literals > 100 * rows
    return sizes, math.ceil(math.log2(literals)) + 2


@pytest.mark.parametrize("fill", [merged_one_by_one, filled_by_a_models_rows],
                         ids=["engine merges", "model rows"])
def test_a_storage_filled_by_many_merges_moves_its_buffers_a_logarithmic_number_of_times(fill):
    sizes, most_moves = fill()
    moves = sum(1 for before, after in zip(sizes, sizes[1:]) if after != before)
    assert moves <= most_moves, f"{moves} moves over {len(sizes)} merges"


# ----------------------------------------------------------------------
# Models of many small formulas, built in both modes
# ----------------------------------------------------------------------

ROWS = 4
TERMS = 3


def coefficients(seed):
    rng = random.Random(seed)
    return [[rng.randint(1, 9) for _ in range(TERMS)] for _ in range(ROWS)]


def add_rows(model, weights, parallel=False):
    """One weighted sum per row, each at most half its total, each its own formula."""
    x = model.get_variables("x", r=ROWS, t=TERMS)
    for r, row in enumerate(weights):
        model.add_constraint(SumIt([c * x[r, k] for k, c in enumerate(row)]) <= sum(row) // 2,
                             parallel=parallel)
    return x


def rows_meaning(weights, values):
    return all(sum(c * values[r, k] for k, c in enumerate(row)) <= sum(row) // 2
               for r, row in enumerate(weights))


def rows(model, weights):
    add_rows(model, weights)
    return {}


def parallel_rows(model, weights):
    add_rows(model, weights, parallel=True)
    return {}


def rows_and_a_target(model, weights):
    x = add_rows(model, weights)
    r, t = model.get_indexes("rt")
    model.add_target(Sum(x[r, t], r=range(ROWS), t=range(TERMS)))
    return {"border": ROWS, "minimization": False}


def target_meaning(weights, values):
    return rows_meaning(weights, values) and sum(values.values()) >= ROWS


# A file-mode build assembles the chunk files of parallel dumps by their
# names (every formula's first chunk, then every second one), the storage
# in dump order: the same clauses in another order.
CNF_MODELS = {
    "rows": (rows, {}, rows_meaning, True),
    "rows queued in batches": (rows, {"min_clauses_for_parallel": 40}, rows_meaning, True),
    "parallel rows": (parallel_rows, {}, rows_meaning, False),
    "rows and a target": (rows_and_a_target, {}, target_meaning, True),
}


def build_cnf_both_ways(make, params, weights):
    """(storage text, file text, storage-mode mapping) of one model."""
    built = {}
    for use_storage in (False, True):
        name = "stored" if use_storage else "file"
        manager = KeepingManager()
        model = Model(manager, dict(params, use_storage=use_storage), name)
        border = make(model, weights)
        assert model.build_cnf(**border) is True
        if use_storage:
            built[True] = manager.storage.to_dimacs()
            mapping = model._formula_container.mapping
        else:
            with open(name + ".cnf") as cnf:
                built[False] = cnf.read()
    return built[True], built[False], mapping


@pytest.mark.parametrize("make, params, meaning, same_order", CNF_MODELS.values(), ids=CNF_MODELS.keys())
def test_a_storage_of_many_merges_holds_the_file_modes_clauses_and_their_meaning(
        make, params, meaning, same_order):
    weights = coefficients(seed=3)
    stored, written, mapping = build_cnf_both_ways(make, params, weights)
    if same_order:
        assert stored == written
    else:
        assert sorted(stored.splitlines()) == sorted(written.splitlines())
    clauses = [[int(v) for v in line.split()[:-1]] for line in stored.splitlines()[1:]]
    numbers = {(r, k): mapping[f"x[{r}, {k}]"] for r in range(ROWS) for k in range(TERMS)}
    with Solver(name="cadical153", bootstrap_with=clauses) as solver:
        for bits in itertools.product((0, 1), repeat=ROWS * TERMS):
            values = dict(zip(numbers, bits))
            assumptions = [numbers[key] if bit else -numbers[key] for key, bit in values.items()]
            assert solver.solve(assumptions=assumptions) == meaning(weights, values), values


def test_a_wcnf_storage_of_many_merges_holds_the_file_modes_hard_and_soft_clauses():
    weights = coefficients(seed=7)
    built = {}
    for use_storage in (False, True):
        name = "stored" if use_storage else "file"
        manager = KeepingManager()
        model = Model(manager, {"use_storage": use_storage}, name)
        x = add_rows(model, weights)
        for r, row in enumerate(weights):
            model.add_soft_constraint(SumIt([c * x[r, k] for k, c in enumerate(row)]), weight=r + 1)
        model.add_soft_constraint(x[0, 0], weight=5, minimization=True)
        assert model.build_wcnf() is True
        if use_storage:
            built[True] = manager.storage.to_wcnf()
        else:
            with open(name + ".wcnf") as wcnf:
                built[False] = wcnf.read()
    assert built[True] == built[False]
    assert built[True].count("\nh ") > ROWS and len(built[True].splitlines()) > 2 * ROWS
