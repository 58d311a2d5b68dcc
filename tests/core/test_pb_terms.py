import sys

import pytest

import zantor.velt_engine as ve
from vorn_encoder.core.pboperations import AddOp, PBBaseOp, PBVariable, Sum

x = PBVariable(1, "x(0)")
y = PBVariable(2, "x(1)")
z = PBVariable(3, "x(2)")


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: x + x, [(1, 1), (1, 1)]),
        (lambda: x - x, [(1, 1), (1, -1)]),
        (lambda: 0 * x, [(1, 0)]),
        (lambda: 0 * (x + y), [(1, 0), (2, 0)]),
        (lambda: 3 * (x - y), [(1, 3), (2, -3)]),
        (lambda: x + 2 * y - x, [(1, 1), (2, 2), (1, -1)]),
        (lambda: -(x + y), [(1, -1), (2, -1)]),
        (lambda: -(-(2 * x)), [(1, 2)]),
        (lambda: Sum(), []),
        (lambda: Sum(Sum(x, y), z), [(1, 1), (2, 1), (3, 1)]),
        (lambda: Sum(x, y) + z, [(1, 1), (2, 1), (3, 1)]),
        (lambda: -Sum(x, 2 * y), [(1, -1), (2, -2)]),
        (lambda: 5 * Sum(x, Sum(), y - z), [(1, 5), (2, 5), (3, -5)]),
        (lambda: x - Sum(y, Sum(z, x)), [(1, 1), (2, -1), (3, -1), (1, -1)]),
    ],
)
def test_flattening_gives_one_entry_per_leaf_in_leaf_order(build, expected):
    term = build()
    assert term.to_maxsat() == expected
    literals = term.to_pb()
    assert all(type(w) is ve.pbct.WeightedLit for w in literals)
    assert [(w.number, w.coefficient) for w in literals] == expected


def test_negation_and_scaling_keep_the_shape_and_leave_the_operand_alone():
    term = AddOp(Sum(x, y), z)
    negated = -term
    assert type(negated) is AddOp and type(negated.first_variable) is Sum
    assert len(negated.first_variable.variables) == 2
    scaled = 1 * term
    assert scaled is not term and scaled.first_variable is not term.first_variable
    assert term.to_maxsat() == [(1, 1), (2, 1), (3, 1)]
    twice = -(-term)
    assert twice.to_maxsat() == term.to_maxsat() and twice is not term
    assert (x.coefficient, y.coefficient, z.coefficient) == (1, 1, 1)


def test_subtraction_negates_only_the_right_operand():
    difference = x - y
    assert difference.first_variable is x
    assert difference.second_variable.coefficient == -1 and y.coefficient == 1


def test_addition_of_sums_builds_a_two_operand_node():
    s = Sum(x, y)
    assert type(s + s) is AddOp and (s + s).first_variable is s


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: PBVariable(7, "x(1,2)", -3), "Var(coeff: -3; pb num: 7; bx var: x(1,2))"),
        (lambda: -(x + y), "AddOp(Var(coeff: -1; pb num: 1; bx var: x(0)), Var(coeff: -1; pb num: 2; bx var: x(1)))"),
        (lambda: Sum(), "Sum()"),
        (lambda: Sum(x), "Sum(Var(coeff: 1; pb num: 1; bx var: x(0)))"),
        (lambda: -Sum(x, y), "Sum(Var(coeff: -1; pb num: 1; bx var: x(0)), Var(coeff: -1; pb num: 2; bx var: x(1)))"),
        (lambda: Sum(Sum(), x + y),
         "Sum(Sum(), AddOp(Var(coeff: 1; pb num: 1; bx var: x(0)), Var(coeff: 1; pb num: 2; bx var: x(1))))"),
    ],
)
def test_text_forms(build, text):
    term = build()
    assert repr(term) == text == str(term)


@pytest.mark.parametrize("bad", [lambda: x * 2, lambda: 2 + x, lambda: 2 - x, lambda: x * y, lambda: sum([x, y]), lambda: x < y])
def test_undefined_forms_are_the_hosts_type_error(bad):
    with pytest.raises(TypeError):
        bad()


def test_a_non_term_operand_fails_only_when_flattened():
    term = x + 1
    assert term.second_variable == 1
    assert (x - 4).second_variable == -4
    with pytest.raises(AttributeError):
        term.to_maxsat()
    with pytest.raises(AttributeError):
        Sum(x, "y").to_maxsat()


def test_the_base_is_abstract():
    with pytest.raises(TypeError):
        PBBaseOp()


DEPTH = 100_000


def test_a_chain_of_a_hundred_thousand_additions_is_walked_without_recursion():
    assert DEPTH > sys.getrecursionlimit()
    term = PBVariable(0, "x(0)")
    for k in range(1, DEPTH):
        term = term + PBVariable(k, f"x({k})")
    flat = term.to_maxsat()
    assert flat == [(k, 1) for k in range(DEPTH)]
    negated = -term
    assert negated.to_maxsat()[-1] == (DEPTH - 1, -1)
    scaled = 3 * (term - PBVariable(5, "x(5)"))
    assert scaled.to_maxsat()[-1] == (5, -3) and len(scaled.to_maxsat()) == DEPTH + 1
    text = repr(term)
    assert text.startswith("AddOp(" * (DEPTH - 1) + "Var(coeff: 1; pb num: 0; ")
    assert text.endswith("bx var: x(99999)))")


def test_right_nested_chains_and_nested_sums_are_walked_without_recursion():
    term = PBVariable(0, "x(0)")
    for k in range(1, DEPTH):
        term = PBVariable(k, "x") + term
    assert len(term.to_maxsat()) == DEPTH
    nested = Sum()
    for k in range(DEPTH):
        nested = Sum(PBVariable(k, "x"), nested)
    assert len((-nested).to_maxsat()) == DEPTH
    assert repr(nested).endswith("Sum()" + ")" * DEPTH)


def test_sum_to_maxsat_logs_nothing(debug_lines):
    Sum(Sum(x), y).to_maxsat()
    assert debug_lines == []
