"""A comparison over one list of leaves, read without compiling its text, gives
what evaluating the text gives: the same term, names, numbers and outputs; a
term over one list gives the references its evaluation registers; every text
of another form is left to the host untouched."""

import os

import pytest
import zantor.velt_engine.pbct as pb

from vorn_encoder import Model, Sum, SumIt
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.core.manager import Manager
from vorn_encoder.core.pboperations import Sum as TermSum
from vorn_encoder.interface import model as model_module
from vorn_encoder.interface.leaf_list_text import read_comparison, term_references


def namespace(families=("x", "y")):
    manager = Manager()
    for name in families:
        manager.registration_generator_variables(name)
    # as the model unites them: its base entries, then the templates
    entries = {"Sum": TermSum, "FormulaPB": FormulaPB, "pb": pb, "manager": manager}
    entries.update(manager.name2genvar)
    return entries, manager


def registry(manager):
    return dict(manager.name2pb), dict(manager.pb2name)


def evaluated(text, already=()):
    """(term text, comparator, bound, names and numbers) of `text`, read and evaluated,
    with the names `already` registered before."""
    results = []
    for read in (read_comparison, lambda text, entries: eval(text, dict(entries))):
        entries, manager = namespace()
        for name in already:
            manager.register_variable(name)
        comparison = read(text, entries)
        assert type(comparison) is FormulaPB
        results.append((repr(comparison.expression), comparison.comparator, comparison.border,
                        registry(manager)))
    return results


def text_of(expression):
    text = str(expression)
    assert text.endswith(".to_bx(manager)")
    return text[:-len(".to_bx(manager)")]


def declared():
    model = Model(None, {"use_storage": True}, "m")
    return model.get_variables("x", a=4, b=3), model.get_variables("y", a=80)


# comparisons written through the expressions, each a list of leaves
WRITTEN = {
    "plain": lambda x, y: SumIt([x[k, 1] for k in range(4)]) <= 2,
    "weighted": lambda x, y: SumIt([3 * x[0, 0], -2 * x[1, 2], 0 * x[3, 1], 10 ** 6 * y[5]]) >= -7,
    "repeated": lambda x, y: SumIt([y[1], 2 * y[1], x[0, 0], y[1]]) == 3,
    "two families interleaved": lambda x, y: SumIt([y[k] if k % 2 else x[k % 4, 0] for k in range(9)]) <= 4,
    "empty": lambda x, y: SumIt([]) <= 0,
    "one dimension out of range": lambda x, y: SumIt([y[79], y[80], x[3, 7]]) >= 1,
    "negative index values": lambda x, y: SumIt([y[-1], x[-2, 0], x[0, -1]]) <= 1,
    "long chain of additions": lambda x, y: chain(y, 70) == 9,
    "huge coefficient and bound": lambda x, y: SumIt([2 ** 70 * y[0], y[1]]) <= 2 ** 80,
}


def declared_with_indexes():
    model = Model(None, {"use_storage": True}, "m")
    x = model.get_variables("x", a=4, b=3)
    y = model.get_variables("y", a=80)
    return x, y, *model.get_indexes(["i", "j"])


# comparisons written as a comprehension over "for" clauses
COMPREHENDED = {
    "one clause": lambda x, y, i, j: Sum(y[i], i=range(80)) <= 2,
    "weighted": lambda x, y, i, j: Sum(-3 * x[i, 2], i=range(4)) >= -7,
    "two clauses, a list": lambda x, y, i, j: Sum(x[i, j], i=[3, 0, 3], j=range(0, 3, 2)) == 2,
    "a constant value": lambda x, y, i, j: Sum(x[2, j], j=range(3)) <= 1,
    "a clause not used": lambda x, y, i, j: Sum(7 * y[5], i=range(3)) <= 1,
    "one clause used twice": lambda x, y, i, j: Sum(x[i, i], i=range(3)) <= 1,
    "clauses in the other order": lambda x, y, i, j: Sum(x[j, i], i=range(3), j=range(4)) >= 2,
    "a step down": lambda x, y, i, j: Sum(y[i], i=range(10, -10, -3)) <= 2,
    "empty": lambda x, y, i, j: Sum(y[i], i=range(3, 3)) <= 0,
    "an empty list": lambda x, y, i, j: Sum(x[i, j], i=[], j=range(3)) <= 0,
}


@pytest.mark.parametrize("write", COMPREHENDED.values(), ids=list(COMPREHENDED))
@pytest.mark.parametrize("already", [(), ("y(1)", "x(3,1)", "x(2,2)")])
def test_a_comprehension_reads_as_it_evaluates(write, already):
    text = text_of(write(*declared_with_indexes()))
    assert " for " in text
    read, evaluated_text = evaluated(text, already)
    assert read == evaluated_text


