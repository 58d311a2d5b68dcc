"""LinearModel against a recording engine: declarations, rows, objective, solve states."""

import re
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import vorn_encoder.linear_parser as lp
from vorn_encoder._exceptions import FormulaError, SolverError, VariableError
from vorn_encoder.linear_parser import LinearModel, SolutionStatus, Sum, VariableType, inf
from vorn_encoder.linear_parser.linear_variables import LinearVariable
from zantor.velt_engine import linsolver

NO_SOLUTION = "There is no solution to the problem. Run 'solve' to find it"
KINTEGER = linsolver.LinsolverVarType.kInteger


class FakeSolver:
    """Records every engine call; answers the result calls as it is told."""

    def __init__(self):
        self.calls = []
        self.status = linsolver.LinsolverModelStatus.kOptimal
        self.col_value = []
        self.value_valid = True
        self.objective = 0.0

    def __getattr__(self, name):
        return lambda *args: self.calls.append((name, args))

    def named(self, name):
        return [args for called, args in self.calls if called == name]

    def getSolution(self):
        self.calls.append(("getSolution", ()))
        solution = linsolver.LinsolverSolution()
        solution.col_value = list(self.col_value)
        solution.value_valid = self.value_valid
        return solution

    def getInfo(self):
        return SimpleNamespace(objective_function_value=self.objective)

    def getModelStatus(self):
        return self.status


@pytest.fixture
def fake(monkeypatch):
    solver = FakeSolver()
    monkeypatch.setattr(linsolver, "LinearSolver", lambda: solver)
    return solver


# -- frame ----------------------------------------------------------------------


def test_the_subpackage_exports_six_names_and_is_not_loaded_by_the_package_root():
    assert lp.__all__ == ["LinearModel", "SolutionStatus", "VariableType", "inf", "Sum", "SumIt"]
    assert inf == linsolver.kLinsolverInf
    code = "import sys, vorn_encoder; assert 'vorn_encoder.linear_parser' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize(
    "member, value",
    [(SolutionStatus.OPTIMAL, 1), (SolutionStatus.SUBOPTIMAL, 2),
     (VariableType.REAL, 1), (VariableType.INTEGER, 2), (VariableType.BINARY, 3)],
)
def test_enumeration_members_have_their_values_but_equal_only_themselves(member, value):
    assert member.value == value and member != value


@pytest.mark.parametrize(
    "args, kwargs, options",
    [
        ((), {}, [("log_to_console", False)]),
        ((True,), {}, [("log_to_console", True)]),
        ((), {"time_limit": 5.0, "threads": 1},
         [("log_to_console", False), ("time_limit", 5.0), ("threads", 1)]),
        ((), {"log_to_console": True}, [("log_to_console", False), ("log_to_console", True)]),
    ],
)
def test_construction_sets_the_solver_options_in_order(fake, args, kwargs, options):
    LinearModel(*args, **kwargs)
    assert fake.named("setOptionValue") == options


def test_an_unknown_solver_option_is_refused_by_the_engine():
    with pytest.raises(ValueError, match="no_such_option"):
        LinearModel(no_such_option=1)


# -- declarations -----------------------------------------------------------------


def test_variables_take_consecutive_column_blocks(fake):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1.5, i=2, j=3)
    y = model.get_variables("y", VariableType.INTEGER, -1, 4, k=4)
    z = model.get_variables("z", VariableType.BINARY)
    assert sorted(x.map) == list(range(6)) and sorted(y.map) == list(range(6, 10)) and z.map == (10,)
    assert (x.type, y.type, z.type) == ("float64", "int32", "int32")

    (n0, lo0, hi0), (n1, lo1, hi1), (n2, lo2, hi2) = fake.named("addVars")
    assert (n0, lo0.dtype, hi0.dtype, lo0.tolist(), hi0.tolist()) == (6, np.float64, np.float64, [0] * 6, [1.5] * 6)
    assert (n1, lo1.dtype, lo1.tolist(), hi1.tolist()) == (4, np.int32, [-1] * 4, [4] * 4)
    assert (n2, lo2.tolist(), hi2.tolist()) == (1, [0], [1])
    (m1, cols1, types1), (m2, cols2, types2) = fake.named("changeColsIntegrality")
    assert (m1, cols1.tolist(), types1.tolist()) == (4, [6, 7, 8, 9], [KINTEGER] * 4)
    assert (m2, cols2.tolist(), types2.tolist()) == (1, [10], [KINTEGER])
    assert model.get_variables("w", VariableType.REAL).map == (11,)  # the next free column


