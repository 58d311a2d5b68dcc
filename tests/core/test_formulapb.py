import itertools
import types

import pytest

import zantor.velt_engine.bxpr as bx
import zantor.velt_engine.pbct as pb
from vorn_encoder.core import formulapb
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.core.pboperations import Sum


def leaves(manager, *indexes):
    return [manager.name2genvar["x"](k).to_pb() for k in indexes]


class FakeEncoder:
    """Stands in for the engine's encoder: writes fixed clauses into the engine's
    clause store, records its inputs."""

    def __init__(self, clauses):
        self.clauses = clauses
        self.constraints = []

    def module(self):
        fake = types.SimpleNamespace()

        def constraint(*args):
            self.constraints.append(args)
            return args

        def from_columns(numbers, coefficients, *rest):
            # the same constraint given as two columns of the literals
            return constraint([pb.WeightedLit(n, c) for n, c in zip(numbers, coefficients)], *rest)

        constraint.from_columns = from_columns

        class Encoder:
            def __init__(enc, config):
                pass

            def encode2(enc, constraint, database, source):
                for clause in self.clauses:
                    database.add_clause(clause)
                return "ignored"

        fake.PBConstraint = constraint
        fake.VectorClauseDatabase = pb.VectorClauseDatabase
        fake.pb2cnf = Encoder
        return fake


def test_encoder_clauses_become_a_conjunction_in_encoder_order(manager, monkeypatch):
    x0, x1 = leaves(manager, 0, 1)
    fake = FakeEncoder([[1, -3], [-2, 3, 4]])
    monkeypatch.setattr(formulapb, "pb", fake.module())
    formula = FormulaPB(x0 + x1, pb.Comparator_type.LEQ, 1).to_bx(manager)
    assert isinstance(formula, bx.And)
    assert [[str(lit) for lit in c.get_args()] for c in formula.get_args()] == [
        ["x(0)", "~_pbct_aux_0"],
        ["~x(1)", "_pbct_aux_0", "_pbct_aux_1"],
    ]
    assert manager.name2pb["_pbct_aux_0"] == 3 and manager.name2pb["_pbct_aux_1"] == 4
    assert manager.cnt_pbvar == 2
    (literals, comparator, bound), = fake.constraints
    assert [(w.number, w.coefficient) for w in literals] == [(1, 1), (2, 1)]
    assert (comparator, bound) == (pb.Comparator_type.LEQ, 1)


def test_auxiliaries_are_named_in_order_of_first_appearance(manager, monkeypatch):
    (x0,) = leaves(manager, 0)
    monkeypatch.setattr(formulapb, "pb", FakeEncoder([[-9, 1], [5, 9], [-7], [5, -7, 2]]).module())
    FormulaPB(x0, pb.Comparator_type.GEQ, 1).to_bx(manager)
    assert [manager.pb2name[n] for n in (9, 5, 7)] == ["_pbct_aux_0", "_pbct_aux_1", "_pbct_aux_2"]
    assert manager.pb2name[2] == "_pbct_aux_3"
    assert manager.cnt_pbvar == 4


@pytest.mark.parametrize(
    "clauses, kind",
    [([], bx.One), ([[]], bx.Zero), ([[1], []], bx.Zero)],
)
def test_no_clause_is_true_and_an_empty_clause_is_false(manager, monkeypatch, clauses, kind):
    (x0,) = leaves(manager, 0)
    monkeypatch.setattr(formulapb, "pb", FakeEncoder(clauses).module())
    assert isinstance(FormulaPB(x0, pb.Comparator_type.LEQ, 0).to_bx(manager), kind)


def test_an_equality_passes_exactly_one_bound(manager, monkeypatch):
    (x0,) = leaves(manager, 0)
    fake = FakeEncoder([])
    monkeypatch.setattr(formulapb, "pb", fake.module())
    FormulaPB(x0, pb.Comparator_type.BOTH, 1).to_bx(manager)
    assert len(fake.constraints[0]) == 3 and fake.constraints[0][2] == 1


def test_the_real_encoder_leaves_an_unsatisfiable_bound_constant_false(manager):
    x0, x1 = leaves(manager, 0, 1)
    assert isinstance(FormulaPB(x0 + x1, pb.Comparator_type.GEQ, 3).to_bx(manager), bx.Zero)
    assert isinstance(FormulaPB(x0 + x1, pb.Comparator_type.LEQ, 2).to_bx(manager), bx.One)


def test_a_term_without_leaves_is_a_constraint_over_nothing(manager):
    assert isinstance(FormulaPB(Sum(), pb.Comparator_type.LEQ, 0).to_bx(manager), bx.One)
    assert isinstance(FormulaPB(Sum(), pb.Comparator_type.GEQ, 1).to_bx(manager), bx.Zero)
    conjunction, weights = FormulaPB(Sum(), None, None).to_maxsat(manager, True)
    assert isinstance(conjunction, bx.And) and len(conjunction.args) == 0 and weights == []


