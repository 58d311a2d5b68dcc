"""Whole models built on both instantiation paths give the same files, storages and mappings."""

import gc
import pickle
import random

import pytest

import zantor.velt_engine as ve
from vorn_encoder._exceptions import FormulaError
from vorn_encoder.core import _compiled_dump
from vorn_encoder.core.dumper import WriteType
from vorn_encoder.interface.expressions import And, Implication, Sum
from vorn_encoder.interface.model import Model

from helpers.compiled_path import count_compiled_jobs


def random_literal(rng, x, y, i, j):
    atom = rng.choice([
        lambda: x[i, j], lambda: x[i + 1, j], lambda: x[i, 2 * j], lambda: x[2 * i + 1, j + 2],
        lambda: y[j], lambda: y[3 * j - j], lambda: x[0, j], lambda: y[i + j],
    ])()
    return ~atom if rng.random() < 0.4 else atom


def random_formula(rng, x, y, i, j, depth=2):
    if depth == 0 or rng.random() < 0.25:
        return random_literal(rng, x, y, i, j)
    kind = rng.choice(["and", "or", "xor", "impl", "pb_le", "pb_ge"])
    if kind in ("pb_le", "pb_ge"):
        term = random_literal_term(rng, x, y, i, j)
        return term <= rng.randint(1, 2) if kind == "pb_le" else term >= rng.randint(1, 2)
    a = random_formula(rng, x, y, i, j, depth - 1)
    b = random_formula(rng, x, y, i, j, depth - 1)
    if kind == "and":
        return a & b
    if kind == "or":
        return a | b
    if kind == "xor":
        return a ^ b
    return Implication(a, b)


def random_literal_term(rng, x, y, i, j):
    refs = [x[i, j], x[i + 1, j], y[j], x[2 * i + 1, j + 2], y[i + j]]
    rng.shuffle(refs)
    term = rng.randint(1, 3) * refs[0]
    for ref in refs[1:rng.randint(2, 4)]:
        term = term + rng.randint(1, 3) * ref
    return term


def foralls(rng):
    return rng.choice([
        {"i": range(3), "j": range(4)},
        {"j": [3, 0, 1], "i": (2, 0)},
        {"i": range(0, 4, 2)},
        {"i": range(2), "j": []},
        {},
    ])


def build(seed, use_storage, wcnf, parallel, compiled, monkeypatch, counts):
    if not compiled:
        monkeypatch.setattr(_compiled_dump, "try_dump", lambda a: None)
    else:
        count_compiled_jobs(monkeypatch, counts)
    rng = random.Random(seed)
    vmanager = ve.manager() if use_storage else None
    model = Model(vmanager, {"use_storage": use_storage, "min_clauses_for_parallel": 1}, "m")
    x = model.get_variables("x", a=6, b=9)
    y = model.get_variables("y", c=8)
    i, j = model.get_indexes(["i", "j"])
    for _ in range(rng.randint(2, 5)):
        fa = foralls(rng)
        # an index without values still has to name a bound index in the text
        ii = i if "i" in fa else 1
        jj = j if "j" in fa else 2
        write_type = rng.choice([WriteType.All, WriteType.Part])
        formula = random_formula(rng, x, y, ii, jj)
        if rng.random() < 0.3:
            formula = And(random_formula(rng, x, y, ii, jj, 1) & random_formula(rng, x, y, ii, jj, 1)
                          & random_literal(rng, x, y, ii, jj))
        try:
            model.add_constraint(formula, write_type, parallel, **fa)
        except FormulaError:
            pass  # a random contradiction is refused alike on both paths
    if wcnf:
        for _ in range(rng.randint(1, 3)):
            fa = foralls(rng)
            ii = i if "i" in fa else 1
            jj = j if "j" in fa else 2
            model.add_soft_constraint(random_literal_term(rng, x, y, ii, jj),
                                      rng.randint(1, 4), rng.random() < 0.5,
                                      rng.choice([WriteType.All, WriteType.Part]), parallel, **fa)
        model.build_wcnf(dump_mapping=True)
        name = "m.wcnf"
    else:
        model.add_target(Sum(x[i, 0], i=range(6)))
        model.build_cnf(dump_mapping=True, border=3, minimization=True)
        name = "m.cnf"
    with open("m_mapping.pckl", "rb") as f:
        mapping = pickle.load(f)
    if use_storage:
        stor = model.cnf_storage()
        out = (stor.to_wcnf() if wcnf else stor.to_dimacs(), stor.get_hard_clauses(),
               stor.get_soft_clauses(), stor.get_soft_weights())
    else:
        with open(name, "rb") as f:
            out = f.read()
    del model
    gc.collect()
    return out, mapping, list(mapping)


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("wcnf", [False, True], ids=["cnf", "wcnf"])
@pytest.mark.parametrize("use_storage", [False, True], ids=["files", "storage"])
@pytest.mark.parametrize("seed", range(4))
def test_a_random_model_builds_the_same_on_both_paths(tmp_path, monkeypatch, seed, use_storage,
                                                      wcnf, parallel):
    results, counts = {}, {"taken": 0, "declined": 0}
    for compiled in (False, True):
        folder = tmp_path / ("cmp" if compiled else "ref")
        folder.mkdir()
        with monkeypatch.context() as m:
            m.chdir(folder)
            results[compiled] = build(seed, use_storage, wcnf, parallel, compiled, m, counts)
    assert results[True] == results[False]
    # jobs of a parallel dump run in the worker process, where they are not counted
    assert counts["declined"] == 0 and (counts["taken"] > 0 or parallel)


