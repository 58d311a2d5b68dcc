"""A variable mapping given as the parts it is merged from: dicts, declared
families and auxiliary blocks. Its entries and the witness interpreter's
answers are checked against the parts written out by their numbering rules
and merged as dictionary updates."""

import itertools
import random
import re

import pytest

import zantor.velt_engine as ve
from zantor.velt_engine._core.dump import AuxOrder

AUX = ["_bxpr_aux", "_pbct_aux"]


def family(name, sizes, strides, first):
    """A family part and its entries: "name[v1, v2, ...]" numbered
    first + v1 * strides[0] + ..., the last index varying fastest."""
    entries = {}
    for values in itertools.product(*map(range, sizes)):
        key = "{}[{}]".format(name, ", ".join(map(str, values)))
        entries[key] = first + sum(v * s for v, s in zip(values, strides))
    return (name, tuple(sizes), tuple(strides), first), entries


def blocks(order, combinations, formula, init, step):
    """Auxiliary blocks and their entries: combination k numbers its
    auxiliaries from init + k * step, keyed "_pbct_aux[index, formula, k]"."""
    entries = {}
    for k in range(combinations):
        for pbct, index, offset in order:
            key = "{}[{}, {}, {}]".format("_pbct_aux" if pbct else "_bxpr_aux", index, formula, k)
            entries[key] = init + k * step + offset
    return (AuxOrder(order), combinations, formula, init, step), entries


def plain(entries):
    return dict(entries), dict(entries)


def merged(parts):
    out = {}
    for _, entries in parts:
        out.update(entries)
    return out


def var_mapping(parts):
    vm = ve.var_mapping()
    vm.set_var_map_parts([part for part, _ in parts])
    return vm


CASES = {
    "two families": [family("x", (3, 4), (1, 3), 1), family("y", (2,), (1,), 13)],
    "families with auxiliaries of both kinds": [
        family("x", (2, 3), (1, 2), 1),
        family("z", (), (), 7),
        blocks([(True, 0, 0), (False, 1, 1), (True, 2, 2)], 3, 0, 8, 3),
        blocks([(False, 0, 0)], 2, 1, 17, 1),
    ],
    "a family without elements among others": [
        family("x", (0, 5), (1, 0), 1), family("y", (2, 2), (1, 2), 1)],
    "a target's auxiliaries again with other numbers": [
        family("x", (2,), (1,), 1),
        blocks([(True, 0, 0), (True, 1, 1)], 1, 2, 10, 2),
        blocks([(True, 1, 0), (True, 0, 1), (True, 2, 2)], 1, 2, 20, 3),
    ],
    "dicts renumber a family's element and add auxiliaries": [
        family("x", (2, 2), (1, 2), 1),
        plain({"x[1, 0]": 9, "_pbct_aux[0, 0, 0]": 5}),
        blocks([(True, 0, 0), (False, 0, 1)], 2, 0, 6, 2),
        plain({"x[0, 0]": 7, "w": 3}),
    ],
    "a family whose name holds a bracket": [
        family("a[b", (2,), (1,), 1), plain({"a[b[1]": 5, "a": 3}), family("a", (2,), (1,), 6)],
    "a family named like the auxiliaries": [
        blocks([(True, 0, 0)], 1, 0, 1, 1), family("_pbct_aux", (1, 1, 1), (1, 1, 1), 4)],
    "blocks whose order names an auxiliary twice": [
        blocks([(True, 0, 0), (True, 0, 1), (False, 0, 2)], 2, 0, 1, 3)],
    "a family with a name beyond ASCII": [family("ä", (2,), (1,), 1), plain({"b": 2})],
    "numbers shared by several names": [
        family("x", (2, 2), (1, 0), 1), plain({"alias": 2})],
}


@pytest.mark.parametrize("parts", CASES.values(), ids=CASES.keys())
def test_the_parts_read_back_as_the_dicts_merged_in_order(parts):
    assert list(var_mapping(parts).get_var_map().items()) == list(merged(parts).items())


@pytest.mark.parametrize("prefixes", [AUX, [], ["_pbct_aux[1"], ["x"], ["x[1"], [""], ["_bxpr"]],
                         ids=repr)
