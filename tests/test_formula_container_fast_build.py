"""The build path's shortcuts give what the plain computation gives.

The container forms the display names of the declared families only when
its mapping is read, keeps the merged mapping between reads, takes the
header's largest number without listing the mapping, and copies part files
as bytes; a parallel dump runs on the compiled instantiation's threads.
Each is checked against the plain computation: every family's `map`, the
merge of every part on every read, max() over it, and a text-mode copy.
"""

import concurrent.futures
import os
import pickle
import random

import pytest

from zantor.velt_engine import bxpr as bx
from vorn_encoder.core import formula_container as fc
from vorn_encoder.core.dumper import One2ManyDumper
from vorn_encoder.core.formula_container import FormulaContainer
from vorn_encoder.interface.model import Model
from vorn_encoder.interface.variables import Variable

CTX = bx.Context()
v = CTX.get_var


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("tmp")
    return tmp_path


def units(*names):
    return bx.and_([v(name) for name in names]) if len(names) > 1 else v(names[0])


def families(shapes, first=1):
    """Template variables numbered one after another, as the model declares them."""
    result = {}
    for name, dims in shapes:
        result[name] = Variable(name, dims, first)
        count = 1
        for size in dims.values():
            count *= size
        first += count
    return result, first


def plain_mapping(c, declared):
    """The mapping as a merge of every family's map and every dump, read anew."""
    merged = {}
    for part in [variable.map for variable in declared.values()] + c._mappings[len(declared):]:
        merged.update(part)
    return merged


def header(path):
    with open(path) as f:
        return f.readline()


SHAPES = [
    [],
    [("x", {})],
    [("x", {"i": 0})],
    [("x", {"i": 3, "j": 0}), ("y", {})],
    [("x", {"i": 3, "j": 4}), ("y", {"i": 3})],
    [("a", {"i": 2, "j": 3, "k": 4}), ("b", {"i": 0, "j": 2}), ("c", {"i": 11})],
    [("x", {"i": 1, "j": 1, "k": 1})],
]


@pytest.mark.parametrize("shape", SHAPES)
def test_the_display_names_formed_on_demand_are_the_families_maps(shape):
    declared, _ = families(shape, first=5)
    for variable in declared.values():
        names = fc._FamilyNames.of(variable)
        assert list(names.names().items()) == list(variable.map.items())
        assert names.largest() == max(variable.map.values(), default=None)
        for key in variable.map:
            assert key in names
        for key in ("x[01]", "x[-1]", "x[3, 3, 3, 3]", variable.name + "[ 0]", "_pbct_aux[0]"):
            assert (key in names) == (key in variable.map)


@pytest.mark.parametrize("storage", [False, True])
@pytest.mark.parametrize("seed", range(12))
def test_header_and_mapping_equal_the_plain_computation_on_random_builds(workdir, seed,
                                                                          storage):
    rng = random.Random(seed)
    declared, first = families(rng.choice(SHAPES))
    c = FormulaContainer("tmp", declared, first, rng.choice([1, 3]), storage)
    refs = [key.replace("[", "(").replace("]", ")").replace(" ", "")
            for key in plain_mapping(c, declared)]
    reads = []
    for step in range(rng.randrange(1, 7)):
        pb, bx_count = rng.randrange(3), rng.randrange(3)
        literals = (["_pbct_aux_{}".format(i) for i in range(pb)]
                    + ["~_bxpr_aux_{}".format(j) for j in range(bx_count)]
                    + rng.sample(refs, min(len(refs), rng.randrange(3))))
        kind = rng.choice(["hard", "target", "target", "soft", "dict"])
        if kind == "dict":
            # a mapping handed in directly: renumbering a family name or an auxiliary
            keys = rng.sample(list(plain_mapping(c, declared)) or ["_pbct_aux[0, 0, 0]"], 1)
            c._mappings.append({keys[0]: rng.randrange(1, 40)})
        elif not literals:
            continue
        elif kind == "hard":
            c.add_hard_constraint(units(*literals), {"i": range(rng.randrange(3))}, pb, bx_count)
        elif kind == "soft":
            c.add_soft_formula(units(*literals), [1] * len(literals), {}, 0, 0)
        else:
            c.add_target_constraint(units(*literals), {}, pb, bx_count)
        if rng.random() < 0.5:
            reads.append(c.mapping)
            assert reads[-1] == plain_mapping(c, declared)
        if rng.random() < 0.5 and kind != "soft":
            error = None
            try:
                c.build_cnf_formula("out")
            except ValueError as refusal:
                error = refusal
            # the build writes the queued jobs first: their auxiliaries count
            expected = max(plain_mapping(c, declared).values(), default=None)
            if storage:
                assert c.cnf_storage().get_variable_count() == (expected or 0)
            elif expected is None:
                assert "mapping is empty" in str(error)
            else:
                assert error is None and header("out.cnf").split()[2] == str(expected)
            c.reset_target()
    mapping = c.mapping
    assert list(mapping.items()) == list(plain_mapping(c, declared).items())
    assert pickle.dumps(mapping, 5) == pickle.dumps(plain_mapping(c, declared), 5)
    mapping["_pbct_aux[0, 0, 0]"] = -1  # a reader's copy is its own
    assert c.mapping == plain_mapping(c, declared)


