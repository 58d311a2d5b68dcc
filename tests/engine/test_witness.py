"""Variable mapping, witness interpreter and the engine manager."""

import pytest

import zantor.velt_engine as ve

AUX = ["_bxpr_aux", "_pbct_aux"]


def interpreter_for(mapping, prefixes=AUX, skip=True):
    vm = ve.var_mapping()
    vm.set_var_map(mapping)
    w = ve.witness_interpreter()
    w.set_var_mapping(vm)
    w.set_auxiliary_vars(prefixes)
    return w, w.build_mapping_tables(skip)


MAPPING = {"x[0, 0]": 1, "x[0, 1]": 2, "y[]": 3, "_pbct_aux[0, 0, 0]": 4, "_bxpr_aux[1, 0, 2]": 5}


def test_a_model_comes_back_by_name_with_auxiliaries_left_out():
    w, ok = interpreter_for(MAPPING)
    assert ok
    assert w.interpret([1, -2, 3, -4, 5]) == {"x[0, 0]": True, "x[0, 1]": False, "y[]": True}


def test_without_skipping_the_auxiliaries_are_reported_too():
    w, ok = interpreter_for(MAPPING, skip=False)
    assert ok and w.interpret([-1, 2, 3, 4, -5])["_pbct_aux[0, 0, 0]"] is True


def test_one_number_with_two_names_gives_both_names_the_value():
    w, ok = interpreter_for({"a": 1, "b": 2, "alias_of_a": 1})
    assert ok
    assert w.interpret([-1, 2]) == {"a": False, "b": True, "alias_of_a": False}


def test_names_whose_number_the_model_omits_are_left_out_and_zero_ends_nothing():
    w, _ = interpreter_for({"a": 1, "b": 2, "c": 3})
    assert w.interpret([0, 3, -1, 0, 99]) == {"a": False, "c": True}


def test_a_model_that_assigns_a_variable_both_ways_is_refused():
    w, _ = interpreter_for({"a": 1})
    with pytest.raises(ValueError, match="variable 1 both true and false"):
        w.interpret([1, -1])


@pytest.mark.parametrize("mapping", [None, {}])
def test_building_tables_without_a_mapping_fails_softly(mapping):
    w = ve.witness_interpreter()
    if mapping is not None:
        vm = ve.var_mapping()
        vm.set_var_map(mapping)
        w.set_var_mapping(vm)
    assert w.build_mapping_tables(True) is False
    with pytest.raises(ValueError, match="build_mapping_tables first"):
        w.interpret([1])


@pytest.mark.parametrize(
    "mapping, error, message",
    [
        ({"a": 0}, ValueError, "variable numbers start at 1"),
        ({"a": -2}, ValueError, "start at 1"),
        ({"a": 2**64}, OverflowError, "variable number"),
        ({3: 1}, TypeError, "variable names must be texts"),
        ({"a": "1"}, TypeError, "variable number must be an integer"),
    ],
)
def test_a_bad_mapping_is_refused(mapping, error, message):
    with pytest.raises(error, match=message):
        ve.var_mapping().set_var_map(mapping)


def test_the_mapping_reads_back_in_its_order():
    vm = ve.var_mapping()
    vm.set_var_map({"b": 2, "a": 1})
    assert list(vm.get_var_map().items()) == [("b", 2), ("a", 1)]
    w, _ = interpreter_for({"b": 2})
    assert w.get_auxiliary_vars() == AUX


def test_the_manager_hands_back_what_it_was_given():
    m = ve.manager()
    assert m.get_cnf_storage() is None and m.get_witness_interpreter() is None
    s = ve.wcnf_storage()
    w, _ = interpreter_for({"a": 1})
    m.set_cnf_storage(s)
    m.set_witness_interpreter(w)
    assert m.get_cnf_storage() is s and m.get_witness_interpreter() is w
    s.add_hard_clause([1])  # the manager holds the storage itself, not a copy
    assert m.get_cnf_storage().get_hard_clauses() == [[1]]
