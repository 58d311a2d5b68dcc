"""Classic problems with known optima, solved through the public linear interface."""

import itertools
import re

import numpy as np
import pytest

import vorn_encoder.linear_parser as lp
from vorn_encoder._exceptions import SolverError
from vorn_encoder.linear_parser import LinearModel, SolutionStatus, Sum, SumIt, VariableType


def test_a_small_lp_reaches_its_vertex_optimum():
    # max 3a + 5b  s.t.  a <= 4,  2b <= 12,  3a + 2b <= 18  ->  a = 2, b = 6, value 36
    model = LinearModel()
    v = model.get_variables("v", VariableType.REAL, 0, 100, k=2)
    model.add_constraint(v[0] <= 4)
    model.add_constraint(2 * v[1], hi=12)
    model.add_constraint(3 * v[0] + 2 * v[1] <= 18)
    model.add_target(3 * v[0] + 5 * v[1], False)
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(36)
    assert model.get_result("v") == pytest.approx([2, 6])


def test_a_two_sided_row_and_an_equality_hold_at_the_optimum():
    # min x + y  s.t.  2 <= x - y <= 3 (borders from expression and argument), x + y == ... free
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 10)
    y = model.get_variables("y", VariableType.REAL, 0, 10)
    model.add_constraint(x[()] - y[()] >= 2, hi=3)
    model.add_constraint(y[()], eq=1)
    model.add_target(x[()] + y[()], True)
    model.solve()
    assert (float(model.get_result("x")), float(model.get_result("y"))) == pytest.approx((3, 1))


KNAPSACK = ([23, 31, 29, 44, 53, 38, 63, 85, 89, 82], [92, 57, 49, 68, 60, 43, 67, 84, 87, 72], 165)


def test_a_knapsack_mip_reaches_the_brute_force_optimum():
    weights, values, capacity = KNAPSACK
    n = len(weights)
    best = max(
        sum(v for v, take in zip(values, picks) if take)
        for picks in itertools.product([0, 1], repeat=n)
        if sum(w for w, take in zip(weights, picks) if take) <= capacity
    )
    model = LinearModel()
    take = model.get_variables("take", VariableType.BINARY, i=n)
    model.add_constraint(SumIt([weights[k] * take[k] for k in range(n)]) <= capacity)
    model.add_target(SumIt([values[k] * take[k] for k in range(n)]), False)
    assert model.solve() is SolutionStatus.OPTIMAL
    picks = model.get_result("take")
    assert picks.dtype == np.int32 and set(picks.tolist()) <= {0, 1}
    assert int(np.dot(picks, weights)) <= capacity
    assert int(np.dot(picks, values)) == best == round(model.objective_value)


COSTS = [[9, 2, 7, 8], [6, 4, 3, 7], [5, 8, 1, 8], [7, 6, 9, 4]]


def test_an_assignment_problem_reaches_the_cheapest_permutation():
    n = len(COSTS)
    best = min(sum(COSTS[w][p[w]] for w in range(n)) for p in itertools.permutations(range(n)))
    model = LinearModel()
    a = model.get_variables("a", VariableType.BINARY, w=n, t=n)
    w, t = model.get_indexes(["w", "t"])
    model.add_constraint(Sum(a[w, t], t=range(n)), eq=1, w=range(n))
    model.add_constraint(Sum(a[w, t], w=range(n)), eq=1, t=range(n))
    model.add_target(SumIt([COSTS[i][j] * a[i, j] for i in range(n) for j in range(n)]), True)
    assert model.solve() is SolutionStatus.OPTIMAL
    plan = model.get_result("a")
    assert plan.shape == (n, n)
    assert (plan.sum(axis=0) == 1).all() and (plan.sum(axis=1) == 1).all()
    assert int((plan * np.array(COSTS)).sum()) == best == round(model.objective_value)


def test_index_arithmetic_links_neighbouring_elements():
    # x(k + 1) >= x(k) + 1 for a chain: minimising the sum gives 0, 1, 2, 3, 4
    model = LinearModel()
    x = model.get_variables("x", VariableType.INTEGER, 0, 100, k=5)
    k = model.get_indexes("k")
    model.add_constraint(x[k + 1] - x[k] >= 1, k=range(4))
    model.add_constraint(x[2 * (k - 1) + 2] >= 0, k=range(3))  # elements 0, 2, 4
    model.add_target(Sum(x[k], k=range(5)), True)
    model.solve()
    assert model.get_result("x").tolist() == [0, 1, 2, 3, 4]


