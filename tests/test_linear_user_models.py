"""Operations models written as a user writes them, checked against an independent solver.

Every optimum is recomputed with the array library's own LP/MIP solvers (or by
brute force over the binary choices), never with this package's output.
"""

import itertools

import numpy as np
import pytest
from scipy.optimize import Bounds, LinearConstraint, linprog, milp

from vorn_encoder._exceptions import FormulaError, SolverError
from vorn_encoder.linear_parser import LinearModel, SolutionStatus, Sum, SumIt, VariableType


def test_a_transportation_problem_ships_the_cheapest_feasible_plan():
    supply = [20, 30, 25]
    demand = [10, 25, 15, 20]
    cost = np.array([[8, 6, 10, 9], [9, 12, 13, 7], [14, 9, 16, 5]])
    model = LinearModel()
    ship = model.get_variables("ship", VariableType.REAL, lo=0, s=3, d=4)
    s, d = model.get_indexes(["s", "d"])
    for k, amount in enumerate(supply):
        model.add_constraint(Sum(ship[k, d], d=range(4)) <= amount)
    for k, amount in enumerate(demand):
        model.add_constraint(Sum(ship[s, k], s=range(3)) >= amount)
    model.add_target(SumIt([int(cost[a, b]) * ship[a, b] for a in range(3) for b in range(4)]), True)

    assert model.solve() is SolutionStatus.OPTIMAL
    plan = model.get_result("ship")
    reference = linprog(
        cost.ravel(),
        A_ub=np.vstack([np.kron(np.eye(3), np.ones(4)), -np.kron(np.ones(3), np.eye(4))]),
        b_ub=supply + [-v for v in demand],
        bounds=(0, None),
    )
    assert model.objective_value == pytest.approx(reference.fun)
    assert (plan * cost).sum() == pytest.approx(reference.fun)
    assert (plan.sum(axis=1) <= np.array(supply) + 1e-9).all()
    assert (plan.sum(axis=0) >= np.array(demand) - 1e-9).all()


def test_production_planning_carries_inventory_between_periods_by_a_shifted_index():
    demand = [30, 50, 20, 60, 40]
    price = [10, 12, 11, 14, 13]
    capacity, holding, periods = 45, 2, len(demand)
    model = LinearModel()
    make = model.get_variables("make", VariableType.REAL, lo=0, hi=capacity, t=periods)
    stock = model.get_variables("stock", VariableType.REAL, lo=0, t=periods)
    need = model.get_variables("need", VariableType.REAL, t=periods)
    t = model.get_indexes("t")
    for period, amount in enumerate(demand):
        model.add_constraint(need[period] == amount)
    # One balance row per period; the first has no stock to start from.
    model.add_constraint(make[0] - stock[0] - need[0] == 0)
    model.add_constraint(stock[t - 1] + make[t] - stock[t] - need[t] == 0, t=range(1, periods))
    model.add_target(SumIt([price[k] * make[k] for k in range(periods)]) + holding * Sum(stock[t], t=range(periods)), True)

    assert model.solve() is SolutionStatus.OPTIMAL
    balance = np.zeros((periods, 2 * periods))
    for k in range(periods):
        balance[k, k], balance[k, periods + k] = 1, -1
        if k:
            balance[k, periods + k - 1] = 1
    reference = linprog(
        price + [holding] * periods,
        A_eq=balance,
        b_eq=demand,
        bounds=[(0, capacity)] * periods + [(0, None)] * periods,
    )
    assert model.objective_value == pytest.approx(reference.fun)
    made, kept = model.get_result("make"), model.get_result("stock")
    assert np.concatenate([made, kept]) @ balance.T == pytest.approx(demand)


def facility_data(seed=1, facilities=4, customers=6, capacity_scale=1):
    rng = np.random.default_rng(seed)
    fixed = rng.integers(20, 60, facilities).tolist()
    capacity = (rng.integers(8, 20, facilities) * capacity_scale).tolist()
    demand = rng.integers(2, 7, customers).tolist()
    cost = rng.integers(1, 15, (facilities, customers)) * np.array(demand)
    return fixed, capacity, demand, cost


def facility_model(fixed, capacity, demand, cost, **options):
    """Open facilities (binary) and serve each customer's demand fractionally."""
    facilities, customers = cost.shape
    model = LinearModel(**options)
    is_open = model.get_variables("is_open", VariableType.BINARY, f=facilities)
    serve = model.get_variables("serve", VariableType.REAL, lo=0, f=facilities, c=customers)
    f, c = model.get_indexes(["f", "c"])
    model.add_constraint(Sum(serve[f, c], f=range(facilities)) == 1, c=range(customers))
    for k in range(facilities):
        load = SumIt([demand[j] * serve[k, j] for j in range(customers)])
        model.add_constraint(load - capacity[k] * is_open[k] <= 0)
    model.add_constraint(serve[f, c] - is_open[f] <= 0, f=range(facilities), c=range(customers))
    model.add_target(
        SumIt([fixed[k] * is_open[k] for k in range(facilities)])
        + SumIt([int(cost[k, j]) * serve[k, j] for k in range(facilities) for j in range(customers)]),
        True,
    )
    return model


