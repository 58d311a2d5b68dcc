
import pytest

import zantor.velt_engine as ve
from vorn_encoder.interface.expressions import (
    Expression,
    One,
    VariableProxy,
    Zero,
    _expr2bx,
    _expr2pb,
    pow_expression,
)
from vorn_encoder.interface.variables import Index, Variable

i, j = Index("i"), Index("j")
x = Variable("x", {"i": 3, "j": 4}, 1)
p = x[i, j]                    # x(i,j)
q = x[0, 1]                    # x(0,1)
e = Expression("s")            # a plain expression with a simple text
sum_ab = Expression("a + b")   # a compound text


ERROR = ve.log_level_type.error


def test_an_empty_expression_has_no_text_and_is_soft():
    empty = Expression()
    assert (empty.expression, empty.soft, str(empty)) == ("", True, "")


def test_operand_conversion_touches_only_variable_proxies():
    assert (_expr2pb(p), _expr2bx(p)) == ("x(i,j).to_pb()", "x(i,j).to_bx()")
    assert (_expr2pb(e), _expr2bx(e)) == ("s", "s")


@pytest.mark.parametrize(
    "build, text, soft",
    [
        (lambda: p + q, "x(i,j).to_pb() + x(0,1).to_pb()", True),
        (lambda: p - q, "x(i,j).to_pb() - x(0,1).to_pb()", True),
        (lambda: e + p, "s + x(i,j).to_pb()", True),
        (lambda: p * 3, "3 * (x(i,j).to_pb())", True),
        (lambda: 3 * p, "3 * (x(i,j).to_pb())", True),
        (lambda: -2 * p, "-2 * (x(i,j).to_pb())", True),
        (lambda: True * p, "True * (x(i,j).to_pb())", True),
        (lambda: p * q, "x(i,j) * (x(0,1).to_pb())", True),
        (lambda: e * p, "s * (x(i,j).to_pb())", True),
        (lambda: pow_expression(2, i) * p, "2 ** i * (x(i,j).to_pb())", True),
        (lambda: p <= 3, "FormulaPB(x(i,j).to_pb(), pb.Comparator_type.LEQ, 3).to_bx(manager)", False),
        (lambda: p >= -1, "FormulaPB(x(i,j).to_pb(), pb.Comparator_type.GEQ, -1).to_bx(manager)", False),
        (lambda: p == 2, "FormulaPB(x(i,j).to_pb(), pb.Comparator_type.BOTH, 2).to_bx(manager)", False),
        (lambda: e == True, "FormulaPB(s, pb.Comparator_type.BOTH, True).to_bx(manager)", False),
        (lambda: 3 <= e, "FormulaPB(s, pb.Comparator_type.GEQ, 3).to_bx(manager)", False),
        (lambda: 3 >= e, "FormulaPB(s, pb.Comparator_type.LEQ, 3).to_bx(manager)", False),
        (lambda: 3 == e, "FormulaPB(s, pb.Comparator_type.BOTH, 3).to_bx(manager)", False),
        (lambda: p & q, "bx.and_s([x(i,j).to_bx(), x(0,1).to_bx()])", False),
        (lambda: p | q, "bx.or_s([x(i,j).to_bx(), x(0,1).to_bx()])", False),
        (lambda: p ^ q, "bx.xor_s([x(i,j).to_bx(), x(0,1).to_bx()])", False),
        (lambda: ~p, "~(x(i,j).to_bx())", False),
        (lambda: ~(p + q), "~(x(i,j).to_pb() + x(0,1).to_pb())", False),
        (lambda: (p <= 3) + q, "FormulaPB(x(i,j).to_pb(), pb.Comparator_type.LEQ, 3).to_bx(manager) + x(0,1).to_pb()", True),
        (lambda: One & p, "bx.and_s([bx.one(), x(i,j).to_bx()])", False),
        (lambda: Zero | p, "bx.or_s([bx.zero(), x(i,j).to_bx()])", False),
        (lambda: p.maxsat(True), "FormulaPB(x(i,j).to_pb(), None, None).to_maxsat(manager, True)", True),
        (lambda: p.maxsat(1), "FormulaPB(x(i,j).to_pb(), None, None).to_maxsat(manager, 1)", True),
        (lambda: (2 * p).maxsat(False), "FormulaPB(2 * (x(i,j).to_pb()), None, None).to_maxsat(manager, False)", True),
        (lambda: pow_expression(2, i), "2 ** i", True),
        (lambda: pow_expression(2, 3), "2 ** 3", True),
        (lambda: pow_expression(i, j), "i ** j", True),
        # compound operands keep their grouping where precedence would lose it
        (lambda: e - sum_ab, "s - (a + b)", True),
        (lambda: p - (q + p), "x(i,j).to_pb() - (x(0,1).to_pb() + x(i,j).to_pb())", True),
        (lambda: p - (q - p), "x(i,j).to_pb() - (x(0,1).to_pb() - x(i,j).to_pb())", True),
        (lambda: p - 2 * q, "x(i,j).to_pb() - 2 * (x(0,1).to_pb())", True),
        (lambda: sum_ab - e, "a + b - s", True),
        (lambda: e + sum_ab, "s + a + b", True),
        (lambda: sum_ab * p, "(a + b) * (x(i,j).to_pb())", True),
        (lambda: pow_expression(2, i + 1), "2 ** (i + 1)", True),
        (lambda: pow_expression(i - 1, 2), "(i - 1) ** 2", True),
        (lambda: pow_expression(-2, 2), "(-2) ** 2", True),
        (lambda: pow_expression(2, -1), "2 ** -1", True),
        (lambda: pow_expression(2 * i, 2 * j), "(2 * i) ** (2 * j)", True),
    ],
)
def test_operators_join_the_operand_texts(build, text, soft):
    result = build()
    assert type(result) is Expression
    assert (result.expression, str(result), result.soft) == (text, text, soft)


