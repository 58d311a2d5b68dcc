"""A constraint that is one comparison takes its clause templates straight from
the encoder's clauses; every output is the one the formula road gives.

Each case is built twice, once with that road closed, and the outputs are
compared byte for byte: CNF file and mapping file (or the storage's DIMACS
text), the warnings and errors, and the clauses' truth."""

import logging
import os
import pickle
import random

import pytest
import zantor.velt_engine as ve
from zantor.velt_engine import bxpr as bx
from zantor.velt_engine import pbct as pb
from zantor.velt_engine._core.dump import (ClauseTemplates, CompiledDumpJob, clause_templates,
                                           clauses_to_templates, support_names)

from vorn_encoder import Model, Sum, SumIt, WriteType
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.interface.model import Model as _Model

COMPARATORS = ("<=", ">=", "==")


def compare(term, comparator, bound):
    if comparator == "<=":
        return term <= bound
    if comparator == ">=":
        return term >= bound
    return term == bound


def random_comparison(rng, x, size):
    """Weighted, with zero, negative and repeated terms; the bound from far below to far above."""
    count = rng.randint(1, 7)
    scale = rng.choice([3, 10 ** 6])
    terms = [(rng.randint(-scale, scale), rng.randrange(size)) for _ in range(count)]
    if rng.random() < 0.3:
        terms[0] = (0, terms[0][1])
    reach = sum(abs(c) for c, _ in terms)
    bound = rng.randint(-reach - 2, reach + 2)
    comparator = rng.choice(COMPARATORS)
    if rng.random() < 0.3:  # plain
        term = SumIt([x[k] for _, k in terms])
    else:
        term = SumIt([c * x[k] for c, k in terms])
    return term, comparator, bound


def outputs(tmp_path, tag, build):
    """Files written by `build` in a directory of their own, with the log's warnings
    and errors and the exception raised, if any."""
    work = tmp_path / tag
    work.mkdir()
    old = os.getcwd()
    os.chdir(work)
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: records.append((record.levelname, record.getMessage()))
    logger = logging.getLogger("vorn_encoder")
    logger.addHandler(handler)
    try:
        try:
            build()
            failure = None
        except Exception as error:  # the failure is part of the behaviour
            failure = (type(error).__name__, str(error))
    finally:
        logger.removeHandler(handler)
        os.chdir(old)
    files = {p.relative_to(work).as_posix(): p.read_bytes()
             for p in sorted(work.rglob("*")) if p.is_file()}
    return files, records, failure


def both_roads(tmp_path, monkeypatch, build):
    taken = []
    with monkeypatch.context() as patch:
        road = FormulaPB.to_clause_templates
        patch.setattr(FormulaPB, "to_clause_templates",
                      lambda *args: taken.append(1) or road(*args))
        direct = outputs(tmp_path, "direct", build)
    assert taken  # the comparisons took the road
    with monkeypatch.context() as patch:
        patch.setattr(_Model, "_Model__encoded_comparison", lambda self, *args, **kw: None)
        formula = outputs(tmp_path, "formula", build)
    assert direct == formula
    return direct


def storage_text(model):
    storage = model.cnf_storage()
    storage.write_dimacs("storage.cnf")


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("use_storage", [False, True])
def test_random_comparisons_alone(tmp_path, monkeypatch, seed, use_storage):
    def build():
        rng = random.Random(seed)
        model = Model(ve.manager(), {"use_storage": use_storage}, "m")
        x = model.get_variables("x", a=5)
        y = model.get_variables("y", a=2)
        model.add_constraint(y[0] | ~y[1])
        for _ in range(3):
            term, comparator, bound = random_comparison(rng, x, 5)
            model.add_constraint(compare(term, comparator, bound),
                                 rng.choice([WriteType.All, WriteType.Part]),
                                 parallel=rng.random() < 0.3)
        model.build_cnf(True)
        if use_storage:
            storage_text(model)
    both_roads(tmp_path, monkeypatch, build)


@pytest.mark.parametrize("comparator", COMPARATORS)
@pytest.mark.parametrize("bound", [-1, 0, 2, 5, 9])
def test_comparisons_over_foralls(tmp_path, monkeypatch, comparator, bound):
    def build():
        model = Model(None, {"use_storage": False, "min_clauses_for_parallel": 2}, "m")
        x = model.get_variables("x", a=4, b=6)
        i, j = model.get_indexes(["i", "j"])
        model.add_constraint(compare(Sum(x[i, j], j=range(6)), comparator, bound), i=range(4))
        model.add_constraint(compare(SumIt([3 * x[i, 0], -2 * x[i + 1, 5], 5 * x[i, 2]]),
                                     comparator, bound), WriteType.Part, True, i=range(3))
        model.build_cnf(True)
    files, _, failure = both_roads(tmp_path, monkeypatch, build)
    assert failure is not None or "m.cnf" in files


