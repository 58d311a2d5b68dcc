"""Inputs at the edges of Model: refused where they are given, or encoded truly.

Every name or value that ends up in an evaluated text is refused where it is
declared or added when it would read as something else; an expression of
another model is refused where it is added; what is accepted is encoded
truly, judged by a real SAT solver against the meaning of the constraint.
"""

import itertools
import os
import random

import numpy as np
import pytest
from pysat.solvers import Solver

import zantor.velt_engine as ve
from vorn_encoder._exceptions import FormulaError
from vorn_encoder.core.dumper import WriteType
from vorn_encoder.interface.expressions import (
    And, Equiv, Expression, IfThenElse, Implication, Or, Sum, SumIt, Xor, XorIt, pow_expression)
from vorn_encoder.interface.model import Model

from helpers.stand_ins import KeepingManager

MARKER = "model-edges-ran"

pytestmark = pytest.mark.usefixtures("workdir")


def new_model(name="m", use_storage=True):
    return Model(KeepingManager(), {"use_storage": use_storage}, name)


def clauses_of(model, use_storage, name="m", **build_args):
    """Build the model and return its clauses and its mapping."""
    model.build_cnf(**build_args)
    if use_storage:
        text = model.cnf_storage().to_dimacs()
    else:
        with open(name + ".cnf") as file:
            text = file.read()
    lines = [line for line in text.splitlines() if line and line[0] not in "pc"]
    return [[int(v) for v in line.split()[:-1]] for line in lines], \
        model.var_mapping().get_var_map()


def assert_true_to(meaning, clauses, mapping, family_sizes, samples=None, seed=0):
    """The formula holds for an assignment of the families exactly when `meaning` does.

    Every assignment is tried (or `samples` random ones); the solver decides
    whether the auxiliaries can be chosen.
    """
    names = [(family, k) for family, size in family_sizes.items() for k in range(size)]
    numbers = [mapping["{}[{}]".format(family, k)] for family, k in names]
    if samples is None:
        assignments = itertools.product((0, 1), repeat=len(names))
    else:
        rng = random.Random(seed)
        assignments = [[rng.randint(0, 1) for _ in names] for _ in range(samples)]
    with Solver(name="cadical153", bootstrap_with=clauses) as solver:
        for values in assignments:
            by_family = {family: [0] * size for family, size in family_sizes.items()}
            for (family, k), value in zip(names, values):
                by_family[family][k] = value
            assumptions = [n if v else -n for n, v in zip(numbers, values)]
            assert solver.solve(assumptions=assumptions) == bool(meaning(**by_family)), by_family


# ----------------------------------------------------------------------
# Names that would read as something else
# ----------------------------------------------------------------------

NAME_TAIL = " cannot stand in an expression text: it must be an identifier that is not a keyword"


@pytest.mark.parametrize(
    "declare, message",
    [
        (lambda m: m.get_indexes(["open('" + MARKER + "', 'w')"]),
         "Index name \"open('" + MARKER + "', 'w')\"" + NAME_TAIL),
        (lambda m: m.get_indexes(["for"]), "Index name 'for'" + NAME_TAIL),
        (lambda m: m.get_indexes(["None"]), "Index name 'None'" + NAME_TAIL),
        (lambda m: m.get_indexes(["i j"]), "Index name 'i j'" + NAME_TAIL),
        (lambda m: m.get_indexes(["1i"]), "Index name '1i'" + NAME_TAIL),
        (lambda m: m.get_indexes([3]), "Index name 3" + NAME_TAIL),
        (lambda m: m.get_indexes("+i"), "Index name '+'" + NAME_TAIL),
        (lambda m: m.get_variables("lambda", n=2), "Variable name 'lambda'" + NAME_TAIL),
        (lambda m: m.get_variables("True", n=2), "Variable name 'True'" + NAME_TAIL),
        # letters, but the host's parser reads the micro sign as the Greek mu
        (lambda m: m.get_variables("\u00b5", n=2), "Variable name '\u00b5'" + NAME_TAIL),
        (lambda m: m.get_indexes(["\ufb01"]), "Index name '\ufb01'" + NAME_TAIL),
    ],
)
def test_a_name_that_is_no_plain_identifier_is_refused_where_it_is_declared(
        log_lines, declare, message):
    m = new_model()
    with pytest.raises(ValueError) as refused:
        declare(m)
    assert str(refused.value) == message
    assert (message, ve.log_level_type.error) in log_lines
    assert m._indexes == {} and m._variables == {}


