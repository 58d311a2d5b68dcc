"""The mapping file: the pickle of the merged mapping, byte for byte, however it is formed.

The container keeps the pickled entries that stand before the first
target's and adds the rest at every file; the engine writes those bytes as
the host's pickler would. Both are judged against pickle.dumps of the plain
dictionary, and the file against the result interpreter's restricted reader.
"""

import errno
import gc
import os
import pickle
import random
import warnings

import pytest

from zantor.velt_engine._core.names import PickledMapping
from vorn_encoder.core import name_mapping
from vorn_encoder.core._compiled_dump import AuxBlocks
from vorn_encoder.core.name_mapping import NameMapping
from vorn_encoder.interface.variables import Variable
from vorn_encoder.scripts.result_interpreter import _load_mapping

from helpers.families import numbered_families


def written(path, parts, more):
    pickled = PickledMapping()
    for part in parts:
        pickled.add_dict(part)
    rest = pickled.rest(more)
    with open(path, "wb") as f:
        pickled.write_head(f.fileno())
        f.write(rest)
    with open(path, "rb") as f:
        return f.read()


def split(items, rng):
    cuts = sorted(rng.sample(range(len(items) + 1), min(len(items) + 1, rng.randint(1, 4))))
    parts, start = [], 0
    for cut in cuts[:-1]:
        parts.append(dict(items[start:cut]))
        start = cut
    return parts, dict(items[start:])


NUMBERS = [0, 1, 255, 256, 65535, 65536, (1 << 31) - 1, 1 << 31, (1 << 63) - 1, -1, -128, -129,
           -256, -(1 << 15), -(1 << 23), -(1 << 31), -(1 << 31) - 1, -(1 << 63)]


@pytest.mark.parametrize("seed", range(40))
def test_the_engine_pickles_a_mapping_as_the_host_does(tmp_path, seed):
    rng = random.Random(seed)
    count = rng.choice([0, 1, 2, 3, 999, 1000, 1001, 2000, rng.randrange(20000)])
    length = rng.choice([1, 8, 40, 300])
    items = {}
    for n in range(count):
        key = rng.choice("ax_[é") * rng.randint(1, length) + str(n)
        items[key] = rng.choice([rng.choice(NUMBERS), rng.randrange(1, 1 << 20),
                                 rng.randrange(-(1 << 40), 1 << 40)])
    parts, more = split(list(items.items()), rng)
    assert written(tmp_path / "m", parts, more) == pickle.dumps(items, 5)
    # what was added stays as it was: the next file takes other entries
    assert written(tmp_path / "m", parts, {}) == pickle.dumps({k: v for p in parts
                                                               for k, v in p.items()}, 5)


@pytest.mark.parametrize("count", [1000, 2000, 1500])
@pytest.mark.parametrize("pad", range(500, 560))
def test_a_frame_full_at_the_end_of_a_batch_is_cut_as_the_host_cuts_it(tmp_path, count, pad):
    # about 65.5 bytes per entry: a frame reaches 64 KiB near entry 1000
    items = {"k" * 55 + "%05d" % n + ("z" * pad if n == 0 else ""): 7 for n in range(count)}
    entries = list(items.items())
    assert written(tmp_path / "m", [dict(entries[:999])], dict(entries[999:])) == pickle.dumps(items, 5)


@pytest.mark.parametrize("bad, error", [
    ({"x": True}, TypeError),               # a truth value pickles otherwise
    ({"x": 1 << 63}, ValueError),
    ({1: 1}, TypeError),
    ({"x" * (1 << 16): 1}, ValueError),      # written outside the frames by the host
    ({"\ud800": 1}, UnicodeError),
])
def test_an_entry_the_engine_does_not_pickle_is_refused_before_anything_changes(tmp_path, bad,
                                                                               error):
    pickled = PickledMapping()
    pickled.add_dict({"a": 1, "b": 2})
    with pytest.raises(error):
        pickled.add_dict({"c": 3, **bad})
    with pytest.raises(error):
        pickled.rest({"c": 3, **bad})
    assert pickled.count == 2
    assert written(tmp_path / "n", [{"a": 1, "b": 2}], {"c": 3}) == pickle.dumps(
        {"a": 1, "b": 2, "c": 3}, 5)


