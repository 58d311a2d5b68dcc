import pytest

import zantor.velt_engine.bxpr as bx
import zantor.velt_engine.pbct as pb
from vorn_encoder.core.pboperations import PBVariable
from vorn_encoder.core.variable import GeneratorVariable, Index, Variable
from vorn_encoder.interface.variables import Index as TemplateIndex


def test_a_new_registry_is_empty_with_its_engine_objects(manager):
    assert isinstance(manager.bx_context, bx.Context)
    assert manager.pb_config.pb_encoder == pb.PB_Encoder_type.ADDER
    assert manager.pb_config.max_clauses_per_constraint == 1000000
    assert (manager.name2pb, manager.pb2bx, manager.pb2name, manager.cnt_pbvar) == ({}, {}, {}, 0)
    assert list(manager.name2genvar) == ["x"]


def test_registering_a_family_twice_keeps_the_first_template(manager):
    first = manager.name2genvar["x"]
    manager.registration_generator_variables("x")
    assert manager.name2genvar["x"] is first
    assert type(first) is GeneratorVariable and first.manager is manager and first.name == "x"


i = TemplateIndex("i")


@pytest.mark.parametrize(
    "values, name",
    [
        ((i + 1, 0), "x(i + 1,0)"),
        ((), "x()"),
        ((-1,), "x(-1)"),
        ((2 * (i - 1), i), "x(2 * (i - 1),i)"),
        ((1, 2, 3), "x(1,2,3)"),
    ],
)
def test_a_template_call_registers_the_reference_text(manager, values, name):
    element = manager.name2genvar["x"](*values)
    assert type(element) is Variable
    assert element.name == name == str(element.bx_var)
    assert manager.name2pb == {name: 1} and manager.pb2name == {1: name}
    assert manager.pb2bx[1] is element.bx_var is element.to_bx()
    assert element.bx_var is manager.bx_context.get_var(name)


def test_the_same_element_twice_gives_the_same_variable_and_number(manager):
    x = manager.name2genvar["x"]
    a, b, c = x(0), x(0), x(1)
    assert a.bx_var is b.bx_var and a.pb_var == b.pb_var == 1
    assert c.pb_var == 2
    # the number source was drawn from exactly twice
    assert manager.pb_var_manager.get_variable() == 3


def test_to_pb_is_a_unit_leaf_of_the_core_variable(manager):
    element = manager.name2genvar["x"](3)
    leaf = element.to_pb()
    assert type(leaf) is PBVariable
    assert (leaf.pb_var, leaf.name, leaf.coefficient) == (element.pb_var, "x(3)", 1)
    assert element.to_pb() is not leaf


def test_unknown_numbers_become_auxiliaries_in_order_of_request(manager):
    element = manager.name2genvar["x"](0)
    assert manager.get_pb_var(element.pb_var) is element.bx_var
    assert manager.cnt_pbvar == 0
    a = manager.get_pb_var(9)
    b = manager.get_pb_var(4)
    assert (str(a), str(b), manager.cnt_pbvar) == ("_pbct_aux_0", "_pbct_aux_1", 2)
    assert manager.get_pb_var(9) is a and manager.cnt_pbvar == 2
    assert manager.name2pb == {"x(0)": 1, "_pbct_aux_0": 9, "_pbct_aux_1": 4}
    assert manager.pb2name == {1: "x(0)", 9: "_pbct_aux_0", 4: "_pbct_aux_1"}
    assert manager.pb2bx[4] is b


def test_a_reset_starts_a_new_formula_and_keeps_the_templates(manager):
    template = manager.name2genvar["x"]
    template(5)
    manager.get_pb_var(7)
    old_context = manager.bx_context
    manager.reset()
    assert (manager.name2pb, manager.pb2bx, manager.pb2name, manager.cnt_pbvar) == ({}, {}, {}, 0)
    assert manager.bx_context is not old_context
    assert manager.pb_config.pb_encoder == pb.PB_Encoder_type.ADDER
    assert manager.pb_config.max_clauses_per_constraint == 1000000
    assert manager.name2genvar["x"] is template
    assert str(manager.get_pb_var(7)) == "_pbct_aux_0"
    element = template(1)
    assert element.pb_var == 1 and element.bx_var is manager.bx_context.get_var("x(1)")


def test_the_unused_index_record_keeps_its_fields():
    record = Index("i", 0, 5)
    assert (record.name, record.range_start, record.range_end, record.range_step) == ("i", 0, 5, 1)


@pytest.mark.parametrize("comparator, bound", [
    (pb.Comparator_type.LEQ, 6), (pb.Comparator_type.GEQ, 3), (pb.Comparator_type.BOTH, 5),
])
def test_a_name_after_the_encoders_auxiliaries_takes_the_number_after_them(manager, comparator, bound):
    from vorn_encoder.core.formulapb import FormulaPB

    x = manager.name2genvar["x"]
    term = 3 * x(0).to_pb() + 2 * x(1).to_pb() + x(2).to_pb() + 5 * x(3).to_pb()
    FormulaPB(term, comparator, bound).to_bx(manager)
    # the engine's own source, drawn by the same encoding from the same start
    source = pb.AuxVarManager(5)
    constraint = pb.PBConstraint(term.to_pb(), comparator, bound)
    pb.pb2cnf(manager.pb_config).encode2(constraint, pb.VectorClauseDatabase(manager.pb_config), source)
    assert source.next > 5  # the encoding drew auxiliaries
    assert x(4).pb_var == source.next and x(5).pb_var == source.next + 1
    assert x(1).pb_var == 2  # a name seen before keeps its number
    assert manager.pb_var_manager.get_variable() == source.next + 2


def test_the_number_source_and_the_names_share_one_sequence(manager):
    x = manager.name2genvar["x"]
    assert x(0).pb_var == 1
    source = manager.pb_var_manager
    assert (source.get_variable(), source.get_variable()) == (2, 3)
    assert manager.pb_var_manager is source  # still drawn from, still the same
    assert x(1).pb_var == 4
    assert manager.pb_var_manager.get_variable() == 5
    assert (x(2).pb_var, x(0).pb_var) == (6, 1)
    assert manager.pb2name == {1: "x(0)", 4: "x(1)", 6: "x(2)"}
