"""Linear expression texts with borders, and the compiled forms they evaluate to."""

import re

import numpy as np
import pytest

from vorn_encoder._exceptions import FormulaError
from vorn_encoder.linear_parser import Sum, SumIt
from vorn_encoder.linear_parser.compiled_linear_expressions import (
    CompiledLinearExpression,
    CompiledSum,
)
from vorn_encoder.linear_parser.linear_expression import LinearExpression, LinearVariableProxy
from vorn_encoder.linear_parser.linear_variables import Index, LinearVariable

BORDERS_TEXT = "It is forbidden to change the formula after setting the boundaries"
OPERAND_TEXT = "Type 'LinearExpression' is expected for left side of expression"
FACTOR_TEXT = "Type 'LinearExpression' or 'int' is expected for expression"


@pytest.fixture
def x():
    return LinearVariable("x", 0, 10, {"i": 5}, 0, type_var="float64")


@pytest.fixture
def i():
    return Index("i")


def terms(compiled):
    return list(zip(compiled.indexes, compiled.coefficients))


# -- compiled expressions ------------------------------------------------------


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda x: x(0) + x(0), [(0, 1), (0, 1)]),
        (lambda x: x(0) - x(0), [(0, 1), (0, -1)]),
        (lambda x: 0 * x(0), [(0, 0)]),
        (lambda x: 2 * (x(0) - x(1)), [(0, 2), (1, -2)]),
        (lambda x: x(0) * 2.5, [(0, 2.5)]),
        (lambda x: 2.5 * x(0), [(0, 2.5)]),
        (lambda x: True * x(0), [(0, 1)]),
        (lambda x: CompiledSum([x(0), 3 * x(1), x(0)]), [(0, 1), (1, 3), (0, 1)]),
        (lambda x: CompiledSum([]), []),
    ],
)
def test_compiled_terms_keep_every_term_in_order(x, build, expected):
    assert terms(build(x)) == expected


def test_an_operator_on_a_compiled_sum_gives_a_plain_compiled_expression(x):
    total = CompiledSum([x(0)]) + x(1)
    assert type(total) is CompiledLinearExpression
    assert isinstance(total.indexes, tuple) and isinstance(total.coefficients, tuple)


def test_scaling_shares_the_columns_and_leaves_the_operand_alone(x):
    base = x(0) + x(1)
    scaled = base * 3
    assert scaled.indexes is base.indexes
    assert base.coefficients == (1, 1) and scaled.coefficients == (3, 3)


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda x: x(0) * x(1), FACTOR_TEXT),
        (lambda x: x(0) * "2", FACTOR_TEXT),
        (lambda x: x(0) + 1, OPERAND_TEXT),
        (lambda x: x(0) - 1, OPERAND_TEXT),
    ],
)
def test_compiled_operators_refuse_wrong_operands_with_a_logged_type_error(x, logged, build, text):
    with pytest.raises(TypeError, match=text):
        build(x)
    assert logged == [("error", text)]


def test_a_number_on_the_left_of_a_compiled_sum_is_the_hosts_own_error(x, logged):
    with pytest.raises(TypeError):
        1 + x(0)
    assert logged == []


# -- expression texts ----------------------------------------------------------


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda x, i: x[0] + x[1], "x(0) + x(1)"),
        (lambda x, i: x[0] - x[1] - x[2], "x(0) - (x(1)) - (x(2))"),
        (lambda x, i: x[0] - (x[1] + x[2]), "x(0) - (x(1) + x(2))"),
        (lambda x, i: x[0] * 2, "2 * (x(0))"),
        (lambda x, i: 2 * x[0], "2 * (x(0))"),
        (lambda x, i: 0.5 * (x[0] + x[1]), "0.5 * (x(0) + x(1))"),
        (lambda x, i: -1 * x[0], "-1 * (x(0))"),
        (lambda x, i: Sum(x[i], i=range(3)), "CompiledSum([x(i) for i in range(0, 3)])"),
        (lambda x, i: Sum(x[0]), "CompiledSum([x(0) ])"),
        (lambda x, i: SumIt([x[0], x[1]]), "CompiledSum([x(0), x(1)])"),
        (lambda x, i: SumIt((x[0], x[1])), "CompiledSum([x(0), x(1)])"),
    ],
)
def test_operators_and_sums_join_texts(x, i, build, text):
    expression = build(x, i)
    assert str(expression) == text
    assert expression.lo is None and expression.hi is None