def test_the_file_of_every_border_is_the_merged_mapping_pickled(tmp_path):
    rng = random.Random(3)
    declared, first = numbered_families([("x", {"i": 30, "j": 40}), ("y", {"k": 0}), ("z", {})])
    names = NameMapping(list(declared.values()))
    expected = {}
    for variable in declared.values():
        expected.update(variable.map)
    # hard dumps: dictionaries and arithmetic blocks, keys of their own formula
    for formula in range(6):
        if formula % 2:
            part = AuxBlocks([(True, 0, 0), (False, 1, 2)], 3, formula, first, 3)
        else:
            part = {"_pbct_aux[{}, {}, 0]".format(k, formula): first + k for k in range(4)}
        first += 12
        names.add(part, target=False)
        expected.update(part)
    for border in range(8):
        # a target of every border: the same formula number, other auxiliaries
        count = rng.randrange(1, 6)
        target = AuxBlocks([(True, k, rng.randrange(8)) for k in range(count)], 1, 6, first, 8)
        names.add(target, target=True)
        expected.update(target)
        if border == 0:
            # the last queued formulas are written after the first target
            part = {"_bxpr_aux[0, 5, 7]": first - 1}
            names.add(part, target=False)
            expected.update(part)
        path = tmp_path / "b{}.pckl".format(border)
        names.write(path)
        assert path.read_bytes() == pickle.dumps(expected, pickle.HIGHEST_PROTOCOL)
        assert names.largest() == max(expected.values())
        if border % 3 == 0:
            assert list(names.merged().items()) == list(expected.items())


def test_a_mapping_the_engine_does_not_pickle_is_written_by_the_host(tmp_path):
    declared, first = numbered_families([("x", {"i": 3})])
    names = NameMapping(list(declared.values()))
    names.add({"_pbct_aux[0, 0, 0]": first}, target=False)
    names.write(tmp_path / "a.pckl")
    names.add({"_pbct_aux[1, 0, 0]": True}, target=False)
    names.write(tmp_path / "b.pckl")
    expected = {"x[0]": 1, "x[1]": 2, "x[2]": 3, "_pbct_aux[0, 0, 0]": 4, "_pbct_aux[1, 0, 0]": True}
    assert (tmp_path / "b.pckl").read_bytes() == pickle.dumps(expected, pickle.HIGHEST_PROTOCOL)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_the_result_interpreter_reads_a_new_file_and_an_older_one(tmp_path, protocol):
    declared, first = numbered_families([("x", {"i": 3, "j": 2}), ("é", {"k": 2})])
    names = NameMapping(list(declared.values()))
    names.add(AuxBlocks([(True, 0, 0)], 2, 0, first, 1), target=True)
    names.write(tmp_path / "new.pckl")
    expected = dict(names.merged())
    with open(tmp_path / "old.pckl", "wb") as f:
        pickle.dump(expected, f, protocol)
    assert _load_mapping(str(tmp_path / "new.pckl")) == expected
    assert _load_mapping(str(tmp_path / "old.pckl")) == expected


def test_a_host_without_protocol_5_as_its_highest_gets_its_own_pickle(tmp_path, monkeypatch):
    monkeypatch.setattr(name_mapping.pickle, "HIGHEST_PROTOCOL", 4)
    declared, _ = numbered_families([("x", {"i": 3})])
    names = NameMapping(list(declared.values()))
    names.write(tmp_path / "m.pckl")
    assert (tmp_path / "m.pckl").read_bytes() == pickle.dumps(declared["x"].map, 4)