def test_a_binary_variable_gives_the_engine_borders_0_and_1_but_reports_the_callers(fake):
    b = LinearModel().get_variables("b", VariableType.BINARY, -5, 7, i=3)
    (_, lower, upper), = fake.named("addVars")
    assert lower.tolist() == [0, 0, 0] and upper.tolist() == [1, 1, 1]
    assert (b.lo, b.hi) == (-5, 7)


@pytest.mark.parametrize("name", ["x1", "_y", "match", "print", "Ünïcode"])
def test_identifier_names_are_accepted(fake, name):
    # soft keywords and built-in names can stand in an expression text
    LinearModel().get_variables(name, VariableType.REAL)


NOT_A_NAME = "Linear variable must have a non-empty name containing only letters"


@pytest.mark.parametrize(
    "name, text",
    [
        ("", NOT_A_NAME), ("1x", NOT_A_NAME), ("a-b", NOT_A_NAME), ("x y", NOT_A_NAME),
        ("x(0)", NOT_A_NAME), (5, NOT_A_NAME), (None, NOT_A_NAME),
        ("if", "Linear variable name if is a keyword of Python and cannot name a variable"),
        ("None", "Linear variable name None is a keyword of Python and cannot name a variable"),
        ("lambda", "Linear variable name lambda is a keyword of Python and cannot name a variable"),
    ],
)
def test_names_that_cannot_stand_in_a_text_are_refused_where_declared(fake, logged, name, text):
    model = LinearModel()
    with pytest.raises(ValueError, match=f"^{text}$"):
        model.get_variables(name, VariableType.REAL)
    assert logged == [("error", text)] and model._used_vars == set()
    assert fake.named("addVars") == []


@pytest.mark.parametrize("name", ["for", "1i", "i j", "", 3, "i+1"])
def test_index_names_that_cannot_stand_in_a_text_are_refused_where_declared(fake, logged, name):
    model = LinearModel()
    with pytest.raises(ValueError, match="must be an identifier that is no keyword of Python$"):
        model.get_indexes(["i", name])
    assert list(model._indexes) == ["i"] and logged[0][0] == "error"


def test_a_name_is_reserved_even_by_a_refused_declaration(fake, logged):
    model = LinearModel()
    with pytest.raises(ValueError, match="boundaries must be integers"):
        model.get_variables("x", VariableType.INTEGER, 0, 10.0)
    with pytest.raises(VariableError, match="^Linear variable named x is already in use$"):
        model.get_variables("x", VariableType.REAL)
    assert logged[-1] == ("error", "Linear variable named x is already in use")
    assert fake.named("addVars") == []
    assert model.get_variables("y", VariableType.REAL).map == (0,)  # no column was taken


@pytest.mark.parametrize(
    "lo, hi, refusal",
    [
        (0, 10, None),
        (True, 5, None),
        (-2**31, 2**31 - 1, None),
        (0, 10.0, "the boundaries must be integers"),
        (np.int64(-3), 3, "the boundaries must be integers"),  # host integers only
        (0, np.int32(3), "the boundaries must be integers"),
        (0.0, 10, "the boundaries must be integers"),
        (-inf, 5, "the boundaries must be integers"),
        (0, 2**31, "within the 32-bit integer range"),
        (-2**31 - 1, 0, "within the 32-bit integer range"),
    ],
)
def test_integer_borders_must_be_32_bit_integers(fake, logged, lo, hi, refusal):
    model = LinearModel()
    if refusal is None:
        model.get_variables("x", VariableType.INTEGER, lo, hi, i=2)
        (_, lower, upper), = fake.named("addVars")
        assert lower.tolist() == [lo, lo] and upper.tolist() == [hi, hi]
    else:
        with pytest.raises(ValueError, match=refusal):
            model.get_variables("x", VariableType.INTEGER, lo, hi, i=2)
        assert fake.named("addVars") == [] and logged[0][0] == "error"
        with pytest.raises(VariableError, match="^Linear variable named x is already in use$"):
            model.get_variables("x", VariableType.REAL)