def chain(y, count):
    term = y[0]
    for k in range(1, count):
        term = term - y[k] if k % 3 else term + y[k]
    return term


@pytest.mark.parametrize("write", WRITTEN.values(), ids=list(WRITTEN))
@pytest.mark.parametrize("already", [(), ("y(1)", "x(3,1)", "z")])
def test_a_written_list_reads_as_it_evaluates(write, already, monkeypatch):
    # a chain of more than a few summands is written as one list
    monkeypatch.setattr("vorn_encoder.interface.expressions._CHAIN_LIMIT", 5)
    text = text_of(write(*declared()))
    assert text.startswith("FormulaPB(Sum(*[")
    read, evaluated_text = evaluated(text, already)
    assert read == evaluated_text


# texts the reader leaves to the host: each differs from the form in one place
OTHER_TEXTS = [
    "FormulaPB(Sum(*[x(05).to_pb()]), pb.Comparator_type.LEQ, 1)",          # leading zero
    "FormulaPB(Sum(*[x(-0).to_pb()]), pb.Comparator_type.LEQ, 1)",          # signed zero
    "FormulaPB(Sum(*[x(1_0).to_pb()]), pb.Comparator_type.LEQ, 1)",         # digit group
    "FormulaPB(Sum(*[x(\u0663).to_pb()]), pb.Comparator_type.LEQ, 1)",      # a non-ASCII digit
    "FormulaPB(Sum(*[x(1, 2).to_pb()]), pb.Comparator_type.LEQ, 1)",        # a space in the values
    "FormulaPB(Sum(*[x(1,).to_pb()]), pb.Comparator_type.LEQ, 1)",          # a trailing comma
    "FormulaPB(Sum(*[x(i).to_pb()]), pb.Comparator_type.LEQ, 1)",           # an index name
    "FormulaPB(Sum(*[, x(1).to_pb()]), pb.Comparator_type.LEQ, 1)",         # a leading separator
    "FormulaPB(Sum(*[x(1).to_pb(), ]), pb.Comparator_type.LEQ, 1)",         # a trailing separator
    "FormulaPB(Sum(*[x(1).to_pb(),x(2).to_pb()]), pb.Comparator_type.LEQ, 1)",  # no space
    "FormulaPB(Sum(*[x(1).to_pb() x(2).to_pb()]), pb.Comparator_type.LEQ, 1)",  # no comma
    "FormulaPB(Sum(*[3 * x(1).to_pb()]), pb.Comparator_type.LEQ, 1)",       # no parentheses
    "FormulaPB(Sum(*[True * (x(1).to_pb())]), pb.Comparator_type.LEQ, 1)",  # not an integer
    "FormulaPB(Sum(*[-0 * (x(1).to_pb())]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(1).to_pb() * 3]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(1).to_bx()]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[z(1).to_pb()]), pb.Comparator_type.LEQ, 1)",           # no such family
    "FormulaPB(Sum(*[Sum(1).to_pb()]), pb.Comparator_type.LEQ, 1)",         # not a family
    "FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LESS, 1)",          # no such comparator
    "FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LEQ, 01)",
    "FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LEQ, 1, 2)",        # two bounds
    "FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LEQ, 1).to_bx(manager)",
    "FormulaPB(Sum(*[x(1).to_pb()] + [x(2).to_pb()]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(1).to_pb() for i in range(3)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LEQ, 1) ",
    " FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(1).to_pb()]]), pb.Comparator_type.LEQ, 1)",
    # comprehensions
    "FormulaPB(Sum(*[x(i).to_pb() for i in range(0, 3, 0)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(x).to_pb() for x in range(0, 3)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in range(0, 3) for i in range(0, 2)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(j).to_pb() for range in [1] for j in range(0, 2)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i,j).to_pb() for i in range(0, 3)]), pb.Comparator_type.LEQ, 1)",  # j is free
    "FormulaPB(Sum(*[x(i + 1).to_pb() for i in range(0, 3)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in range(3)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in range(0, 3) if i]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in [0, 01]]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in [0,1]]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in (0, 1)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb()) for i in range(0, 3)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[2 * (x(i).to_pb() for i in range(0, 3)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for None in range(0, 3)]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in range(0, 3)] for j in range(0, 2)), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in range(0, 3), x(1).to_pb()]), pb.Comparator_type.LEQ, 1)",
]


