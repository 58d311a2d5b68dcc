"""A constraint that is one comparison takes its clause templates straight from
the encoder's clauses; every output is the one the formula road gives.

Each case is built twice, once with that road closed, and the outputs are
compared byte for byte: CNF file and mapping file (or the storage's DIMACS
text), the warnings and errors, and the clauses' truth."""

import logging
import os
import random

import pytest
import zantor.velt_engine as ve

from vorn_encoder import Model, Sum, SumIt, WriteType
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.interface.model import Model as _Model

COMPARATORS = ("<=", ">=", "==")


def compare(term, comparator, bound):
    if comparator == "<=":
        return term <= bound
    if comparator == ">=":
        return term >= bound
    return term == bound


def random_comparison(rng, x, size):
    """Weighted, with zero, negative and repeated terms; the bound from far below to far above."""
    count = rng.randint(1, 7)
    scale = rng.choice([3, 10 ** 6])
    terms = [(rng.randint(-scale, scale), rng.randrange(size)) for _ in range(count)]
    if rng.random() < 0.3:
        terms[0] = (0, terms[0][1])
    reach = sum(abs(c) for c, _ in terms)
    bound = rng.randint(-reach - 2, reach + 2)
    comparator = rng.choice(COMPARATORS)
    if rng.random() < 0.3:  # plain
        term = SumIt([x[k] for _, k in terms])
    else:
        term = SumIt([c * x[k] for c, k in terms])
    return term, comparator, bound


def outputs(tmp_path, tag, build):
    """Files written by `build` in a directory of their own, with the log's warnings
    and errors and the exception raised, if any."""
    work = tmp_path / tag
    work.mkdir()
    old = os.getcwd()
    os.chdir(work)
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: records.append((record.levelname, record.getMessage()))
    logger = logging.getLogger("vorn_encoder")
    logger.addHandler(handler)
    try:
        try:
            build()
            failure = None
        except Exception as error:  # the failure is part of the behaviour
            failure = (type(error).__name__, str(error))
    finally:
        logger.removeHandler(handler)
        os.chdir(old)
    files = {p.relative_to(work).as_posix(): p.read_bytes()
             for p in sorted(work.rglob("*")) if p.is_file()}
    return files, records, failure


def both_roads(tmp_path, monkeypatch, build):
    taken = []
    with monkeypatch.context() as patch:
        road = FormulaPB.to_clause_templates
        patch.setattr(FormulaPB, "to_clause_templates",
                      lambda *args: taken.append(1) or road(*args))
        direct = outputs(tmp_path, "direct", build)
    assert taken  # the comparisons took the road
    with monkeypatch.context() as patch:
        patch.setattr(_Model, "_Model__encoded_comparison", lambda self, *args, **kw: None)
        formula = outputs(tmp_path, "formula", build)
    assert direct == formula
    return direct


def storage_text(model):
    storage = model.cnf_storage()
    storage.write_dimacs("storage.cnf")


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("use_storage", [False, True])
def test_random_comparisons_alone(tmp_path, monkeypatch, seed, use_storage):
    def build():
        rng = random.Random(seed)
        model = Model(ve.manager(), {"use_storage": use_storage}, "m")
        x = model.get_variables("x", a=5)
        y = model.get_variables("y", a=2)
        model.add_constraint(y[0] | ~y[1])
        for _ in range(3):
            term, comparator, bound = random_comparison(rng, x, 5)
            model.add_constraint(compare(term, comparator, bound),
                                 rng.choice([WriteType.All, WriteType.Part]),
                                 parallel=rng.random() < 0.3)
        model.build_cnf(True)
        if use_storage:
            storage_text(model)
    both_roads(tmp_path, monkeypatch, build)


@pytest.mark.parametrize("comparator", COMPARATORS)
@pytest.mark.parametrize("bound", [-1, 0, 2, 5, 9])
def test_comparisons_over_foralls(tmp_path, monkeypatch, comparator, bound):
    def build():
        model = Model(None, {"use_storage": False, "min_clauses_for_parallel": 2}, "m")
        x = model.get_variables("x", a=4, b=6)
        i, j = model.get_indexes(["i", "j"])
        model.add_constraint(compare(Sum(x[i, j], j=range(6)), comparator, bound), i=range(4))
        model.add_constraint(compare(SumIt([3 * x[i, 0], -2 * x[i + 1, 5], 5 * x[i, 2]]),
                                     comparator, bound), WriteType.Part, True, i=range(3))
        model.build_cnf(True)
    files, _, failure = both_roads(tmp_path, monkeypatch, build)
    assert failure is not None or "m.cnf" in files


