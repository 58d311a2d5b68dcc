"""A refused linear call leaves the model as it was, and only linear expressions are taken.

The model's state is read from the solver itself (its objective sense, costs,
rows and matrix), and optima are the closed-form ones of the small models.
"""

import os

import numpy as np
import pytest

from vorn_encoder._exceptions import FormulaError
from vorn_encoder.linear_parser import LinearModel, SolutionStatus, Sum, SumIt, VariableType
from vorn_encoder.linear_parser.linear_expression import LinearExpression


def solver_state(model):
    """What the solver holds: objective sense and costs, row borders and matrix."""
    lp = model._linsolver_model._highs.getLp()
    matrix = lp.a_matrix_
    return (
        str(lp.sense_), list(lp.col_cost_), list(lp.row_lower_), list(lp.row_upper_),
        list(matrix.start_), list(matrix.index_), list(matrix.value_),
    )


@pytest.fixture
def small():
    """min x0 + x1 over 0 <= x <= 1 with the row x0 + x1 >= 0: minimum 0."""
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=2)
    model.add_target(x[0] + x[1], True)
    model.add_constraint(x[0] + x[1] >= 0)
    return model, x, model.get_indexes("i")


@pytest.mark.parametrize(
    "refused, error",
    [
        # the sense used to flip before the costs were refused
        (lambda m, x, i: m.add_target(1e308 * x[0] + 1e308 * x[0], False), FormulaError),
        (lambda m, x, i: m.add_target(x[0] + x[5], False), IndexError),
        (lambda m, x, i: m.add_target("x(0) + x(1)", False), TypeError),
        (lambda m, x, i: m.add_target(x, False), TypeError),
        # the engine refuses the second row (its terms merge past its largest
        # coefficient); the first used to stay
        (lambda m, x, i: m.add_constraint(6e14 * x[i] + 6e14 * x[1] >= 6e14, i=[0, 1]), ValueError),
        (lambda m, x, i: m.add_constraint(6e14 * x[i] + 6e14 * x[1] >= 6e14, i=[0, 0, 0, 1]), ValueError),
        (lambda m, x, i: m.add_constraint(x[i] >= 1, i=[0, 1, 2]), IndexError),
        (lambda m, x, i: m.add_constraint("x(0) >= 1"), TypeError),
    ],
    ids=["target past the largest double", "target outside the variable", "target text", "target family",
         "second row refused", "fourth row refused", "row outside the variable", "constraint text"],
)
def test_a_refused_call_leaves_objective_sense_and_rows_as_they_were(small, refused, error):
    model, x, i = small
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == 0
    before = solver_state(model)
    with pytest.raises(error):
        refused(model, x, i)
    assert solver_state(model) == before
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == 0


def test_rows_after_a_refused_call_still_land_in_order(small):
    model, x, i = small
    with pytest.raises(ValueError):
        model.add_constraint(6e14 * x[i] + 6e14 * x[1] >= 6e14, i=[0, 1])
    model.add_constraint(x[i] >= 0.25, i=[0, 1])
    model.add_constraint(x[0] - x[1] == 0)
    _, _, lower, upper, start, index, value = solver_state(model)
    assert (lower, upper) == ([0, 0.25, 0.25, 0], [np.inf, np.inf, np.inf, 0])
    # the matrix by columns: x0 in rows 0, 1, 3; x1 in rows 0, 2, 3
    assert (start, index, value) == ([0, 3, 6], [0, 1, 3, 0, 2, 3], [1, 1, 1, 1, 1, -1])
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(0.5)


# -- only linear expressions -----------------------------------------------------------


class Borders:
    """An object that looks like a bordered expression to a careless check."""

    lo = 1
    hi = None

    def __str__(self):
        return "x(0)"


NOT_EXPRESSIONS = [
    ("__import__('os').mkdir('made_by_a_text')", "type 'str'"),
    ("x(0) + x(1)", "type 'str'"),
    (3, "type 'int'"),
    (2.5, "type 'float'"),
    (None, "type 'NoneType'"),
    ([], "type 'list'"),
    (Borders(), "type 'Borders'"),
]


@pytest.mark.parametrize("value, named", NOT_EXPRESSIONS, ids=[repr(v) for v, _ in NOT_EXPRESSIONS])
@pytest.mark.parametrize("call", ["add_constraint", "add_target"])
def test_anything_but_a_linear_expression_is_refused_unread_with_what_to_pass(
        tmp_path, monkeypatch, logged, small, value, named, call):
    monkeypatch.chdir(tmp_path)
    model, x, _ = small
    before = solver_state(model)
    with pytest.raises(TypeError, match="must be a linear expression") as refused:
        if call == "add_constraint":
            model.add_constraint(value)
        else:
            model.add_target(value, False)
    message = str(refused.value)
    assert named in message and "Sum(x[i], i=range(3))" in message
    assert logged[-1] == ("error", message)
    assert os.listdir(tmp_path) == []
    assert solver_state(model) == before


@pytest.mark.parametrize("call", ["add_constraint", "add_target"])
def test_a_compiled_expression_or_a_variable_family_is_refused_too(logged, small, call):
    model, x, _ = small
    for value, shown in [(x(0), "type 'CompiledLinearExpression'"),
                         (x, "not the linear variable x of shape (2,): give one of its elements, such as x[0]")]:
        with pytest.raises(TypeError, match="must be a linear expression") as refused:
            if call == "add_constraint":
                model.add_constraint(value, lo=0)
            else:
                model.add_target(value, False)
        assert shown in str(refused.value)
    grid = model.get_variables("grid", VariableType.REAL, 0, 1, r=2, c=3)
    with pytest.raises(TypeError, match=r"such as grid\[0, 0\]"):
        model.add_target(grid, True)


def test_a_variable_without_dimensions_stands_for_its_one_column():
    # max y + z - w, y <= 0.5, 0 <= y, z <= 2, w >= 0.25: optimum 0.5 + 2 - 0.25
    model = LinearModel()
    y = model.get_variables("y", VariableType.REAL, 0, 1)
    z = model.get_variables("z", VariableType.INTEGER, 0, 5)
    w = model.get_variables("w", VariableType.REAL, 0, 1)
    model.add_constraint(y, hi=0.5)  # the variable's own borders are no row borders
    model.add_constraint(z, lo=0, hi=2)
    model.add_constraint(w, eq=0.25)
    model.add_target(y, False)
    model.add_target(z[()] - w[()], False)
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(2.25)
    assert model.get_result("y").item() == pytest.approx(0.5)


@pytest.mark.parametrize(
    "build",
    [
        lambda x: LinearExpression("x(0) + x(1)") >= 1,
        lambda x: Sum(x[0]) + SumIt([x[1]]) >= 1,
    ],
    ids=["expression of a text", "Sum and SumIt"],
)
def test_every_kind_of_linear_expression_is_still_taken(small, build):
    model, x, _ = small
    model.add_constraint(build(x))
    model.add_target(build(x), True)
    assert model.solve() is SolutionStatus.OPTIMAL
    assert model.objective_value == pytest.approx(1)