def brute_force_facilities(fixed, capacity, demand, cost):
    facilities, customers = cost.shape
    equal = np.kron(np.ones(facilities), np.eye(customers))
    load = np.kron(np.eye(facilities), np.array(demand, dtype=float))
    best = None
    for opened in itertools.product([0, 1], repeat=facilities):
        result = linprog(
            cost.ravel(),
            A_ub=load,
            b_ub=[capacity[k] * opened[k] for k in range(facilities)],
            A_eq=equal,
            b_eq=[1] * customers,
            bounds=[(0, opened[k]) for k in range(facilities) for _ in range(customers)],
        )
        if result.status == 0:
            value = result.fun + float(np.dot(fixed, opened))
            best = min(best or (value, opened), (value, opened))
    return best


def test_facility_location_opens_the_brute_force_best_set_of_sites():
    data = facility_data()
    model = facility_model(*data)
    assert model.solve() is SolutionStatus.OPTIMAL
    value, opened = brute_force_facilities(*data)
    assert model.objective_value == pytest.approx(value)
    assert model.get_result("is_open").tolist() == list(opened)
    assert model.get_result("is_open").dtype == np.int32


def test_a_time_limited_facility_model_returns_a_feasible_plan_from_its_start():
    data = facility_data(seed=7, facilities=20, customers=60, capacity_scale=2)
    fixed, capacity, demand, cost = data
    model = facility_model(*data, time_limit=0.3, threads=1)
    # Everything open, each customer served by the first site with room: feasible.
    model.set_solution("is_open", 1)
    start = np.zeros(cost.shape)
    room = np.array(capacity, dtype=float)
    for j, need in enumerate(demand):
        k = int(np.argmax(room >= need))
        start[k, j], room[k] = 1, room[k] - need
    model.set_solution("serve", start)
    status = model.solve()
    assert status in (SolutionStatus.OPTIMAL, SolutionStatus.SUBOPTIMAL)
    opened, served = model.get_result("is_open"), model.get_result("serve")
    assert served.sum(axis=0) == pytest.approx(np.ones(cost.shape[1]))
    assert (served @ np.array(demand) <= np.array(capacity) * opened + 1e-6).all()
    assert model.objective_value == pytest.approx(float(np.dot(fixed, opened) + (served * cost).sum()), rel=1e-6)
    assert model.objective_value <= sum(fixed) + (start * cost).sum() + 1e-6


def test_a_three_dimensional_integer_plan_is_re_solved_from_its_warm_start_after_new_rows():
    weight = np.arange(24).reshape(2, 3, 4) % 7 + 1
    model = LinearModel()
    z = model.get_variables("z", VariableType.INTEGER, 0, 5, a=2, b=3, c=4)
    a, b, c = model.get_indexes("abc")
    rows = []  # the same rows for the reference, over row-major z

    def limit(expression, cells, border):
        model.add_constraint(expression <= border)
        row = np.zeros(24)
        row[[np.ravel_multi_index(cell, (2, 3, 4)) for cell in cells]] = 1
        rows.append((row, border))

    for i, j in itertools.product(range(2), range(3)):
        limit(Sum(z[i, j, c], c=range(4)), [(i, j, k) for k in range(4)], i + j + 2)
    for k in range(4):
        limit(Sum(z[a, b, k], a=range(2), b=range(3)), [(i, j, k) for i in range(2) for j in range(3)], 7)
    model.add_target(SumIt([int(weight[cell]) * z[cell] for cell in np.ndindex(2, 3, 4)]), False)

    def reference():
        matrix, borders = np.array([r for r, _ in rows]), [h for _, h in rows]
        result = milp(-weight.ravel().astype(float), constraints=LinearConstraint(matrix, -np.inf, borders),
                      integrality=np.ones(24), bounds=Bounds(0, 5))
        return -result.fun

    assert model.solve() is SolutionStatus.OPTIMAL
    first = model.get_result("z")
    assert first.shape == (2, 3, 4) and first.dtype == np.int32
    assert model.objective_value == pytest.approx(reference()) == (first * weight).sum()

    model.set_solution("z", first)
    limit(z[1, 2, 0] + z[1, 2, 1], [(1, 2, 0), (1, 2, 1)], 1)
    limit(Sum(z[a, b, 3], a=range(2), b=range(3)), [(i, j, 3) for i in range(2) for j in range(3)], 2)
    assert model.solve() is SolutionStatus.OPTIMAL
    second = model.get_result("z")
    assert model.objective_value == pytest.approx(reference()) == (second * weight).sum()
    assert second[1, 2, 0] + second[1, 2, 1] <= 1 and second[:, :, 3].sum() <= 2