def test_a_target_renumbered_at_a_later_build_lowers_the_largest_number(workdir):
    declared, first = families([("x", {"i": 2})])
    c = FormulaContainer("tmp", declared, first, 1, False)
    # first border: two pseudo-Boolean auxiliaries, the Tseytin one numbered 5
    c.add_target_constraint(units("_pbct_aux_0", "_pbct_aux_1", "_bxpr_aux_0"), {}, 2, 1)
    c.build_cnf_formula("out")
    assert header("out.cnf") == "p cnf 5 3\n"
    c.reset_target()
    # second border: one, the Tseytin auxiliary renumbered 4, and 5 is gone
    c.add_target_constraint(units("_pbct_aux_0", "_bxpr_aux_0"), {}, 1, 1)
    c.build_cnf_formula("out")
    assert header("out.cnf") == "p cnf 4 2\n"
    assert max(plain_mapping(c, declared).values()) == 4


def test_a_family_the_shortcut_cannot_stand_for_keeps_its_map_and_its_error(workdir):
    with pytest.raises(TypeError):
        FormulaContainer("tmp", {"x": Variable("x", {"i": 2.5}, 1)}, 4, 1, False)
    odd = Variable("x", {"i": 2}, 1)
    odd.shifts = [2]  # numbers 1 and 3: the map is taken as it stands
    c = FormulaContainer("tmp", {"x": odd}, 4, 1, False)
    assert c._mappings == [{"x[0]": 1, "x[1]": 3}]
    c.add_hard_constraint(units("x(1)"), {}, 0, 0)
    c.build_cnf_formula("out")
    assert header("out.cnf") == "p cnf 3 1\n"


@pytest.mark.parametrize("block", [1, 2, 3, 1 << 24])
@pytest.mark.parametrize("prefix", ["", "h "])
@pytest.mark.parametrize("sendfile", [True, False])
def test_a_part_file_is_appended_as_a_text_copy_would_append_it(tmp_path, monkeypatch, block,
                                                                prefix, sendfile):
    monkeypatch.setattr(fc, "_COPY_BLOCK", block)
    if not sendfile:
        def refused(*args):
            raise OSError(fc.errno.EINVAL, "not here")

        monkeypatch.setattr(fc.os, "sendfile", refused)
    contents = [b"", b"1 -2 0\n", b"1 0\n-3 4 0\n5", b"\n\n7 0\n", b"-12 345 0\n" * 7]
    for number, content in enumerate(contents):
        part = tmp_path / "part_{}".format(number)
        part.write_bytes(content)
        outputs = []
        for fast in (True, False):
            out_path = tmp_path / "out_{}".format(fast)
            with open(out_path, "w") as out:
                out.write("p cnf 1 1\n")
                if fast:
                    fc._append_file(str(part), out, prefix)
                else:
                    with open(part) as text:
                        out.writelines(prefix + line for line in text)
                out.write("tail\n")
            outputs.append(out_path.read_bytes())
        assert outputs[0] == outputs[1], content


def test_a_model_forms_the_display_names_only_for_the_mapping_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = Model(None, {"use_storage": False}, "m")
    x = model.get_variables("x", r=3, c=4)
    i, j = model.get_indexes(["i", "j"])
    model.add_constraint(x[i, j] | ~x[i, j + 1], i=range(3), j=range(3))
    formed = []
    names = fc._FamilyNames.names
    monkeypatch.setattr(fc._FamilyNames, "names",
                        lambda self: formed.append(self.name) or names(self))
    model.build_cnf()
    assert formed == [] and header("m.cnf") == "p cnf 12 9\n"
    model.build_cnf(dump_mapping=True)
    with open("m_mapping.pckl", "rb") as f:
        mapping = pickle.load(f)
    assert formed == ["x"] and list(mapping.items()) == list(x.map.items())


