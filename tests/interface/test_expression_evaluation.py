"""Expression texts evaluated in the formula namespace, checked against truth."""

import itertools
import random

import pytest
from pysat.solvers import Solver

import zantor.velt_engine.bxpr as bx
from vorn_encoder.core.pboperations import AddOp, Sum as PBSum
from vorn_encoder.core.variable import Variable as CoreVariable
from vorn_encoder.interface.expressions import And, Equiv, Expression, Implication, Sum, SumIt


def clauses_of(formula, manager):
    """The formula's Tseytin clauses over numbered names, and the name table."""
    cnf = formula.tseytin(manager.bx_context, "_bxpr_aux")
    numbers = {}

    def literal(node):
        if isinstance(node, bx.Not):
            return -literal(node.get_args()[0])
        return numbers.setdefault(str(node), len(numbers) + 1)

    def clause(node):
        if isinstance(node, bx.Or):
            return [literal(arg) for arg in node.get_args()]
        return [literal(node)]

    if isinstance(cnf, bx.One):
        return [], numbers
    if isinstance(cnf, bx.Zero):
        return [[]], numbers
    if isinstance(cnf, bx.And):
        return [clause(arg) for arg in cnf.get_args()], numbers
    return [clause(cnf)], numbers


def satisfying_assignments(formula, manager, names):
    """Assignments of `names` under which the formula is satisfiable."""
    clauses, numbers = clauses_of(formula, manager)
    for name in names:
        numbers.setdefault(name, len(numbers) + 1)
    found = set()
    if [] in clauses:
        return found
    with Solver(name="minisat22", bootstrap_with=clauses) as solver:
        for values in itertools.product((0, 1), repeat=len(names)):
            assumptions = [numbers[n] if v else -numbers[n] for n, v in zip(names, values)]
            if solver.solve(assumptions=assumptions):
                found.add(values)
    return found


def test_reference_texts_name_the_elements_they_are_written_for(namespace):
    x = namespace.variable("x", i=3, j=4)
    i, j = namespace.index("i"), namespace.index("j")
    element = namespace.evaluate(x[i, 2 * (j + 1)])
    assert type(element) is CoreVariable
    assert element.name == "x(i,2 * (j + 1))" == str(element.to_bx())
    assert namespace.evaluate(x[0, 3]).name == "x(0,3)"


def test_a_sum_builder_evaluates_to_one_leaf_per_value(namespace):
    x = namespace.variable("x", i=3, j=2)
    i, j = namespace.index("i"), namespace.index("j")
    term = namespace.evaluate(Sum(x[i, j], i=range(3)) - 2 * x[0, j])
    assert type(term) is AddOp and type(term.first_variable) is PBSum
    names = namespace.manager.pb2name
    assert [(names[n], c) for n, c in term.to_maxsat()] == [("x(0,j)", 1), ("x(1,j)", 1), ("x(2,j)", 1), ("x(0,j)", -2)]


def test_grouped_differences_keep_their_meaning_when_evaluated(namespace):
    x = namespace.variable("x", i=3)
    term = namespace.evaluate(x[0] - (x[1] + x[2]))
    names = namespace.manager.pb2name
    assert [(names[n], c) for n, c in term.to_maxsat()] == [("x(0)", 1), ("x(1)", -1), ("x(2)", -1)]


def random_term(rng, elements, depth=3):
    """A random soft expression and its meaning, one (element, coefficient) per leaf."""
    kind = rng.randrange(5) if depth else 0
    depth -= 1
    if kind == 0:
        k = rng.randrange(len(elements))
        return elements[k], [(k, 1)]
    if kind == 1:
        expr, meaning = random_term(rng, elements, depth)
        c = rng.randint(-3, 3)
        return c * expr, [(k, c * w) for k, w in meaning]
    if kind == 2:
        parts = [random_term(rng, elements, depth) for _ in range(rng.randint(1, 3))]
        return SumIt([p[0] for p in parts]), [leaf for p in parts for leaf in p[1]]
    left, lm = random_term(rng, elements, depth)
    right, rm = random_term(rng, elements, depth)
    if kind == 3:
        return left + right, lm + rm
    return left - right, lm + [(k, -w) for k, w in rm]


COMPARISONS = [
    ("<=", lambda e, b: e <= b, lambda v, b: v <= b),
    (">=", lambda e, b: e >= b, lambda v, b: v >= b),
    ("==", lambda e, b: e == b, lambda v, b: v == b),
]


@pytest.mark.parametrize("seed", range(40))
def test_a_random_comparison_holds_exactly_where_its_formula_is_satisfiable(namespace, seed):
    rng = random.Random(seed)
    n = rng.randint(1, 5)
    x = namespace.variable("x", i=n)
    elements = [x[k] for k in range(n)]
    term, meaning = random_term(rng, elements)
    low = sum(min(w, 0) for _, w in meaning)
    high = sum(max(w, 0) for _, w in meaning)
    bound = rng.randint(low - 2, high + 2)
    _, compare, holds = COMPARISONS[seed % 3]
    formula = namespace.evaluate(compare(term, bound))
    names = [f"x({k})" for k in range(n)]
    expected = {
        values
        for values in itertools.product((0, 1), repeat=n)
        if holds(sum(w * values[k] for k, w in meaning), bound)
    }
    assert satisfying_assignments(formula, namespace.manager, names) == expected
    # every encoder auxiliary got a name, numbered from 0 in one block
    aux = sorted(str(v) for v in formula.support() if str(v).startswith("_pbct_aux"))
    assert aux == sorted(f"_pbct_aux_{k}" for k in range(namespace.manager.cnt_pbvar))