@pytest.mark.parametrize("constraint, foralls", [
    (lambda x, i, j: Sum(x[i, j], j=range(6)) <= 2, {}),       # index i without values
    (lambda x, i, j: SumIt([x[i, 0], x[i + 1, 0]]) >= 1, {"i": range(4)}),  # x(4,0) at i=3
    (lambda x, i, j: SumIt([x[0, 0], x[1, 7]]) <= 1, {}),       # a constant out of range
    (lambda x, i, j: SumIt([x[0, 0], 0 * x[1, 7]]) <= 1, {}),   # ... with coefficient zero
    (lambda x, i, j: SumIt([x[0, 0], x[1, 1]]) <= -1, {"i": range(2)}),  # contradiction
    (lambda x, i, j: SumIt([x[0, 0], x[1, 1]]) <= 2, {}),       # tautology
    (lambda x, i, j: SumIt([x[i, 0], x[i, 1]]) == 1, {"i": []}),  # no combination
])
def test_refusals_and_warnings_alike(tmp_path, monkeypatch, constraint, foralls):
    def build():
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=4, b=6)
        i, j = model.get_indexes(["i", "j"])
        try:
            model.add_constraint(constraint(x, i, j), **foralls)
        finally:
            model.add_constraint(x[0, 0] | x[1, 1])
            model.build_cnf(True)
    both_roads(tmp_path, monkeypatch, build)


@pytest.mark.parametrize("minimization", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_target_rebuilt_for_several_borders(tmp_path, monkeypatch, seed, minimization):
    def build():
        rng = random.Random(seed)
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=6)
        term, comparator, bound = random_comparison(rng, x, 6)
        model.add_constraint(compare(term, comparator, bound))
        values = [rng.choice([-4, -1, 0, 2, 7, 10 ** 6]) for _ in range(6)]
        model.add_target(SumIt([v * x[k] for k, v in enumerate(values)]),
                         parallel=rng.random() < 0.5)
        reach = sum(abs(v) for v in values)
        for border in sorted({-reach - 1, -3, 0, 5, reach // 2, reach + 1}):
            model.build_cnf(True, border, minimization, output_base="b{}".format(border))
    both_roads(tmp_path, monkeypatch, build)


@pytest.mark.parametrize("comparator", COMPARATORS)
def test_truth_of_the_clauses(tmp_path, monkeypatch, comparator):
    """The road's clauses mean the comparison: every assignment of the compared
    variables, checked by a solver on the CNF with those units added."""
    pysat = pytest.importorskip("pysat.solvers")
    coefficients = [3, -2, 5, 1, 0]
    bound = 3

    def build():
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=5)
        model.add_constraint(compare(SumIt([c * x[k] for k, c in enumerate(coefficients)]),
                                     comparator, bound))
        model.build_cnf()

    files, _, failure = both_roads(tmp_path, monkeypatch, build)
    assert failure is None
    lines = files["m.cnf"].decode().splitlines()
    clauses = [[int(v) for v in line.split()[:-1]] for line in lines
               if line and line[0] not in "pc"]
    for bits in range(1 << 5):
        values = [(bits >> k) & 1 for k in range(5)]
        total = sum(c * v for c, v in zip(coefficients, values))
        expected = {"<=": total <= bound, ">=": total >= bound, "==": total == bound}[comparator]
        with pysat.Minisat22(bootstrap_with=clauses) as solver:
            units = [k + 1 if v else -(k + 1) for k, v in enumerate(values)]
            assert solver.solve(assumptions=units) == expected


def test_with_debug_logging_the_formula_is_built_and_the_outputs_stay(tmp_path, monkeypatch):
    def build():
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=6)
        model.add_constraint(SumIt([3 * x[0], -2 * x[1], 5 * x[2], x[3]]) <= 4)
        model.add_target(SumIt([x[k] for k in range(6)]))
        model.build_cnf(True, 3, True)

    taken = []
    road = FormulaPB.to_clause_templates
    monkeypatch.setattr(FormulaPB, "to_clause_templates",
                        lambda *args: taken.append(1) or road(*args))
    quiet = outputs(tmp_path, "quiet", build)
    assert len(taken) == 2
    logger = logging.getLogger("vorn_encoder")
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        debugged = outputs(tmp_path, "debugged", build)
    finally:
        logger.setLevel(level)
    assert len(taken) == 2  # the formula road, which the debug log shows
    assert quiet == debugged