@pytest.mark.parametrize("constraint, foralls", [
    (lambda x, i, j: Sum(x[i, j], j=range(6)) <= 2, {}),       # index i without values
    (lambda x, i, j: SumIt([x[i, 0], x[i + 1, 0]]) >= 1, {"i": range(4)}),  # x(4,0) at i=3
    (lambda x, i, j: SumIt([x[0, 0], x[1, 7]]) <= 1, {}),       # a constant out of range
    (lambda x, i, j: SumIt([x[0, 0], 0 * x[1, 7]]) <= 1, {}),   # ... with coefficient zero
    (lambda x, i, j: SumIt([x[0, 0], x[1, 1]]) <= -1, {"i": range(2)}),  # contradiction
    (lambda x, i, j: SumIt([x[0, 0], x[1, 1]]) <= 2, {}),       # tautology
    (lambda x, i, j: SumIt([x[i, 0], x[i, 1]]) == 1, {"i": []}),  # no combination
])
def test_refusals_and_warnings_alike(tmp_path, monkeypatch, constraint, foralls):
    def build():
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=4, b=6)
        i, j = model.get_indexes(["i", "j"])
        try:
            model.add_constraint(constraint(x, i, j), **foralls)
        finally:
            model.add_constraint(x[0, 0] | x[1, 1])
            model.build_cnf(True)
    both_roads(tmp_path, monkeypatch, build)


@pytest.mark.parametrize("minimization", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_target_rebuilt_for_several_borders(tmp_path, monkeypatch, seed, minimization):
    def build():
        rng = random.Random(seed)
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=6)
        term, comparator, bound = random_comparison(rng, x, 6)
        model.add_constraint(compare(term, comparator, bound))
        values = [rng.choice([-4, -1, 0, 2, 7, 10 ** 6]) for _ in range(6)]
        model.add_target(SumIt([v * x[k] for k, v in enumerate(values)]),
                         parallel=rng.random() < 0.5)
        reach = sum(abs(v) for v in values)
        for border in sorted({-reach - 1, -3, 0, 5, reach // 2, reach + 1}):
            model.build_cnf(True, border, minimization, output_base="b{}".format(border))
    both_roads(tmp_path, monkeypatch, build)


@pytest.mark.parametrize("comparator", COMPARATORS)
def test_truth_of_the_clauses(tmp_path, monkeypatch, comparator):
    """The road's clauses mean the comparison: every assignment of the compared
    variables, checked by a solver on the CNF with those units added."""
    pysat = pytest.importorskip("pysat.solvers")
    coefficients = [3, -2, 5, 1, 0]
    bound = 3

    def build():
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=5)
        model.add_constraint(compare(SumIt([c * x[k] for k, c in enumerate(coefficients)]),
                                     comparator, bound))
        model.build_cnf()

    files, _, failure = both_roads(tmp_path, monkeypatch, build)
    assert failure is None
    lines = files["m.cnf"].decode().splitlines()
    clauses = [[int(v) for v in line.split()[:-1]] for line in lines
               if line and line[0] not in "pc"]
    for bits in range(1 << 5):
        values = [(bits >> k) & 1 for k in range(5)]
        total = sum(c * v for c, v in zip(coefficients, values))
        expected = {"<=": total <= bound, ">=": total >= bound, "==": total == bound}[comparator]
        with pysat.Minisat22(bootstrap_with=clauses) as solver:
            units = [k + 1 if v else -(k + 1) for k, v in enumerate(values)]
            assert solver.solve(assumptions=units) == expected


def test_with_debug_logging_the_formula_is_built_and_the_outputs_stay(tmp_path, monkeypatch):
    def build():
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=6)
        model.add_constraint(SumIt([3 * x[0], -2 * x[1], 5 * x[2], x[3]]) <= 4)
        model.add_target(SumIt([x[k] for k in range(6)]))
        model.build_cnf(True, 3, True)

    taken = []
    road = FormulaPB.to_clause_templates
    monkeypatch.setattr(FormulaPB, "to_clause_templates",
                        lambda *args: taken.append(1) or road(*args))
    quiet = outputs(tmp_path, "quiet", build)
    assert len(taken) == 2
    logger = logging.getLogger("vorn_encoder")
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        debugged = outputs(tmp_path, "debugged", build)
    finally:
        logger.setLevel(level)
    assert len(taken) == 2  # the formula road, which the debug log shows
    assert quiet == debugged


