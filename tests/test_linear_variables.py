"""Linear variable arrays: column numbering, call texts, element calls; index texts."""

import pytest

from vorn_encoder.linear_parser.compiled_linear_expressions import CompiledLinearExpression
from vorn_encoder.linear_parser.linear_expression import LinearVariableProxy
from vorn_encoder.linear_parser.linear_variables import Index, LinearVariable


@pytest.fixture
def x():
    # sizes i = 2, j = 3 from column 10: strides (1, 2), first index fastest
    return LinearVariable("x", 0, 5, {"i": 2, "j": 3}, 10, type_var="int32")


@pytest.fixture
def ij():
    return Index("i"), Index("j")


def test_columns_run_first_index_fastest_while_map_walks_row_major(x):
    assert x(1, 0).indexes == (11,) and x(0, 1).indexes == (12,)  # strides 1 and 2
    assert x(1, 2).indexes == (15,) and x(1, 2).coefficients == (1,)
    assert isinstance(x(0, 0), CompiledLinearExpression)
    assert x.map == (10, 12, 14, 11, 13, 15)
    assert x.shape == (2, 3)
    assert (x.lo, x.hi, x.type) == (0, 5, "int32")


def test_every_element_owns_its_own_column_of_the_block(x):
    columns = [x(a, b).indexes[0] for a in range(2) for b in range(3)]
    assert sorted(columns) == list(range(10, 16))


def test_a_variable_without_dimensions_has_one_column():
    y = LinearVariable("y", 0, 1, {}, 7, type_var="float64")
    assert y().indexes == (7,)
    assert y.map == (7,) and y.shape == ()


def test_a_dimension_of_size_zero_makes_an_empty_map():
    z = LinearVariable("z", 0, 1, {"i": 3, "j": 0}, 0, type_var="float64")
    assert z.map == () and z.shape == (3, 0)


@pytest.mark.parametrize(
    "items, text",
    [
        (lambda i, j: (i, j), "x(i,j)"),
        (lambda i, j: (i + 1, 2 * j), "x(i + 1,2 * j)"),
        (lambda i, j: i, "x(i)"),
        (lambda i, j: (0, 1), "x(0,1)"),
        (lambda i, j: [i, j], "x(i,j)"),
        (lambda i, j: "ab", "x(a,b)"),
    ],
)
def test_indexing_gives_a_proxy_with_the_call_text(x, ij, items, text):
    proxy = x[items(*ij)]
    assert type(proxy) is LinearVariableProxy
    assert str(proxy) == text and repr(proxy) == text


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda i, j: i - 1, "i - 1"),
        (lambda i, j: i + (-1), "i + -1"),
        (lambda i, j: (i + 1) + 2, "i + 1 + 2"),
        (lambda i, j: 2 * (i - 1), "2 * (i - 1)"),
        (lambda i, j: 3 * (2 * i), "3 * 2 * i"),
        (lambda i, j: (i - 1) - 2, "i - 1 - 2"),
        (lambda i, j: i - (j + 1), "i - (j + 1)"),
        (lambda i, j: i - (-1), "i - -1"),
        (lambda i, j: i + j, "i + j"),
        (lambda i, j: -2 * (i + 1) + 1, "-2 * (i + 1) + 1"),
    ],
)
def test_index_arithmetic_builds_on_the_current_text(ij, build, text):
    i, j = ij
    result = build(i, j)
    assert str(result) == text
    assert result.name == "i"
    # The text means what the arithmetic meant: check it for a few values.
    for i_value in range(-2, 3):
        expected = build(_Num(i_value), _Num(5)).value
        assert eval(text, {"i": i_value, "j": 5}) == expected


class _Num:
    """A number with the index operators, to evaluate what an index expression means."""

    def __init__(self, value):
        self.value = value

    def __add__(self, other):
        return _Num(self.value + _value(other))

    def __sub__(self, other):
        return _Num(self.value - _value(other))

    def __rmul__(self, other):
        return _Num(_value(other) * self.value)


def _value(operand):
    return operand.value if isinstance(operand, _Num) else operand


def test_an_index_keeps_an_empty_text_and_defaults_to_its_name():
    assert str(Index("k")) == "k"
    assert str(Index("k", "")) == ""


@pytest.mark.parametrize("build", [lambda i: i * 2, lambda i: 2 + i, lambda i: 2 - i, lambda i: -i])
def test_undefined_index_operations_are_the_hosts_type_error(build):
    with pytest.raises(TypeError):
        build(Index("i"))


@pytest.mark.parametrize(
    "values, error, message",
    [
        ((1,), IndexError, "takes 2 index values, got 1"),
        ((1, 2, 5), IndexError, "takes 2 index values, got 3"),
        ((2, 0), IndexError, "Index i of linear variable x is 2, outside 0 to 1"),
        ((0, 3), IndexError, "Index j of linear variable x is 3, outside 0 to 2"),
        ((0, -1), IndexError, "Index j of linear variable x is -1, outside 0 to 2"),
        ((0, 1.0), TypeError, "Index j of linear variable x must be an integer, got 1.0"),
    ],
)
def test_an_element_call_outside_the_variable_is_refused(x, logged, values, error, message):
    with pytest.raises(error, match=message) as refused:
        x(*values)
    assert logged == [("error", str(refused.value))]


def test_a_refusal_names_the_dimension_even_after_a_dimension_of_size_one():
    w = LinearVariable("w", 0, 1, {"a": 1, "b": 3}, 0, type_var="float64")
    with pytest.raises(IndexError, match="Index b of linear variable w is 3"):
        w(0, 3)
    with pytest.raises(TypeError, match="Index a of linear variable w must be an integer"):
        w("0", 1)


def test_binary_style_borders_are_reported_as_given():
    b = LinearVariable("b", -5, 7, {"i": 2}, 0, type_var="int32")
    assert (b.lo, b.hi) == (-5, 7)