def test_sum_over_two_indexes_puts_the_first_keyword_outermost(x, i):
    j = Index("j")
    total = Sum(x[i] + x[j], i=range(2), j=[0, 1])
    assert str(total) == "CompiledSum([x(i) + x(j) for i in range(0, 2) for j in [0, 1]])"


@pytest.mark.parametrize(
    "build, lo, hi",
    [
        (lambda e: e <= 3, None, 3),
        (lambda e: e >= 3, 3, None),
        (lambda e: e == 4, 4, 4),
        (lambda e: 3 <= e, 3, None),
        (lambda e: 3 >= e, None, 3),
        (lambda e: 4 == e, 4, 4),
        (lambda e: e <= 0, None, 0),
        (lambda e: e <= None, None, None),
    ],
)
def test_a_comparison_returns_a_bordered_plain_copy(x, build, lo, hi):
    element = x[0]
    bordered = build(element)
    assert type(bordered) is LinearExpression
    assert (bordered.lo, bordered.hi, str(bordered)) == (lo, hi, "x(0)")
    assert type(element) is LinearVariableProxy and element.lo is None and element.hi is None


@pytest.mark.parametrize(
    "build",
    [
        lambda x: (x[0] <= 5) + x[1],
        lambda x: x[1] + (x[0] <= 5),
        lambda x: x[1] - (x[0] == 1),
        lambda x: (x[0] >= 1) <= 5,
        lambda x: 2 * (x[0] <= 0),
        lambda x: Sum(x[0] <= 1),
        lambda x: SumIt([x[0] <= 1]),
    ],
)
def test_a_bordered_expression_accepts_no_further_operation(x, logged, build):
    with pytest.raises(FormulaError, match=BORDERS_TEXT):
        build(x)
    assert logged == [("error", BORDERS_TEXT)]


def test_a_chained_comparison_is_refused_instead_of_losing_a_border(x, logged):
    with pytest.raises(TypeError, match="no truth value"):
        1 <= x[0] <= 5
    with pytest.raises(TypeError, match="no truth value"):
        if x[0] + x[1]:
            pass
    assert [level for level, _ in logged] == ["error", "error"]


@pytest.mark.parametrize(
    "build, error, text",
    [
        (lambda x: x[0] + 1, TypeError, OPERAND_TEXT),
        (lambda x: x[0] * x[1], TypeError, OPERAND_TEXT),
        (lambda x: x[0] * "2", TypeError, OPERAND_TEXT),
        (lambda x: x[0] + x(1), TypeError, OPERAND_TEXT),
        (lambda x: Sum(3, i=range(2)), TypeError, "Type 'LinearExpression' is expected for variable 'expression'"),
        (lambda x: SumIt(e for e in [x[0]]), TypeError, "Use an iterable sequence as SumIt input argument"),
        (lambda x: SumIt({1, 2}), TypeError, "Use an iterable sequence as SumIt input argument"),
        (lambda x: SumIt([x[0], 3]), TypeError, "Variable 'expressions' must contain only objects of type 'LinearExpression'"),
        (lambda x: SumIt("ab"), TypeError, "Variable 'expressions' must contain only objects of type 'LinearExpression'"),
    ],
)
def test_wrong_operands_are_logged_and_refused(x, logged, build, error, text):
    with pytest.raises(error) as caught:
        build(x)
    assert str(caught.value) == text
    assert logged == [("error", text)]