def test_comparisons_inside_boolean_structure_keep_their_meaning(namespace):
    x = namespace.variable("x", i=4)
    i = namespace.index("i")
    at_most_one = Sum(x[i], i=range(4)) <= 1
    rule = And(Implication(x[0], x[1]) & at_most_one) | Equiv(x[2], x[3]) & ~(SumIt([x[2], x[3]]) == 0)
    formula = namespace.evaluate(rule)
    names = [f"x({k})" for k in range(4)]
    expected = {
        v
        for v in itertools.product((0, 1), repeat=4)
        if ((not v[0] or v[1]) and sum(v) <= 1) or (v[2] == v[3] and v[2] + v[3] != 0)
    }
    assert satisfying_assignments(formula, namespace.manager, names) == expected


def test_auxiliary_names_restart_after_a_reset(namespace):
    x = namespace.variable("x", i=3)
    constraint = SumIt([x[0], 2 * x[1], 3 * x[2]]) <= 3
    first = namespace.evaluate(constraint)
    count = namespace.manager.cnt_pbvar
    assert count > 0
    namespace.manager.reset()
    second = namespace.evaluate(constraint)
    assert namespace.manager.cnt_pbvar == count
    assert sorted(map(str, first.support())) == sorted(map(str, second.support()))


@pytest.mark.parametrize("minimization", [True, False, 1, 0])
def test_a_soft_term_costs_its_value_up_to_a_constant(namespace, minimization):
    x = namespace.variable("x", i=3)
    term = 3 * x[0] - 2 * x[1] + x[2] - x[0] + 0 * x[1]
    coefficients = [(0, 3), (1, -2), (2, 1), (0, -1), (1, 0)]
    conjunction, weights = namespace.evaluate((1 * term).maxsat(minimization))
    literals = list(conjunction.get_args())
    assert isinstance(conjunction, bx.And) and len(literals) == 5
    assert weights == [3, 2, 1, 1, 0]
    sign = 1 if minimization else -1
    offsets = set()
    for values in itertools.product((0, 1), repeat=3):
        def true(lit):
            text = str(lit)
            return values[int(text[-2])] == (0 if text.startswith("~") else 1)

        falsified = sum(w for lit, w in zip(literals, weights) if not true(lit))
        value = sum(c * values[k] for k, c in coefficients)
        offsets.add(falsified - sign * value)
    assert len(offsets) == 1


def test_an_expression_text_is_evaluated_anew_each_time(namespace):
    x = namespace.variable("x", i=2)
    constraint = x[0] + x[1] >= 1
    assert str(namespace.evaluate(constraint)) == str(namespace.evaluate(constraint))
    assert isinstance(namespace.evaluate(Expression("bx.one()")), bx.One)


def leaf_names(namespace, term):
    names = namespace.manager.pb2name
    return [(names[n], c) for n, c in term.to_maxsat()]


def test_a_sum_of_a_hundred_thousand_summands_built_by_plus_evaluates(namespace):
    n = 100_000
    x = namespace.variable("x", i=n)
    total = x[0]
    for k in range(1, n):
        total = total + x[k] if k % 3 else total - x[k]
    term = namespace.evaluate(total)
    assert leaf_names(namespace, term) == [(f"x({k})", 1 if k % 3 or k == 0 else -1) for k in range(n)]


@pytest.mark.parametrize("count", [2, 3, 500, 501, 502])
def test_long_and_short_chains_give_the_same_leaves(namespace, count):
    x = namespace.variable("x", i=count)
    chain = x[0]
    for k in range(1, count):
        chain = chain - (x[k] + x[0]) if k % 2 else chain + 2 * x[k]
    text = str(chain)
    assert text.startswith("Sum(*[") == (count > 500)
    expected = [("x(0)", 1)]
    for k in range(1, count):
        expected += [(f"x({k})", -1), ("x(0)", -1)] if k % 2 else [(f"x({k})", 2)]
    assert leaf_names(namespace, namespace.evaluate(chain)) == expected


def test_a_short_chain_keeps_the_plain_text_and_copies_carry_it():
    import copy
    import pickle

    a, b, c = Expression("a"), Expression("b"), Expression("c")
    chain = a + b - c - (a + b)
    assert str(chain) == "a + b - c - (a + b)" == chain.expression
    for twin in (copy.deepcopy(a + b - c), pickle.loads(pickle.dumps(a + b - c))):
        assert (twin.expression, twin.soft, type(twin)) == ("a + b - c", True, Expression)
    assert (a + b).expression == "a + b" and str(a + b + c) == "a + b + c"
