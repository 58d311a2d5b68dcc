import dataclasses
import logging
import os
import pickle
import random

import pytest

import zantor.velt_engine as ve
from vorn_encoder.core.dumper import (
    DumpArgs,
    Dumper,
    Many2OneDumper,
    One2ManyDumper,
    One2OneDumper,
    WriteType,
)
from vorn_encoder.interface.variables import Variable

BOTH = [WriteType.All, WriteType.Part]


class RecordingStorage:
    """Stands for an engine storage where a test needs the exact calls."""

    def __init__(self):
        self.calls = []

    def add_hard_clause(self, literals):
        self.calls.append(("hard", list(literals)))

    def add_soft_clause(self, literals, weight):
        self.calls.append(("soft", list(literals), weight))


def job(tmp_path, templates, foralls=None, write_type=WriteType.All, weights=None,
        num_formula=0, init=100, pb=0, bx=0, variables=None, cnf_stor=None):
    variables = variables or {"x": Variable("x", {"i": 2, "j": 3}, 1)}
    return DumpArgs(
        template_constraint=templates,
        weights=weights,
        foralls=dict(foralls or {}),
        write_type=write_type,
        num_formula=num_formula,
        init_shift_variable=init,
        shift_pb_variable=pb,
        shift_bx_variable=bx,
        offset_shift_for_formula=0,
        eval_state={name: v.copy() for name, v in variables.items()},
        file_path=str(tmp_path),
        open_mode="w",
        cnf_stor=cnf_stor,
    )


def dump_lines(tmp_path, a, name="out.hcnf"):
    mapping = One2OneDumper.dump([a], name)
    with open(tmp_path / name) as f:
        return f.read().splitlines(), mapping


# x over i = 2, j = 3 from 1: x(i, j) = 1 + i + 2j
@pytest.mark.parametrize("write_type", BOTH)
def test_combinations_run_with_the_last_index_fastest(tmp_path, write_type):
    a = job(tmp_path, [["x(i,j)"], ["-x(i,j)"]], {"i": [0, 1], "j": [0, 1, 2]}, write_type)
    lines, _ = dump_lines(tmp_path, a)
    #            (i, j):  (0,0)     (0,1)     (0,2)     (1,0)     (1,1)     (1,2)
    assert lines == ["1 0", "-1 0", "3 0", "-3 0", "5 0", "-5 0",
                     "2 0", "-2 0", "4 0", "-4 0", "6 0", "-6 0"]


@pytest.mark.parametrize("write_type", BOTH)
@pytest.mark.parametrize(
    "k, line, keys",
    [
        (0, "14 -15 0", {"_pbct_aux[1, 4, 0]": 14, "_bxpr_aux[0, 4, 0]": 15}),
        (1, "19 -20 0", {"_pbct_aux[1, 4, 1]": 19, "_bxpr_aux[0, 4, 1]": 20}),
        (2, "24 -25 0", {"_pbct_aux[1, 4, 2]": 24, "_bxpr_aux[0, 4, 2]": 25}),
    ],
)
def test_auxiliaries_are_numbered_in_one_block_per_combination(tmp_path, write_type, k, line,
                                                               keys):
    # init 13, pb 2, bx 3, formula 4: combination k owns 13 + 5k ... 17 + 5k
    a = job(tmp_path, [["'_pbct_aux_1'", "'~_bxpr_aux_0'"]], {"i": [0, 1, 2]}, write_type,
            num_formula=4, init=13, pb=2, bx=3)
    lines, mapping = dump_lines(tmp_path, a)
    assert lines[k] == line
    assert keys.items() <= mapping.items()
    assert len(mapping) == 6


@pytest.mark.parametrize("write_type", BOTH)
def test_a_job_without_foralls_is_one_combination_numbered_zero(tmp_path, write_type):
    a = job(tmp_path, [["x(1,2)", "'_pbct_aux_0'"], ["'~_pbct_aux_0'", "'_bxpr_aux_1'"]],
            write_type=write_type, num_formula=7, init=20, pb=1, bx=2)
    lines, mapping = dump_lines(tmp_path, a)
    assert lines == ["6 20 0", "-20 22 0"]
    assert mapping == {"_pbct_aux[0, 7, 0]": 20, "_bxpr_aux[1, 7, 0]": 22}