def test_a_variable_type_that_is_no_member_is_refused(fake, logged):
    model = LinearModel()
    with pytest.raises(ValueError, match="^Invalid variable format$"):
        model.get_variables("x", 2)
    assert logged == [("error", "Invalid variable format")]
    with pytest.raises(VariableError, match="^Linear variable named x is already in use$"):
        model.get_variables("x", VariableType.REAL)


@pytest.mark.parametrize("dims", [{"i": -1, "j": -2}, {"i": 0, "j": -1}, {"i": -3}])
def test_a_negative_dimension_size_is_refused_before_any_column_is_made(fake, logged, dims):
    # Two negative sizes multiply to a positive column count; it must not slip through.
    model = LinearModel()
    with pytest.raises(ValueError, match="negative") as refused:
        model.get_variables("x", VariableType.REAL, **dims)
    assert logged == [("error", str(refused.value))]
    assert fake.named("addVars") == [] and "x" not in model._variables
    with pytest.raises(VariableError, match="^Linear variable named x is already in use$"):
        model.get_variables("x", VariableType.REAL)
    assert model.get_variables("y", VariableType.REAL).map == (0,)  # no column was taken


@pytest.mark.parametrize(
    "lo, hi, lower, upper",
    [
        (0, 1.5, [0] * 6, [1.5] * 6),
        # element (a, b) of a row-major array goes to column a + 2 b
        ([0, 1, 2, 3, 4, 5], 9, [0, 3, 1, 4, 2, 5], [9] * 6),
        (np.array([[0, 1, 2], [3, 4, 5]]), np.arange(10, 16), [0, 3, 1, 4, 2, 5], [10, 13, 11, 14, 12, 15]),
        ([7], np.array([2.5]), [7] * 6, [2.5] * 6),
    ],
    ids=["numbers", "flat array", "shaped and flat arrays", "one value"],
)
def test_real_border_arrays_are_read_row_major_like_every_array_of_the_interface(fake, lo, hi, lower, upper):
    x = LinearModel().get_variables("x", VariableType.REAL, lo, hi, a=2, b=3)
    (n, got_lower, got_upper), = fake.named("addVars")
    assert (n, got_lower.tolist(), got_upper.tolist()) == (6, lower, upper)
    assert x.lo is lo and x.hi is hi


@pytest.mark.parametrize("lo, hi", [(0, 1.5), (np.zeros((2, 3)), list(range(6)))], ids=["numbers", "arrays"])
def test_real_borders_are_laid_out_without_walking_every_element_in_python(fake, monkeypatch, lo, hi):
    # a walk over every index combination made real variables declare
    # several times slower than integer ones of the same size
    def walk(_):
        raise AssertionError("the column list was formed")

    monkeypatch.setattr(LinearVariable, "map", property(walk))
    LinearModel().get_variables("x", VariableType.REAL, lo, hi, a=2, b=3)
    assert len(fake.named("addVars")) == 1


@pytest.mark.parametrize("lo", [[0, 1, 2, 3, 4], np.zeros((3, 3)), []])
def test_a_real_border_array_of_the_wrong_size_is_refused_before_any_column_is_made(fake, logged, lo):
    model = LinearModel()
    with pytest.raises(ValueError, match=r"^The lower border of linear variable x has \d+ values for 6 elements"):
        model.get_variables("x", VariableType.REAL, lo, 9, a=2, b=3)
    assert fake.named("addVars") == [] and logged[0][0] == "error"