@pytest.mark.parametrize(
    "build, variables, expected",
    [
        (lambda: Expression("a") - Expression("b + c"), dict(a=10, b=3, c=2), 5),
        (lambda: Expression("a + b") * Expression("c"), dict(a=1, b=2, c=5), 15),
        (lambda: pow_expression(2, i + 1), dict(i=3), 16),
        (lambda: pow_expression(-2, 2), {}, 4),
        (lambda: pow_expression(i - 1, 2), dict(i=4), 9),
    ],
)
def test_grouped_texts_evaluate_as_their_operators_mean(build, variables, expected):
    # products of two expressions put the right one in "(...)": evaluate
    # with plain numbers to check the grouping the host sees
    assert eval(str(build()), dict(variables)) == expected


def test_operators_leave_their_operands_unchanged():
    left, right = Expression("a", False), Expression("b", True)
    left - right, left * right, left & right, ~left, left <= 2
    assert (left.expression, left.soft, right.expression, right.soft) == ("a", False, "b", True)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: e + 1, "Type 'Expression' is expected for left side of expression"),
        (lambda: e - 1.5, "Type 'Expression' is expected for left side of expression"),
        (lambda: e & True, "Type 'Expression' is expected for left side of expression"),
        (lambda: e | None, "Type 'Expression' is expected for left side of expression"),
        (lambda: e ^ "x", "Type 'Expression' is expected for left side of expression"),
        (lambda: e * 2.5, "Type 'Expression' or 'int' is expected for expression"),
        (lambda: 2.5 * e, "Type 'Expression' or 'int' is expected for expression"),
        (lambda: e <= 2.5, "Type 'int' is expected for left side of expression"),
        (lambda: e >= e, "Type 'int' is expected for left side of expression"),
        (lambda: e == None, "Type 'int' is expected for left side of expression"),  # noqa: E711
        (lambda: e == p, "Type 'int' is expected for left side of expression"),
        (lambda: e != p, "Type 'int' is expected for left side of expression"),
        (lambda: e in [p], "Type 'int' is expected for left side of expression"),
    ],
)
def test_a_refused_right_operand_is_logged_then_raised(log_lines, build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert info.value.args == (message,)
    assert log_lines == [(message, ERROR)]


@pytest.mark.parametrize("build", [lambda: 1 + e, lambda: 1 - e, lambda: -e, lambda: e < 3, lambda: True & e, lambda: sum([e, e])])
def test_forms_the_algebra_does_not_define_fail_in_the_host_without_a_log_line(log_lines, build):
    with pytest.raises(TypeError):
        build()
    assert log_lines == []


def test_not_equal_to_an_integer_is_false_and_silent(log_lines):
    assert (e != 3) is False
    assert log_lines == []


def test_expressions_are_unhashable():
    with pytest.raises(TypeError):
        hash(e)
    with pytest.raises(TypeError):
        {p}


def test_the_constants_are_soft_boolean_texts():
    assert (One.expression, One.soft, Zero.expression, Zero.soft) == ("bx.one()", True, "bx.zero()", True)


def test_a_variable_proxy_is_its_reference_text():
    proxy = VariableProxy("y(2)")
    assert (proxy.expression, proxy.name, proxy.soft, str(proxy), repr(proxy)) == ("y(2)", "y(2)", True, "y(2)", "y(2)")