@pytest.mark.parametrize("copy", ["kernel", "refused at once", "refused half-way", "missing"])
def test_the_head_of_every_file_is_the_same_however_it_is_copied(tmp_path, monkeypatch, copy):
    real = os.copy_file_range
    calls = []

    def refused(source, target, count, offset_src=0):
        calls.append(count)
        if copy == "refused half-way" and len(calls) == 1:
            return real(source, target, count // 2, offset_src=offset_src)
        raise OSError(errno.EXDEV, "not across these files")

    if copy == "missing":
        monkeypatch.delattr(os, "copy_file_range")
    elif copy != "kernel":
        monkeypatch.setattr(os, "copy_file_range", refused)
    declared, first = numbered_families([("x", {"i": 300, "j": 400})])
    names = NameMapping(list(declared.values()))
    expected = dict(declared["x"].map)
    (tmp_path / "a").mkdir()
    for border in range(4):
        target = {"_pbct_aux[{}, 0, 0]".format(k): first + k for k in range(border + 1)}
        names.add(target, target=True)
        expected.update(target)
        # the files of a search may lie in another folder than the first one
        path = tmp_path / ("a" if border % 2 else "") / "b{}.pckl".format(border)
        names.write(path)
        assert path.read_bytes() == pickle.dumps(expected, pickle.HIGHEST_PROTOCOL)
    # a copy that failed is not tried again, and the head's file has no name
    assert len(calls) <= (2 if copy == "refused half-way" else 1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "b0.pckl", "b2.pckl"]
    assert sorted(p.name for p in (tmp_path / "a").iterdir()) == ["b1.pckl", "b3.pckl"]


def test_a_mapping_that_cannot_be_formed_leaves_an_earlier_file_as_it_was(tmp_path):
    # a family whose last number does not fit in 64 bits has no display names
    names = NameMapping([Variable("w", {"i": 3}, (1 << 63) - 2)])
    (tmp_path / "m.pckl").write_bytes(b"earlier")
    with pytest.raises(OverflowError):
        names.write(tmp_path / "m.pckl")
    assert (tmp_path / "m.pckl").read_bytes() == b"earlier"


def test_a_family_sized_by_numpy_integers_gives_a_file_the_result_interpreter_reads(
        tmp_path, monkeypatch):
    np = pytest.importorskip("numpy")
    from vorn_encoder import Model

    monkeypatch.chdir(tmp_path)
    model = Model(None, {"use_storage": False}, "n")
    model.get_variables("a", i=np.int64(3))
    x = model.get_variables("x", i=np.int64(3), j=np.int64(2))
    i = model.get_indexes("i")
    model.add_constraint(x[i, 0] | ~x[i, 1], i=range(3))
    model.build_cnf(dump_mapping=True)
    # numbers as plain integers: a numpy scalar would ask the reader to load a global
    assert _load_mapping("n_mapping.pckl") == {
        **{"a[{}]".format(k): 1 + k for k in range(3)},
        **{"x[{}, {}]".format(r, c): 4 + r + 3 * c for r in range(3) for c in range(2)}}


class EngineManager:
    def set_cnf_storage(self, storage):
        pass

    def set_witness_interpreter(self, interpreter):
        pass


@pytest.mark.parametrize("use_storage", [False, True], ids=["file mode", "storage mode"])
def test_a_released_model_leaves_no_file_of_its_mapping_open(tmp_path, monkeypatch, use_storage):
    # The head of every mapping file is kept in an unnamed file between builds;
    # the model closes it when released, so nothing is left to the collector.
    from vorn_encoder import Model, Sum

    monkeypatch.chdir(tmp_path)
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = Model(EngineManager(), {"use_storage": use_storage}, "m")
        x = model.get_variables("x", i=3, j=2)
        i = model.get_indexes("i")
        model.add_constraint(x[i, 0] | ~x[i, 1], i=range(3))
        model.add_target(Sum(x[i, 0], i=range(3)))
        model.build_cnf(dump_mapping=True, border=1, minimization=True)
        if not use_storage:
            model.build_cnf(dump_mapping=True, border=2, minimization=True)
        open_before = len(os.listdir("/proc/self/fd"))
        del model
        gc.collect()
    assert [hook.exc_value for hook in unraisable] == []
    assert len(os.listdir("/proc/self/fd")) < open_before