@pytest.mark.parametrize(
    "names, expected",
    [("i", ["i"]), (["i"], ["i"]), (["i", "j"], ["i", "j"]), ("ij", ["i", "j"])],
)
def test_get_indexes_returns_one_index_or_a_list(fake, names, expected):
    result = LinearModel().get_indexes(names)
    if len(expected) == 1:
        assert str(result) == expected[0]
    else:
        assert [str(index) for index in result] == expected


def test_get_indexes_refuses_an_empty_sequence_and_variable_names(fake, logged):
    model = LinearModel()
    with pytest.raises(ValueError, match="non-empty sequence of index names"):
        model.get_indexes([])
    model.get_variables("x", VariableType.REAL)
    with pytest.raises(VariableError, match="^Index named x is already in use$"):
        model.get_indexes(["i", "x"])
    assert list(model._indexes) == ["i"]
    assert [level for level, _ in logged] == ["error", "error"]
    # index names are not reserved: the same index twice, then a variable of that name
    model.get_indexes(["k", "k"])
    model.get_variables("k", VariableType.REAL)


# -- constraints ---------------------------------------------------------------------


@pytest.fixture
def xmodel(fake):
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 10, i=3)
    return model, x


@pytest.mark.parametrize(
    "build, kwargs, borders",
    [
        (lambda e: e, {}, (-inf, inf)),
        (lambda e: e == 3, {}, (3, 3)),
        (lambda e: e <= 5, {"lo": 1}, (1, 5)),
        (lambda e: e >= 2, {"hi": 4}, (2, 4)),
        (lambda e: e, {"eq": 0}, (0, 0)),
        (lambda e: e >= 0, {}, (0, inf)),
        (lambda e: e, {"lo": 1.5}, (1.5, inf)),
    ],
)
def test_row_borders_come_from_the_expression_and_the_arguments(xmodel, fake, build, kwargs, borders):
    model, x = xmodel
    model.add_constraint(build(x[0] + x[1]), **kwargs)
    (lower, upper, count, columns, coefficients), = fake.named("addRow")
    assert (lower, upper) == borders
    assert (count, columns, coefficients) == (2, [0, 1], [1, 1])


@pytest.mark.parametrize(
    "build, kwargs, text",
    [
        (lambda e: e <= 5, {"hi": 4}, "The border is set twice"),
        (lambda e: e == 3, {"lo": 1}, "The border is set twice"),
        (lambda e: e, {"lo": 1, "eq": 2}, "The borders is set twice"),
        (lambda e: e >= 0, {"eq": 0}, "The borders is set twice"),
    ],
)
def test_a_border_given_twice_is_refused_without_a_row_or_log(xmodel, fake, logged, build, kwargs, text):
    model, x = xmodel
    with pytest.raises(ValueError, match=f"^{text}$"):
        model.add_constraint(build(x[0]), **kwargs)
    assert fake.named("addRow") == [] and logged == []


@pytest.mark.parametrize(
    "build, kwargs",
    [
        (lambda x: x[0] <= x[1], {}),
        (lambda x: x[0] >= 2 * x[1], {}),
        (lambda x: x[0] == x[1], {}),
        (lambda x: x[0], {"lo": None}),
        (lambda x: x[0], {"eq": None}),
    ],
)
def test_an_expression_as_a_border_is_refused_with_a_clear_error_and_no_row(xmodel, fake, build, kwargs):
    model, x = xmodel
    kwargs = {key: x[1] for key in kwargs}
    with pytest.raises(TypeError, match=r"^A constraint border must be a number, not the linear expression "):
        model.add_constraint(build(x), **kwargs)
    assert fake.named("addRow") == []


NAN = float("nan")


