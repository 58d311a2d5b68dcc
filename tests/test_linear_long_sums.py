"""Linear sums of thousands of terms, however they are built, as rows and objectives.

The coefficients a model hands to the solver are checked against the same
sum computed directly with the compiled arithmetic (one-term compiled
expressions put together by the same operators), and the optimum against
the `SumIt` of the same terms and against the fractional knapsack's greedy
optimum.
"""

import copy
import pickle
import random
from fractions import Fraction

import pytest
from zantor.velt_engine import linsolver

from vorn_encoder._exceptions import FormulaError
from vorn_encoder.linear_parser import LinearModel, SolutionStatus, Sum, SumIt, VariableType
from vorn_encoder.linear_parser.compiled_linear_expressions import CompiledSum
from vorn_encoder.linear_parser.expression_texts import evaluated_text
from vorn_encoder.linear_parser.linear_expression import LinearExpression, LinearVariableProxy

LONG = 3200
SIZES = [5, 33, LONG]  # short sums keep their shown form; long ones are evaluated as one list
FLAT_HINT = "Write it flat instead"


class RecordingSolver:
    """The engine's solver, with every row and every cost call noted."""

    def __init__(self):
        self._solver = _REAL_SOLVER()
        self.rows = []
        self.costs = {}

    def addRow(self, lower, upper, count, columns, coefficients):
        self.rows.append((lower, upper, list(columns), list(coefficients)))
        return self._solver.addRow(lower, upper, count, columns, coefficients)

    def changeColsCost(self, count, columns, costs):
        self.costs.update(zip(columns.tolist(), costs.tolist()))
        return self._solver.changeColsCost(count, columns, costs)

    def __getattr__(self, name):
        return getattr(self._solver, name)


_REAL_SOLVER = linsolver.LinearSolver


@pytest.fixture
def recorded(monkeypatch):
    """The solvers of the models made from now on."""
    made = []

    def make():
        made.append(RecordingSolver())
        return made[-1]

    monkeypatch.setattr(linsolver, "LinearSolver", make)
    return made


def weights_and_values(n, seed=7):
    rng = random.Random(seed)
    return [rng.randint(1, 60) for _ in range(n)], [rng.randint(1, 90) for _ in range(n)]


# -- ways of building one sum of the given terms, in their order ----------------------


def plus_assign(terms, zero):
    total = terms[0]
    for term in terms[1:]:
        total += term
    return total


def plus(terms, zero):
    total = terms[0]
    for term in terms[1:]:
        total = total + term
    return total


def minus_assign(terms, zero):
    total = terms[0]
    for term in terms[1:]:
        total -= -1 * term
    return total


def minus(terms, zero):
    total = terms[0]
    for term in terms[1:]:
        total = total - (-1 * term)
    return total


def sum_after_the_first(terms, zero):
    return sum(terms[1:], terms[0])


def sum_from_a_start(terms, zero):
    return sum(terms, zero)


def added_on_the_left(terms, zero):
    total = terms[-1]
    for term in reversed(terms[:-1]):
        total = term + total
    return total


def subtracted_from_the_left(terms, zero):
    # t0 - (t1 - (t2 - ...)) flips the sign of every other term: give those flipped
    signed = [term if k % 2 == 0 else -1 * term for k, term in enumerate(terms)]
    total = signed[-1]
    for term in reversed(signed[:-1]):
        total = term - total
    return total


def nested_sub_sums(terms, zero):
    # one term a step, in turn added, subtracted, and inside parenthesised sub-sums
    total = zero
    for k, term in enumerate(terms):
        if k % 4 == 0:
            total += term
        elif k % 4 == 1:
            total = total - (zero - term)
        elif k % 4 == 2:
            total -= -1 * term
        else:
            total = total + (term - (-1 * zero - (zero + zero)))
    return total


STYLES = [plus_assign, plus, minus_assign, minus, sum_after_the_first, sum_from_a_start,
          added_on_the_left, subtracted_from_the_left, nested_sub_sums]