def test_plain_names_of_any_alphabet_and_soft_keywords_are_accepted():
    m = new_model()
    assert m.get_variables("\u03bc\u03b5\u03c4", n=1).name == "\u03bc\u03b5\u03c4"
    assert [index.name for index in m.get_indexes(["match", "_k", "i2"])] == ["match", "_k", "i2"]


@pytest.mark.parametrize(
    "build",
    [
        # a text item names an index or writes a number, nothing else
        lambda x, i: x[["open('" + MARKER + "', 'w')"]],
        lambda x, i: x["i+"],
        # builder keywords and values are written into the text as well
        lambda x, i: Sum(x[i], **{"i in [0]] + [open('" + MARKER + "', 'w')] for i": [0]}),
        lambda x, i: Or(x[i], i="[0]] + [open('" + MARKER + "', 'w')"),
        lambda x, i: And(x[i], i=[0, 1.5]),
        lambda x, i: Xor(x[i], **{"if": [0]}),
        lambda x, i: (x[0] + x[1]).maxsat("open('" + MARKER + "', 'w')"),
        lambda x, i: pow_expression("open('" + MARKER + "', 'w')", 2) * x[0],
        lambda x, i: pow_expression(2, "open('" + MARKER + "', 'w')") * x[0],
    ],
)
def test_texts_from_outside_never_reach_an_evaluated_text(workdir, build):
    m = new_model()
    x = m.get_variables("x", n=3)
    i = m.get_indexes(["i"])
    with pytest.raises((ValueError, TypeError)):
        build(x, i)
    assert not os.path.exists(MARKER)


def test_a_reference_whose_index_is_no_integer_expression_is_refused_before_any_dump(workdir):
    m = new_model(use_storage=False)
    m.get_variables("x", n=3)
    # a text typed by hand: the string reaches the registry as an index value
    with pytest.raises(ValueError, match=r"Index open\(.*\) of x\(open\(.*\)\) is not an "
                                         r"integer expression over indexes"):
        m.add_constraint(Expression("x('open(\"" + MARKER + "\", \"w\")').to_bx()", False))
    m.build_cnf()
    with open("m.cnf") as file:
        assert file.readline().split()[3] == "0"  # the refused formula left no clause
    assert not os.path.exists(MARKER)


# ----------------------------------------------------------------------
# Names that hide an entry of the formula namespace
# ----------------------------------------------------------------------


def declare(m, kind, name):
    if kind == "variable":
        m.get_variables(name, n=2)
    else:
        m.get_indexes([name])


@pytest.mark.parametrize(
    "kind, name, build",
    [
        ("variable", "bx", lambda x, i: x[0] | x[1]),
        ("index", "bx", lambda x, i: x[0] & x[1]),
        ("variable", "pb", lambda x, i: x[0] + x[1] <= 1),
        ("variable", "Sum", lambda x, i: Sum(x[i], i=range(2)) >= 1),  # would call the family
        ("index", "Sum", lambda x, i: SumIt([x[0], x[1]]) <= 1),
        ("variable", "FormulaPB", lambda x, i: x[0] + x[1] >= 1),
        ("index", "manager", lambda x, i: x[0] + x[1] >= 1),
        ("variable", "range", lambda x, i: Or(x[i], i=range(2))),
        ("index", "range", lambda x, i: And(x[i], i=range(2))),
    ],
)
def test_a_text_that_needs_a_hidden_entry_is_refused_clearly_when_added(
        log_lines, kind, name, build):
    m = new_model()
    declare(m, kind, name)
    x = m.get_variables("x", n=2)
    i = m.get_indexes(["i"])
    message = ("The expression text needs '" + name + "' of the formula namespace, but the "
               + kind + " " + name + " of this model hides it: rename the " + kind)
    with pytest.raises(FormulaError) as refused:
        m.add_constraint(build(x, i))
    assert str(refused.value) == message
    assert (message, ve.log_level_type.error) in log_lines
    assert m._manager.name2pb == {}


