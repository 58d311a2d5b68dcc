"""The engine's linear solver: columns, rows, objective, start values, statuses."""

import numpy as np
import pytest

from zantor.velt_engine import linsolver
from zantor.velt_engine.linsolver import LinearSolver, LinsolverModelStatus, ObjSense

INF = linsolver.kLinsolverInf


def solver_with_columns(n, lo=0.0, hi=10.0):
    solver = LinearSolver()
    solver.setOptionValue("log_to_console", False)
    solver.addVars(n, np.full(n, lo), np.full(n, hi))
    return solver


def test_the_infinity_and_its_negation_are_numbers():
    assert INF == float("inf") and -INF == float("-inf")


def test_the_statuses_the_linear_model_relies_on_exist_and_differ():
    names = ["kOptimal", "kTimeLimit", "kInfeasible", "kUnbounded", "kNotset"]
    values = {getattr(LinsolverModelStatus, name) for name in names}
    assert len(values) == len(names)
    assert LinearSolver().getModelStatus() == LinsolverModelStatus.kNotset


def test_integer_types_make_a_plain_integer_array():
    assert np.full(3, fill_value=linsolver.LinsolverVarType.kInteger).dtype.kind == "i"


def test_a_small_lp_reaches_its_optimum_with_columns_rows_and_costs():
    # max 3a + 2b  s.t.  a + b <= 4,  a + 3b <= 6,  a <= 3  ->  a = 3, b = 1, value 11
    solver = solver_with_columns(2, 0.0, INF)
    solver.addRow(-INF, 4, 2, [0, 1], [1, 1])
    solver.addRow(-INF, 6, 2, [0, 1], [1, 3])
    solver.addRow(-INF, 3, 1, [0], [1])
    solver.changeObjectiveSense(ObjSense.kMaximize)
    solver.changeColCost(0, 3)
    solver.changeColCost(1, 2)
    solver.run()
    assert solver.getModelStatus() == LinsolverModelStatus.kOptimal
    solution = solver.getSolution()
    assert solution.value_valid
    assert solution.col_value == pytest.approx([3, 1])
    assert solver.getInfo().objective_function_value == pytest.approx(11)


def test_a_row_with_a_repeated_column_sums_its_coefficients():
    # x0 + x0 + x1 <= 4 is 2 x0 + x1 <= 4; maximise x0 with x1 fixed at 0 -> x0 = 2
    solver = solver_with_columns(2)
    solver.addRow(-INF, 4, 3, [0, 0, 1], [1, 1, 1])
    solver.addRow(0, 0, 1, [1], [1])
    solver.changeObjectiveSense(ObjSense.kMaximize)
    solver.changeColCost(0, 1)
    solver.run()
    assert solver.getSolution().col_value[0] == pytest.approx(2)


def test_opposite_terms_of_one_column_cancel_out_and_empty_rows_are_accepted():
    solver = solver_with_columns(1)
    solver.addRow(-INF, 0, 2, [0, 0], [1, -1])  # 0 <= 0, no bound on x0
    solver.addRow(-1, 1, 0, [], [])
    solver.changeObjectiveSense(ObjSense.kMaximize)
    solver.changeColCost(0, 1)
    solver.run()
    assert solver.getSolution().col_value[0] == pytest.approx(10)


def test_integer_columns_get_integer_values():
    # max x  s.t.  2x <= 7, x integer -> 3
    solver = solver_with_columns(1)
    solver.changeColsIntegrality(1, np.arange(0, 1), np.full(1, linsolver.LinsolverVarType.kInteger))
    solver.addRow(-INF, 7, 1, [0], [2])
    solver.changeObjectiveSense(ObjSense.kMaximize)
    solver.changeColCost(0, 1)
    solver.run()
    assert solver.getModelStatus() == LinsolverModelStatus.kOptimal
    assert solver.getSolution().col_value[0] == pytest.approx(3)


@pytest.mark.parametrize(
    "row, status",
    [
        ((2, INF, 1, [0], [1]), LinsolverModelStatus.kInfeasible),  # x0 >= 2 with x0 <= 1
        (None, LinsolverModelStatus.kUnbounded),
    ],
)
def test_infeasible_and_unbounded_models_report_their_status(row, status):
    solver = LinearSolver()
    solver.setOptionValue("log_to_console", False)
    solver.setOptionValue("presolve", "off")
    hi = 1.0 if row else INF
    solver.addVars(1, np.zeros(1), np.full(1, hi))
    if row:
        solver.addRow(*row)
    solver.changeObjectiveSense(ObjSense.kMaximize)
    solver.changeColCost(0, 1)
    solver.run()
    assert solver.getModelStatus() == status