@pytest.mark.parametrize("write_type", BOTH)
@pytest.mark.parametrize(
    "template, line",
    [
        (["y(5)", "-y(3)", "y(3)"], "-3 3 5 0"),
        (["y(3)", "-y(3)", "y(5)"], "3 -3 5 0"),
        (["-y(4)", "y(1)", "y(4)", "-y(1)"], "1 -1 -4 4 0"),
        (["y(2)", "y(2)"], "2 2 0"),
    ],
)
def test_literals_are_sorted_stably_by_absolute_value(tmp_path, write_type, template, line):
    a = job(tmp_path, [template], write_type=write_type,
            variables={"y": Variable("y", {"i": 6}, 0)})
    lines, _ = dump_lines(tmp_path, a)
    assert lines == [line]


@pytest.mark.parametrize("write_type", BOTH)
@pytest.mark.parametrize(
    "weights, line, call",
    [
        (None, "-3 5 0", ("hard", [-3, 5])),
        ([7], "7 -3 5 0", ("soft", [-3, 5], 7)),
    ],
)
def test_clause_lines_and_storage_clauses(tmp_path, write_type, weights, line, call):
    variables = {"y": Variable("y", {"i": 6}, 0)}
    a = job(tmp_path, [["y(5)", "-y(3)"]], write_type=write_type, weights=weights,
            variables=variables)
    One2OneDumper.dump([a], "out.hcnf")
    assert (tmp_path / "out.hcnf").read_text() == line + "\n"

    storage = RecordingStorage()
    a = job(tmp_path, [["y(5)", "-y(3)"]], write_type=write_type, weights=weights,
            variables=variables, cnf_stor=storage)
    One2OneDumper.dump([a], "unused.hcnf")
    assert storage.calls == [call]
    assert not (tmp_path / "unused.hcnf").exists()


@pytest.mark.parametrize("write_type", BOTH)
def test_soft_weights_follow_their_templates_in_every_combination(tmp_path, write_type):
    a = job(tmp_path, [["x(i,0)"], ["-x(i,1)"]], {"i": [0, 1, 1]}, write_type, weights=[2, 7])
    lines, _ = dump_lines(tmp_path, a, "out.scnf")
    assert [line.split()[0] for line in lines] == ["2", "7", "2", "7", "2", "7"]


@pytest.mark.parametrize("write_type", BOTH)
def test_a_soft_clause_of_weight_zero_is_left_out(tmp_path, write_type):
    a = job(tmp_path, [["x(i,0)"], ["-x(i,1)"], ["x(i,2)"]], {"i": [0, 1]}, write_type,
            weights=[3, 0, 5])
    lines, _ = dump_lines(tmp_path, a, "out.scnf")
    assert lines == ["3 1 0", "5 5 0", "3 2 0", "5 6 0"]


@pytest.mark.parametrize("write_type", BOTH)
def test_a_tseytin_index_past_the_block_warns_at_each_occurrence_after_combination_zero(
        tmp_path, write_type, caplog):
    # bx = 3: index 3 passes, index 4 warns in combinations 1 and 2, twice each
    a = job(tmp_path, [["'_bxpr_aux_3'", "'_bxpr_aux_4'"], ["'~_bxpr_aux_4'"]],
            {"i": [0, 1, 2]}, write_type, pb=0, bx=3)
    with caplog.at_level(logging.WARNING, logger="vorn_encoder"):
        dump_lines(tmp_path, a)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["Indefinite bxpr index"] * 4


@pytest.mark.parametrize("write_type", BOTH)
def test_a_job_without_auxiliaries_returns_an_empty_mapping(tmp_path, write_type):
    a = job(tmp_path, [["x(i,j)", "-x(0,j)"]], {"i": range(2), "j": range(3)}, write_type)
    lines, mapping = dump_lines(tmp_path, a)
    assert len(lines) == 6 and mapping == {}


@pytest.mark.parametrize("bad", [1, 0, "All", None])
def test_an_unsupported_write_type_is_refused_after_the_file_is_opened(tmp_path, bad, caplog):
    (tmp_path / "out.hcnf").write_text("old\n")
    a = job(tmp_path, [["x(0,0)"]], write_type=bad)
    with pytest.raises(TypeError, match="^Unsupported write type. Check the interpret_type value$"):
        One2OneDumper.dump([a], "out.hcnf")
    assert (tmp_path / "out.hcnf").read_text() == ""
    assert ("vorn_encoder", logging.CRITICAL,
            "Unsupported write type. Check the interpret_type value") in caplog.record_tuples