def test_a_text_that_needs_an_index_hidden_by_a_later_variable_is_refused_clearly():
    m = new_model()
    x = m.get_variables("x", n=2)
    k = m.get_indexes(["k"])
    m.get_variables("k", n=2)
    with pytest.raises(FormulaError, match="needs 'k' of the formula namespace, but the "
                                           "variable k of this model hides it"):
        m.add_target(x[k] + x[0])
    with pytest.raises(ValueError, match="Index 'k' cannot be given values: the model has a "
                                         "variable of that name"):
        m.add_constraint(x[k], k=range(2))
    m.add_constraint(Or(x[k], k=range(2)))  # bound by its own "for" clause: no index needed


def test_a_target_that_needs_a_hidden_entry_is_refused_when_added_not_at_every_build():
    m = new_model(use_storage=False)
    m.get_variables("Sum", n=2)
    x = m.get_variables("x", n=2)
    i = m.get_indexes(["i"])
    with pytest.raises(FormulaError, match="needs 'Sum'"):
        m.add_target(Sum(x[i], i=range(2)))
    assert not m.use_target


PSEUDO_BOOLEAN = (lambda h, x: [x[0] + h[1] + x[1] >= 2, h[0] + x[0] <= 1],
                  lambda h, x: x[0] + h[1] + x[1] >= 2 and h[0] + x[0] <= 1)
BOOLEAN = (lambda h, x: [x[0] | h[1], ~h[0] | ~x[1]],
           lambda h, x: (x[0] or h[1]) and not (h[0] and x[1]))


@pytest.mark.parametrize("use_storage", [True, False])
@pytest.mark.parametrize(
    "name, constraints",
    [("bx", PSEUDO_BOOLEAN), ("Sum", PSEUDO_BOOLEAN), ("range", PSEUDO_BOOLEAN),
     ("range", BOOLEAN), ("manager", BOOLEAN), ("pb", BOOLEAN), ("FormulaPB", BOOLEAN)],
)
def test_a_family_that_hides_an_entry_works_where_the_text_does_not_need_it(
        use_storage, name, constraints):
    build, meaning = constraints
    m = new_model(use_storage=use_storage)
    hider = m.get_variables(name, n=2)
    x = m.get_variables("x", n=2)
    for constraint in build(hider, x):
        m.add_constraint(constraint)
    clauses, mapping = clauses_of(m, use_storage)
    mapping = {key.replace(name + "[", "h["): value for key, value in mapping.items()}
    assert_true_to(meaning, clauses, mapping, {"h": 2, "x": 2})


# ----------------------------------------------------------------------
# Expressions of another model
# ----------------------------------------------------------------------

FOREIGN = ("The expression uses variables of another model: write it with the variables "
           "that this model handed out")