def truth(style, x, coefficients):
    """The style's sum computed with compiled expressions: each operator as the
    compiled arithmetic defines it."""
    return style([c * x(k) for k, c in enumerate(coefficients)], 0 * x(0))


def nonzero_terms(compiled):
    return [(column, c) for column, c in zip(compiled.indexes, compiled.coefficients) if c != 0]


def summed_by_column(compiled):
    costs = {}
    for column, c in zip(compiled.indexes, compiled.coefficients):
        costs[column] = costs.get(column, 0) + c
    return costs


def knapsack_model(n, weights, values, build, scale=1):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=n)
    row = build([w * x[k] for k, w in enumerate(weights)], 0 * x[0])
    target = build([v * scale * x[k] for k, v in enumerate(values)], 0 * x[0])
    model.add_constraint(row <= sum(weights) // 3)
    model.add_target(target, False)
    return model, x


def greedy_optimum(weights, values, capacity):
    """max sum v x, sum w x <= capacity, 0 <= x <= 1: take the best ratios first."""
    best = Fraction(0)
    for w, v in sorted(zip(weights, values), key=lambda pair: Fraction(pair[1], pair[0]), reverse=True):
        take = min(Fraction(1), Fraction(capacity, w))
        best += take * v
        capacity -= take * w
        if capacity == 0:
            break
    return best


@pytest.fixture(scope="module")
def sumit_optimum():
    found = {}

    def optimum(n):
        if n not in found:
            weights, values = weights_and_values(n)
            model, _ = knapsack_model(n, weights, values, lambda terms, zero: SumIt(terms))
            assert model.solve() is SolutionStatus.OPTIMAL
            found[n] = model.objective_value
        return found[n]

    return optimum


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("style", STYLES)
def test_a_sum_built_in_any_style_hands_the_solver_the_terms_of_the_compiled_arithmetic(recorded, style, n):
    weights, values = weights_and_values(n)
    model, x = knapsack_model(n, weights, values, style, scale=0.1)
    [solver] = recorded
    [(lower, upper, columns, coefficients)] = solver.rows
    assert (lower, upper) == (-float("inf"), sum(weights) // 3)
    expected_row = nonzero_terms(truth(style, x, weights))
    assert list(zip(columns, coefficients)) == expected_row
    assert len(expected_row) == n
    # float coefficients: the same products, negations and sums, bit for bit
    assert solver.costs == summed_by_column(truth(style, x, [v * 0.1 for v in values]))


@pytest.mark.parametrize("n", [12, LONG])
@pytest.mark.parametrize("style", STYLES)
def test_a_sum_built_in_any_style_solves_to_the_optimum_of_its_sumit_and_the_greedy_one(style, n, sumit_optimum):
    weights, values = weights_and_values(n)
    model, _ = knapsack_model(n, weights, values, style)
    assert model.solve() is SolutionStatus.OPTIMAL
    best = float(greedy_optimum(weights, values, sum(weights) // 3))
    assert model.objective_value == pytest.approx(sumit_optimum(n), rel=1e-9)
    assert model.objective_value == pytest.approx(best, rel=1e-9)


# -- a long sum as an operand -----------------------------------------------------------


def long_sum(x, n=LONG):
    return plus_assign([(k % 7 - 3) * x[k] for k in range(n)], None)


@pytest.mark.parametrize(
    "build",
    [
        lambda e, x, listed: 2.5 * e,
        lambda e, x, listed: e * 3,
        lambda e, x, listed: -1 * e,
        lambda e, x, listed: x[0] - e,
        lambda e, x, listed: e - e,
        lambda e, x, listed: 0.5 * (e + -1 * e) + e,
        lambda e, x, listed: listed([e, x[1], -2 * e]),
        lambda e, x, listed: sum([e, e], x[0]),
    ],
    ids=["scaled", "scaled on the right", "negated", "subtracted", "minus itself",
         "inside a product", "inside SumIt", "a start of sum"],
)
def test_a_long_sum_can_be_scaled_negated_and_combined_again(recorded, build):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, -1, 1, i=LONG)
    model.add_constraint(build(long_sum(x), x, SumIt) <= 4)
    model.add_target(build(long_sum(x), x, SumIt), True)
    expected = build(long_sum(_Compiled(x)), _Compiled(x), CompiledSum)
    [solver] = recorded
    assert list(zip(*solver.rows[0][2:])) == nonzero_terms(expected)
    assert solver.costs == summed_by_column(expected)
    assert model.solve() is SolutionStatus.OPTIMAL


class _Compiled:
    """x[k] as the compiled one-term expression x(k), for the truth of a build."""

    def __init__(self, variable):
        self._variable = variable

    def __getitem__(self, k):
        return self._variable(k)


@pytest.mark.parametrize(
    "bounded, lo, hi, extra",
    [
        (lambda e: e <= 7, -float("inf"), 7, {}),
        (lambda e: e >= -7, -7, float("inf"), {}),
        (lambda e: e == 2, 2, 2, {}),
        (lambda e: 3 <= e, 3, float("inf"), {}),
        (lambda e: e >= -5, -5, 6, {"hi": 6}),
        (lambda e: e <= 6, -5, 6, {"lo": -5}),
        (lambda e: e, -1, 1, {"lo": -1, "hi": 1}),
        (lambda e: e, 0, 0, {"eq": 0}),
    ],
)
def test_a_long_sum_takes_its_borders_from_a_comparison_and_from_the_call(recorded, bounded, lo, hi, extra):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, -1, 1, i=LONG)
    model.add_constraint(bounded(long_sum(x)), **extra)
    [(lower, upper, columns, coefficients)] = recorded[0].rows
    assert (lower, upper) == (lo, hi)
    assert list(zip(columns, coefficients)) == nonzero_terms(long_sum(_Compiled(x)))
    model.add_target(long_sum(x), False)
    assert model.solve() is SolutionStatus.OPTIMAL


def test_a_long_bordered_sum_accepts_no_further_operator(logged):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=LONG)
    with pytest.raises(FormulaError, match="forbidden to change the formula"):
        (long_sum(x) <= 3) + x[0]


def test_a_long_sum_over_index_names_gives_one_row_per_index_value(recorded):
    model = LinearModel()
    y = model.get_variables("y", VariableType.REAL, 0, 1, i=2, k=LONG)
    i = model.get_indexes("i")
    chain = plus_assign([y[i, k] for k in range(LONG)], None)
    model.add_constraint(chain <= 5, i=range(2))
    model.add_constraint(Sum(chain, i=range(2)) >= 1)
    model.add_target(Sum(chain - -1 * chain, i=[1, 0]), False)
    rows = recorded[0].rows
    per_row = [[(i + 2 * k, 1) for k in range(LONG)] for i in range(2)]
    assert [list(zip(columns, coefficients)) for _, _, columns, coefficients in rows] == [
        per_row[0], per_row[1], per_row[0] + per_row[1]]
    assert recorded[0].costs == {column: 2 for column in range(2 * LONG)}
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(20)


# -- texts ----------------------------------------------------------------------------


def test_a_long_sum_shows_the_text_its_operators_join():
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=LONG)
    total = plus_assign([x[k] for k in range(LONG)], None)
    difference = minus_assign([x[k] for k in range(LONG)], None)
    assert str(total) == " + ".join(f"x({k})" for k in range(LONG))
    assert str(difference) == "x(0)" + "".join(f" - (-1 * (x({k})))" for k in range(1, LONG))
    assert str(2 * total <= 3) == "2 * (" + str(total) + ")"
    assert str(Sum(total)) == "CompiledSum([" + str(total) + " ])"


