"""The build path's shortcuts give what the plain computation gives.

The container forms the display names of the declared families only when
its mapping is read, keeps the merged mapping between reads, takes the
header's largest number without listing the mapping, writes the mapping
file from pickled entries it keeps, and copies part files as bytes; a
parallel dump runs on the compiled instantiation's threads. Each is checked
against the plain computation: the display names by their definition, the
merge of every dump's mapping, max() over it, pickle.dumps of it, and a
text-mode copy.
"""

import concurrent.futures
import itertools
import os
import pickle
import random

import pytest

from zantor.velt_engine import bxpr as bx
from zantor.velt_engine._core import names as native_names
from vorn_encoder._exceptions import TargetError
from vorn_encoder.core import dumper
from vorn_encoder.core import formula_container as fc
from vorn_encoder.core import name_mapping
from vorn_encoder.core.dumper import One2ManyDumper
from vorn_encoder.core.family import FamilyRecord, family_record
from vorn_encoder.core.formula_container import FormulaContainer
from vorn_encoder.interface.model import Model
from vorn_encoder.interface.variables import Variable

from helpers.families import numbered_families

CTX = bx.Context()
v = CTX.get_var


@pytest.fixture
def workdir(workdir):
    # A bare container writes its part files into "tmp", which only a Model makes.
    os.mkdir("tmp")
    return workdir


def units(*names):
    return bx.and_([v(name) for name in names]) if len(names) > 1 else v(names[0])


def defined_names(name, sizes, strides, first):
    """The display names as they are defined: product order, the last index fastest."""
    if 0 in sizes:
        return {}
    return {name + "[" + ", ".join(map(str, values)) + "]":
            first + sum(v * s for v, s in zip(values, strides))
            for values in itertools.product(*(range(size) for size in sizes))}


def defined_map(variable):
    return defined_names(variable.name, list(variable.indexes.values()), variable.shifts,
                         variable.st_shift)


@pytest.fixture
def dumps(monkeypatch):
    """Every auxiliary mapping a dump strategy returns, as a dictionary, in order."""
    returned = []
    for strategy in (dumper.Many2OneDumper, dumper.One2ManyDumper, dumper.One2OneDumper):
        real = strategy.dump.__func__

        def spy(cls, jobs, name, real=real):
            mapping = real(cls, jobs, name)
            returned.append(dict(mapping))
            return mapping

        monkeypatch.setattr(strategy, "dump", classmethod(spy))
    return returned


def plain_mapping(declared, dumps):
    """The mapping as a merge of every family's map and every dump, read anew."""
    merged = {}
    for part in [defined_map(variable) for variable in declared.values()] + dumps:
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
def test_a_family_record_names_and_numbers_as_the_family_does(shape):
    declared, _ = numbered_families(shape, first=5)
    for variable in declared.values():
        record = family_record(variable)
        expected = defined_map(variable)
        assert list(record.display_names().items()) == list(expected.items())
        assert list(variable.map.items()) == list(expected.items())
        assert record.largest() == max(expected.values(), default=None)
        assert all(variable(*[int(v) for v in key[2:-1].split(", ") if v]) == number
                   for key, number in expected.items())


@pytest.mark.parametrize("storage", [False, True])
@pytest.mark.parametrize("seed", range(16))
def test_header_mapping_and_mapping_file_equal_the_plain_computation_on_random_builds(
        workdir, dumps, seed, storage):
    rng = random.Random(seed)
    declared, first = numbered_families(rng.choice(SHAPES))
    c = FormulaContainer("tmp", declared, first, rng.choice([1, 3]), storage)
    refs = [key.replace("[", "(").replace("]", ")").replace(" ", "")
            for key in plain_mapping(declared, [])]
    targets = 0
    for step in range(rng.randrange(1, 9)):
        pb, bx_count = rng.randrange(3), rng.randrange(3)
        literals = (["_pbct_aux_{}".format(i) for i in range(pb)]
                    + ["~_bxpr_aux_{}".format(j) for j in range(bx_count)]
                    + rng.sample(refs, min(len(refs), rng.randrange(3))))
        # formulas first, then a target encoded anew at every build
        kind = rng.choice(["hard", "soft", "target"]) if not targets else "target"
        if not literals or storage and targets:
            continue
        if kind == "hard":
            c.add_hard_constraint(units(*literals), {"i": range(rng.randrange(3))}, pb, bx_count)
        elif kind == "soft":
            c.add_soft_formula(units(*literals), [1] * len(literals), {}, 0, 0)
        else:
            targets += 1
            c.add_target_constraint(units(*literals), {}, pb, bx_count)
        if rng.random() < 0.5:
            assert list(c.mapping.items()) == list(plain_mapping(declared, dumps).items())
        if rng.random() < 0.6 and kind != "soft":
            error = None
            try:
                c.build_cnf_formula("out")
            except ValueError as refusal:
                error = refusal
            # the build writes the queued jobs first: their auxiliaries count
            expected = max(plain_mapping(declared, dumps).values(), default=None)
            if storage:
                assert c.cnf_storage().get_variable_count() == (expected or 0)
            elif expected is None:
                assert "mapping is empty" in str(error)
            else:
                assert error is None and header("out.cnf").split()[2] == str(expected)
            c.write_mapping("out_mapping.pckl")
            with open("out_mapping.pckl", "rb") as f:
                assert f.read() == pickle.dumps(plain_mapping(declared, dumps), 5)
            c.reset_target()
    mapping = c.mapping
    assert list(mapping.items()) == list(plain_mapping(declared, dumps).items())
    assert pickle.dumps(mapping, 5) == pickle.dumps(plain_mapping(declared, dumps), 5)