@pytest.mark.parametrize(
    "build",
    [
        lambda x, y, i: y[2],
        lambda x, y, i: x[0] | y[2],
        lambda x, y, i: y[2] & x[0],
        lambda x, y, i: ~y[1],
        lambda x, y, i: x[0] + x[1] + y[2] >= 2,
        lambda x, y, i: 3 * y[0] <= 1,
        lambda x, y, i: x[0] * y[0] <= 1,
        lambda x, y, i: Sum(y[i], i=range(2)) <= 1,
        lambda x, y, i: Or(y[i], i=range(2)),
        lambda x, y, i: SumIt([x[0], y[1]]) >= 1,
        lambda x, y, i: XorIt([x[0], y[1]]),
        lambda x, y, i: Equiv(x[0], y[1]),
        lambda x, y, i: Implication(x[0], y[1]),
        lambda x, y, i: IfThenElse(x[0], x[1], y[1]),
    ],
)
def test_an_expression_of_another_model_is_refused_where_it_is_added(log_lines, build):
    m1, m2 = new_model("m1"), new_model("m2")
    x, i = m1.get_variables("x", n=3), m1.get_indexes(["i"])
    y = m2.get_variables("x", n=3)  # the same family name: the texts alone agree
    with pytest.raises(ValueError) as refused:
        m1.add_constraint(build(x, y, i))
    assert str(refused.value) == FOREIGN
    assert (FOREIGN, ve.log_level_type.error) in log_lines
    with pytest.raises(ValueError, match="another model"):
        m1.add_target(y[0] + x[1])
    with pytest.raises(ValueError, match="another model"):
        new_model("m3").add_soft_constraint(y[0] + y[1])
    m2.add_constraint(y[0] | y[1])  # its own model takes it


def test_indexes_and_hand_written_texts_belong_to_no_model():
    m1, m2 = new_model("m1"), new_model("m2")
    x = m1.get_variables("x", n=3)
    m1.get_indexes(["i"])
    j = m2.get_indexes(["i"])
    m1.add_constraint(x[j] | x[j + 1], i=range(2))
    m1.add_constraint(Expression("x(2).to_bx()", False))


# ----------------------------------------------------------------------
# Value sequences and forall keywords
# ----------------------------------------------------------------------


@pytest.mark.parametrize("use_storage", [True, False])
@pytest.mark.parametrize("write_type", [WriteType.All, WriteType.Part])
@pytest.mark.parametrize(
    "values",
    [np.arange(3), [np.int64(0), np.int64(1), np.int64(2)], np.array([0, 2], dtype=np.int8),
     (0, 2), [True, 0], range(1, 3)],
    ids=["arange", "int64s", "int8-array", "tuple", "bools", "range"],
)
def test_numpy_and_other_integer_sequences_work_as_values(use_storage, write_type, values):
    m = new_model(use_storage=use_storage)
    x = m.get_variables("x", n=4)
    y = m.get_variables("y", n=4)
    i, j = m.get_indexes(["i", "j"])
    m.add_constraint(x[i] | ~y[i + 1], write_type=write_type, i=values)
    m.add_constraint(Sum(y[j], j=values) <= 1, write_type=write_type)
    clauses, mapping = clauses_of(m, use_storage)
    chosen = [int(v) for v in values]
    assert_true_to(
        lambda x, y: all(x[k] or not y[k + 1] for k in chosen)
        and sum(y[k] for k in chosen) <= 1,
        clauses, mapping, {"x": 4, "y": 4})


@pytest.mark.parametrize(
    "foralls, error, message",
    [
        ({"x": range(2)}, ValueError,
         "Index 'x' cannot be given values: the model has a variable of that name"),
        ({"for": [0]}, ValueError, "Index name 'for'" + NAME_TAIL),
        ({"i": [0.5]}, TypeError, "Values of index 'i' must be integers, got 0.5 of type float"),
        ({"i": "012"}, TypeError, "Values of index 'i' must be a sequence of integers, got str"),
        ({"i": np.array([[0, 1]])}, TypeError, "Values of index 'i' must be integers"),
    ],
)
def test_a_forall_that_cannot_be_instantiated_is_refused_at_add_time(
        log_lines, foralls, error, message):
    m = new_model(use_storage=False)
    x = m.get_variables("x", n=3)
    i = m.get_indexes(["i"])
    m.add_constraint(x[0])
    with pytest.raises(error) as refused:
        m.add_constraint(x[i], **foralls)
    assert str(refused.value).startswith(message)
    assert (str(refused.value), ve.log_level_type.error) in log_lines
    clauses, _ = clauses_of(m, False)
    assert clauses == [[1]]


# ----------------------------------------------------------------------
# An index that leaves its family only inside the ranges of its indexes
# ----------------------------------------------------------------------