def test_a_three_dimensional_variable_reads_back_by_element_and_a_second_solve_sees_new_rows():
    model = LinearModel()
    x = model.get_variables("x", VariableType.INTEGER, 0, 1000, a=2, b=3, c=4)
    a, b, c = model.get_indexes(["a", "b", "c"])
    cap = np.array([[[100 * i + 10 * j + k for k in range(4)] for j in range(3)] for i in range(2)])
    for i, j, k in itertools.product(range(2), range(3), range(4)):
        model.add_constraint(x[i, j, k] <= int(cap[i, j, k]))
    model.add_target(Sum(x[a, b, c], a=range(2), b=range(3), c=range(4)), False)
    assert model.solve() is SolutionStatus.OPTIMAL
    first = model.get_result("x")
    assert first.dtype == np.int32 and (first == cap).all()
    # rows added after a solve take part in the next one
    model.add_constraint(x[1, b, c] <= 5, b=range(3), c=range(4))
    assert model.solve() is SolutionStatus.OPTIMAL
    second = model.get_result("x")
    assert (second[0] == cap[0]).all() and (second[1] == 5).all()
    assert model.objective_value == pytest.approx(cap[0].sum() + 5 * 12)


def test_the_objective_counts_a_repeated_column_twice_and_a_second_target_overwrites_only_its_columns():
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=2)
    model.add_target(x[0] + x[0] + x[1], False)
    model.solve()
    assert model.objective_value == pytest.approx(3)
    model.add_target(-1 * x[0], False)  # x(0) now costs -1, x(1) keeps its 1
    model.solve()
    assert model.objective_value == pytest.approx(1)
    assert model.get_result("x").tolist() == pytest.approx([0, 1])


# Objectives built in pieces: each piece is (terms, minimise), a term
# (coefficient, element); over four binary elements of which at most two are 1.
PIECES = [
    [([(3, 0), (-2, 1), (-1, 2)], True), ([(5, 1), (-4, 3)], True)],
    [([(1, 0), (1, 1), (1, 2), (1, 3)], True), ([(2, 2), (2, 2)], False)],
    [([(-1, 0), (2, 3)], False), ([(1, 1), (1, 1), (-3, 1)], True), ([(4, 0)], False)],
    [([(2, 0), (4, 2)], True), ([(-1, 0), (2, 0), (3, 3)], False)],
]


@pytest.mark.parametrize("pieces", PIECES)
def test_an_objective_built_in_pieces_is_optimised_as_the_costs_combine(pieces):
    model = LinearModel()
    b = model.get_variables("b", VariableType.BINARY, i=4)
    model.add_constraint(Sum(b[model.get_indexes("i")], i=range(4)) <= 2)
    costs = [0, 0, 0, 0]
    for terms, minimise in pieces:
        model.add_target(SumIt([coefficient * b[k] for coefficient, k in terms]), minimise)
        named = {k for _, k in terms}
        for k in named:
            costs[k] = sum(coefficient for coefficient, j in terms if j == k)
    values = [
        sum(c * v for c, v in zip(costs, point))
        for point in itertools.product((0, 1), repeat=4) if sum(point) <= 2
    ]
    best = min(values) if minimise else max(values)
    assert model.solve() is SolutionStatus.OPTIMAL
    picks = model.get_result("b")
    assert int(np.dot(costs, picks)) == best == round(model.objective_value)


def test_an_infeasible_model_is_not_solved():
    model = LinearModel()
    x = model.get_variables("x", VariableType.INTEGER, 0, 3)
    model.add_constraint(2 * x[()], eq=3)
    with pytest.raises(SolverError, match="The model was not solved correctly"):
        model.solve()


