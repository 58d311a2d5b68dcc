"""Simplification and the Tseytin transformation checked against truth.

Random formulas are drawn as plain Python trees, evaluated by the small
evaluator below, built with the engine, and compared on every assignment of
their variables: the built formula must have the tree's value, and the
transformed clauses must be satisfiable (over the new variables) exactly
where the tree is true.
"""

import itertools
import random

import pytest
from pysat.solvers import Solver

import zantor.velt_engine.bxpr as bx

NAMES = ["a", "b", "c(0,1)", "d", "e"]
PREFIX = "_bxpr_aux"


# --- the independent meaning -------------------------------------------------

def evaluate(tree, values):
    op = tree[0]
    if op == "var":
        return values[tree[1]]
    if op == "const":
        return tree[1]
    args = [evaluate(t, values) for t in tree[1:]]
    if op == "not":
        return not args[0]
    if op in ("and", "and_"):
        return all(args)
    if op == "or":
        return any(args)
    if op == "xor":
        return sum(args) % 2 == 1
    if op == "eq":
        return len(set(args)) <= 1
    if op == "impl":
        return (not args[0]) or args[1]
    if op == "ite":
        return args[1] if args[0] else args[2]
    raise AssertionError(op)


def random_tree(rng, depth):
    if depth == 0 or rng.random() < 0.2:
        if rng.random() < 0.1:
            return ("const", rng.random() < 0.5)
        return ("var", rng.choice(NAMES))
    op = rng.choice(["not", "and", "or", "xor", "eq", "impl", "ite", "and_"])
    if op == "not":
        return ("not", random_tree(rng, depth - 1))
    if op == "impl":
        return ("impl", random_tree(rng, depth - 1), random_tree(rng, depth - 1))
    if op == "ite":
        return ("ite",) + tuple(random_tree(rng, depth - 1) for _ in range(3))
    n = rng.choice([0, 1, 2, 2, 3, 4])
    return (op,) + tuple(random_tree(rng, depth - 1) for _ in range(n))


def build(tree, ctx):
    op = tree[0]
    if op == "var":
        return ctx.get_var(tree[1])
    if op == "const":
        return bx.one() if tree[1] else bx.zero()
    args = [build(t, ctx) for t in tree[1:]]
    if op == "not":
        return ~args[0]
    if op == "impl":
        return bx.impl_s(*args)
    if op == "ite":
        return bx.ite_s(*args)
    return {"and": bx.and_s, "or": bx.or_s, "xor": bx.xor_s, "eq": bx.eq_s, "and_": bx.and_}[op](args)


# --- reading engine results back ---------------------------------------------

def literal(f):
    """(name, negated) of a literal, read from its class and text form."""
    if isinstance(f, bx.Variable):
        return str(f), False
    assert isinstance(f, bx.Not), type(f)
    (v,) = f.get_args()
    assert isinstance(v, bx.Variable)
    assert str(f) == "~" + str(v)
    return str(v), True


def clauses_of(result):
    """The clause list of a transformed formula; checks its shape."""
    if isinstance(result, bx.One):
        return []
    if isinstance(result, bx.Zero):
        return [[]]
    items = result.get_args() if isinstance(result, bx.And) else [result]
    clauses = []
    for c in items:
        lits = c.get_args() if isinstance(c, bx.Or) else [c]
        assert lits, "an empty disjunction in a result"
        clauses.append([literal(x) for x in lits])
    return clauses


def engine_value(f, values):
    """The value of an engine formula, walked through its classes and args."""
    if isinstance(f, bx.Variable):
        return values[str(f)]
    if isinstance(f, bx.One):
        return True
    if isinstance(f, bx.Zero):
        return False
    args = [engine_value(a, values) for a in f.args]
    for cls, meaning in [
        (bx.Not, lambda a: not a[0]),
        (bx.And, all),
        (bx.Or, any),
        (bx.Xor, lambda a: sum(a) % 2 == 1),
        (bx.Eq, lambda a: len(set(a)) <= 1),
        (bx.Impl, lambda a: (not a[0]) or a[1]),
        (bx.Ite, lambda a: a[1] if a[0] else a[2]),
    ]:
        if isinstance(f, cls):
            return meaning(args)
    raise AssertionError(type(f))


def assignments(names):
    for bits in itertools.product([False, True], repeat=len(names)):
        yield dict(zip(names, bits))