@pytest.mark.parametrize(
    "kwargs, shown",
    [
        ({"lo": NAN}, "lower border nan"),
        ({"hi": np.float64(NAN)}, "upper border nan"),
        ({"eq": NAN}, "lower border nan"),
        ({"lo": inf}, "lower border inf"),
        ({"hi": -inf}, "upper border -inf"),
        ({"eq": -inf}, "upper border -inf"),
        ({"lo": 0, "hi": -inf}, "upper border -inf"),
    ],
)
@pytest.mark.parametrize("foralls", [{}, {"i": range(0)}], ids=["one row", "no rows"])
def test_a_border_argument_that_admits_no_value_is_refused_before_any_row(xmodel, fake, logged, kwargs, shown, foralls):
    model, x = xmodel
    with pytest.raises(FormulaError, match=f"^The {shown} of a linear constraint"):
        model.add_constraint(x[0] + x[1], **kwargs, **foralls)
    assert fake.named("addRow") == []
    assert [level for level, _ in logged] == ["error"]


def test_infinite_borders_on_their_free_sides_are_taken(xmodel, fake):
    model, x = xmodel
    model.add_constraint(x[0] <= inf, lo=-inf)
    model.add_constraint(x[0] >= -inf, hi=inf)
    assert [row[:2] for row in fake.named("addRow")] == [(-inf, inf), (-inf, inf)]


@pytest.mark.parametrize("borders", [[1, 2, 3], np.array([1, 2, 3]), np.array([1]), (1,)])
def test_a_sequence_of_borders_is_refused_with_a_clear_error_and_no_row(xmodel, fake, borders):
    model, x = xmodel
    i = model.get_indexes("i")
    with pytest.raises(TypeError, match=r"^A constraint border must be a number, not the sequence "):
        model.add_constraint(x[i] >= borders, i=range(3))
    assert fake.named("addRow") == []


def test_one_row_per_index_combination_with_the_first_keyword_slowest(fake):
    model = LinearModel()
    y = model.get_variables("y", VariableType.REAL, i=2, j=3)
    i, j = model.get_indexes(["i", "j"])
    model.add_constraint(y[i, j] <= 1, i=range(2), j=[0, 1, 2])
    rows = [columns[0] for _, _, _, columns, _ in fake.named("addRow")]
    assert rows == [y(a, b).indexes[0] for a in range(2) for b in range(3)]


@pytest.mark.parametrize(
    "domain",
    [np.arange(3), list(np.arange(3)), tuple(np.int32(v) for v in range(3)), (v for v in range(3))],
    ids=["array", "list of array scalars", "tuple of array scalars", "generator"],
)
def test_a_domain_of_array_values_or_a_generator_gives_the_rows_of_the_equal_range(xmodel, fake, domain):
    model, x = xmodel
    i = model.get_indexes("i")
    # Their text forms are no expressions that give the values back.
    model.add_constraint(x[i] <= 1, i=domain)
    model.add_constraint(Sum(x[i], i=np.arange(3)) <= 2)
    rows = [columns for _, _, _, columns, _ in fake.named("addRow")]
    assert rows == [[0], [1], [2], [0, 1, 2]]


def test_an_empty_domain_adds_no_row_and_never_evaluates_the_text(xmodel, fake):
    model, x = xmodel
    model.add_constraint(x[7], i=[])
    assert fake.named("addRow") == []


@pytest.mark.parametrize(
    "build, count, columns, coefficients",
    [
        (lambda x: 0 * x[0] + x[1], 1, [1], [1]),
        (lambda x: 0 * x[0], 0, [], []),
        (lambda x: 0.0 * x[0] + x[2], 1, [2], [1.0]),
        (lambda x: x[0] - x[0], 2, [0, 0], [1, -1]),
        (lambda x: x[0] + x[0], 2, [0, 0], [1, 1]),
    ],
)
def test_zero_terms_are_left_out_of_a_row_and_repeated_columns_reach_the_engine(
    xmodel, fake, build, count, columns, coefficients
):
    model, x = xmodel
    model.add_constraint(build(x) <= 1)
    assert fake.named("addRow") == [(-inf, 1, count, columns, coefficients)]


def test_an_index_outside_the_for_clauses_is_an_undefined_name(xmodel, fake):
    model, x = xmodel
    i = model.get_indexes("i")
    with pytest.raises(NameError):
        model.add_constraint(x[i] <= 1)
    assert fake.named("addRow") == []