# -- nesting the host cannot compile ---------------------------------------------------


@pytest.mark.parametrize(
    "build",
    [
        lambda x: plus_assign([x[k] for k in range(LONG)], None),
        lambda x: subtracted_from_the_left([x[k] for k in range(LONG)], None),
        lambda x: SumIt([plus_assign([x[k] for k in range(j, LONG, 5)], None) for j in range(5)]),
    ],
    ids=["a chain", "nested to the right", "chains in SumIt"],
)
def test_sums_nested_by_their_operators_reach_no_nesting_limit(build):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=LONG)
    model.add_constraint(build(x) <= 10)
    model.add_target(build(x), False)
    assert model.solve() is SolutionStatus.OPTIMAL


def scaled_again_and_again(x, steps, factor):
    total = x[0]
    for k in range(1, steps):
        total = factor * total + x[k]
    return total


def test_a_sum_scaled_a_little_at_every_step_still_works(recorded):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=100)
    model.add_constraint(scaled_again_and_again(x, 100, 1) <= 10)
    assert list(zip(*recorded[0].rows[0][2:])) == [(k, 1) for k in range(100)]


@pytest.mark.parametrize(
    "build",
    [
        lambda x: scaled_again_and_again(x, LONG, 0.5),
        lambda x: scaled_again_and_again(x, LONG, 1),
        lambda x: LinearExpression("(" * 400 + "x(0)" + ")" * 400),
        lambda x: LinearExpression(" + ".join(f"x({k})" for k in range(LONG))),
        lambda x: LinearExpression("-" * 100000 + "x(0)"),
    ],
    ids=["scaled by a float", "scaled by an integer", "parenthesised text", "a text of a long chain",
         "a text of many signs"],
)
@pytest.mark.parametrize("use", ["row", "target"])
def test_a_sum_nested_too_deeply_to_compile_is_refused_with_the_way_to_write_it(logged, build, use):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=LONG)
    expression = build(x)
    with pytest.raises(FormulaError, match=FLAT_HINT) as refused:
        if use == "row":
            model.add_constraint(expression <= 1)
        else:
            model.add_target(expression, True)
    assert "SumIt([c[k] * x[k] for k in range(n)])" in str(refused.value)
    assert logged[-1] == ("error", str(refused.value))


