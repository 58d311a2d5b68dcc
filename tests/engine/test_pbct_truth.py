"""The adder encoding against truth: the clauses, with their auxiliaries
existentially quantified, accept exactly the assignments that satisfy the
constraint. A real SAT solver decides each assignment under assumptions."""

import itertools
import random

import pytest
from pysat.solvers import Minisat22

from zantor.velt_engine import pbct as pb

LEQ, GEQ, BOTH = pb.Comparator_type.LEQ, pb.Comparator_type.GEQ, pb.Comparator_type.BOTH


def holds(terms, comparator, bound, assignment):
    """The constraint's meaning: terms are (signed number, coefficient)."""
    total = sum(c for lit, c in terms if assignment[abs(lit)] == (lit > 0))
    if comparator == LEQ:
        return total <= bound
    if comparator == GEQ:
        return total >= bound
    return total == bound


def encode(terms, comparator, bound, first_aux, limit=None):
    config = pb.PBConfig()
    config.pb_encoder = pb.PB_Encoder_type.ADDER
    if limit is not None:
        config.max_clauses_per_constraint = limit
    source = pb.AuxVarManager(first_aux)
    db = pb.VectorClauseDatabase(config)
    constraint = pb.PBConstraint([pb.WeightedLit(l, c) for l, c in terms], comparator, bound)
    pb.pb2cnf(config).encode2(constraint, db, source)
    return db.get_clauses(), source.get_variable()


def assert_encoding_matches_truth(terms, comparator, bound, nvars):
    clauses, next_free = encode(terms, comparator, bound, nvars + 1)
    for clause in clauses:
        for lit in clause:
            assert lit != 0 and abs(lit) < next_free, "every auxiliary comes from the source"
    has_empty = any(len(c) == 0 for c in clauses)
    with Minisat22(bootstrap_with=[c for c in clauses if c]) as solver:
        for values in itertools.product([False, True], repeat=nvars):
            assignment = dict(zip(range(1, nvars + 1), values))
            expected = holds(terms, comparator, bound, assignment)
            assumptions = [v if val else -v for v, val in assignment.items()]
            accepted = not has_empty and solver.solve(assumptions=assumptions)
            assert accepted == expected, (terms, comparator, bound, assignment, clauses)


def random_constraint(rng):
    nvars = rng.randint(1, 6)
    nterms = rng.randint(0, 8)
    terms = []
    for _ in range(nterms):
        var = rng.randint(1, nvars)
        lit = var if rng.random() < 0.6 else -var
        coef = rng.choice([0, 1, 1, 2, 3, -1, -2, -5, 7, 12, -16, 31])
        terms.append((lit, coef))
    lo = sum(c for _, c in terms if c < 0)
    hi = sum(c for _, c in terms if c > 0)
    bound = rng.randint(lo - 3, hi + 3)  # below, inside and above the range
    return terms, bound, nvars


@pytest.mark.parametrize("comparator", [LEQ, GEQ, BOTH])
@pytest.mark.parametrize("seed", range(4))
def test_random_small_constraints_accept_exactly_their_models(comparator, seed):
    rng = random.Random(f"{comparator}-{seed}")
    for _ in range(40):
        terms, bound, nvars = random_constraint(rng)
        assert_encoding_matches_truth(terms, comparator, bound, nvars)


@pytest.mark.parametrize(
    "terms, comparator, bound",
    [
        ([(1, 1), (2, 1), (3, 1)], LEQ, 1),  # at most one
        ([(1, 1), (2, 1), (3, 1)], GEQ, 1),  # at least one
        ([(1, 1), (2, 1), (3, 1), (4, 1)], BOTH, 2),  # exactly two
        ([(1, 5), (2, 5), (3, 5)], LEQ, 12),  # all but one
        ([(1, 3), (-1, 3), (2, 1)], BOTH, 4),  # x and ~x sum to a constant
        ([(1, 2), (1, 2), (1, -4), (2, 1)], LEQ, 0),  # repeats cancel to zero
        ([(1, 9), (2, 8), (3, 7), (4, 6), (5, 5), (6, 4)], BOTH, 20),
        ([(1, -7), (-2, -3), (3, 6), (-4, 11)], GEQ, 2),
        ([(1, 255), (2, 128), (3, 127), (4, 1)], LEQ, 255),
        ([], BOTH, 0),
    ],
)
def test_hand_picked_constraints_accept_exactly_their_models(terms, comparator, bound):
    nvars = max([abs(l) for l, _ in terms], default=1)
    assert_encoding_matches_truth(terms, comparator, bound, nvars)


@pytest.mark.parametrize(
    "terms, comparator, bound",
    [
        ([(1, 2), (2, 3)], LEQ, 5),
        ([(1, 2), (2, 3)], LEQ, 100),
        ([(1, 2), (2, -3)], GEQ, -3),
        ([(1, 0), (2, 0)], BOTH, 0),
        ([], LEQ, 0),
        ([], GEQ, -4),
    ],
)
def test_a_constraint_that_always_holds_gives_no_clause(terms, comparator, bound):
    clauses, _ = encode(terms, comparator, bound, 10)
    assert clauses == []