# ----------------------------------------------------------------------
# The engine's templates of encoder clauses against the formula road
# ----------------------------------------------------------------------
#
# Templates made from encoder clauses hold variables, not texts: a literal's
# text is formed when it is read. Every way of reading them must give what
# the formula of the same clauses gives through `clause_templates`.

ENGINE_COMPARATORS = {"<=": pb.Comparator_type.LEQ, ">=": pb.Comparator_type.GEQ,
                      "==": pb.Comparator_type.BOTH}


def encoder_clauses(coefficients, comparator, bound, first_number=1):
    config = pb.PBConfig()
    config.pb_encoder = pb.PB_Encoder_type.ADDER
    database = pb.VectorClauseDatabase(config)
    literals = [pb.WeightedLit(first_number + k, c) for k, c in enumerate(coefficients)]
    constraint = pb.PBConstraint(literals, ENGINE_COMPARATORS[comparator], bound)
    numbers = pb.AuxVarManager(first_number + len(coefficients))
    pb.pb2cnf(config).encode2(constraint, database, numbers)
    return database


def formula_road(database, known, prefix, first_fresh):
    """The formula of the clauses with the variables named as the engine names them,
    and how many fresh names it took."""
    names = []
    fresh = 0
    for number in database.get_variables():
        if number in known:
            names.append(known[number])
        else:
            names.append("{}_{}".format(prefix, first_fresh + fresh))
            fresh += 1
    context = bx.Context()
    return database.to_bx([context.get_var(name) for name in names]), fresh


def engine_road(database, known, prefix, first_fresh, counted="_bxpr_aux",
                skipped=("_pbct_aux", "_bxpr_aux"), families=None):
    return clauses_to_templates(database, known, prefix, first_fresh, counted, list(skipped),
                                families or {})


def plain_names(count, first_number=1):
    return {first_number + k: "x({})".format(k) for k in range(count)}