def inner_slip(x, i, j):
    # not affine, and with 65 * 64 combinations: i * (64 - i) is 0 at every
    # corner and leaves the family in the middle of i
    return x[i * (64 - i) + 0 * j]


@pytest.mark.parametrize("use_storage", [True, False])
def test_an_index_that_leaves_its_family_inside_the_ranges_is_refused_where_it_is_added(
        use_storage):
    m = new_model(use_storage=use_storage)
    x = m.get_variables("x", n=4)
    i, j = m.get_indexes(["i", "j"])
    m.add_constraint(x[0] | x[1])
    with pytest.raises(IndexError, match=r"out of range .* at i=1, j=0$"):
        m.add_constraint(inner_slip(x, i, j), i=range(65), j=range(64))
    m.add_constraint(x[2] | x[3])  # pays nothing for the refused one
    m.add_constraint(~x[0])
    clauses, mapping = clauses_of(m, use_storage)
    assert_true_to(lambda x: (x[0] or x[1]) and (x[2] or x[3]) and not x[0],
                   clauses, mapping, {"x": 4})
    clauses_again, _ = clauses_of(m, use_storage)  # and again
    assert sorted(clauses_again) == sorted(clauses)


def test_a_soft_formula_whose_index_leaves_its_family_is_refused_and_weighs_nothing():
    m = new_model()
    x = m.get_variables("x", n=4)
    i, j = m.get_indexes(["i", "j"])
    m.add_soft_constraint(x[0], weight=2)
    with pytest.raises(IndexError, match="out of range"):
        m.add_soft_constraint(inner_slip(x, i, j), weight=5, i=range(65), j=range(64))
    m.add_soft_constraint(x[1], weight=3)
    m.build_wcnf()
    storage = m.cnf_storage()
    assert (storage.get_soft_clauses(), storage.get_soft_weights()) == ([[1], [2]], [2, 3])
    assert (storage.get_clause_count(), storage.get_weight_limit()) == (2, 1 + 2 + 3)


# ----------------------------------------------------------------------
# Long chains, index arithmetic, texts set by hand
# ----------------------------------------------------------------------


def chained(x, n, operator):
    e = x[0]
    for k in range(1, n):
        e = operator(e, x[k])
    return e


CONNECTIVES = {
    "or": (lambda a, b: a | b, any, "bx.or_s(["),
    "and": (lambda a, b: a & b, all, "bx.and_s(["),
    "xor": (lambda a, b: a ^ b, lambda v: sum(v) % 2 == 1, "bx.xor_s(["),
}


@pytest.mark.parametrize("n", [2, 3, 32, 33, 150, 1000])
@pytest.mark.parametrize("kind", CONNECTIVES)
def test_a_long_chain_of_one_connective_is_added_and_encoded_truly(kind, n):
    operator, meaning, head = CONNECTIVES[kind]
    m = new_model()
    x = m.get_variables("x", n=n)
    y = m.get_variables("y", n=1)
    e = chained(x, n, operator)
    if n <= 32:
        # a short chain nests one call per operator
        assert e.expression.startswith(head * (n - 1) + "x(0).to_bx(), x(1).to_bx()])")
    else:
        assert e.expression.count(head) == 1
    m.add_constraint(Equiv(y[0], e))
    clauses, mapping = clauses_of(m, True)
    assert_true_to(lambda x, y: bool(y[0]) == bool(meaning(x)), clauses, mapping,
                   {"x": n, "y": 1}, samples=None if n <= 3 else 40)


def test_mixed_chains_keep_their_grouping():
    m = new_model()
    x = m.get_variables("x", n=4)
    e = (x[0] | x[1]) & x[2] | x[3]
    assert e.expression == ("bx.or_s([bx.and_s([bx.or_s([x(0).to_bx(), x(1).to_bx()]), "
                            "x(2).to_bx()]), x(3).to_bx()])")
    m.add_constraint(e)
    clauses, mapping = clauses_of(m, True)
    assert_true_to(lambda x: (x[0] or x[1]) and x[2] or x[3], clauses, mapping, {"x": 4})


