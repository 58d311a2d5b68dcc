"""A compiled job's auxiliary mapping is formed only when read, and reads as the evaluator's."""

import gc
import pickle
import random

import pytest

import zantor.velt_engine as ve
from vorn_encoder.core import _compiled_dump
from vorn_encoder.core.dumper import DumpArgs, Dumper, One2ManyDumper, WriteType
from vorn_encoder.interface.expressions import Implication, Sum
from vorn_encoder.interface.model import Model
from vorn_encoder.interface.variables import Variable

# ----------------------------------------------------------------------
# One job: the arithmetic mapping against the evaluator's dictionary
# ----------------------------------------------------------------------


def aux_job(rng, path, write_type):
    pb, bx = rng.randint(0, 3), rng.randint(1, 3)
    auxes = (["'_pbct_aux_{}'".format(v) for v in range(pb)]
             + ["'_bxpr_aux_{}'".format(v) for v in range(1, bx + 1)])
    templates = []
    for _ in range(rng.randint(1, 5)):
        clause = ["x(i)"] if rng.random() < 0.5 else ["-x(i + 0)"]
        clause += ["'~" + t[1:] if rng.random() < 0.3 else t
                   for t in rng.sample(auxes, rng.randint(0, len(auxes)))]
        templates.append(clause)
    foralls = rng.choice([{"i": range(rng.randint(0, 7))}, {"i": [3, 0, 3, 1]},
                          {"i": range(2), "j": (5, 6, 7)}])
    weights = None if rng.random() < 0.5 else [rng.randint(0, 3) for _ in templates]
    return DumpArgs(templates, weights, foralls, write_type, rng.randint(0, 12),
                    rng.randint(10, (1 << 31) - 100), pb, bx, 0, {"x": Variable("x", {"a": 8}, 1)},
                    str(path), "w", None)


def reference_mapping(a, monkeypatch):
    with monkeypatch.context() as m:
        m.setattr(_compiled_dump, "try_dump", lambda job: None)
        return Dumper._dump_cnf(a)


@pytest.mark.parametrize("write_type", [WriteType.All, WriteType.Part])
def test_a_compiled_mapping_reads_as_the_evaluators_dictionary(tmp_path, monkeypatch,
                                                                 write_type):
    rng = random.Random(77 + write_type.value)
    for n in range(60):
        a = aux_job(rng, tmp_path / "f", write_type)
        expected = reference_mapping(DumpArgs(**vars(a)), monkeypatch)
        got = Dumper._dump_cnf(a)
        assert type(got) is _compiled_dump.AuxBlocks, a
        formed = got.materialise()
        assert list(formed.items()) == list(expected.items())
        assert pickle.dumps(formed, 5) == pickle.dumps(expected, 5)
        assert got.largest() == max(expected.values(), default=None)
        assert len(got) == len(expected) and list(got) == list(expected)
        assert all(got[key] == number for key, number in expected.items())
        # a pickled mapping travels as the dictionary itself
        travelled = pickle.loads(pickle.dumps(got))
        assert type(travelled) is dict and list(travelled.items()) == list(expected.items())


@pytest.mark.parametrize("key", [
    "_pbct_aux[0, 3, 01]", "_pbct_aux[0, 3, -0]", "_pbct_aux[0, 4, 0]", "_pbct_aux[0, 3, 2]",
    "_pbct_aux[0, 3, -1]", "_pbct_aux[1, 3, 0]", "_bxpr_aux[0, 3, 0]", "_pbct_aux[0,3,0]",
    "_pbct_aux[0, 3, 0] ", "_pbct_aux[0, 3]", "x[0]", 7, ("_pbct_aux[0, 3, 0]",),
])
def test_a_key_the_evaluator_would_not_form_is_not_in_the_mapping(key):
    blocks = _compiled_dump.AuxBlocks([(True, 0, 0), (False, 2, 3)], 2, 3, 100, 5)
    assert key not in blocks and blocks.number_of(key) is None
    with pytest.raises(KeyError):
        blocks[key]
    assert blocks["_pbct_aux[0, 3, 1]"] == 105 and blocks["_bxpr_aux[2, 3, 0]"] == 103