@pytest.mark.parametrize("comparator", COMPARATORS)
@pytest.mark.parametrize("coefficients, bound", [
    ([1] * 9, 4),                     # plain
    ([5, -3, 7, 2, 2, -1], 4),        # weighted, negative terms
    ([3, 1000003, 17], 1000006),      # wide coefficients
])
@pytest.mark.parametrize("prefix, first_fresh", [("_pbct_aux", 0), ("_pbct_aux", 123), ("aux", 5)])
def test_templates_of_encoder_clauses_read_as_the_formula_roads(comparator, coefficients, bound,
                                                                 prefix, first_fresh):
    database = encoder_clauses(coefficients, comparator, bound)
    known = plain_names(len(coefficients))
    truth, fresh, templates, _, _ = engine_road(database, known, prefix, first_fresh)
    formula, formula_fresh = formula_road(database, known, prefix, first_fresh)
    assert truth is None and fresh == formula_fresh
    expected = [list(clause) for clause in clause_templates(formula)]

    assert [list(clause) for clause in templates] == expected
    assert len(templates) == len(expected)
    assert templates == expected and templates == clause_templates(formula)
    assert repr(templates) == repr(expected)
    assert pickle.loads(pickle.dumps(templates)) == expected
    for k in (0, 1, len(expected) // 2, -1, -len(expected)):
        assert templates[k] == expected[k]
    with pytest.raises(IndexError):
        templates[len(expected)]
    # chunks, as a parallel dump cuts them: templates of their own, read the same way
    for part in (slice(0, 3), slice(2, None, 3), slice(None, None, -2), slice(5, 5)):
        chunk = templates[part]
        assert isinstance(chunk, ClauseTemplates)
        assert list(chunk) == expected[part] and chunk == expected[part]
        assert pickle.loads(pickle.dumps(chunk)) == expected[part]
        assert chunk[1:] == expected[part][1:]


@pytest.mark.parametrize("counted", ["_bxpr_aux", "", "_pbct", "aux_1", "_1", "9", "x("])
@pytest.mark.parametrize("skipped", [
    ("_pbct_aux", "_bxpr_aux"), (), ("_pbct_aux_1",), ("_",), ("_pbct_aux_",), ("_pbct_aux_x",),
    ("_pbct_aux_12", "_pbct_aux_1"), ("x",),
])
def test_the_names_the_model_checks_are_the_formula_roads(counted, skipped):
    database = encoder_clauses([1] * 12, "<=", 5)
    known = plain_names(12)
    known[3] = "x(15)"   # out of its family's range: handed back
    known[4] = "y"       # no element at all
    families = {"x": [12]}
    for first_fresh in (0, 7, 95):
        _, _, _, containing, names = engine_road(database, known, "_pbct_aux", first_fresh, counted,
                                                 skipped, families)
        formula, _ = formula_road(database, known, "_pbct_aux", first_fresh)
        assert (containing, names) == tuple(support_names(formula, counted, list(skipped), families))


def compiled_output(templates, tmp_path, tag, fresh, number_limit=1 << 62):
    families = [("x", 1, [12], [1]), ("y", 13, [1], [1]), ("w", 14, [2, 3], [3, 1])]
    job = CompiledDumpJob.compile(templates, None, [], [], families, 0, 30, fresh, 0, False,
                                  number_limit)
    if job is None:
        return None
    if job.refuses_a_literal(1):
        return "refuses a literal"
    path = tmp_path / tag
    with open(path, "w") as out:
        job.write_lines(out.fileno(), 1)
    return path.read_bytes(), job.aux_order().entries(), job.aux_mapping()


@pytest.mark.parametrize("prefix, first_fresh, taken", [
    ("_pbct_aux", 0, True),
    ("_pbct_aux", 10 ** 15 - 40, True),   # the last numbers of fifteen digits
    ("_pbct_aux", 10 ** 15 - 3, False),   # sixteen digits: no auxiliary text
    ("_bxpr_aux", 0, True),               # Tseytin auxiliaries of a single combination
    ("a_pbct_aux_b", 4, True),
    ("aux", 0, False),                    # neither marker
    ("_pbct_aux(", 0, False),             # not a plain name: not quoted
    ("_pbct_aux ", 0, False),
])
@pytest.mark.parametrize("odd_name, outcome", [
    (None, "written"), ("x(0)", "written"), ("w(1,2)", "written"), ("y(0)", "written"),
    ("x( 3 )", "written"), ("x(1 + 2)", "written"), ("_pbct_aux_3", "written"),
    ("y", "declined"), ("x(03)", "declined"), ("z(1)", "declined"), ("x(3,)", "declined"),
    ("x(9999999999999999999)", "declined"), ("x(1)(2)", "declined"),
    ("x(12)", "refused"), ("w(2,0)", "refused"), ("x(1,0)", "refused"),
])
def test_encoder_variables_compile_as_their_texts_compile(tmp_path, prefix, first_fresh, taken,
                                                         odd_name, outcome):
    # An encoder auxiliary is compiled from its number, a known element at
    # constant indexes from its name, neither from a text; the job must be
    # the one the texts give, whatever the prefix and the names.
    database = encoder_clauses([2, 1, 3, 1, 1, 2], ">=", 4)
    known = plain_names(6)
    if odd_name is not None:
        known[2] = odd_name
    truth, fresh, templates, _, _ = engine_road(database, known, prefix, first_fresh)
    assert truth is None
    number_of_aux = first_fresh + fresh  # the block holds every auxiliary index
    texts = [list(clause) for clause in templates]
    direct = compiled_output(templates, tmp_path, "direct", number_of_aux)
    assert direct == compiled_output(texts, tmp_path, "texts", number_of_aux)
    if not taken or outcome == "declined":
        assert direct is None
    elif outcome == "refused":
        assert direct == "refuses a literal"
    else:
        assert direct is not None and direct != "refuses a literal"
    chunk = templates[1::2]
    assert compiled_output(chunk, tmp_path, "chunk", number_of_aux) == compiled_output(
        [list(clause) for clause in chunk], tmp_path, "chunk_texts", number_of_aux)


@pytest.mark.parametrize("first_number", [1, 10 ** 9])   # a table by number, then a hash map
def test_known_names_are_found_by_number_however_large(first_number):
    database = encoder_clauses([1, 2, 1, 3], "<=", 3, first_number)
    known = plain_names(4, first_number)
    # numbers no clause holds: out of 32 bits, zero, negative
    known.update({2 ** 40: "z(0)", 0: "z(1)", -first_number: "z(2)"})
    _, fresh, templates, _, names = engine_road(database, known, "_pbct_aux", 0,
                                                skipped=["_pbct_aux"])
    formula, formula_fresh = formula_road(database, known, "_pbct_aux", 0)
    assert fresh == formula_fresh and templates == clause_templates(formula)
    assert sorted(names) == ["x(0)", "x(1)", "x(2)", "x(3)"]


@pytest.mark.parametrize("known", [{"1": "x(0)"}, {1: b"x(0)"}, {1.0: "x(0)"}])
def test_known_names_other_than_numbers_to_texts_are_refused(known):
    database = encoder_clauses([1, 1], "<=", 1)
    with pytest.raises(TypeError):
        engine_road(database, known, "_pbct_aux", 0)
