"""Size of the adder encoding: O(n log(max coefficient)) clauses and
auxiliaries, about 14 clauses and 2 auxiliaries per set coefficient bit."""

import random

import pytest

from zantor.velt_engine import pbct as pb


def encoded_size(coefs, comparator, bound):
    n = len(coefs)
    config = pb.PBConfig()
    db = pb.VectorClauseDatabase(config)
    source = pb.AuxVarManager(n + 1)
    constraint = pb.PBConstraint([pb.WeightedLit(i + 1, c) for i, c in enumerate(coefs)], comparator, bound)
    pb.pb2cnf(config).encode2(constraint, db, source)
    return len(db), source.get_variable() - (n + 1)


@pytest.mark.parametrize("comparator", [pb.Comparator_type.LEQ, pb.Comparator_type.GEQ, pb.Comparator_type.BOTH])
@pytest.mark.parametrize("n, max_coef", [(10, 10), (100, 1000), (1000, 10**6), (2000, 2**50)])
def test_clauses_and_auxiliaries_grow_with_the_set_coefficient_bits(comparator, n, max_coef):
    rng = random.Random(n)
    coefs = [rng.randint(1, max_coef) for _ in range(n)]
    set_bits = sum(bin(c).count("1") for c in coefs)
    width = sum(coefs).bit_length() + 1
    clauses, aux = encoded_size(coefs, comparator, sum(coefs) // 3)
    # One full adder per set bit at most, a half adder and a comparator clause per output bit.
    assert clauses <= 14 * set_bits + 9 * width
    assert aux <= 2 * set_bits + 2 * width
    assert set_bits <= n * max_coef.bit_length()


def test_doubling_the_literals_about_doubles_the_encoding():
    rng = random.Random(5)
    coefs = [rng.randint(1, 10**6) for _ in range(4000)]
    small = encoded_size(coefs[:2000], pb.Comparator_type.LEQ, sum(coefs[:2000]) // 2)
    large = encoded_size(coefs, pb.Comparator_type.LEQ, sum(coefs) // 2)
    assert 1.8 < large[0] / small[0] < 2.2
    assert 1.8 < large[1] / small[1] < 2.2


def test_cardinality_and_clause_like_constraints_need_no_adder():
    # "at least one" and "not all" are single clauses.
    assert encoded_size([3, 3, 3], pb.Comparator_type.GEQ, 2) == (1, 0)
    assert encoded_size([3, 4, 5], pb.Comparator_type.LEQ, 11) == (1, 0)
