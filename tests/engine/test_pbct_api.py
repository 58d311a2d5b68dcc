"""The Python surface of the pseudo-Boolean module: construction, refusals."""

import pytest

from zantor.velt_engine import pbct as pb


def test_the_configuration_fields_are_settable():
    config = pb.PBConfig()
    config.pb_encoder = pb.PB_Encoder_type.ADDER
    config.max_clauses_per_constraint = 1000000
    assert config.pb_encoder == pb.PB_Encoder_type.ADDER
    assert config.max_clauses_per_constraint == 1000000


def test_the_number_source_counts_up_from_its_first_number():
    source = pb.AuxVarManager(1)
    assert [source.get_variable() for _ in range(3)] == [1, 2, 3]


def test_a_weighted_literal_shows_and_compares_by_value():
    wl = pb.WeightedLit(-3, 7)
    assert (wl.number, wl.coefficient) == (-3, 7)
    assert wl == pb.WeightedLit(-3, 7) and wl != pb.WeightedLit(3, 7)
    assert repr(wl) == "WeightedLit(-3, 7)"
    assert "WeightedLit(-3, 7)" in repr(pb.PBConstraint([wl], pb.Comparator_type.BOTH, 2))


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: pb.WeightedLit(1, 2**63), OverflowError, "coefficient .* does not fit in 64 bits"),
        (lambda: pb.WeightedLit(1, -(2**63) - 1), OverflowError, "does not fit in 64 bits"),
        (lambda: pb.WeightedLit(2**64, 1), OverflowError, "variable number"),
        # literals are 32-bit, as in DIMACS and the clause storage
        (lambda: pb.WeightedLit(2**31, 1), OverflowError, "variable number .* does not fit in 32 bits"),
        (lambda: pb.WeightedLit(-(2**31), 1), OverflowError, "no negation in 32 bits"),
        (lambda: pb.AuxVarManager(2**31), OverflowError, "does not fit in 32 bits"),
        (lambda: pb.WeightedLit(0, 1), ValueError, "nonzero"),
        (lambda: pb.WeightedLit(1, 1.5), TypeError, "coefficient must be an integer"),
        (lambda: pb.PBConstraint([], pb.Comparator_type.LEQ, 2**70), OverflowError, "bound"),
        (lambda: pb.PBConstraint([], pb.Comparator_type.LEQ, None), TypeError, "bound must be an integer"),
        (lambda: pb.PBConstraint([(1, 2)], pb.Comparator_type.LEQ, 1), TypeError, "WeightedLit"),
        (lambda: pb.AuxVarManager(0), ValueError, "start at 1"),
    ],
)
def test_bad_values_are_refused_with_a_clear_error(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_a_negative_clause_limit_is_refused():
    config = pb.PBConfig()
    with pytest.raises(ValueError, match="must not be negative"):
        config.max_clauses_per_constraint = -1


def test_the_number_source_stops_at_the_largest_32_bit_number():
    source = pb.AuxVarManager(2**31 - 2)
    assert source.get_variable() == 2**31 - 2
    with pytest.raises(OverflowError, match="exhausted"):
        source.get_variable()
