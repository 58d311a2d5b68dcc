"""Encoder clauses turned into one formula by the engine in a single call.

The bulk call must give exactly what building `bx.or_s` per clause and
`bx.and_s` over them gives, and `FormulaPB.to_bx` must name auxiliaries and
fill the registry exactly as the clause-by-clause construction did.
"""

import random

import pytest

import zantor.velt_engine.bxpr as bx
import zantor.velt_engine.pbct as pb
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.core.manager import Manager
from vorn_encoder.core.pboperations import Sum


def database_of(clauses):
    db = pb.VectorClauseDatabase(pb.PBConfig())
    for clause in clauses:
        db.add_clause(clause)
    return db


def first_appearance(clauses):
    return list(dict.fromkeys(abs(n) for clause in clauses for n in clause))


def per_clause(clauses, table):
    """The construction the bulk call replaces: one or_s per clause, then and_s."""
    literal = lambda n: table[n] if n > 0 else ~table[-n]  # noqa: E731
    return bx.and_s([bx.or_s([literal(n) for n in clause]) for clause in clauses])


def shape(formula):
    """Class and text of every node, arguments in order."""
    args = formula.get_args()
    if isinstance(formula, (bx.And, bx.Or)):
        return (type(formula).__name__, [shape(a) for a in args])
    return (type(formula).__name__, str(formula))


def literal_variables(formula):
    """The variable object of every literal, clauses and literals in order."""
    clauses = formula.get_args() if isinstance(formula, bx.And) else [formula]
    out = []
    for clause in clauses:
        for lit in clause.get_args() if isinstance(clause, bx.Or) else [clause]:
            if isinstance(lit, bx.Not):
                lit = lit.get_args()[0]
            if isinstance(lit, bx.Variable):
                out.append(id(lit))
    return out


def random_clauses(rng, count, numbers):
    clauses = []
    for _ in range(count):
        width = rng.choice([0, 1, 1, 2, 3, 3, 4, 6])
        clause = [rng.choice(numbers) * rng.choice([1, -1]) for _ in range(width)]
        if clause and rng.random() < 0.2:
            clause.append(rng.choice(clause))  # a repeated literal
        if clause and rng.random() < 0.1:
            clause.insert(rng.randrange(len(clause) + 1), -rng.choice(clause))  # x and ~x
        clauses.append(clause)
    return clauses


FIXED_CASES = [
    [],
    [[]],
    [[3]],
    [[-3]],
    [[1], []],
    [[1, -3], [-2, 3, 4]],
    [[2, 2, -5]],
    [[2, -2]],
    [[4, -1, -4]],
    [[1], [-1]],
    [[1], [1]],
    [[-9, 1], [5, 9], [-7], [5, -7, 2]],
    [[2**31 - 1, -3], [3, -(2**31 - 1)]],  # numbers far above the literal count
    [list(range(1, 21)) + [5], [-3] + list(range(4, 24)), [7], list(range(1, 19)) + [-18]],  # long clauses
    [[1, 2], [3], [-2, 4], [-3, 5], [3], [4, 1]],  # a unit repeated among longer clauses
]


@pytest.mark.parametrize("clauses", FIXED_CASES + [random_clauses(random.Random(s), 40, range(1, 12)) for s in range(25)])
def test_the_bulk_call_builds_what_the_per_clause_construction_builds(clauses):
    db = database_of(clauses)
    numbers = db.get_variables()
    assert numbers == first_appearance(clauses)
    context = bx.Context()
    variables = [context.get_var("v%d" % n) for n in numbers]
    table = dict(zip(numbers, variables))
    expected = per_clause(clauses, table)
    result = db.to_bx(variables)
    assert type(result) is type(expected)
    assert shape(result) == shape(expected)
    assert str(result) == str(expected)
    # the very variable objects of the table end up in the formula
    assert literal_variables(result) == literal_variables(expected)


def test_scattered_large_numbers_keep_their_first_appearance_order():
    rng = random.Random(7)
    numbers = [rng.randrange(1, 2**31) for _ in range(30)]
    clauses = random_clauses(rng, 200, numbers)
    db = database_of(clauses)
    assert db.get_variables() == first_appearance(clauses)
    context = bx.Context()
    variables = [context.get_var("v%d" % n) for n in db.get_variables()]
    assert shape(db.to_bx(variables)) == shape(per_clause(clauses, dict(zip(db.get_variables(), variables))))


def test_any_formula_may_stand_for_a_variable():
    context = bx.Context()
    a, b = context.get_var("a"), context.get_var("b")
    clauses = [[1, 2], [-1, 3], [-2, 3, 4], [-4, 1], [4]]
    table = {1: a, 2: bx.zero(), 3: bx.and_s([a, b]), 4: bx.one()}
    db = database_of(clauses)
    result = db.to_bx([table[n] for n in db.get_variables()])
    assert shape(result) == shape(per_clause(clauses, table))


def test_one_variable_standing_for_two_numbers_is_one_variable_in_every_clause():
    context = bx.Context()
    a, b = context.get_var("a"), context.get_var("b")
    table = {1: a, 2: b, 3: a}
    for clauses in ([[1, 3], [2]], [[1, -3], [2]], [[1], [-3]], [[1], [3], [2, -1]]):
        db = database_of(clauses)
        result = db.to_bx([table[n] for n in db.get_variables()])
        assert shape(result) == shape(per_clause(clauses, table))