@pytest.mark.parametrize("write_type", BOTH)
@pytest.mark.parametrize("text", ["'foo'", "foo", "'~x'", "7"])
def test_a_literal_text_of_neither_form_is_refused_before_anything_is_written(
        tmp_path, write_type, text):
    (tmp_path / "out.hcnf").write_text("old\n")
    a = job(tmp_path, [["x(0,0)"], ["x(1,0)", text]], {"i": [0, 1]}, write_type)
    with pytest.raises(ValueError, match="neither a variable reference nor a quoted auxiliary"):
        One2OneDumper.dump([a], "out.hcnf")
    assert (tmp_path / "out.hcnf").read_text() == "old\n"


@pytest.mark.parametrize("write_type", BOTH)
def test_a_reference_that_numbers_to_zero_is_refused(tmp_path, write_type):
    a = job(tmp_path, [["z(0)"]], write_type=write_type,
            variables={"z": Variable("z", {"i": 2}, 0)})
    with pytest.raises(ValueError, match="literal 0"):
        One2OneDumper.dump([a], "out.hcnf")


@pytest.mark.parametrize("write_type", BOTH)
def test_evaluation_errors_reach_the_caller(tmp_path, write_type):
    a = job(tmp_path, [["x(i)"]], {"i": [0]}, write_type)
    with pytest.raises(TypeError):
        One2OneDumper.dump([a], "out.hcnf")
    a = job(tmp_path, [["w(i)"]], {"i": [0]}, write_type)
    with pytest.raises(NameError):
        One2OneDumper.dump([a], "out.hcnf")


def test_the_expansion_evaluates_index_arithmetic_and_ranges(tmp_path):
    templates = [["x(i,j)", "-x(i + 1,j)"], ["'~_bxpr_aux_0'", "x(i,j)"]]
    for write_type in BOTH:
        a = job(tmp_path, templates, {"i": range(0, 1), "j": [0, 2]}, write_type, bx=1, init=50)
        lines, _ = dump_lines(tmp_path, a, "out_{}.hcnf".format(write_type.name))
        assert lines == ["1 -2 0", "1 -50 0", "5 -6 0", "5 -51 0"]


# ------------------------------------------------------------------ strategies

def test_one_to_many_writes_one_chunk_file_per_job(tmp_path):
    jobs = [job(tmp_path, [["x({},0)".format(i)]]) for i in range(2)] + [job(tmp_path, [["x(0,1)"]])]
    One2ManyDumper.dump(jobs, "part_00002.hcnf")
    names = ["chunk_{:05}_part_00002.hcnf".format(i) for i in range(3)]
    assert sorted(os.listdir(tmp_path)) == names
    assert [(tmp_path / n).read_text() for n in names] == ["1 0\n", "2 0\n", "3 0\n"]
    assert [a.file_path for a in jobs] == [str(tmp_path / n) for n in names]
    assert [a.open_mode for a in jobs] == ["w"] * 3


def test_many_to_one_appends_the_jobs_in_list_order(tmp_path):
    (tmp_path / "part.hcnf").write_text("9 0\n")
    jobs = [job(tmp_path, [["x(0,0)"], ["x(1,0)"], ["x(0,1)"]]), job(tmp_path, [["x(1,1)"], ["x(0,2)"]])]
    Many2OneDumper.dump(jobs, "part.hcnf")
    assert (tmp_path / "part.hcnf").read_text().splitlines() == ["9 0", "1 0", "2 0", "3 0", "4 0", "5 0"]
    assert [a.open_mode for a in jobs] == ["a", "a"]


def test_one_to_one_replaces_what_the_file_held(tmp_path):
    (tmp_path / "target.tcnf").write_text("9 0\n8 0\n")
    a = job(tmp_path, [["x(1,2)"]])
    One2OneDumper.dump([a], "target.tcnf")
    assert (tmp_path / "target.tcnf").read_text() == "6 0\n"
    assert a.open_mode == "w" and a.file_path == str(tmp_path / "target.tcnf")


@pytest.mark.parametrize("dumper", [Many2OneDumper, One2OneDumper, One2ManyDumper])
def test_a_later_job_wins_on_an_equal_key_and_an_empty_list_writes_nothing(tmp_path, dumper):
    # both jobs number _pbct_aux_0 of formula 3, combination 0, from their own init
    jobs = [job(tmp_path, [["'_pbct_aux_0'", "'_pbct_aux_1'"]], num_formula=3, init=5, pb=2),
            job(tmp_path, [["'_pbct_aux_1'"]], num_formula=3, init=6, pb=2)]
    if dumper is One2OneDumper:
        mapping = _merge_of_singles(jobs)
    else:
        mapping = dumper.dump(jobs, "out.hcnf")
    assert mapping == {"_pbct_aux[0, 3, 0]": 5, "_pbct_aux[1, 3, 0]": 7}
    assert dumper.dump([], "empty.hcnf") == {}
    assert not (tmp_path / "empty.hcnf").exists()


