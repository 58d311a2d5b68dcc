"""A term's leaves handed to the encoder as two columns (numbers, coefficients):
the constraint and every refusal are those of one WeightedLit per leaf."""

import numpy as np
import pytest

import zantor.velt_engine.pbct as pb
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.core.pboperations import AddOp, PBVariable, Sum, leaf_columns

LEQ = pb.Comparator_type.LEQ


def refusal(make):
    try:
        make()
    except Exception as error:  # the refusal is the behaviour compared
        return type(error), str(error)
    return None


def by_weighted_literals(term, bound=1):
    return pb.PBConstraint(term.to_pb(), LEQ, bound)


def by_columns(term, bound=1):
    return pb.PBConstraint.from_columns(*leaf_columns(term), LEQ, bound)


def leaves(manager, count):
    return [manager.name2genvar["x"](k).to_pb() for k in range(count)]


class Leaf(PBVariable):
    """A leaf of another type: it answers for itself."""

    __slots__ = ()


# terms over the leaves a, b, c
TERMS = {
    "one leaf": lambda a, b, c: a,
    "flat sum": lambda a, b, c: Sum(a, b, c),
    "empty sum": lambda a, b, c: Sum(),
    "nested sums": lambda a, b, c: Sum(Sum(a, b), Sum(), c, Sum(Sum(c))),
    "chain": lambda a, b, c: a + b - c - a,
    "scaled chain": lambda a, b, c: 3 * (a - 2 * b) + -c,
    "repeated leaf": lambda a, b, c: Sum(a, a, -a, 0 * a),
    "sum of chains and leaves": lambda a, b, c: Sum(a, b + c, 5 * c, Sum(b, -(a + c))),
    "numpy coefficients": lambda a, b, c: Sum(a.__rmul__(np.int64(-7)), b.__rmul__(np.int32(2**31 - 1)), c),
    "extreme coefficients": lambda a, b, c: Sum((2**63 - 1) * a, (-(2**63)) * b),
}


@pytest.mark.parametrize("make", TERMS.values(), ids=list(TERMS))
def test_the_columns_give_the_literals_of_to_pb_in_order(manager, make):
    term = make(*leaves(manager, 3))
    assert by_columns(term).literals == by_weighted_literals(term).literals


@pytest.mark.parametrize("make", [
    lambda a, b: Sum(a, 3),             # an integer slipped into a sum
    lambda a, b: a + Leaf(7, "y", 2),   # a node of another type
    lambda a, b: Sum(b, Sum(Leaf(7, "y", 2))),
    lambda a, b: 4,
])
def test_a_node_of_another_type_leaves_the_term_to_to_pb(manager, make):
    term = make(*leaves(manager, 2))
    assert leaf_columns(term) is None
    # FormulaPB then takes to_pb, as before: the same constraint or the same error
    expected = refusal(lambda: by_weighted_literals(term))
    assert refusal(lambda: FormulaPB(term, LEQ, 1).to_bx(manager)) == expected


# leaves that the engine refuses, each in a sum after a good leaf
BAD_LEAVES = [
    PBVariable(1, "x(0)", 1.5),
    PBVariable(1, "x(0)", "3"),
    PBVariable(1, "x(0)", None),
    PBVariable(1, "x(0)", 2**63),
    PBVariable(1, "x(0)", -(2**63) - 1),
    PBVariable(0, "x(0)", 1),
    PBVariable(-(2**31), "x(0)", 1),
    PBVariable(2**31, "x(0)", 1),
    PBVariable(1.0, "x(0)", 1),
]


@pytest.mark.parametrize("bad", BAD_LEAVES, ids=repr)
def test_a_bad_leaf_is_refused_alike(manager, bad):
    a, b = leaves(manager, 2)
    for term in (Sum(a, bad, b), AddOp(a, bad), Sum(bad, PBVariable(0, "z", 1.5))):
        expected = refusal(lambda: by_weighted_literals(term))
        assert expected is not None
        assert refusal(lambda: by_columns(term)) == expected
        assert refusal(lambda: FormulaPB(term, LEQ, 1).to_bx(manager)) == expected


@pytest.mark.parametrize("bound", [1.5, None, 2**63, "1"])
def test_a_bad_bound_is_refused_alike(manager, bound):
    term = Sum(*leaves(manager, 2))
    expected = refusal(lambda: by_weighted_literals(term, bound))
    assert expected is not None and refusal(lambda: by_columns(term, bound)) == expected


@pytest.mark.parametrize("numbers, coefficients, error, message", [
    ([1, 2], [1], ValueError, "same length"),
    ((1,), (1, 2), ValueError, "same length"),
    (iter([1]), [1], TypeError, "numbers of a PBConstraint must be a list or a tuple"),
    ([1], "1", TypeError, "coefficients of a PBConstraint must be a list or a tuple"),
    (None, [], TypeError, "numbers"),
])
def test_columns_of_another_kind_are_refused(numbers, coefficients, error, message):
    with pytest.raises(error, match=message):
        pb.PBConstraint.from_columns(numbers, coefficients, LEQ, 1)


def test_columns_changed_while_read_are_refused_without_harm():
    coefficients = [1, 2, 3]

    class Shrinking:
        def __index__(self):
            coefficients.clear()
            return 5

    with pytest.raises(RuntimeError, match="changed while being read"):
        pb.PBConstraint.from_columns([Shrinking(), 2, 3], coefficients, LEQ, 1)


def test_equal_columns_take_tuples_as_lists():
    as_lists = pb.PBConstraint.from_columns([3, -4], [5, 6], pb.Comparator_type.BOTH, 2)
    as_tuples = pb.PBConstraint.from_columns((3, -4), (5, 6), pb.Comparator_type.BOTH, 2)
    expected = [pb.WeightedLit(3, 5), pb.WeightedLit(-4, 6)]
    assert as_lists.literals == as_tuples.literals == expected
    assert (as_lists.comparator, as_lists.bound) == (pb.Comparator_type.BOTH, 2)