def test_the_clauses_come_back_unchanged():
    clauses = [[1, -3], [], [2, 2, -2]]
    db = database_of(clauses)
    assert db.get_clauses() == clauses and len(db) == 3


@pytest.mark.parametrize(
    "clauses, variables, error, message",
    [
        ([[1, -2]], 1, ValueError, "have 2 variables, but 1 formulas"),
        ([[1, -2]], 3, ValueError, "have 2 variables, but 3 formulas"),
        ([], 1, ValueError, "have 0 variables"),
        ([[1]], "none", ValueError, "is None"),
        ([[1]], "text", TypeError, "incompatible"),
    ],
)
def test_a_table_that_does_not_fit_the_clauses_is_refused(clauses, variables, error, message):
    db = database_of(clauses)
    context = bx.Context()
    if variables == "none":
        table = [None]
    elif variables == "text":
        table = ["x"]
    else:
        table = [context.get_var("v%d" % k) for k in range(variables)]
    with pytest.raises(error, match=message):
        db.to_bx(table)


@pytest.mark.parametrize(
    "clause, error, message",
    [
        ([1, 0], ValueError, "nonzero"),
        ([1.0], TypeError, "must be an integer"),
        ([-(2**31)], OverflowError, "no negation"),
        ([2**31], OverflowError, "does not fit in 32 bits"),
        ([2**64], OverflowError, "does not fit"),
        ("12", TypeError, "sequence of nonzero integers"),
        (None, TypeError, "sequence of nonzero integers"),
    ],
)
def test_a_malformed_clause_is_refused_and_leaves_the_store_unchanged(clause, error, message):
    db = database_of([[1]])
    with pytest.raises(error, match=message):
        db.add_clause(clause)
    assert db.get_clauses() == [[1]]


# FormulaPB.to_bx against the clause-by-clause construction it replaced.


def old_to_bx(term, comparator, bound, manager):
    constraint = pb.PBConstraint(term.to_pb(), comparator, bound)
    database = pb.VectorClauseDatabase(manager.pb_config)
    pb.pb2cnf(manager.pb_config).encode2(constraint, database, manager.pb_var_manager)
    table = {}
    for clause in database.get_clauses():
        for number in clause:
            if abs(number) not in table:
                table[abs(number)] = manager.get_pb_var(abs(number))
    return per_clause(database.get_clauses(), table)


def registry(manager):
    return (
        dict(manager.name2pb),
        dict(manager.pb2name),
        {n: str(v) for n, v in manager.pb2bx.items()},
        manager.cnt_pbvar,
    )


def clause_texts(formula):
    if isinstance(formula, bx.And):
        return [str(c) for c in formula.get_args()]
    return [type(formula).__name__, str(formula)]


@pytest.mark.parametrize("seed", range(40))
def test_formula_pb_names_and_builds_as_the_clause_by_clause_construction(seed):
    rng = random.Random(seed)
    size = rng.choice([0, 1, 2, 5, 9, 14, 40])
    leaves = [(rng.choice([-3, -2, -1, 0, 1, 1, 2, 5, 7]), rng.randrange(size + 2)) for _ in range(size)]
    comparator = rng.choice([pb.Comparator_type.LEQ, pb.Comparator_type.GEQ, pb.Comparator_type.BOTH])
    lowest = sum(c for c, _ in leaves if c < 0)
    highest = sum(c for c, _ in leaves if c > 0)
    bound = rng.randint(lowest - 1, highest + 1)

    results = []
    for build in (old_to_bx, lambda t, c, b, m: FormulaPB(t, c, b).to_bx(m)):
        manager = Manager()
        manager.registration_generator_variables("x")
        x = manager.name2genvar["x"]
        term = Sum(*[c * x(k).to_pb() for c, k in leaves])
        formula = build(term, comparator, bound, manager)
        results.append((shape(formula), clause_texts(formula), registry(manager)))
    assert results[0] == results[1]


def test_the_manager_names_variables_in_bulk_as_one_by_one():
    def registry_after(name_them):
        manager = Manager()
        known = [manager.add_variable("x(%d)" % k)[1] for k in range(3)]
        numbers = [9, known[1], 5, 9, known[0], 7, 2]
        variables = name_them(manager, numbers)
        return ([str(v) for v in variables], registry(manager), manager.cnt_pbvar,
                [v is manager.pb2bx[n] for v, n in zip(variables, numbers)])

    one_by_one = registry_after(lambda m, numbers: [m.get_pb_var(n) for n in numbers])
    assert registry_after(lambda m, numbers: m.get_pb_vars(numbers)) == one_by_one
    assert one_by_one[0] == ["_pbct_aux_0", "x(1)", "_pbct_aux_1", "_pbct_aux_0", "x(0)",
                             "_pbct_aux_2", "x(1)"] and one_by_one[2] == 3


def test_a_context_hands_out_the_same_variables_in_bulk():
    context = bx.Context()
    a = context.get_var("a")
    got = context.get_vars(["b", "a", "b"])
    assert got[1] is a and got[0] is got[2] is context.get_var("b")
    with pytest.raises(ValueError):
        context.get_vars(["c", ""])