def check_against_truth(tree, ctx=None):
    ctx = ctx or bx.Context()
    f = build(tree, ctx)
    input_names = {str(v) for v in f.support()}
    result = f.tseytin(ctx, PREFIX)
    clauses = clauses_of(result)

    # New variables: prefix_0 .. prefix_(n-1), each used, none from the input.
    used = {name for c in clauses for name, _ in c}
    aux = used - input_names
    assert aux == {f"{PREFIX}_{i}" for i in range(len(aux))}
    assert {str(v) for v in result.support()} == used
    assert input_names.isdisjoint({f"{PREFIX}_{i}" for i in range(len(aux))})

    numbers = {name: i + 1 for i, name in enumerate(NAMES + sorted(aux))}
    with Solver(name="minisat22", bootstrap_with=[
        [-numbers[n] if neg else numbers[n] for n, neg in c] for c in clauses
    ]) as solver:
        for values in assignments(NAMES):
            truth = evaluate(tree, values)
            assert engine_value(f, values) == truth, (tree, values)
            assumptions = [numbers[n] if values[n] else -numbers[n] for n in NAMES]
            assert solver.solve(assumptions=assumptions) == truth, (tree, values)
    return f, result


@pytest.mark.parametrize("seed", range(40))
def test_random_formulas_keep_their_meaning_through_simplification_and_tseytin(seed):
    rng = random.Random(seed)
    for _ in range(25):
        check_against_truth(random_tree(rng, rng.randint(1, 5)))


@pytest.mark.parametrize(
    "tree",
    [
        ("xor", ("var", "a"), ("var", "b"), ("var", "c(0,1)"), ("var", "d"), ("var", "e")),
        ("eq", ("var", "a"), ("not", ("var", "b")), ("or", ("var", "c(0,1)"), ("var", "d"))),
        ("not", ("xor", ("var", "a"), ("and", ("var", "b"), ("var", "e")), ("var", "d"))),
        ("ite", ("xor", ("var", "a"), ("var", "b")), ("eq", ("var", "c(0,1)"), ("var", "d")),
         ("impl", ("var", "e"), ("var", "a"))),
        ("or", ("and", ("var", "a"), ("var", "b")), ("not", ("or", ("var", "d"), ("var", "e")))),
        ("not", ("impl", ("or", ("var", "a"), ("var", "b")), ("and", ("var", "d"), ("var", "e")))),
        ("and_", ("const", True), ("or", ("var", "a"), ("var", "b"))),
        ("and_", ("const", False), ("var", "a")),
        ("and_", ("and_", ("const", True)), ("xor", ("var", "a"), ("and_", ("const", True)))),
        ("or", ("and_", ("var", "a"), ("not", ("var", "a"))), ("var", "b")),
        ("xor", ("and_",), ("var", "a")),
    ],
)
def test_chosen_formulas_over_every_operator_against_truth(tree):
    check_against_truth(tree)


def test_a_shared_subformula_is_defined_once_per_polarity():
    ctx = bx.Context()
    a, b, c, d = (ctx.get_var(n) for n in "abcd")
    shared = bx.xor_s([a, b, c])
    f = bx.and_s([bx.or_s([shared, d]), bx.or_s([~shared, ~d]), bx.impl_s(d, shared)])
    result = f.tseytin(ctx, "t")
    names = {str(v) for v in result.support()} - {"a", "b", "c", "d"}
    # one variable for the exclusive or, one for its inner link
    assert names == {"t_0", "t_1"}


# --- clause form in, clause form out ----------------------------------------

@pytest.fixture
def abc(ctx):
    return ctx.get_var("a"), ctx.get_var("b"), ctx.get_var("c")


@pytest.mark.parametrize(
    "make",
    [
        lambda a, b, c: a,
        lambda a, b, c: ~a,
        lambda a, b, c: bx.or_s([a, ~b, c]),
        lambda a, b, c: bx.and_s([bx.or_s([a, ~b]), c, ~a, bx.or_s([b, c])]),
        lambda a, b, c: bx.and_([a, ~b, a]),
        lambda a, b, c: bx.and_([bx.or_s([c, a])]),
        lambda a, b, c: bx.one(),
        lambda a, b, c: bx.zero(),
    ],
)
def test_a_formula_in_clause_form_comes_back_unchanged(ctx, abc, make):
    f = make(*abc)
    before = [str(x) for x in f.get_args()] if isinstance(f, bx.And) else None
    result = f.tseytin(ctx, PREFIX)
    assert result is f
    if before is not None:
        assert [str(x) for x in result.get_args()] == before


def test_clauses_of_a_mixed_top_level_stay_in_order_before_the_definitions(ctx, abc):
    a, b, c = abc
    x = bx.xor_s([a, b])
    f = bx.and_s([bx.or_s([a, b]), ~c, x, bx.or_s([~a, c])])
    result = f.tseytin(ctx, "p")
    texts = [str(cl) for cl in result.get_args()]
    assert texts[:4] == ["Or(a, b)", "~c", "p_0", "Or(~a, c)"]
    assert result.get_args()[0] is f.get_args()[0]


def test_an_empty_conjunction_becomes_one(ctx):
    assert isinstance(bx.and_([]).tseytin(ctx, PREFIX), bx.One)