def test_a_text_with_a_plain_syntax_error_still_fails_as_the_host_says():
    model = LinearModel()
    model.get_variables("x", VariableType.REAL, 0, 1, i=3)
    with pytest.raises(SyntaxError):
        model.add_constraint(LinearExpression("x(0) +") <= 1)


# -- copies ----------------------------------------------------------------------------


@pytest.mark.parametrize("copied", [lambda e: pickle.loads(pickle.dumps(e)), lambda e: pickle.loads(pickle.dumps(e, 0)),
                                    copy.deepcopy, copy.copy],
                         ids=["pickled", "pickled as text", "deep copy", "copy"])
@pytest.mark.parametrize(
    "build",
    [
        lambda x: long_sum(x) - 2 * long_sum(x),
        lambda x: long_sum(x) <= 3,
        lambda x: Sum(long_sum(x)),
        lambda x: x[0],
        lambda x: x[1] >= 0,
        lambda x: 2 * x[0] - x[1],
        lambda x: LinearExpression("x(2)"),
    ],
    ids=["a long sum", "a bordered long sum", "a Sum of one", "an element", "a bordered element",
         "a short sum", "a text"],
)
def test_an_expression_copies_with_its_class_text_borders_and_evaluation(copied, build):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=LONG)
    expression = build(x)
    copy_of_it = copied(expression)
    assert type(copy_of_it) is type(expression)
    assert str(copy_of_it) == str(expression)
    if isinstance(expression, LinearVariableProxy):
        assert repr(copy_of_it) == repr(expression)
    assert (copy_of_it.lo, copy_of_it.hi) == (expression.lo, expression.hi)
    assert evaluated_text(copy_of_it) == evaluated_text(expression)


def test_a_shallow_copy_of_a_long_sum_gives_its_model_the_same_row(recorded):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=LONG)
    total = long_sum(x)
    model.add_constraint(total <= 1)
    model.add_constraint(copy.copy(total) + x[1] <= 1)
    first, second = recorded[0].rows
    assert second[2:] == (first[2] + [1], first[3] + [1])