def test_the_debug_lines_come_in_order(manager, monkeypatch, debug_lines):
    x0, x1 = leaves(manager, 0, 1)
    monkeypatch.setattr(formulapb, "pb", FakeEncoder([[1, 2]]).module())
    FormulaPB(Sum(x0, x1), pb.Comparator_type.LEQ, 1).to_bx(manager)
    assert debug_lines == [
        "FormulaPB before to_bx: Sum(Var(coeff: 1; pb num: 1; bx var: x(0)), Var(coeff: 1; pb num: 2; bx var: x(1)))",
        "Sum to_pb result [" + repr(pb.WeightedLit(1, 1)) + ", " + repr(pb.WeightedLit(2, 1)) + "]",
        "Bx formula from FormulaPB: " + str(bx.and_s([bx.or_s([manager.pb2bx[1], manager.pb2bx[2]])])),
    ]
    debug_lines.clear()
    FormulaPB(x0 - x1, None, None).to_maxsat(manager, False)
    assert debug_lines == [
        "FormulaPB before to_maxsat: AddOp(Var(coeff: 1; pb num: 1; bx var: x(0)), Var(coeff: -1; pb num: 2; bx var: x(1)))"
    ]


def test_nested_sums_log_inner_lists_first(manager, debug_lines):
    x0, x1, x2 = leaves(manager, 0, 1, 2)
    Sum(Sum(x0, x1), x2).to_pb()
    w = [repr(pb.WeightedLit(k, 1)) for k in (1, 2, 3)]
    assert debug_lines == [
        "Sum to_pb result [" + ", ".join(w[:2]) + "]",
        "Sum to_pb result [" + ", ".join(w) + "]",
    ]
    debug_lines.clear()
    Sum().to_pb()
    assert debug_lines == ["Sum to_pb result []"]


def test_no_debug_text_is_formed_when_debug_is_off(manager, lines_without_debug):
    x0, x1 = leaves(manager, 0, 1)
    FormulaPB(Sum(x0, x1), pb.Comparator_type.LEQ, 1).to_bx(manager)
    FormulaPB(Sum(x0, x1), None, None).to_maxsat(manager, True)
    assert lines_without_debug == []


# minimization value, expected literal texts and weights of 3*x0 - 2*x1 + 0*x2
@pytest.mark.parametrize(
    "minimization, texts",
    [
        (True, ["~x(0)", "x(1)", "x(2)"]),
        (1, ["~x(0)", "x(1)", "x(2)"]),
        ("yes", ["~x(0)", "x(1)", "x(2)"]),
        (False, ["x(0)", "~x(1)", "~x(2)"]),
        (0, ["x(0)", "~x(1)", "~x(2)"]),
        ("", ["x(0)", "~x(1)", "~x(2)"]),
        (None, ["x(0)", "~x(1)", "~x(2)"]),
    ],
)
def test_maxsat_literals_and_weights_follow_sign_and_direction(manager, minimization, texts):
    x0, x1, x2 = leaves(manager, 0, 1, 2)
    conjunction, weights = FormulaPB(3 * x0 - 2 * x1 + 0 * x2, None, None).to_maxsat(manager, minimization)
    assert isinstance(conjunction, bx.And)
    assert [str(lit) for lit in conjunction.get_args()] == texts
    assert weights == [3, 2, 0]
    assert manager.cnt_pbvar == 0


@pytest.mark.parametrize("minimization, texts", [(True, ["~x(0)", "x(0)"]), (False, ["x(0)", "~x(0)"])])
def test_a_repeated_variable_keeps_one_soft_entry_per_leaf(manager, minimization, texts):
    (x0,) = leaves(manager, 0)
    conjunction, weights = FormulaPB(x0 - x0, None, None).to_maxsat(manager, minimization)
    assert [str(lit) for lit in conjunction.get_args()] == texts and weights == [1, 1]


@pytest.mark.parametrize("minimization", [True, False])
def test_the_falsified_soft_weight_is_the_target_up_to_a_constant(manager, minimization):
    x = leaves(manager, 0, 1, 2, 3)
    coefficients = [5, -3, 0, 2, -1]
    order = [0, 1, 2, 3, 1]
    term = Sum(*(c * x[k] for c, k in zip(coefficients, order)))
    conjunction, weights = FormulaPB(term, None, None).to_maxsat(manager, minimization)
    literals = [str(lit) for lit in conjunction.get_args()]
    differences = set()
    for values in itertools.product((0, 1), repeat=4):
        def satisfied(text):
            value = values[int(text[-2])]
            return value == 0 if text.startswith("~") else value == 1

        falsified = sum(w for text, w in zip(literals, weights) if not satisfied(text))
        target = sum(c * values[k] for c, k in zip(coefficients, order))
        differences.add(falsified - (target if minimization else -target))
    assert len(differences) == 1