def built_output(folder, use_storage, compiled, monkeypatch, declare, build=True):
    """(error or None, CNF text) of the model `declare` builds in `folder` (None unless `build`)."""
    with monkeypatch.context() as m:
        m.chdir(folder)
        if not compiled:
            m.setattr(_compiled_dump, "try_dump", lambda a: None)
        model = Model(ve.manager(), {"use_storage": use_storage}, "m")
        declare(model)
        if not build:
            return None, None
        try:
            model.build_cnf()
        except Exception as exc:  # the error itself is compared
            return (type(exc), str(exc)), None
        text = model.cnf_storage().to_dimacs() if use_storage else open("m.cnf").read()
        del model
        gc.collect()
        return None, text


@pytest.mark.parametrize("write_type", [WriteType.All, WriteType.Part])
@pytest.mark.parametrize("family, index", [
    ("range", "i"), ("len", "i"), ("x", "_values_0"), ("range", "_values_0"),
])
def test_a_family_or_index_named_like_a_name_of_the_dump_builds_alike_on_both_paths(
        tmp_path, monkeypatch, write_type, family, index):
    # the expansion of a job names no built-in: a family named range or len hides
    # nothing there, and the index name takes nothing from it either
    def declare_as(name, index_name):
        def declare(model):
            x = model.get_variables(name, a=4, b=2)
            i = model.get_indexes([index_name])
            model.add_constraint(x[i, 0] | ~x[i + 1, 1], write_type, **{index_name: range(3)})
            model.add_constraint(~x[i, 1] | x[i + 1, 0], write_type, **{index_name: [2, 0]})
        return declare

    expected = built_output(tmp_path, False, False, monkeypatch, declare_as("x", "i"))
    assert expected == (None, "p cnf 8 5\n1 -6 0\n2 -7 0\n3 -8 0\n4 -7 0\n2 -5 0\n")
    for compiled in (False, True):
        folder = tmp_path / str(compiled)
        folder.mkdir()
        assert built_output(folder, False, compiled, monkeypatch,
                            declare_as(family, index)) == expected


@pytest.mark.parametrize("use_storage", [False, True], ids=["files", "storage"])
@pytest.mark.parametrize("compiled", [False, True], ids=["evaluator", "compiled"])
def test_a_variable_number_beyond_32_bits_is_refused_in_files_as_in_the_storage(
        tmp_path, monkeypatch, use_storage, compiled):
    # solvers read variable numbers as 32-bit integers: 2^31 has no place in a
    # CNF, so a family that would take it is refused where it is declared, and
    # a formula whose auxiliaries would where it is added
    def declare(model):
        with pytest.raises(OverflowError, match="^Variable named x would take the numbers "
                                                "1 to 2147483650, past 2147483647"):
            model.get_variables("x", a=(1 << 31) + 2)
        x = model.get_variables("x", a=(1 << 31) - 4)
        i = model.get_indexes(["i"])
        with pytest.raises(OverflowError, match="numbers 2147483645 to 2147483649, past"):
            model.add_constraint(Sum(x[i], i=range(6)) <= 3)  # needs 5 auxiliaries
        model.add_constraint(x[0] | ~x[(1 << 31) - 5])

    error, text = built_output(tmp_path, use_storage, compiled, monkeypatch, declare,
                               build=not use_storage)  # the storage would name 2^31 elements
    assert error is None and text in (None, "p cnf 2147483644 1\n1 -2147483644 0\n")