@pytest.mark.parametrize("text", OTHER_TEXTS)
def test_a_text_of_another_form_is_left_untouched(text):
    entries, manager = namespace()
    before = dict(entries)
    assert read_comparison(text, entries) is None
    assert entries == before and registry(manager) == ({}, {})


@pytest.mark.parametrize("text", [
    "FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LEQ, 1)",
    "FormulaPB(Sum(*[x(i).to_pb() for i in range(0, 2)]), pb.Comparator_type.LEQ, 1)",
])
@pytest.mark.parametrize("entry", ["x", "range"])
def test_a_name_the_namespace_gives_another_meaning_is_left_to_the_host(text, entry):
    entries, manager = namespace()
    entries[entry] = lambda *values: pytest.fail("called")
    if entry == "range" and " for " not in text:
        return  # a list without clauses reads range nowhere
    assert read_comparison(text, entries) is None
    assert registry(manager) == ({}, {})


def term_text(comparison_text):
    """The text of the term that `comparison_text` compares."""
    assert comparison_text.startswith("FormulaPB(Sum(*[")
    return comparison_text[len("FormulaPB("):comparison_text.rindex("]") + 2]


@pytest.mark.parametrize("write", [
    *((lambda write=write: write(*declared())) for write in WRITTEN.values()),
    *((lambda write=write: write(*declared_with_indexes())) for write in COMPREHENDED.values()),
], ids=["written " + name for name in WRITTEN] + ["comprehended " + name for name in COMPREHENDED])
def test_a_term_reads_the_references_its_evaluation_registers(write, monkeypatch):
    monkeypatch.setattr("vorn_encoder.interface.expressions._CHAIN_LIMIT", 5)
    text = term_text(text_of(write()))
    entries, manager = namespace()
    references = term_references(text, entries)
    assert registry(manager) == ({}, {})  # read, not evaluated
    eval(text, dict(entries))
    assert list(dict.fromkeys(references)) == list(manager.name2pb)


@pytest.mark.parametrize("text", [
    "Sum(*[x(1).to_pb()]) + x(2).to_pb()",
    "Sum(*[x(1).to_pb()]) + Sum(*[x(2).to_pb()])",
    "Sum(*[x(1).to_pb()]) ",
    "Sum(*[x(05).to_pb()])",
    "Sum(*[x(i).to_pb()])",
    "Sum(*[x(1).to_pb()])]",
    "x(1).to_pb() + x(2).to_pb()",
    "FormulaPB(Sum(*[x(1).to_pb()]), pb.Comparator_type.LEQ, 1)",
])
def test_a_term_of_another_form_is_left_untouched(text):
    entries, manager = namespace()
    assert term_references(text, entries) is None
    assert registry(manager) == ({}, {})


def build_files(tmp_path, tag):
    """The CNF and mapping of a model with long weighted and plain lists, and the
    exception raised if any."""
    work = tmp_path / tag
    work.mkdir()
    old = os.getcwd()
    os.chdir(work)
    try:
        model = Model(None, {"use_storage": False}, "m")
        x = model.get_variables("x", a=300)
        y = model.get_variables("y", a=3, b=4)
        model.add_constraint(SumIt([(k % 7 - 3) * x[k] for k in range(0, 300, 2)]) <= 40)
        model.add_constraint(SumIt([x[k] for k in range(250)] + [2 * y[1, 2], y[0, 0]]) >= 120)
        i = model.get_indexes("i")
        model.add_constraint(Sum(y[i, 1], i=range(3)) == 1)
        j = model.get_indexes("j")
        model.add_constraint(Sum(2 * y[i, j], j=[3, 0, 1]) >= 1, i=range(3))
        model.add_target(SumIt([(k + 1) * x[k] for k in range(0, 300, 3)]))
        model.build_cnf(True, 500, True)
    finally:
        os.chdir(old)
    # the owner file lists the part files by inode: another build, other numbers
    return {p.name: p.read_bytes() for p in sorted(work.rglob("*"))
            if p.is_file() and p.suffix != ".claims"}


def test_a_model_builds_the_same_files_either_way(tmp_path, monkeypatch):
    calls = []

    def counted(text, entries):
        result = read_comparison(text, entries)
        calls.append(result is not None)
        return result

    monkeypatch.setattr(model_module, "read_comparison", counted)
    read = build_files(tmp_path, "read")
    assert calls == [True, True, True, False, True]  # the sum over a free index is evaluated
    monkeypatch.setattr(model_module, "read_comparison", lambda text, entries: None)
    assert build_files(tmp_path, "evaluated") == read
    assert {"m.cnf", "m_mapping.pckl"} <= set(read)