def test_the_same_formula_gives_the_same_clauses_every_time():
    texts = []
    for _ in range(3):
        ctx = bx.Context()
        f = build(random_tree(random.Random(7), 6), ctx)
        result = f.tseytin(ctx, PREFIX)
        texts.append([[f"{'-' if neg else ''}{n}" for n, neg in c] for c in clauses_of(result)])
    assert texts[0] == texts[1] == texts[2]


def test_a_prefix_already_used_by_the_input_is_refused(ctx, abc):
    a, b, _ = abc
    taken = ctx.get_var("q_0")
    f = bx.xor_s([a, b, taken])
    with pytest.raises(ValueError, match="q_0"):
        f.tseytin(ctx, "q")
    assert isinstance(f.tseytin(ctx, "r"), bx.And)


def test_deep_formulas_transform_without_recursion(ctx):
    vs = [ctx.get_var(f"v{i}") for i in range(40)]
    f = vs[0]
    for i in range(200_000):
        f = bx.ite_s(vs[i % 40], f, ~vs[(i + 3) % 40]) if i % 3 else bx.impl_s(f, vs[(i + 1) % 40])
    result = f.tseytin(ctx, PREFIX)
    assert isinstance(result, bx.And)
    aux = [v for v in result.support() if PREFIX in str(v)]
    assert sorted(int(str(v).rsplit("_", 1)[1]) for v in aux) == list(range(len(aux)))


def test_a_large_clause_set_with_one_other_constraint_keeps_its_clauses(ctx):
    vs = [ctx.get_var(f"x{i}") for i in range(1000)]
    clauses = [bx.or_s([vs[i % 1000], ~vs[(i + 1) % 1000], vs[(i + 2) % 1000]]) for i in range(20_000)]
    f = bx.and_s(clauses + [bx.xor_s(vs[:5])])
    result = f.tseytin(ctx, PREFIX)
    args = result.get_args()
    assert all(args[i] is clauses[i] for i in range(len(clauses)))
    assert len([v for v in result.support() if PREFIX in str(v)]) == 4


def dag_value(f, values, memo):
    """engine_value with one evaluation per shared node.

    Keyed by the formula itself (equal and hashed by node), not by id(): the
    Python objects handed out for arguments are short-lived."""
    key = f
    if key not in memo:
        if isinstance(f, bx.Variable):
            memo[key] = values[str(f)]
        elif isinstance(f, (bx.One, bx.Zero)):
            memo[key] = isinstance(f, bx.One)
        else:
            args = [dag_value(a, values, memo) for a in f.args]
            memo[key] = engine_value_of(f, args)
    return memo[key]


def engine_value_of(f, args):
    if isinstance(f, bx.Not):
        return not args[0]
    if isinstance(f, bx.And):
        return all(args)
    if isinstance(f, bx.Or):
        return any(args)
    if isinstance(f, bx.Xor):
        return sum(args) % 2 == 1
    if isinstance(f, bx.Eq):
        return len(set(args)) <= 1
    if isinstance(f, bx.Impl):
        return (not args[0]) or args[1]
    if isinstance(f, bx.Ite):
        return args[1] if args[0] else args[2]
    raise AssertionError(type(f))


@pytest.mark.parametrize("seed", range(30))
def test_formulas_with_shared_subformulas_transform_against_truth(seed):
    rng = random.Random(1000 + seed)
    ctx = bx.Context()
    pool = [ctx.get_var(n) for n in NAMES]
    for _ in range(rng.randint(5, 40)):
        a, b, c = (rng.choice(pool) for _ in range(3))
        make = rng.choice([
            lambda: bx.and_s([a, ~b]), lambda: bx.or_s([a, b, ~c]), lambda: bx.xor_s([a, b, c]),
            lambda: bx.eq_s([a, ~b, c]), lambda: bx.impl_s(a, ~b), lambda: bx.ite_s(a, b, c),
            lambda: bx.and_([a, b]), lambda: ~a,
        ])
        pool.append(make())
    f = rng.choice([bx.and_s, bx.or_s, bx.xor_s, bx.eq_s])(pool[-4:])
    result = f.tseytin(ctx, "s")
    clauses = clauses_of(result)
    aux = sorted({n for c in clauses for n, _ in c} - set(NAMES))
    assert aux == sorted(f"s_{i}" for i in range(len(aux)))
    numbers = {name: i + 1 for i, name in enumerate(NAMES + aux)}
    with Solver(name="minisat22", bootstrap_with=[
        [-numbers[n] if neg else numbers[n] for n, neg in c] for c in clauses
    ]) as solver:
        for values in assignments(NAMES):
            truth = dag_value(f, values, {})
            assumptions = [numbers[n] if values[n] else -numbers[n] for n in NAMES]
            assert solver.solve(assumptions=assumptions) == truth, values


def test_builders_take_tuples_as_well_as_lists(abc):
    a, b, c = abc
    assert [str(x) for x in bx.and_s((a, b)).args] == ["a", "b"]
    assert len(bx.and_((a, a, c)).args) == 3