@pytest.mark.parametrize(
    "build, meaning",
    [
        # j + i and j - i meet an integer j (bound by the "for" clause) on the left
        (lambda x, i, j: Or(x[j + i], j=range(2)), lambda x: all(x[k] or x[k + 1] for k in range(3))),
        (lambda x, i, j: Or(x[j - i], j=[3]), lambda x: all(x[3 - k] for k in range(3))),
        (lambda x, i, j: And(x[i * j], j=[1]), lambda x: all(x[k] for k in range(3))),
        (lambda x, i, j: Or(x[1 + i]), lambda x: all(x[1 + k] for k in range(3))),
    ],
)
def test_index_arithmetic_with_an_integer_on_either_side_is_encoded_truly(build, meaning):
    m = new_model()
    x = m.get_variables("x", n=4)
    i, j = m.get_indexes(["i", "j"])
    m.add_constraint(build(x, i, j), i=range(3))
    clauses, mapping = clauses_of(m, True)
    assert_true_to(meaning, clauses, mapping, {"x": 4})


def test_a_text_set_by_hand_on_a_chained_sum_is_kept_by_the_next_operator():
    m = new_model()
    x = m.get_variables("x", n=4)
    e = x[0] + x[1]
    e.expression = "x(2).to_pb()"
    f = e + x[3]
    assert f.expression == "x(2).to_pb() + x(3).to_pb()"
    read = x[0] | x[1]
    assert read.expression == "bx.or_s([x(0).to_bx(), x(1).to_bx()])"
    read.expression = "x(2).to_bx()"
    assert (read | x[3]).expression == "bx.or_s([x(2).to_bx(), x(3).to_bx()])"
    m.add_constraint(f >= 2)
    clauses, mapping = clauses_of(m, True)
    assert_true_to(lambda x: x[2] and x[3], clauses, mapping, {"x": 4})


# ----------------------------------------------------------------------
# Write types
# ----------------------------------------------------------------------

UNSUPPORTED = "Unsupported write type. Check the interpret_type value"


@pytest.mark.parametrize(
    "add",
    [
        lambda m, x: m.add_constraint(x[0], write_type=1),
        lambda m, x: m.add_target(x[0] + x[1], write_type=1),
        lambda m, x: m.add_soft_constraint(x[0], write_type="All"),
    ],
)
def test_an_unsupported_write_type_is_refused_at_add_time_at_critical_level(log_lines, add):
    m = new_model(use_storage=False)
    x = m.get_variables("x", n=2)
    with pytest.raises(TypeError) as refused:
        add(m, x)
    assert str(refused.value) == UNSUPPORTED
    assert (UNSUPPORTED, ve.log_level_type.critical) in log_lines
    assert not m.use_target
    m.add_constraint(x[1])
    assert m.build_cnf(border=0, minimization=True)
    # no target part file; beside it, the process's owner file
    assert sorted(os.listdir("tmp"))[1:] == ["part_00000.hcnf"]


@pytest.mark.parametrize("use_storage", [True, False])
@pytest.mark.parametrize("write_type", [WriteType.All, WriteType.Part])
@pytest.mark.parametrize("family, index", [("range", "r"), ("h", "range")])
def test_a_family_or_an_index_named_range_takes_values_given_as_ranges(
        use_storage, write_type, family, index):
    m = new_model(use_storage=use_storage)
    h = m.get_variables(family, n=3)
    x = m.get_variables("x", n=3)
    r, j = m.get_indexes([index, "j"])
    m.add_constraint(h[r] | ~x[j], write_type=write_type, **{index: range(2), "j": range(1, 3)})
    clauses, mapping = clauses_of(m, use_storage)
    mapping = {key.replace(family + "[", "h["): value for key, value in mapping.items()}
    assert_true_to(lambda h, x: all(h[a] or not x[b] for a in range(2) for b in range(1, 3)),
                   clauses, mapping, {"h": 3, "x": 3})
