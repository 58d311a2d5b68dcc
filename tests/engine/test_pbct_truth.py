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


COEFFICIENT_POOLS = [[1], [1, 2, 3], [1, 2, 4, 8], [3, 5, 6, 7], [1, 1, 1, 2], list(range(1, 40)), [1000, 999, 1001, 7, 3]]


def reachable_constraint(rng):
    """Up to 7 variables over one pool of coefficients; an equality's value is
    a sum that some assignment reaches, so that its clauses are not just empty."""
    nvars = rng.randint(1, 7)
    pool = rng.choice(COEFFICIENT_POOLS)
    terms = []
    for _ in range(rng.randint(1, 9)):
        var = rng.randint(1, nvars)
        terms.append((var if rng.random() < 0.7 else -var, rng.choice(pool) * (1 if rng.random() < 0.8 else -1)))
    assignment = {v: rng.random() < 0.5 for v in range(1, nvars + 1)}
    value = sum(c for lit, c in terms if assignment[abs(lit)] == (lit > 0))
    return terms, value + rng.choice([-1, 0, 0, 0, 1]), nvars


@pytest.mark.parametrize("comparator", [LEQ, GEQ, BOTH])
@pytest.mark.parametrize("seed", range(3))
def test_random_constraints_near_a_reachable_value_accept_exactly_their_models(comparator, seed):
    rng = random.Random(f"reachable-{comparator}-{seed}")
    for _ in range(60):
        terms, bound, nvars = reachable_constraint(rng)
        assert_encoding_matches_truth(terms, comparator, bound, nvars)


@pytest.mark.parametrize("comparator", [LEQ, GEQ, BOTH])
def test_no_clause_repeats_a_literal_or_another_clause(comparator):
    # An input literal that stands alone in several bits of the sum is several
    # output bits; the comparison must not write its clauses twice. (An
    # equality fixes every output, and a fixed clause over an earlier adder's
    # output can now and then coincide with that adder's own definition.)
    rng = random.Random(f"repeats-{comparator}")
    for _ in range(300):
        terms, bound, nvars = reachable_constraint(rng)
        clauses, _ = encode(terms, comparator, bound, nvars + 1)
        assert all(len(set(c)) == len(c) for c in clauses), (terms, bound, clauses)
        assert not any(-lit in c for c in clauses for lit in c), (terms, bound, clauses)
        if comparator != BOTH:
            assert len({tuple(sorted(c)) for c in clauses}) == len(clauses), (terms, bound, clauses)


@pytest.mark.parametrize(
    "terms, bound",
    [
        ([(1, 3), (2, 1), (3, 4)], 4),  # x1 = x2 is carried into bit 1, where x1 stands already
        ([(1, 7), (2, 1), (3, 2), (4, 8)], 8),
        ([(1, 3), (2, 1), (3, 1), (4, 1), (5, 4)], 4),
    ],
)
def test_an_item_carried_into_a_bit_that_holds_it_goes_one_bit_up(terms, bound):
    clauses, _ = encode(terms, BOTH, bound, 10)
    assert not any(-lit in c for c in clauses for lit in c), clauses
    assert_encoding_matches_truth(terms, BOTH, bound, len(terms))


def test_a_term_alone_in_two_bits_of_the_sum_gives_its_comparison_clause_once():
    # x2 (878150) is the only item left in two bits below the bound's 1 bits.
    terms = [(1, 952966), (2, 878150), (3, 492026)]
    clauses, _ = encode(terms, LEQ, 1087809, 4)
    assert len({tuple(sorted(c)) for c in clauses}) == len(clauses)
    assert_encoding_matches_truth(terms, LEQ, 1087809, 3)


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


@pytest.mark.parametrize("comparator", [LEQ, GEQ, BOTH])
@pytest.mark.parametrize(
    "terms",
    [
        [(i, 1) for i in range(1, 8)],
        [(1, 1), (2, 1), (3, 1), (4, 1), (5, 2), (6, 2), (7, 3)],
        [(i, 3) for i in range(1, 7)],  # every item in two bits, pairs meeting their twins
        [(1, 2), (2, 2), (3, 2), (4, 2), (5, 3), (6, 5), (7, 7)],
        [(1, 1), (2, 2), (3, 4), (4, 8), (5, 3), (6, 3), (7, 6)],
        [(1, 5), (-2, 5), (3, 5), (-4, 7), (5, 7), (-6, 9), (7, 9)],
    ],
)
def test_every_bound_of_a_sum_accepts_exactly_its_models(terms, comparator):
    # All bounds from below the least value to above the greatest: each one
    # fixes or leaves unread other output bits, so every shortcut is met.
    lowest = sum(c for _, c in terms if c < 0)
    highest = sum(c for _, c in terms if c > 0)
    for bound in range(lowest - 1, highest + 2):
        assert_encoding_matches_truth(terms, comparator, bound, len(terms))