def market_split(time_limit, rows=5, columns=40, seed=3):
    """Equality knapsacks with slack: feasible at once, hard to prove optimal."""
    rng = np.random.default_rng(seed)
    weights = rng.integers(0, 100, size=(rows, columns))
    targets = weights.sum(axis=1) // 2
    model = LinearModel(time_limit=time_limit, threads=1)
    x = model.get_variables("x", VariableType.BINARY, j=columns)
    over = model.get_variables("over", VariableType.INTEGER, 0, 10**6, r=rows)
    under = model.get_variables("under", VariableType.INTEGER, 0, 10**6, r=rows)
    for r in range(rows):
        row = SumIt([int(weights[r, j]) * x[j] for j in range(columns)])
        model.add_constraint(row + over[r] - under[r], eq=int(targets[r]))
    r = model.get_indexes("r")
    model.add_target(Sum(over[r] + under[r], r=range(rows)), True)
    return model, weights, targets


@pytest.mark.parametrize("with_start", [False, True])
def test_a_time_limited_hard_mip_is_suboptimal_with_a_valid_solution_or_fails(with_start):
    model, weights, targets = market_split(0.05)
    if with_start:
        model.set_solution("under", targets)  # x = 0, the whole target short: feasible
    try:
        status = model.solve()
    except SolverError as error:
        assert str(error) == "The model was not solved correctly"
        assert not model.get_linsolver_solution().value_valid
        return
    assert status in (SolutionStatus.SUBOPTIMAL, SolutionStatus.OPTIMAL)
    x, over, under = (model.get_result(name) for name in ("x", "over", "under"))
    assert (weights @ x + over - under == targets).all()
    assert model.objective_value == pytest.approx((over + under).sum())
    assert model.objective_value <= targets.sum()


def test_a_run_stopped_before_any_search_fails_and_keeps_no_values():
    model, _, _ = market_split(0.0)
    with pytest.raises(SolverError, match="^The model was not solved correctly$"):
        model.solve()
    assert not model.get_linsolver_solution().value_valid
    with pytest.raises(SolverError, match="Run 'solve' to find it"):
        model.get_result("x")


def test_start_values_survive_variables_declared_after_them():
    model = LinearModel()
    x = model.get_variables("x", VariableType.INTEGER, 0, 5, i=3)
    model.set_solution("x", [1, 2, 3])
    y = model.get_variables("y", VariableType.REAL, 0, 4)
    model.add_constraint(Sum(x[model.get_indexes("i")], i=range(3)) + y[()] <= 7)
    model.add_target(SumIt([x[0], x[1], x[2], y[()]]), False)
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(7)
    model.set_solution("y", 1.0)
    assert model.solve() is SolutionStatus.OPTIMAL


def test_the_sum_docstring_examples_do_what_they_say():
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=3)
    i = model.get_indexes("i")
    for builder in (lp.Sum, lp.SumIt):
        example = re.search(r"Example: (.*)$", builder.__doc__, re.M).group(1)
        exec(example, {"model": model, "x": x, "i": i, "Sum": lp.Sum, "SumIt": lp.SumIt})
    # x(0) + x(1) + x(2) <= 2, maximise 3 x(0) + 5 x(1)
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(8)
    assert model.get_result("x").tolist() == pytest.approx([1, 1, 0])



@pytest.mark.parametrize("shape", [(), (5,), (2, 3), (2, 3, 4), (3, 1, 2, 2)], ids=str)
def test_real_border_arrays_fix_each_element_where_the_solver_reads_it_back(shape):
    # lower = upper = a value of its own per element, given row-major (in the
    # shape, and flat): the element call's column and the result's place of
    # every element must hold that element's value
    values = 1.5 * np.arange(1, 1 + int(np.prod(shape)), dtype=np.float64).reshape(shape)
    model = LinearModel()
    model.get_variables("before", VariableType.REAL, 0, 1, k=3)  # the block starts past column 0
    dims = {"d" + str(k): size for k, size in enumerate(shape)}
    x = model.get_variables("x", VariableType.REAL, values, values.ravel().tolist(), **dims)
    assert model.solve() is SolutionStatus.OPTIMAL
    assert np.array_equal(model.get_result("x"), values)
    solved = model.get_linsolver_solution().col_value
    for index in itertools.product(*(range(size) for size in shape)):
        (column,) = x(*index).indexes
        assert solved[column] == values[index]