@pytest.mark.parametrize("kind", ["hard", "soft"])
def test_a_formula_after_a_target_is_refused_and_changes_nothing(workdir, kind):
    declared, first = numbered_families([("x", {"i": 2})])
    c = FormulaContainer("tmp", declared, first, 1, False)
    c.add_hard_constraint(units("x(0)", "_pbct_aux_0"), {}, 1, 0)
    c.add_target_constraint(units("x(1)", "_pbct_aux_0"), {}, 1, 0)
    with pytest.raises(TargetError, match="after a target"):
        if kind == "hard":
            c.add_hard_constraint(units("x(0)", "_pbct_aux_0"), {}, 1, 0)
        else:
            c.add_soft_formula(units("x(0)"), [1], {}, 0, 0)
    c.build_cnf_formula("out")
    assert header("out.cnf") == "p cnf 4 4\n" and c.num_clauses == 2


def test_a_target_renumbered_at_a_later_build_lowers_the_largest_number(workdir, dumps):
    declared, first = numbered_families([("x", {"i": 2})])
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
    assert max(plain_mapping(declared, dumps).values()) == 4
    assert c.mapping == plain_mapping(declared, dumps)


def test_a_family_without_a_record_keeps_its_map_and_its_error(workdir):
    with pytest.raises(TypeError):
        FormulaContainer("tmp", {"x": Variable("x", {"i": 2.5}, 1)}, 4, 1, False)
    odd = Variable("x", {"i": 2}, 1)
    odd.shifts = [2]  # numbers 1 and 3: the numbering is taken as it stands
    c = FormulaContainer("tmp", {"x": odd}, 4, 1, False)
    assert c.mapping == {"x[0]": 1, "x[1]": 3} == odd.map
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
    real = name_mapping.PickledMapping
    monkeypatch.setattr(name_mapping, "PickledMapping", lambda: formed.append(1) or real())
    monkeypatch.setattr(FamilyRecord, "display_names", lambda self: formed.append(self.name))
    model.build_cnf()
    assert formed == [] and header("m.cnf") == "p cnf 12 9\n"
    for build in range(2):
        model.build_cnf(dump_mapping=True)
        with open("m_mapping.pckl", "rb") as f:
            mapping = pickle.load(f)
        # the file's names are pickled once, without forming the dictionary
        assert formed == [1] and list(mapping.items()) == list(defined_map(x).items())


def test_a_parallel_dump_the_compiled_path_takes_needs_no_worker_process(workdir,
                                                                         monkeypatch):
    def no_pool(*args, **kwargs):
        raise AssertionError("a worker process was started")

    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", no_pool)
    monkeypatch.setattr(fc.os, "cpu_count", lambda: 2)
    declared, first = numbered_families([("x", {"i": 3, "j": 4})])
    c = FormulaContainer("tmp", declared, first, 1, False)
    c.add_hard_constraint(bx.and_([bx.or_s([v("x(i,0)"), ~v("_bxpr_aux_0")]),
                                   bx.or_s([v("x(i,1)"), v("_pbct_aux_0")]), v("x(i,2)")]),
                          {"i": range(3)}, 1, 1, parallel=True)
    assert sorted(os.listdir("tmp")) == [
        One2ManyDumper.PARALLEL_NAME_TEMPLATE.format(k, "part_00000.hcnf") for k in range(2)]
    c.build_cnf_formula("out")
    assert header("out.cnf") == "p cnf 18 9\n"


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
    ("w", {"i": 2}, -(1 << 63)),
    ("é", {"i": 2, "j": 3}, 1),                # a name beyond ASCII
    ("x", {"i": 0, "j": 1 << 70}, 1),          # no element, a size beyond 64 bits
])
def test_the_display_names_are_the_defined_ones_in_order_and_pickled_bytes(workdir, name, dims,
                                                                           first):
    variable = Variable(name, dims, first)
    names = variable.map
    expected = defined_map(variable)
    assert list(names.items()) == list(expected.items())
    assert all(type(key) is str and type(number) is int for key, number in names.items())
    assert pickle.dumps(names, pickle.HIGHEST_PROTOCOL) == pickle.dumps(expected, pickle.HIGHEST_PROTOCOL)
    # and the mapping file a container writes from them
    c = FormulaContainer("tmp", {name: variable}, 1, 1, False)
    c.write_mapping("m.pckl")
    with open("m.pckl", "rb") as f:
        assert f.read() == pickle.dumps(expected, pickle.HIGHEST_PROTOCOL)


@pytest.mark.parametrize("dims, first", [
    ({"i": 3, "j": 2}, (1 << 63) - 5),    # one past the 64-bit integers
    ({"i": 2}, -(1 << 64)),
    ({"i": 1 << 32, "j": 1 << 32}, 0),
])
def test_display_names_beyond_64_bits_are_refused(dims, first):
    with pytest.raises((OverflowError, TypeError)):
        Variable("w", dims, first).map


@pytest.mark.parametrize("sizes, strides, first, error", [
    ([2, -1], [1, 2], 0, ValueError),
    ([2, 3], [1], 0, ValueError),
    ([2, 3], [1, -2], 0, ValueError),
    ([2, 3], [1, 2], (1 << 63) - 5, OverflowError),
    ([1 << 32, 1 << 32], [1, 1 << 32], 0, OverflowError),
])
def test_the_engine_refuses_a_family_it_cannot_name(sizes, strides, first, error):
    with pytest.raises(error):
        native_names.family_names("x", sizes, strides, first)
    with pytest.raises(error):
        native_names.PickledMapping().add_family("x", sizes, strides, first)