def test_an_empty_or_shrinking_block_numbering_has_the_right_largest_number():
    # a negative step puts the largest block first
    assert _compiled_dump.AuxBlocks([(True, 4, 4)], 3, 0, 50, -10).largest() == 54
    assert _compiled_dump.AuxBlocks([(True, 4, 4)], 0, 0, 50, 10).largest() is None
    assert _compiled_dump.AuxBlocks([], 9, 0, 50, 10).largest() is None
    assert dict(_compiled_dump.AuxBlocks([], 9, 0, 50, 10)) == {}


def test_a_parallel_dump_merges_its_jobs_in_order_when_read(tmp_path, monkeypatch):
    rng = random.Random(5)
    a = aux_job(rng, tmp_path, WriteType.Part)
    a.foralls = {"i": range(4)}
    jobs = []
    for start in range(0, len(a.template_constraint), 2):
        job = DumpArgs(**vars(a))
        job.template_constraint = a.template_constraint[start:start + 2]
        job.weights = None if a.weights is None else a.weights[start:start + 2]
        jobs.append(job)
    chain = One2ManyDumper.dump([DumpArgs(**vars(job)) for job in jobs], "p.hcnf")
    with monkeypatch.context() as m:
        m.setattr(_compiled_dump, "try_dump_all", lambda js: None)
        m.setattr(_compiled_dump, "try_dump", lambda job: None)
        expected = One2ManyDumper.dump([DumpArgs(**vars(job)) for job in jobs], "q.hcnf")
    assert type(chain) is _compiled_dump.MappingChain and expected
    assert list(chain.materialise().items()) == list(expected.items())
    assert pickle.dumps(chain.materialise(), 5) == pickle.dumps(expected, 5)
    travelled = pickle.loads(pickle.dumps(chain))
    assert type(travelled) is dict and list(travelled.items()) == list(expected.items())


# ----------------------------------------------------------------------
# Whole models: the same files whether mappings are formed at once or on reading
# ----------------------------------------------------------------------

PATHS = ["reference", "compiled", "compiled, mapping read"]


def set_path(m, path):
    if path == "reference":
        m.setattr(_compiled_dump, "try_dump", lambda a: None)
        m.setattr(_compiled_dump, "try_dump_all", lambda jobs: None)


def read(name):
    with open(name, "rb") as f:
        return f.read()


def grid_model(use_storage, wcnf, parallel, rows=7, cols=6):
    model = Model(ve.manager() if use_storage else None,
                  {"use_storage": use_storage, "min_clauses_for_parallel": 1}, "m")
    x = model.get_variables("x", r=rows, c=cols)
    i, j = model.get_indexes(["i", "j"])
    model.add_constraint(Implication(x[i, j], x[i, j + 1]), WriteType.Part, parallel,
                         i=range(rows), j=range(cols - 1))
    model.add_constraint(Sum(x[i, j], j=range(4)) <= 1, WriteType.Part, parallel, i=range(rows))
    model.add_constraint((x[i, 0] & x[i, 1]) | (x[i, 2] ^ x[i, 3]), WriteType.All, parallel,
                         i=range(rows))
    if wcnf:
        model.add_soft_constraint(Sum(x[i, 0], i=range(3)) + x[i, 1], 2, True, WriteType.Part,
                                  parallel, i=range(rows))
    return model, x, i


def mapping_file(model, read_mapping):
    data = read("m_mapping.pckl")
    # the file is the merged mapping pickled, whether it was read before or not
    if read_mapping:
        assert data == pickle.dumps(model.var_mapping().get_var_map(), pickle.HIGHEST_PROTOCOL)
    return data