def test_a_start_solution_needs_one_value_per_column():
    solver = solver_with_columns(3)
    start = linsolver.LinsolverSolution()
    start.col_value = np.zeros(2)
    with pytest.raises(ValueError, match="start solution has 2 column values, but the model has 3"):
        solver.setSolution(start)
    start.col_value = np.zeros(3)
    solver.setSolution(start)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.setOptionValue("no_such_option", 1), "option 'no_such_option'"),
        (lambda s: s.setOptionValue("time_limit", "soon"), "option 'time_limit'"),
        (lambda s: s.addRow(-INF, 1, 2, [0, 5], [1, 1]), "Column 5 does not exist: the model has 2"),
        (lambda s: s.addRow(-INF, 1, 2, [0], [1]), "addRow expects 2 columns"),
        (lambda s: s.changeColCost(2, 1.0), "Column 2 does not exist"),
        (lambda s: s.changeColsCost(2, [0, 7], [1.0, 1.0]), "Column 7 does not exist"),
        (lambda s: s.changeColsIntegrality(1, [3], [1]), "Column 3 does not exist"),
        (lambda s: s.addVars(2, [0.0], [1.0, 1.0]), "addVars expects 2"),
    ],
)
def test_refused_calls_raise_a_clear_value_error(call, message):
    solver = solver_with_columns(2)
    with pytest.raises(ValueError, match=message):
        call(solver)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.addRow(-INF, 1, 2, [0, 1], [1, float("nan")]), "coefficient nan of column 1"),
        (lambda s: s.addRow(-INF, 1, 1, [1], [INF]), "coefficient inf of column 1"),
        (lambda s: s.addRow(-INF, 1, 2, [0, 0], [1e308, 1e308]), "coefficient inf of column 0"),
        (lambda s: s.addRow(-INF, 1, 1, [0], [10**400]), "coefficient 10+ of column 0"),
        (lambda s: s.changeColCost(1, float("nan")), "cost nan of column 1"),
        (lambda s: s.changeColCost(0, -INF), "cost -inf of column 0"),
        (lambda s: s.changeColsCost(2, [0, 1], [1.0, float("nan")]), "cost nan of column 1"),
    ],
)
def test_a_coefficient_or_cost_that_is_not_finite_is_refused_and_the_model_stays_as_it_was(call, message):
    # max x0 + x1 with x0 + x1 <= 4 -> 4; the solver itself would keep a NaN
    solver = solver_with_columns(2)
    solver.addRow(-INF, 4, 2, [0, 1], [1, 1])
    solver.changeObjectiveSense(ObjSense.kMaximize)
    solver.changeColsCost(2, [0, 1], [1.0, 1.0])
    with pytest.raises(ValueError, match=message + " is not a finite number"):
        call(solver)
    solver.run()
    assert solver.getModelStatus() == LinsolverModelStatus.kOptimal
    assert solver.getInfo().objective_function_value == pytest.approx(4)


def test_time_limit_passes_through_and_stops_the_run():
    # A market split instance: equality knapsacks that no presolve settles.
    rng = np.random.default_rng(3)
    weights = rng.integers(0, 100, size=(4, 30))
    solver = LinearSolver()
    solver.setOptionValue("log_to_console", False)
    solver.setOptionValue("time_limit", 0.0)
    solver.addVars(30, np.zeros(30), np.ones(30))
    solver.changeColsIntegrality(30, np.arange(30), np.full(30, linsolver.LinsolverVarType.kInteger))
    for row in weights:
        half = int(row.sum()) // 2
        solver.addRow(half, half, 30, list(range(30)), row.tolist())
    solver.run()
    assert solver.getModelStatus() == LinsolverModelStatus.kTimeLimit
    assert not solver.getSolution().value_valid


@pytest.mark.parametrize("log_to_console", [False, True])
def test_log_to_console_decides_whether_the_solver_prints(capfd, log_to_console):
    solver = LinearSolver()
    solver.setOptionValue("log_to_console", log_to_console)
    solver.addVars(2, np.zeros(2), np.ones(2))
    with pytest.raises(ValueError):
        solver.addRow(-INF, 4, 2, [0, 9], [1, 1])
    solver.addRow(-INF, 4, 2, [0, 1], [1, 1])
    solver.run()
    out, err = capfd.readouterr()
    assert bool(out + err) == log_to_console


def test_solvers_asking_for_different_thread_counts_each_solve_in_turn():
    # The solver's worker pool is shared by the whole process and fixed by the
    # first run; a later model that asks for another count must still solve.
    for threads in (1, 2, 1):
        solver = solver_with_columns(1)
        solver.setOptionValue("threads", threads)
        solver.changeColsIntegrality(1, np.arange(0, 1), np.full(1, linsolver.LinsolverVarType.kInteger))
        solver.addRow(-INF, 7, 1, [0], [2])
        solver.changeObjectiveSense(ObjSense.kMaximize)
        solver.changeColCost(0, 1)
        solver.run()
        assert solver.getModelStatus() == LinsolverModelStatus.kOptimal
        assert solver.getSolution().col_value[0] == pytest.approx(3)