def _merge_of_singles(jobs):
    merged = {}
    for a in jobs:
        merged.update(One2OneDumper.dump([a], "out.hcnf"))
    return merged


def test_the_dumper_is_abstract():
    with pytest.raises(TypeError):
        Dumper()


def test_an_error_in_the_worker_reaches_the_caller(tmp_path):
    jobs = [job(tmp_path, [["x(0,0)"]]), job(tmp_path, [["x(i,5)"]], {"i": [0]})]
    with pytest.raises(IndexError, match="out of range"):
        One2ManyDumper.dump(jobs, "part_00000.hcnf")


def test_an_unsupported_write_type_in_the_worker_reaches_the_caller(tmp_path):
    with pytest.raises(TypeError, match="Unsupported write type"):
        One2ManyDumper.dump([job(tmp_path, [["x(0,0)"]], write_type=1)], "p.hcnf")


# ------------------------------------------------------------------ record

def test_dump_args_needs_all_thirteen_fields_and_builds_by_name_or_position(tmp_path):
    a = job(tmp_path, [["x(0,0)"]])
    values = [getattr(a, f.name) for f in dataclasses.fields(DumpArgs)]
    assert len(values) == 13
    assert DumpArgs(*values) == a
    with pytest.raises(TypeError):
        DumpArgs(*values[:12])
    assert (WriteType.All.value, WriteType.Part.value) == (0, 1)


def test_dump_args_survive_serialisation_with_variables_and_storage(tmp_path):
    storage = ve.wcnf_storage()
    storage.add_hard_clause([1, -2])
    a = job(tmp_path, [["x(i,0)"]], {"i": range(2)}, cnf_stor=storage)
    b = pickle.loads(pickle.dumps(a, pickle.HIGHEST_PROTOCOL))
    assert b.eval_state["x"](1, 2) == a.eval_state["x"](1, 2) == 6
    assert b.foralls == a.foralls and b.template_constraint == a.template_constraint
    assert b.cnf_stor.get_hard_clauses() == [[1, -2]]
    assert pickle.loads(pickle.dumps(job(tmp_path, [["x(0,0)"]]))).cnf_stor is None


# ------------------------------------------------------------------ equivalence

def random_job_parts(seed):
    """Templates over x(i, j) and y(k) with auxiliaries, and their foralls."""
    rng = random.Random(seed)
    pb, bx = rng.randint(0, 3), rng.randint(0, 3)
    refs = ["x(i,j)", "x(i,0)", "x(1 - i,j)", "y(j)", "y(2 * i + 1)"]
    auxes = (["_pbct_aux_{}".format(n) for n in range(pb)]
             + ["_bxpr_aux_{}".format(n) for n in range(bx)])
    templates = []
    for _ in range(rng.randint(1, 6)):
        clause = []
        for _ in range(rng.randint(1, 4)):
            if auxes and rng.random() < 0.4:
                clause.append("'" + rng.choice(["", "~"]) + rng.choice(auxes) + "'")
            else:
                clause.append(rng.choice(["", "-"]) + rng.choice(refs))
        templates.append(clause)
    foralls = {"i": [0, 1], "j": rng.choice([range(3), [2, 0], range(0)])}
    return templates, foralls, pb, bx


VARIABLES = {"x": Variable("x", {"i": 2, "j": 3}, 1), "y": Variable("y", {"k": 4}, 7)}


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("soft", [False, True])
def test_both_write_types_and_both_modes_give_the_same_clauses(tmp_path, seed, soft):
    templates, foralls, pb, bx = random_job_parts(seed)
    weights = [seed % 3 + c for c in range(len(templates))] if soft else None
    results = []
    for write_type in BOTH:
        def make(cnf_stor=None):
            return job(tmp_path, templates, foralls, write_type, weights, num_formula=seed,
                       init=11, pb=pb, bx=bx, variables=VARIABLES, cnf_stor=cnf_stor)
        lines, file_mapping = dump_lines(tmp_path, make(), "f_{}.hcnf".format(write_type.name))
        storage = ve.wcnf_storage()
        stor_mapping = One2OneDumper.dump([make(storage)], "unused.hcnf")
        if soft:
            stored = [" ".join(map(str, [w] + c + [0])) for c, w in
                      zip(storage.get_soft_clauses(), storage.get_soft_weights())]
        else:
            stored = [" ".join(map(str, c + [0])) for c in storage.get_hard_clauses()]
        assert stored == lines and stor_mapping == file_mapping
        results.append((lines, file_mapping))
    assert results[0] == results[1]
    n = 2 * len(foralls["j"])
    assert len(results[0][0]) == n * len(templates) - n * (weights or [1]).count(0)