def test_a_parallel_dump_the_compiled_path_takes_needs_no_worker_process(workdir,
                                                                         monkeypatch):
    def no_pool(*args, **kwargs):
        raise AssertionError("a worker process was started")

    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", no_pool)
    monkeypatch.setattr(fc.os, "cpu_count", lambda: 2)
    declared, first = families([("x", {"i": 3, "j": 4})])
    c = FormulaContainer("tmp", declared, first, 1, False)
    c.add_hard_constraint(bx.and_([bx.or_s([v("x(i,0)"), ~v("_bxpr_aux_0")]),
                                   bx.or_s([v("x(i,1)"), v("_pbct_aux_0")]), v("x(i,2)")]),
                          {"i": range(3)}, 1, 1, parallel=True)
    assert sorted(os.listdir("tmp")) == [
        One2ManyDumper.PARALLEL_NAME_TEMPLATE.format(k, "part_00000.hcnf") for k in range(2)]
    c.build_cnf_formula("out")
    assert header("out.cnf") == "p cnf 18 9\n"


@pytest.mark.parametrize("order", ["map first", "map last"])
def test_a_name_given_by_two_families_takes_the_later_number_in_the_header(workdir, order):
    lazy = Variable("x", {"i": 2}, 1)
    plain = Variable("x", {"i": 2}, 1)
    plain.shifts = [7]  # taken as its map: x[1] is 8 there, 2 in the other
    declared = {"x": lazy, "b": plain} if order == "map last" else {"b": plain, "x": lazy}
    c = FormulaContainer("tmp", declared, 9, 1, False)
    c.add_hard_constraint(units("x(0)"), {}, 0, 0)
    c.build_cnf_formula("out")
    expected = max(plain_mapping(c, declared).values())
    assert expected == (8 if order == "map last" else 2)
    assert header("out.cnf") == "p cnf {} 1\n".format(expected)


@pytest.mark.parametrize("name, dims, first", [
    ("x", {}, 1),
    ("x", {}, -7),
    ("x", {"i": 0}, 1),
    ("x", {"i": 1}, 0),
    ("abc", {"i": 10}, 3),
    ("x", {"i": 4, "j": 0, "k": 3}, 1),
    ("x", {"i": 3, "j": 1, "k": 12}, 1),
    ("y", {"i": 2, "j": 11, "k": 101}, 5),
    ("z", {"i": 100_001}, 1),
    ("w", {"i": 3, "j": 2}, (1 << 63) - 6),    # the largest number a 64-bit integer holds
    ("w", {"i": 3, "j": 2}, (1 << 63) - 5),    # one past it: formed in Python
    ("w", {"i": 2}, -(1 << 63)),
    ("w", {"i": 2}, -(1 << 64)),
    ("é", {"i": 2, "j": 3}, 1),                # a name beyond ASCII: formed in Python
])
def test_the_display_names_equal_the_map_in_order_and_pickled_bytes(name, dims, first):
    variable = Variable(name, dims, first)
    names = fc._FamilyNames.of(variable).names()
    expected = variable.map
    assert list(names.items()) == list(expected.items())
    assert all(type(key) is str and type(number) is int for key, number in names.items())
    assert pickle.dumps(names, pickle.HIGHEST_PROTOCOL) == pickle.dumps(expected, pickle.HIGHEST_PROTOCOL)


@pytest.mark.parametrize("dims", [{}, {"i": 0}, {"i": 7}, {"i": 3, "j": 4, "k": 5}, {"i": 12, "j": 0}])
def test_the_engine_and_the_python_forming_give_the_same_names(monkeypatch, dims):
    variable = Variable("x", dims, 9)
    family = fc._FamilyNames.of(variable)
    native = fc._native_names(family.name, family.sizes, family.shifts, family.st_shift)
    monkeypatch.setattr(fc, "_native_names", None)
    assert list(native.items()) == list(family.names().items()) == list(variable.map.items())


@pytest.mark.parametrize("sizes, strides, first, error", [
    ([2, -1], [1, 2], 0, ValueError),
    ([2, 3], [1], 0, ValueError),
    ([2, 3], [1, -2], 0, ValueError),
    ([2, 3], [1, 2], (1 << 63) - 5, OverflowError),
    ([1 << 32, 1 << 32], [1, 1 << 32], 0, OverflowError),
])
def test_the_engine_refuses_a_family_it_cannot_name(sizes, strides, first, error):
    with pytest.raises(error):
        fc._native_names("x", sizes, strides, first)


def test_the_engine_refuses_a_name_beyond_ascii():
    with pytest.raises(ValueError, match="ASCII"):
        fc._native_names("é", [2], [1], 0)


def test_a_family_without_elements_but_a_size_beyond_64_bits_has_no_names():
    assert fc._FamilyNames.of(Variable("x", {"i": 0, "j": 1 << 70}, 1)).names() == {}