@pytest.mark.parametrize(
    "build, error",
    [
        (lambda x, i: x[i + 1], IndexError),   # reaches past the last element for i = 2
        (lambda x, i: x[i, 0], IndexError),    # one index value too many
    ],
)
def test_a_constraint_reaching_outside_a_variable_adds_no_row(xmodel, fake, build, error):
    model, x = xmodel
    model.get_variables("w", VariableType.REAL, i=3)  # columns right after x's
    i = model.get_indexes("i")
    with pytest.raises(error):
        model.add_constraint(build(x, i) <= 1, i=range(3))
    assert fake.named("addRow") == []


@pytest.fixture
def two_models(fake):
    """Two models, each with a family x of three elements and an index i."""
    first, second = LinearModel(), LinearModel()
    x1 = first.get_variables("x", VariableType.REAL, 0, 10, i=3)
    x2 = second.get_variables("x", VariableType.REAL, 0, 10, i=3)
    return first, x1, first.get_indexes("i"), x2, second.get_indexes("i")


@pytest.mark.parametrize(
    "build",
    [
        lambda x1, i1, x2, i2: x2[2] >= 4,
        lambda x1, i1, x2, i2: x1[0] + x2[1] <= 3,
        lambda x1, i1, x2, i2: 2 * (x1[0] - x2[1]) == 0,
        lambda x1, i1, x2, i2: Sum(x2[i2], i=range(3)) <= 1,
        lambda x1, i1, x2, i2: lp.SumIt([x1[0], x2[1]]) >= 1,
        lambda x1, i1, x2, i2: Sum(x1[i1], i=range(3)) + lp.SumIt([x2[0]]),
    ],
    ids=["element", "sum", "product", "Sum", "SumIt", "nested"],
)
@pytest.mark.parametrize("add", ["constraint", "target"])
def test_an_expression_of_another_model_is_refused_where_it_is_added(two_models, fake, logged, build, add):
    first, x1, i1, x2, i2 = two_models
    expression = build(x1, i1, x2, i2)
    rows, costs = len(fake.named("addRow")), len(fake.named("changeColsCost"))
    with pytest.raises(VariableError, match="holds variables of another linear model"):
        if add == "constraint":
            first.add_constraint(expression)
        else:
            first.add_target(expression, True)
    assert logged[-1][0] == "error"
    assert (len(fake.named("addRow")), len(fake.named("changeColsCost"))) == (rows, costs)
    assert fake.named("changeObjectiveSense") == []


def test_a_model_takes_its_own_expressions_and_plain_texts(two_models, fake):
    from vorn_encoder.linear_parser.linear_expression import LinearExpression

    first, x1, i1, _, _ = two_models
    first.add_constraint(x1[i1] + x1[0] <= 3, i=range(3))
    first.add_constraint(LinearExpression("x(1)") >= 1)  # a text names this model's x
    first.add_target(Sum(x1[i1], i=range(3)), True)
    assert [columns for _, _, _, columns, _ in fake.named("addRow")] == [[0, 0], [1, 0], [2, 0], [1]]


def test_a_keyword_named_like_a_variable_hides_it_in_the_text(xmodel, fake):
    model, x = xmodel
    from vorn_encoder.linear_parser.linear_expression import LinearExpression

    # The keyword x shadows the variable x: the text calls an integer.
    with pytest.raises(TypeError):
        model.add_constraint(LinearExpression("x(0)"), x=[1])


def test_the_evaluation_namespace_is_new_for_every_call(xmodel):
    model, x = xmodel
    model.add_constraint(Sum(x[model.get_indexes("i")], i=range(3)) <= 2)
    assert set(model._formulas_dir) == {"CompiledSum"}


# -- objective -------------------------------------------------------------------------


def final_costs(fake):
    """The costs the engine holds after every cost call so far, by column."""
    costs = {}
    for count, columns, values in fake.named("changeColsCost"):
        assert count == len(columns) == len(values)
        costs.update(zip(np.asarray(columns).tolist(), np.asarray(values).tolist()))
    return costs