# -- long sums nest no deeper than their shown text -------------------------------------


def blocks_around(x, steps, factor=1):
    """e = (32-term block) + e * factor, `steps` times: a long sum inside a
    product inside a long sum ..., nested `steps` deep."""
    total = x[0]
    for _ in range(steps):
        block = plus_assign([x[k] for k in range(32)], None)
        total = block + total * factor
    return total


def shown_rows(model, expression, **foralls):
    """The rows of the expression's shown text, evaluated as it reads."""
    clauses = " ".join(f"for {name} in {domain}" for name, domain in foralls.items())
    return eval(f"[{expression} {clauses}]", model._namespace())


# The host's parser takes 200 brackets inside one another: the row's list and
# the element's call leave 198 products, the target's call 199.
@pytest.mark.parametrize("steps, use", [(1, "row"), (67, "row"), (150, "row"), (198, "row"),
                                        (198, "rows"), (67, "target"), (199, "target")])
def test_blocks_nested_in_products_are_taken_as_deep_as_their_shown_text_compiles(recorded, steps, use):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=32)
    total = blocks_around(x, steps, 1)
    if use == "target":
        model.add_target(total, True)
        assert recorded[0].costs == summed_by_column(eval(str(total), model._namespace()))
        return
    foralls = {"j": range(2)} if use == "rows" else {}
    model.add_constraint(total <= 5, **foralls)
    expected = [nonzero_terms(row) for row in shown_rows(model, total, **foralls)]
    assert [list(zip(columns, coefficients)) for _, _, columns, coefficients in recorded[0].rows] == expected
    assert len(expected[0]) == 32 * steps + 1


def test_blocks_nested_past_what_the_host_compiles_are_refused_with_the_way_to_write_it(logged):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=32)
    with pytest.raises(FormulaError, match=FLAT_HINT):
        model.add_constraint(blocks_around(x, 230, 2) <= 5)


def random_mix(x, i, rng, depth):
    """Sums short and long, products, differences, Sum and SumIt, nested at random."""

    def block(n):
        total = rng.randint(1, 9) * x[rng.randrange(40)]
        for _ in range(n - 1):
            term = rng.choice([1, 2, 0.5, -3]) * x[rng.randrange(40)]
            total = total + term if rng.random() < 0.6 else total - term
        return total

    total = block(rng.randint(1, 40))
    for _ in range(depth):
        choice = rng.random()
        other = block(rng.choice([1, 5, 32, 33, 40]))
        if choice < 0.3:
            total = other + total * rng.choice([1, 2, 0.5])
        elif choice < 0.45:
            total = other - total
        elif choice < 0.55:
            total = rng.choice([1, -1, 2.5]) * (total + other)
        elif choice < 0.65:
            total = SumIt([other, total, x[1]])
        elif choice < 0.75:
            total = Sum(total + x[i], i=[1]) + other
        elif choice < 0.85:
            total = total - (other - x[2] * 1)
        else:
            total = other + Sum(total)
    return total


@pytest.mark.parametrize("seed", range(40))
def test_a_random_mix_whose_shown_text_compiles_is_taken_with_the_coefficients_of_that_text(recorded, logged, seed):
    rng = random.Random(seed)
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=40)
    i = model.get_indexes("i")
    total = random_mix(x, i, rng, random.Random(seed * 7).randint(20, 260))
    try:
        expected = [nonzero_terms(row) for row in shown_rows(model, total, j="range(2)")]
    except (SyntaxError, RecursionError, MemoryError):
        expected = None  # too deep for the host as shown: taken or refused with the hint
    try:
        model.add_constraint(total <= 3, j=range(2))
        model.add_target(total, True)
    except FormulaError as refused:
        assert expected is None and FLAT_HINT in str(refused)
        return
    if expected is not None:
        assert [list(zip(columns, coefficients)) for _, _, columns, coefficients in recorded[0].rows] == expected
        assert recorded[0].costs == summed_by_column(eval(str(total), model._namespace()))