@pytest.mark.parametrize("parts", CASES.values(), ids=CASES.keys())
def test_the_interpreter_answers_as_the_merged_dict_does(parts, prefixes):
    mapping = merged(parts)
    rng = random.Random(len(mapping))
    numbers = sorted(set(mapping.values()))
    for skip in (True, False):
        w = ve.witness_interpreter()
        w.set_var_mapping(var_mapping(parts))
        w.set_auxiliary_vars(prefixes)
        assert w.build_mapping_tables(skip) is True
        for _ in range(3):
            # a model of some numbers, each true or false
            model = [n if rng.random() < 0.5 else -n for n in numbers if rng.random() < 0.8]
            value = {abs(lit): lit > 0 for lit in model}
            expected = {name: value[number] for name, number in mapping.items()
                        if number in value and not (skip and any(name.startswith(p) for p in prefixes))}
            assert list(w.interpret(model).items()) == list(expected.items())


@pytest.mark.parametrize("parts, named", [
    ([family("x", (2,), (1,), 0)], "x[0]' has the number 0"),
    ([blocks([(True, 0, 0), (False, 3, -1)], 2, 0, 1, 1)], "_bxpr_aux[3, 0, 0]' has the number 0"),
    ([plain({"a": 1}), plain({"a": -1})], "'a' has the number -1"),
])
def test_a_merged_number_below_one_is_refused_naming_its_variable(parts, named):
    vm = ve.var_mapping()
    with pytest.raises(ValueError, match=re.escape(named)):
        vm.set_var_map_parts([part for part, _ in parts])


def test_a_number_below_one_that_a_later_part_replaces_is_taken():
    parts = [plain({"a": 0, "b": 2}), family("a", (1,), (1,), 1), plain({"a": 3})]
    assert var_mapping(parts).get_var_map() == {"a": 3, "b": 2, "a[0]": 1}


@pytest.mark.parametrize("part, error, message", [
    (["x", 1], TypeError, "a mapping part must be"),
    (("x", (2,), (1,)), TypeError, "a mapping part must be"),
    (("x", (2, 2), (1,), 1), ValueError, "one stride per index"),
    (("x", (2**62, 4), (1, 2**62), 1), OverflowError, "does not fit in 64 bits"),
    ((AuxOrder([(True, 0, 0)]), -1, 0, 1, 1), ValueError, "negative number of combinations"),
    ((AuxOrder([(True, 0, 2**62)]), 3, 0, 2**62, 1), ValueError, "does not fit in 64 bits"),
])
def test_a_part_of_another_form_or_beyond_64_bits_is_refused(part, error, message):
    vm = ve.var_mapping()
    vm.set_var_map({"kept": 1})
    with pytest.raises(error, match=message):
        vm.set_var_map_parts([part])
    # a refused mapping leaves the one set before
    assert vm.get_var_map() == {"kept": 1}


@pytest.mark.parametrize("parts", [[], [family("x", (0,), (1,), 1)],
                                   [blocks([(True, 0, 0)], 0, 0, 1, 1), plain({})]],
                         ids=["no part", "a family without elements", "empty blocks and dict"])
def test_a_mapping_of_empty_parts_builds_no_tables(parts):
    w = ve.witness_interpreter()
    w.set_var_mapping(var_mapping(parts))
    w.set_auxiliary_vars(AUX)
    assert w.build_mapping_tables(True) is False
    assert var_mapping(parts).get_var_map() == {}


def test_tables_of_sparse_numbers_are_read_as_dense_ones_are():
    parts = [family("x", (3, 2), (10**9, 7), 5), plain({"y": 10**12, "z": 6})]
    w = ve.witness_interpreter()
    w.set_var_mapping(var_mapping(parts))
    w.set_auxiliary_vars(AUX)
    assert w.build_mapping_tables(True)
    model = [5, -(5 + 10**9), 12, -(10**12), -6]
    assert w.interpret(model) == {"x[0, 0]": True, "x[0, 1]": True, "x[1, 0]": False, "y": False,
                                  "z": False}