def test_the_objective_sums_repeated_columns(xmodel, fake):
    model, x = xmodel
    model.add_target(x[0] + x[0] + 3 * x[2] + x[1] - x[1], True)
    assert fake.named("changeObjectiveSense") == [(linsolver.ObjSense.kMinimize,)]
    assert final_costs(fake) == {0: 2, 2: 3, 1: 0}


def test_a_second_target_sets_the_sense_and_overwrites_only_its_own_columns(xmodel, fake):
    model, x = xmodel
    model.add_target(x[0] + x[1], True)
    model.add_target(2 * x[1] + x[2] + x[2] <= 9, False)  # borders of a target are ignored
    assert fake.named("changeObjectiveSense")[-1] == (linsolver.ObjSense.kMaximize,)
    assert final_costs(fake) == {0: 1, 1: 2, 2: 2}


@pytest.mark.parametrize(
    "build, shown",
    [
        (lambda x: NAN * x[1], "The coefficient nan of x(1)"),
        (lambda x: x[1] + 1e308 * x[0] + 1e308 * x[0], "The coefficient inf of column 0 in the target"),
        (lambda x: 1e300 * (1e300 * x[2]), "The coefficient 1e+300 * 1e+300 of column 2"),
    ],
)
def test_a_target_whose_coefficient_is_not_finite_is_refused_and_the_costs_stay(xmodel, fake, build, shown):
    model, x = xmodel
    model.add_target(x[0] + 2 * x[1], True)
    with pytest.raises(FormulaError, match=re.escape(shown)):
        model.add_target(build(x), True)
    assert final_costs(fake) == {0: 1, 1: 2}


def test_a_target_that_fails_to_evaluate_keeps_the_old_sense_and_costs(xmodel, fake):
    model, x = xmodel
    model.add_target(x[0], True)
    with pytest.raises(IndexError):
        model.add_target(x[5], False)
    assert fake.named("changeObjectiveSense") == [(linsolver.ObjSense.kMinimize,)]
    assert len(fake.named("changeColsCost")) == 1


# -- solve states -------------------------------------------------------------------------


@pytest.fixture
def solved_model(fake):
    model = LinearModel()
    model.get_variables("n", VariableType.INTEGER, -10, 10, i=2, j=3)
    model.get_variables("r", VariableType.REAL)
    fake.col_value = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 2.5]
    fake.objective = 7.5
    return model


def test_results_of_a_variable_declared_after_the_last_solve_are_refused_clearly(solved_model, logged):
    solved_model.solve()
    solved_model.get_variables("late", VariableType.REAL, i=2)
    text = "Linear variable late was declared after the last solve: solve again to read its values"
    with pytest.raises(SolverError, match=f"^{text}$"):
        solved_model.get_result("late")
    assert logged[-1] == ("critical", text)
    assert solved_model.get_result("r") == 2.5


@pytest.mark.parametrize("read", [
    lambda m: m.objective_value, lambda m: m.get_result("n"), lambda m: m.get_linsolver_solution()])
def test_reading_results_before_a_solve_is_refused(fake, logged, read):
    with pytest.raises(SolverError, match=f"^{NO_SOLUTION}$"):
        read(LinearModel())
    assert logged == [("critical", NO_SOLUTION)]


def test_an_optimal_solve_gives_row_major_arrays_of_the_element_type(solved_model):
    assert solved_model.solve() is SolutionStatus.OPTIMAL
    n = solved_model.get_result("n")
    assert n.dtype == np.int32 and n.shape == (2, 3)
    assert n.tolist() == [[0, 2, 4], [1, 3, 5]]  # element (i, j) is column i + 2 j
    r = solved_model.get_result("r")
    assert r.dtype == np.float64 and r.shape == () and r == 2.5
    assert solved_model.objective_value == 7.5


@pytest.mark.parametrize(
    "value, expected", [(2.9999999, 3), (3.0000001, 3), (-0.9999999, -1), (-0.0000001, 0)])