def test_user_mistakes_are_refused_clearly_and_leave_the_model_solvable():
    model = LinearModel()
    x = model.get_variables("x", VariableType.INTEGER, 0, 10, i=3, j=2)
    i, j = model.get_indexes("ij")
    mistakes = [
        (lambda: model.add_constraint(x[i] <= 3, i=range(3)), IndexError, "takes 2 index values, got 1"),
        (lambda: model.add_constraint(x[i + 1, j] <= 3, i=range(3), j=range(2)), IndexError, "is 3, outside 0 to 2"),
        (lambda: model.add_constraint(x[0.5, 0] <= 3), TypeError, "must be an integer, got 0.5"),
        (lambda: model.add_constraint(x[0, 0] <= x[1, 0]), TypeError, "border must be a number"),
        (lambda: model.add_constraint(1 <= x[0, 0] <= 5), TypeError, "chained comparison"),
        (lambda: (x[0, 0] <= 5) + x[1, 0], FormulaError, "after setting the boundaries"),
        (lambda: model.get_variables("y", VariableType.INTEGER, 0, 2.5), ValueError, "must be integers"),
        (lambda: model.get_result("x"), SolverError, "Run 'solve' to find it"),
    ]
    for mistake, error, text in mistakes:
        with pytest.raises(error, match=text):
            mistake()
    # None of the refused constraints left a row behind: 3 rows of x(i,0)+x(i,1) <= 7.
    model.add_constraint(x[i, 0] + x[i, 1] <= 7, i=range(3))
    model.add_target(Sum(x[i, j], i=range(3), j=range(2)), False)
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == 21

    # A row that cannot hold makes the next solve fail and keeps the last values.
    model.add_constraint(Sum(x[i, 0], i=range(3)) >= 31)
    with pytest.raises(SolverError, match="^The model was not solved correctly$"):
        model.solve()
    assert model.get_result("x").sum() == 21


def test_an_unbounded_model_is_not_reported_as_solved():
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, lo=0, i=2)
    model.add_constraint(x[0] - x[1] <= 1)
    model.add_target(x[0] + x[1], False)
    with pytest.raises(SolverError, match="^The model was not solved correctly$"):
        model.solve()
    with pytest.raises(SolverError, match="Run 'solve' to find it"):
        model.objective_value


PLANTS, PRODUCTS = 2, 3
PROFIT = np.array([[5.0, 4.0, 3.0], [6.0, 2.5, 4.5]])
MINIMUM = np.array([[1.0, 0.0, 2.0], [0.5, 1.5, 0.0]])
CAPACITY = np.array([[4.0, 6.0, 3.5], [2.0, 7.0, 5.0]])
HOURS = np.array([[2.0, 1.0, 1.5], [1.0, 3.0, 2.0]])


@pytest.mark.parametrize(
    "lo, hi",
    [
        (MINIMUM.ravel().tolist(), CAPACITY.ravel().tolist()),
        (MINIMUM, CAPACITY),
        (MINIMUM.ravel(), CAPACITY),
    ],
    ids=["flat lists", "arrays in the variable's shape", "flat and shaped arrays"],
)
def test_per_element_borders_of_a_real_variable_hold_element_by_element(lo, hi):
    # A plan with a minimum and a capacity for every (plant, product) and a
    # shared budget of hours: the borders decide which elements are at their
    # capacity, so a transposed border would change the plan.
    model = LinearModel()
    make = model.get_variables("make", VariableType.REAL, lo, hi, p=PLANTS, q=PRODUCTS)
    p, q = model.get_indexes(["p", "q"])
    terms = [float(HOURS[a, b]) * make[a, b] for a in range(PLANTS) for b in range(PRODUCTS)]
    model.add_constraint(SumIt(terms) <= 20)
    model.add_target(SumIt([float(PROFIT[a, b]) * make[a, b] for a in range(PLANTS) for b in range(PRODUCTS)]), False)
    assert model.solve() is SolutionStatus.OPTIMAL
    plan = model.get_result("make")

    reference = linprog(
        -PROFIT.ravel(), A_ub=[HOURS.ravel()], b_ub=[20],
        bounds=list(zip(MINIMUM.ravel(), CAPACITY.ravel())),
    )
    assert model.objective_value == pytest.approx(-reference.fun)
    assert plan == pytest.approx(reference.x.reshape(PLANTS, PRODUCTS))
    assert (plan >= MINIMUM - 1e-9).all() and (plan <= CAPACITY + 1e-9).all()
