"""Formulas with foralls, Tseytin-transformed and written by the container, are
checked against their meaning: for every assignment of the model variables
the written CNF is satisfiable exactly when every instance of every formula
holds (its pseudo-Boolean auxiliaries free in each instance), and the optimum
of a written WCNF is the least cost found by enumeration."""

import itertools
import os
import random

import pytest
from pysat.examples.rc2 import RC2
from pysat.formula import WCNF
from pysat.solvers import Solver

from zantor.velt_engine import bxpr as bx
from vorn_encoder.core.dumper import WriteType
from vorn_encoder.core.formula_container import FormulaContainer
from vorn_encoder.interface.variables import Variable

RANGE = range(3)  # i runs over 0..2; x has 4 elements so that x(i + 1) exists
REFS = ["x(i)", "x(i + 1)", "y(i)", "y(2 - i)"]
PB_AUX = ["_pbct_aux_0", "_pbct_aux_1"]


def model_variables():
    return {"x": Variable("x", {"i": 4}, 1), "y": Variable("y", {"i": 3}, 5)}


def ref_number(text, i):
    name, index = text[0], eval(text[2:-1], {"i": i})
    return 1 + index if name == "x" else 5 + index


def random_tree(rng, depth):
    if depth == 0 or rng.random() < 0.25:
        return ("atom", rng.choice(REFS + PB_AUX))
    op = rng.choice(["not", "and", "or", "xor", "eq", "impl", "ite"])
    arity = {"not": 1, "impl": 2, "ite": 3}.get(op, rng.randint(2, 3))
    return (op,) + tuple(random_tree(rng, depth - 1) for _ in range(arity))


def to_bx(tree, ctx):
    op, args = tree[0], tree[1:]
    if op == "atom":
        return ctx.get_var(args[0])
    subs = [to_bx(a, ctx) for a in args]
    return {
        "not": lambda: ~subs[0],
        "and": lambda: bx.and_s(subs),
        "or": lambda: bx.or_s(subs),
        "xor": lambda: bx.xor_s(subs),
        "eq": lambda: bx.eq_s(subs),
        "impl": lambda: bx.impl_s(*subs),
        "ite": lambda: bx.ite_s(*subs),
    }[op]()


def holds(tree, value):
    op, args = tree[0], tree[1:]
    if op == "atom":
        return value(args[0])
    vals = [holds(a, value) for a in args]
    if op == "not":
        return not vals[0]
    if op == "and":
        return all(vals)
    if op == "or":
        return any(vals)
    if op == "xor":
        return sum(vals) % 2 == 1
    if op == "eq":
        return len(set(vals)) == 1
    if op == "impl":
        return (not vals[0]) or vals[1]
    return vals[1] if vals[0] else vals[2]


def instance_holds(tree, assignment, i):
    """True when some values of the instance's own auxiliaries satisfy it."""
    for aux in itertools.product([False, True], repeat=len(PB_AUX)):
        def value(atom):
            if atom in PB_AUX:
                return aux[PB_AUX.index(atom)]
            return assignment[ref_number(atom, i) - 1]
        if holds(tree, value):
            return True
    return False


def add_formulas(container, trees, write_type, parallel):
    for tree in trees:
        ctx = bx.Context()
        formula = to_bx(tree, ctx).tseytin(ctx, "_bxpr_aux")
        if isinstance(formula, (bx.One, bx.Zero)):
            # the model drops the one and refuses the other; here only the meaning counts
            formula = bx.and_([]) if isinstance(formula, bx.One) else bx.and_([bx.or_s([
                ctx.get_var("x(i)")]), ~ctx.get_var("x(i)")])
        shift_bx = sum(1 for var in formula.support() if "_bxpr_aux" in str(var))
        container.add_hard_constraint(formula, {"i": RANGE}, len(PB_AUX), shift_bx,
                                      write_type, parallel)


def read_clauses(path):
    with open(path) as f:
        header = f.readline().split()
        return header, [[int(t) for t in line.split()[:-1]] for line in f]


@pytest.fixture
def workdir(workdir):
    # A bare container writes its part files into "tmp", which only a Model makes.
    os.mkdir("tmp")
    return workdir


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("write_type, parallel",
                         [(WriteType.All, False), (WriteType.Part, False), (WriteType.All, True)])
def test_a_written_cnf_is_satisfiable_exactly_when_its_formulas_hold(workdir, seed, write_type,
                                                                     parallel):
    rng = random.Random(seed)
    trees = [random_tree(rng, 3) for _ in range(3)]
    files = FormulaContainer("tmp", model_variables(), 8, 1, False)
    add_formulas(files, trees, write_type, parallel)
    files.build_cnf_formula("out")
    header, clauses = read_clauses("out.cnf")
    assert header[:2] == ["p", "cnf"] and int(header[3]) == len(clauses)
    assert max((abs(lit) for c in clauses for lit in c), default=0) <= int(header[2])

    storage = FormulaContainer("tmp", model_variables(), 8, 1, True)
    add_formulas(storage, trees, write_type, parallel)
    storage.build_cnf_formula("out")
    assert sorted(storage.cnf_storage().get_hard_clauses()) == sorted(clauses)

    with Solver(name="cadical153", bootstrap_with=clauses) as solver:
        for assignment in itertools.product([False, True], repeat=7):
            meaning = all(instance_holds(t, assignment, i) for t in trees for i in RANGE)
            assumptions = [n + 1 if value else -(n + 1) for n, value in enumerate(assignment)]
            assert solver.solve(assumptions=assumptions) == meaning, assignment


@pytest.mark.parametrize("seed", range(4))
def test_the_optimum_of_a_written_wcnf_is_the_least_cost_of_its_soft_clauses(workdir, seed):
    rng = random.Random(100 + seed)
    trees = [random_tree(rng, 2) for _ in range(2)]
    soft = [(rng.choice(["", "~"]) + rng.choice(REFS), rng.randint(0, 4)) for _ in range(4)]
    c = FormulaContainer("tmp", model_variables(), 8, 1, False)
    add_formulas(c, trees, WriteType.All, False)
    ctx = bx.Context()
    units = bx.and_([~ctx.get_var(t[1:]) if t.startswith("~") else ctx.get_var(t)
                     for t, _ in soft])
    c.add_soft_formula(units, [w for _, w in soft], {"i": RANGE}, 0, 0, WriteType.Part)
    c.build_wcnf_formula("out")

    wcnf = WCNF()
    with open("out.wcnf") as f:
        header = f.readline().split()
        lines = [line.split() for line in f]
    assert header[:2] == ["p", "wcnf"] and int(header[3]) == len(lines)
    for fields in lines:
        lits = [int(t) for t in fields[1:-1]]
        if fields[0] == "h":
            wcnf.append(lits)
        else:
            wcnf.append(lits, weight=int(fields[0]))

    best = None
    for assignment in itertools.product([False, True], repeat=7):
        if not all(instance_holds(t, assignment, i) for t in trees for i in RANGE):
            continue
        cost = 0
        for i in RANGE:
            for text, weight in soft:
                value = assignment[ref_number(text.lstrip("~"), i) - 1]
                if value == text.startswith("~"):
                    cost += weight
        best = cost if best is None else min(best, cost)
    if best is None:
        with Solver(name="cadical153", bootstrap_with=wcnf.hard) as solver:
            assert not solver.solve()
    else:
        with RC2(wcnf) as rc2:
            assert rc2.compute() is not None
            assert rc2.cost == best
    assert c.hard_weight == 1 + 3 * sum(w for _, w in soft)