def auxiliary_columns(terms, comparator, bound, nvars):
    """The accepted input assignments, and for each auxiliary the tuple of its
    values under them (the adders define every auxiliary by its inputs)."""
    clauses, next_free = encode(terms, comparator, bound, nvars + 1)
    accepted, columns = [], {aux: [] for aux in range(nvars + 1, next_free)}
    with Minisat22(bootstrap_with=clauses) as solver:
        for values in itertools.product([False, True], repeat=nvars):
            if solver.solve(assumptions=[v if val else -v for v, val in zip(range(1, nvars + 1), values)]):
                model = set(solver.get_model())
                accepted.append(values)
                for aux, column in columns.items():
                    column.append(aux in model)
    return accepted, {tuple(column) for column in columns.values()}


@pytest.mark.parametrize("count, bound", [(5, 2), (7, 4), (8, 4), (9, 6)])
def test_the_adders_of_a_bit_form_a_chain_of_partial_sums(count, bound):
    # The items of a bit are added as a stack: the first full adder takes the
    # last three, and each next adder adds the sum so far to the two items
    # below it. So the sum bits are the parities of the last 3, 5, 7, ...
    # items, a chain a solver propagates item by item (a balanced tree of
    # adders would give the parities of the first three, the next three, ...).
    terms = [(i, 1) for i in range(1, count + 1)]
    accepted, columns = auxiliary_columns(terms, LEQ, bound, count)
    assert accepted
    partial_sums = list(range(3, count + 1, 2)) + [count]
    for last in partial_sums:
        parity = tuple(sum(values[count - last:]) % 2 == 1 for values in accepted)
        assert parity in columns, f"no auxiliary is the parity of the last {last} items"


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


def test_a_term_without_which_the_bound_cannot_be_reached_becomes_a_unit_clause():
    # 9*x1 + x2 + x3 >= 10 needs x1, and then one of x2, x3.
    clauses, next_free = encode([(1, 9), (2, 1), (3, 1)], GEQ, 10, 10)
    assert clauses == [[1], [2, 3]]
    assert next_free == 10


@pytest.mark.parametrize(
    "terms, comparator, bound",
    [
        ([(1, 1), (2, 1), (3, 1)], LEQ, 1),  # the carry is fixed to 0: three pairs
        ([(1, 1), (2, 1), (3, 1)], GEQ, 2),  # the same on the negations
        ([(1, 1), (2, 1), (3, 1)], BOTH, 1),  # the sum bit is fixed to 1, the carry to 0
        ([(1, 1), (2, 1), (3, 1)], BOTH, 2),
        ([(1, 1), (2, 1)], BOTH, 1),  # x1 != x2
    ],
)
def test_output_bits_the_bound_fixes_need_no_auxiliary(terms, comparator, bound):
    clauses, next_free = encode(terms, comparator, bound, 10)
    assert next_free == 10 and clauses
    assert_encoding_matches_truth(terms, comparator, bound, 3)


@pytest.mark.parametrize("count, value, most_auxiliaries", [(4, 2, 1), (6, 3, 3), (8, 4, 6), (8, 5, 5)])
def test_an_equality_meets_its_last_two_items_without_a_half_adder(count, value, most_auxiliaries):
    # Where a fixed bit's last two items would meet, the last adder's sum is
    # the item beside it or its negation (with a half adder there, exactly 2
    # of 4 took three auxiliaries instead of one).
    terms = [(i, 1) for i in range(1, count + 1)]
    _, next_free = encode(terms, BOTH, value, count + 1)
    assert next_free - (count + 1) <= most_auxiliaries
    assert_encoding_matches_truth(terms, BOTH, value, count)


@pytest.mark.parametrize(
    "terms, bound, most_auxiliaries",
    [
        # (8, 10 and 12 when only a carry standing alone in its bit was fixed)
        ([(i, 1) for i in range(1, 9)], 1, 3),
        ([(i, 1) for i in range(1, 9)], 3, 8),
        ([(1, 2), (2, 5), (3, 2), (4, 3), (5, 10), (6, 2), (7, 8)], 15, 10),
    ],
)
def test_no_carry_into_a_bit_above_the_bound_gets_an_auxiliary(terms, bound, most_auxiliaries):
    # Below 2^k, every item of bit k must be 0, not only the bit itself.
    _, next_free = encode(terms, LEQ, bound, 20)
    assert next_free - 20 <= most_auxiliaries
    assert_encoding_matches_truth(terms, LEQ, bound, len(terms))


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