@pytest.mark.parametrize("write_type", BOTH)
def test_a_parallel_dump_brings_back_the_storage_clauses_of_every_chunk(tmp_path, write_type):
    templates, foralls, pb, bx = random_job_parts(3)
    chunks = [templates[:2], templates[2:]]
    serial, parallel = [], []
    for chunk in chunks:
        for group in (serial, parallel):
            group.append(job(tmp_path, chunk, foralls, write_type, pb=pb, bx=bx, init=30,
                             variables=VARIABLES, cnf_stor=ve.wcnf_storage()))
    serial_mapping = {}
    for a in serial:
        serial_mapping.update(One2OneDumper.dump([a], "unused.hcnf"))
    assert One2ManyDumper.dump(parallel, "part_00000.hcnf") == serial_mapping
    for s, p in zip(serial, parallel):
        assert p.cnf_stor.get_hard_clauses() == s.cnf_stor.get_hard_clauses()
    assert sum(p.cnf_stor.num_hard_clauses() for p in parallel) > 0
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
def test_jobs_run_in_a_worker_process_bring_back_their_files_storages_and_mappings(
        tmp_path, monkeypatch, storage):
    from vorn_encoder.core import _compiled_dump
    monkeypatch.setattr(_compiled_dump, "try_dump_all", lambda jobs: None)  # to the pool
    templates, foralls, pb, bx = random_job_parts(5)
    chunks = [templates[:3], templates[3:]]

    def records(folder):
        folder.mkdir()
        return [job(folder, chunk, foralls, WriteType.Part, pb=pb, bx=bx, init=30,
                    variables=VARIABLES, cnf_stor=ve.wcnf_storage() if storage else None)
                for chunk in chunks]

    serial, parallel = records(tmp_path / "serial"), records(tmp_path / "pool")
    serial_mapping = {}
    for idx, a in enumerate(serial):
        serial_mapping.update(One2OneDumper.dump([a], "chunk_{:05}_p.hcnf".format(idx)))
    assert One2ManyDumper.dump(parallel, "p.hcnf") == serial_mapping
    if storage:
        for s, p in zip(serial, parallel):
            assert p.cnf_stor.get_hard_clauses() == s.cnf_stor.get_hard_clauses()
        assert sum(p.cnf_stor.num_hard_clauses() for p in parallel) > 0
    else:
        for s, p in zip(serial, parallel):
            with open(s.file_path) as fs, open(p.file_path) as fp:
                assert fp.read() == fs.read()
        assert sorted(os.listdir(tmp_path / "pool")) == ["chunk_00000_p.hcnf",
                                                         "chunk_00001_p.hcnf"]


def test_a_worker_that_dies_ends_the_dump_with_an_error_not_a_hang(tmp_path):
    a = job(tmp_path, [['x(__import__("os")._exit(3),0)']])
    with pytest.raises(Exception, match="terminated abruptly"):
        One2ManyDumper.dump([a], "part_00000.hcnf")


@pytest.mark.parametrize("write_type", BOTH)
def test_every_reference_occurrence_is_evaluated_once_in_walk_order(tmp_path, caplog,
                                                                      write_type):
    # a repeated text is evaluated at each occurrence; All evaluates the clause of
    # weight 0 too (it writes nothing of it), Part skips it
    templates = [["x(i,j)", "-x(i,0)"], ["x(1,j)"], ["x(i,j)"]]
    a = job(tmp_path, templates, {"i": [1, 0], "j": [2]}, write_type, weights=[1, 0, 2])
    with caplog.at_level(logging.DEBUG, logger="vorn_encoder"):
        lines, _ = dump_lines(tmp_path, a)
    calls = [r.getMessage().rpartition(" with ")[2] for r in caplog.records
             if "template variable called" in r.getMessage()]
    per_combination = {WriteType.All: ["(i, j)", "(i, 0)", "(1, j)", "(i, j)"],
                       WriteType.Part: ["(i, j)", "(i, 0)", "(i, j)"]}[write_type]
    expected = [text.replace("i", str(i)).replace("j", "2")
                for i in (1, 0) for text in per_combination]
    assert calls == expected
    assert lines == ["1 -2 6 0", "2 6 0", "1 -1 5 0", "2 5 0"]