def model_outputs(use_storage, wcnf, parallel, read_mapping):
    model, x, i = grid_model(use_storage, wcnf, parallel)
    outputs = []
    if read_mapping:
        model.var_mapping()
    if wcnf:
        model.build_wcnf(dump_mapping=True)
        outputs.append(mapping_file(model, read_mapping))
        outputs.append(model.cnf_storage().to_wcnf() if use_storage else read("m.wcnf"))
        return outputs
    model.add_target(Sum(x[i, 4], i=range(7)))
    # a target is encoded anew for every border
    for border in ([3] if use_storage else [5, 1, 3, 6]):
        model.build_cnf(dump_mapping=True, border=border, minimization=border % 2 == 1)
        outputs.append(mapping_file(model, read_mapping))
        outputs.append(model.cnf_storage().to_dimacs() if use_storage else read("m.cnf"))
    del model
    gc.collect()
    return outputs


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.parametrize("wcnf", [False, True], ids=["cnf", "wcnf"])
@pytest.mark.parametrize("use_storage", [False, True], ids=["files", "storage"])
def test_a_model_writes_the_same_bytes_and_mapping_file_whichever_path_numbers_it(
        tmp_path, monkeypatch, use_storage, wcnf, parallel):
    results = {}
    for path in PATHS:
        folder = tmp_path / path
        folder.mkdir()
        with monkeypatch.context() as m:
            m.chdir(folder)
            set_path(m, path)
            results[path] = model_outputs(use_storage, wcnf, parallel, "read" in path)
    assert results["compiled"] == results["reference"]
    assert results["compiled, mapping read"] == results["reference"]


def test_a_build_forms_no_mapping_unless_the_mapping_file_is_asked_for(workdir, monkeypatch):
    formed = []
    real = _compiled_dump.AuxBlocks.materialise
    monkeypatch.setattr(_compiled_dump.AuxBlocks, "materialise",
                        lambda self: formed.append(len(self)) or real(self))
    model, x, i = grid_model(False, False, False)
    model.build_cnf()
    assert formed == [] and read("m.cnf").startswith(b"p cnf ")
    model.build_cnf(dump_mapping=True)
    with open("m_mapping.pckl", "rb") as f:
        auxiliaries = [key for key in pickle.load(f) if key.startswith("_")]
    # each compiled job's mapping formed once, for the file
    assert len([n for n in formed if n]) == 2 and sum(formed) == len(auxiliaries) > 0


@pytest.mark.parametrize("entries, combinations, init, step, fits", [
    # the extremes of the offsets and of the block starts bound every number
    ([(True, 0, 5), (False, 1, -3), (True, 2, 9)], 4, 100, 20, True),
    ([(True, 0, 0), (True, 1, 2**63 - 101)], 1, 100, 1, True),
    ([(True, 0, 0), (True, 1, 2**63 - 100)], 1, 100, 1, False),
    ([(True, 1, 2**63 - 200), (True, 0, 0)], 2, 100, 100, False),
    ([(True, 0, -(2**63 - 101)), (False, 3, 7)], 1, 100, 1, True),
    ([(False, 3, 7), (True, 0, -(2**63 - 100))], 1, -200, 1, False),
    ([(True, 0, 1)], 3, -(2**63 - 40), 10, True),
    ([(True, 0, -100)], 3, -(2**63 - 40), 10, False),
])
def test_every_number_of_the_blocks_fits_or_the_mapping_is_refused(entries, combinations, init,
                                                                    step, fits):
    blocks = _compiled_dump.AuxBlocks(entries, combinations, 0, init, step)
    if not fits:
        with pytest.raises(ValueError, match="does not fit in 64 bits"):
            blocks.materialise()
        return
    expected = {}
    for k in range(combinations):
        for pbct, index, offset in entries:
            key = "{}[{}, 0, {}]".format("_pbct_aux" if pbct else "_bxpr_aux", index, k)
            expected[key] = init + k * step + offset
    got = blocks.materialise()
    assert list(got.items()) == list(expected.items())
    assert blocks.largest() == max(expected.values()) and len(blocks) == len(expected)