def test_integer_results_are_rounded_to_the_nearest_integer(fake, value, expected):
    model = LinearModel()
    model.get_variables("n", VariableType.INTEGER, -5, 5)
    fake.col_value = [value]
    model.solve()
    assert model.get_result("n") == expected


@pytest.mark.parametrize(
    "status, valid, outcome",
    [
        (linsolver.LinsolverModelStatus.kOptimal, True, SolutionStatus.OPTIMAL),
        (linsolver.LinsolverModelStatus.kTimeLimit, True, SolutionStatus.SUBOPTIMAL),
        (linsolver.LinsolverModelStatus.kTimeLimit, False, SolverError),
        (linsolver.LinsolverModelStatus.kInfeasible, True, SolverError),
        (linsolver.LinsolverModelStatus.kUnbounded, True, SolverError),
        (linsolver.LinsolverModelStatus.kNotset, False, SolverError),
    ],
)
def test_solve_outcomes_by_engine_status(solved_model, fake, logged, status, valid, outcome):
    fake.status, fake.value_valid = status, valid
    if outcome is SolverError:
        with pytest.raises(SolverError, match="^The model was not solved correctly$"):
            solved_model.solve()
        assert logged == [("critical", "The model was not solved correctly")]
        assert solved_model.get_linsolver_solution().value_valid == valid
        with pytest.raises(SolverError, match=NO_SOLUTION):
            solved_model.get_result("n")
    else:
        assert solved_model.solve() is outcome
        assert solved_model.objective_value == 7.5
        if outcome is SolutionStatus.SUBOPTIMAL:
            assert logged == [("warning", "Solution is suboptimal due to a time limit, but a primal solution is available")]


def test_a_failed_solve_keeps_the_values_of_the_last_good_one(solved_model, fake):
    solved_model.solve()
    first = solved_model.get_result("n")
    fake.status = linsolver.LinsolverModelStatus.kInfeasible
    fake.col_value = [9.0] * 7
    with pytest.raises(SolverError):
        solved_model.solve()
    assert (solved_model.get_result("n") == first).all()
    assert solved_model.get_linsolver_solution().col_value == [9.0] * 7


# -- warm start --------------------------------------------------------------------------


def started_values(fake):
    return [args[0].col_value for name, args in fake.calls if name == "setSolution"]


def test_start_values_go_to_their_own_columns_and_others_start_at_zero(solved_model, fake):
    solved_model.solve()
    assert started_values(fake) == []
    solved_model.set_solution("n", solved_model.get_result("n"))
    solved_model.solve()
    assert started_values(fake)[-1] == [0, 1, 2, 3, 4, 5, 0]
    solved_model.set_solution("r", 1.5)
    solved_model.set_solution("n", 7)
    solved_model.solve()
    assert started_values(fake)[-1] == [7, 7, 7, 7, 7, 7, 1.5]


def test_the_start_vector_grows_with_variables_declared_after_it(fake):
    model = LinearModel()
    model.get_variables("x", VariableType.REAL, i=6)
    model.set_solution("x", np.arange(6))
    model.get_variables("y", VariableType.REAL, j=2)
    model.solve()
    assert started_values(fake)[-1] == [0, 1, 2, 3, 4, 5, 0, 0]
    model.set_solution("y", [8, 9])
    model.solve()
    assert started_values(fake)[-1] == [0, 1, 2, 3, 4, 5, 8, 9]


def test_start_values_of_an_unknown_variable_raise_a_key_error_after_making_the_vector(fake):
    model = LinearModel()
    model.get_variables("x", VariableType.REAL, i=2)
    with pytest.raises(KeyError):
        model.set_solution("nope", 1)
    model.solve()
    assert started_values(fake) == [[0, 0]]


def test_start_values_of_the_wrong_count_are_the_array_librarys_error(fake):
    model = LinearModel()
    model.get_variables("x", VariableType.REAL, i=3)
    with pytest.raises(ValueError):
        model.set_solution("x", [1, 2])