NOT_FINITE = [
    (float("nan"), "nan"),
    (float("inf"), "inf"),
    (-float("inf"), "-inf"),
    (np.float64("nan"), "nan"),
    (10**400, "100000000000... (401 characters)"),
]


@pytest.mark.parametrize("factor, shown", NOT_FINITE)
@pytest.mark.parametrize(
    "build, where",
    [
        (lambda x, k: k * x[0], "x(0)"),
        (lambda x, k: x[0] * k, "x(0)"),
        (lambda x, k: k * (x[0] - x[1]), "x(0) - (x(1))"),
        (lambda x, k: Sum(k * x[0], i=range(2)), "x(0)"),
    ],
)
def test_a_coefficient_that_is_not_finite_is_refused_where_it_enters_an_expression(x, logged, factor, shown, build, where):
    with pytest.raises(FormulaError, match=re.escape(f"The coefficient {shown} of {where} is not a finite")) as caught:
        build(x, factor)
    assert logged == [("error", str(caught.value))]


@pytest.mark.parametrize(
    "build, shown",
    [
        (lambda x: float("nan") * x(0), "nan"),
        (lambda x: x(0) * float("-inf"), "-inf"),
        (lambda x: 10**400 * x(0), "1000000000"),
        # finite factors whose product is not
        (lambda x: 1e200 * (1e200 * x(0)), r"1e\+200 \* 1e\+200 of column 0"),
        (lambda x: 2 * (1e308 * x(0) + x(1)), r"2 \* 1e\+308 of column 0"),
    ],
)
def test_a_compiled_product_that_is_not_finite_is_refused(x, logged, build, shown):
    with pytest.raises(FormulaError, match=f"The coefficient {shown}.* is not a finite"):
        build(x)
    assert [level for level, _ in logged] == ["error"]


@pytest.mark.parametrize(
    "build, shown",
    [
        (lambda e: e <= float("nan"), "upper border nan"),
        (lambda e: e >= float("nan"), "lower border nan"),
        (lambda e: e == np.float64("nan"), "lower border nan"),
        (lambda e: e >= float("inf"), "lower border inf"),
        (lambda e: e <= -float("inf"), "upper border -inf"),
        (lambda e: e == float("inf"), "lower border inf"),
        (lambda e: e == -float("inf"), "upper border -inf"),
    ],
)
def test_a_border_that_admits_no_value_is_refused_by_the_comparison(x, logged, build, shown):
    with pytest.raises(FormulaError, match=f"^The {shown} of a linear constraint"):
        build(x[0] + x[1])
    assert [level for level, _ in logged] == ["error"]


def test_an_infinite_border_on_its_free_side_is_kept():
    e = LinearVariable("x", 0, 10, {"i": 2}, 0, type_var="float64")[0]
    assert ((e <= float("inf")).hi, (e >= -float("inf")).lo) == (float("inf"), -float("inf"))


@pytest.mark.parametrize("build", [lambda x: 1 + x[0], lambda x: -x[0], lambda x: x[0] / 2, lambda x: x[0] < 1, lambda x: sum([x[0], x[1]])])
def test_operations_the_class_lacks_are_the_hosts_own_errors_without_a_log_line(x, logged, build):
    with pytest.raises(TypeError):
        build(x)
    assert logged == []


@pytest.mark.parametrize("empty", [[], ""])
def test_an_empty_sumit_warns_and_sums_nothing(logged, empty):
    assert str(SumIt(empty)) == "CompiledSum([])"
    assert logged == [("warning", "The input sequence has zero length")]


def test_expressions_cannot_be_hashed_and_a_proxy_shows_its_call_text(x):
    with pytest.raises(TypeError):
        {x[0]}
    assert repr(x[0]) == "x(0)"
    assert LinearExpression().lo is None and str(LinearExpression()) == ""