@pytest.mark.parametrize(
    "terms, comparator, bound",
    [
        ([(1, 2), (2, 3)], LEQ, -1),
        ([(1, 2), (2, 3)], GEQ, 6),
        ([(1, 2), (2, 3)], BOTH, 1),  # 1 is no subset sum: caught by the adder
        ([(1, -2), (2, 3)], LEQ, -3),
        ([], BOTH, 1),
    ],
)
def test_a_constraint_that_can_never_hold_has_no_model(terms, comparator, bound):
    clauses, _ = encode(terms, comparator, bound, 10)
    with Minisat22(bootstrap_with=[c for c in clauses if c]) as solver:
        assert any(c == [] for c in clauses) or not solver.solve()


@pytest.mark.parametrize(
    "terms, comparator, bound",
    [([(1, 2), (2, 3)], LEQ, -1), ([(1, 2), (2, 3)], GEQ, 6), ([(1, 4), (2, -3)], BOTH, -4)],
)
def test_an_obviously_impossible_bound_gives_one_empty_clause(terms, comparator, bound):
    clauses, _ = encode(terms, comparator, bound, 10)
    assert clauses == [[]]


def test_a_coefficient_above_the_bound_becomes_a_unit_clause():
    clauses, next_free = encode([(1, 9), (2, 1), (3, 1)], LEQ, 5, 10)
    assert clauses == [[-1]]
    assert next_free == 10  # no auxiliary needed


def test_a_negative_coefficient_is_flipped_into_the_bound():
    # -9*x1 + y <= -8  <=>  9*~x1 + y <= 1  <=>  x1 and (y <= 1): ~x1 is too heavy.
    clauses, _ = encode([(1, -9), (2, 1)], LEQ, -8, 10)
    assert clauses == [[1]]


def test_auxiliaries_are_drawn_from_the_given_source_and_only_from_it():
    terms = [(i, c) for i, c in zip(range(1, 7), [3, 5, 6, 7, 9, 11])]
    clauses, next_free = encode(terms, LEQ, 20, 1000)
    used = {abs(l) for c in clauses for l in c if abs(l) > 6}
    assert used and min(used) >= 1000 and max(used) < next_free


def test_exceeding_the_clause_limit_raises_and_adds_nothing():
    config = pb.PBConfig()
    config.max_clauses_per_constraint = 10
    db = pb.VectorClauseDatabase(config)
    constraint = pb.PBConstraint([pb.WeightedLit(i, i) for i in range(1, 9)], LEQ, 17)
    pb.pb2cnf(config).encode2(pb.PBConstraint([pb.WeightedLit(1, 5)], LEQ, 3), db, pb.AuxVarManager(1))
    source = pb.AuxVarManager(100)
    with pytest.raises(pb.ClauseLimitError, match="more than 10 clauses"):
        pb.pb2cnf(config).encode2(constraint, db, source)
    assert db.get_clauses() == [[-1]]
    assert source.get_variable() == 100
    config.max_clauses_per_constraint = 1000
    pb.pb2cnf(config).encode2(constraint, db, pb.AuxVarManager(100))
    assert 10 < len(db.get_clauses()) - 1 <= 1000


def test_running_out_of_variable_numbers_raises_and_adds_nothing():
    config = pb.PBConfig()
    db = pb.VectorClauseDatabase(config)
    db.add_clause([1, -2])
    source = pb.AuxVarManager(2**31 - 5)
    constraint = pb.PBConstraint([pb.WeightedLit(i, i) for i in range(1, 9)], LEQ, 17)
    with pytest.raises(OverflowError, match="exhausted"):
        pb.pb2cnf(config).encode2(constraint, db, source)
    assert db.get_clauses() == [[1, -2]]
    assert source.get_variable() == 2**31 - 5


def test_clauses_of_several_constraints_accumulate_in_one_database():
    config = pb.PBConfig()
    db = pb.VectorClauseDatabase(config)
    enc = pb.pb2cnf(config)
    enc.encode2(pb.PBConstraint([pb.WeightedLit(1, 5)], LEQ, 3), db, pb.AuxVarManager(10))
    enc.encode2(pb.PBConstraint([pb.WeightedLit(2, 5)], GEQ, 3), db, pb.AuxVarManager(10))
    assert db.get_clauses() == [[-1], [2]]


def test_the_encoding_is_deterministic():
    rng = random.Random(7)
    terms = [(rng.randint(1, 30) * rng.choice([1, -1]), rng.randint(-50, 50)) for _ in range(40)]
    first = encode(terms, BOTH, 17, 31)
    assert all(encode(terms, BOTH, 17, 31) == first for _ in range(3))


def test_extreme_64_bit_coefficients_do_not_overflow():
    big = 2**63 - 1
    terms = [(1, big), (2, big), (3, -big), (4, -(2**63))]
    for comparator, bound in [(LEQ, big), (GEQ, -big), (BOTH, 0), (LEQ, -(2**63))]:
        assert_encoding_matches_truth(terms, comparator, bound, 4)
    # Repeats of one variable add up beyond 64 bits before the bound is applied.
    merged = [(1, big), (1, big), (1, big), (2, 1), (-2, -(2**63))]
    for comparator, bound in [(LEQ, big), (GEQ, big), (BOTH, 1), (GEQ, -big)]:
        assert_encoding_matches_truth(merged, comparator, bound, 2)
