import collections
import errno
import os

import pytest

from zantor.velt_engine import bxpr as bx
from vorn_encoder._exceptions import BuildError
from vorn_encoder.core import formula_container as fc
from vorn_encoder.core.dumper import WriteType
from vorn_encoder.core.formula_container import FormulaContainer
from vorn_encoder.interface.variables import Variable

CTX = bx.Context()
v = CTX.get_var


def variables():
    # x(i, j) = 1 + i + 3j (numbers 1..12), y(i) = 13 + i; next free number 16
    return {"x": Variable("x", {"i": 3, "j": 4}, 1), "y": Variable("y", {"i": 3}, 13)}


@pytest.fixture
def workdir(workdir):
    # A bare container writes its part files into "tmp", which only a Model makes.
    os.mkdir("tmp")
    return workdir


def container(threshold=1, storage=False):
    return FormulaContainer("tmp", variables(), 16, threshold, storage)


def units(*names):
    """A conjunction of unit clauses, one per reference text."""
    return bx.and_([v(name) for name in names])


def read_formula(path):
    with open(path) as f:
        header = f.readline().split()
        return header, [line.rstrip("\n") for line in f]


def queued(c):
    return c._list_hard_constraint_dump_args


def tmp_files():
    return sorted(os.listdir("tmp"))


# ------------------------------------------------------------------ templates

@pytest.mark.parametrize(
    "formula, templates",
    [
        (bx.and_([bx.or_s([v("x(i,j)"), ~v("x(i + 1,j)")]),
                  bx.or_s([~v("_bxpr_aux_0"), v("y(i)")]), ~v("_pbct_aux_2")]),
         [["x(i,j)", "-x(i + 1,j)"], ["'~_bxpr_aux_0'", "y(i)"], ["'~_pbct_aux_2'"]]),
        (bx.or_s([v("x(i,j)"), v("_pbct_aux_0")]), [["x(i,j)", "'_pbct_aux_0'"]]),
        (v("x(i,j)"), [["x(i,j)"]]),
        (~v("x(i,j)"), [["-x(i,j)"]]),
        (v("_bxpr_aux_0"), [["'_bxpr_aux_0'"]]),
        (units("y(0)", "y(1)", "y(2)", "y(0)"), [["y(0)"], ["y(1)"], ["y(2)"], ["y(0)"]]),
    ],
)
def test_formulas_become_clause_templates_in_argument_order(workdir, formula, templates):
    c = container()
    c.add_hard_constraint(formula, {"i": [0], "j": [0]}, 3, 1)
    assert queued(c)[0].template_constraint == templates


# ------------------------------------------------------------------ queue and counters

def test_threshold_one_writes_each_formula_when_the_next_arrives(workdir):
    c = container(threshold=1)
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    assert tmp_files() == []
    c.add_hard_constraint(units("x(1,0)"), {}, 0, 0)
    assert tmp_files() == ["part_00000.hcnf"]
    c.add_hard_constraint(units("x(2,0)"), {}, 0, 0)
    assert tmp_files() == ["part_00000.hcnf", "part_00001.hcnf"]
    c.build_cnf_formula("out")
    assert tmp_files() == ["part_00000.hcnf", "part_00001.hcnf", "part_00002.hcnf"]
    assert read_formula("out.cnf") == (["p", "cnf", "15", "3"], ["1 0", "2 0", "3 0"])


def test_a_queue_is_written_when_a_formula_finds_it_at_the_threshold(workdir):
    c = container(threshold=10)
    four = units("x(0,0)", "x(1,0)", "x(2,0)", "x(0,1)")
    counts = []
    for _ in range(4):
        c.add_hard_constraint(four, {}, 0, 0)
        counts.append((c._cur_count_clauses_hard_constraints, len(queued(c)), tmp_files()))
    assert counts == [(4, 1, []), (8, 2, []), (12, 3, []),
                      (4, 1, ["part_00000.hcnf"])]
    with open("tmp/part_00000.hcnf") as f:
        assert len(f.readlines()) == 12


@pytest.mark.parametrize(
    "foralls, clauses, next_free",
    [
        ({"i": range(2), "j": range(5)}, 30, 16 + 10 * 3),
        ({}, 3, 16 + 3),
        ({"i": range(0), "j": range(5)}, 0, 16),
    ],
)
def test_counters_move_by_combinations_times_templates(workdir, foralls, clauses, next_free):
    c = container()
    c.add_hard_constraint(units("x(0,0)", "x(1,0)", "x(2,0)"), foralls, 1, 2)
    assert (c.num_clauses, c._cur_init_shift_variable, c._num_formula) == (clauses, next_free, 1)


def test_a_queue_of_formulas_without_combinations_writes_nothing(workdir):
    c = container()
    for _ in range(2):
        c.add_hard_constraint(units("x(i,0)"), {"i": []}, 0, 0)
    c.build_cnf_formula("out")
    assert tmp_files() == [] and len(queued(c)) == 2
    assert read_formula("out.cnf") == (["p", "cnf", "15", "0"], [])


def test_a_parallel_formula_takes_the_current_file_index_ahead_of_the_queue(workdir, monkeypatch):
    monkeypatch.setattr(fc.os, "cpu_count", lambda: 4)
    c = container()
    c.add_hard_constraint(units("y(0)"), {}, 0, 0)
    ten = units(*["x({},{})".format(i, j) for j in range(4) for i in range(3)][:10])
    c.add_hard_constraint(ten, {}, 2, 0, WriteType.All, parallel=True)
    assert tmp_files() == ["chunk_{:05}_part_00000.hcnf".format(k) for k in range(4)]
    assert len(queued(c)) == 1 and c._cur_index_file_hard_constr == 1
    c.build_cnf_formula("out")
    assert tmp_files()[-1] == "part_00001.hcnf"
    header, lines = read_formula("out.cnf")
    # the chunks' clauses stand ahead of the queued formula added before them
    assert lines == ["{} 0".format(n) for n in range(1, 11)] + ["13 0"]
    assert header == ["p", "cnf", "15", "11"]
    assert c._cur_init_shift_variable == 16 + 2


def test_parallel_chunks_share_numbering_and_split_templates_and_weights(workdir, monkeypatch):
    monkeypatch.setattr(fc.os, "cpu_count", lambda: 4)
    captured = []
    monkeypatch.setattr(fc.One2ManyDumper, "dump",
                        classmethod(lambda cls, jobs, name: captured.append((jobs, name)) or {}))
    c = container()
    names = ["x({},0)".format(i) for i in range(3)] + ["x({},1)".format(i) for i in range(3)]
    c.add_soft_formula(units(*names, "x(0,2)", "x(1,2)", "x(2,2)", "x(0,3)"),
                       list(range(10, 20)), {}, 0, 0, parallel=True)
    jobs, name = captured[0]
    assert name == "part_00000.scnf"
    assert [len(j.template_constraint) for j in jobs] == [3, 3, 3, 1]
    assert jobs[1].weights == [13, 14, 15]
    assert {(j.num_formula, j.init_shift_variable) for j in jobs} == {(0, 16)}
    assert jobs[0].eval_state["x"] is not jobs[1].eval_state["x"]


@pytest.mark.parametrize("templates, processors, sizes",
                         [(10, 4, [3, 3, 3, 1]), (8, 4, [3, 3, 2]), (3, 8, [1, 1, 1])])
def test_chunk_sizes(workdir, monkeypatch, templates, processors, sizes):
    monkeypatch.setattr(fc.os, "cpu_count", lambda: processors)
    c = container()
    formula = units(*["x({},{})".format(i, j) for j in range(4) for i in range(3)][:templates])
    jobs, used, count = c._FormulaContainer__parallel_add_constraint(
        formula, None, {"i": range(2)}, 1, 2, WriteType.All)
    assert [len(j.template_constraint) for j in jobs] == sizes
    assert [j.offset_shift_for_formula for j in jobs] == [3 * sum(sizes[:k])
                                                          for k in range(len(sizes))]
    assert (used, count) == (2 * 3, 2 * templates)


def test_the_weight_limit_counts_every_instantiated_soft_clause(workdir):
    c = container()
    c.add_soft_formula(units("x(i,0)", "x(i,1)"), [3, 5], {"i": range(2), "j": range(2)}, 0, 0)
    assert c.hard_weight == 1 + (3 + 5) * 4
    c.add_soft_formula(units("y(0)"), [0], {}, 0, 0)
    assert c.hard_weight == 33 and c.num_clauses == 8


# ------------------------------------------------------------------ builds

def test_a_cnf_holds_the_hard_parts_then_the_target_and_counts_both(workdir):
    c = container()
    c.add_hard_constraint(bx.and_([bx.or_s([v("x(i,0)"), ~v("y(i)")])]), {"i": range(3)}, 0, 0)
    target = bx.and_([bx.or_s([v("_bxpr_aux_0"), v("x(2,3)")]), ~v("_bxpr_aux_0")])
    c.add_target_constraint(target, {}, 0, 1)
    c.build_cnf_formula("out")
    header, lines = read_formula("out.cnf")
    assert header == ["p", "cnf", "16", "5"]
    assert lines == ["1 -13 0", "2 -14 0", "3 -15 0", "12 16 0", "-16 0"]
    assert c.mapping["_bxpr_aux[0, 1, 0]"] == 16


def test_a_second_border_reuses_the_target_numbers_and_replaces_its_count(workdir):
    c = container()
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    first = bx.and_([bx.or_s([v("_pbct_aux_0"), v("x(1,0)")]), v("_pbct_aux_1")])
    second = bx.and_([bx.or_s([~v("_pbct_aux_0"), v("x(2,0)")])])
    c.add_target_constraint(first, {}, 2, 0)
    c.build_cnf_formula("one")
    c.reset_target()
    c.add_target_constraint(second, {}, 2, 0)
    c.build_cnf_formula("two")
    c.reset_target()
    assert read_formula("one.cnf") == (["p", "cnf", "17", "3"], ["1 0", "2 16 0", "17 0"])
    assert read_formula("two.cnf") == (["p", "cnf", "17", "2"], ["1 0", "3 -16 0"])
    assert (c._num_formula, c.num_clauses) == (1, 1)
    assert tmp_files() == ["part_00000.hcnf"]


def test_a_build_after_a_dropped_target_counts_no_target_clause(workdir):
    c = container()
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    c.add_target_constraint(units("x(1,0)", "x(2,0)"), {}, 0, 0)
    c.build_cnf_formula("one")
    c.reset_target()
    # the next border's target is always true: the model hands over nothing
    c.build_cnf_formula("two")
    assert read_formula("two.cnf") == (["p", "cnf", "15", "1"], ["1 0"])


def test_a_parallel_target_is_written_in_chunks_and_removed_by_reset(workdir, monkeypatch):
    monkeypatch.setattr(fc.os, "cpu_count", lambda: 2)
    c = container()
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    c.add_target_constraint(units("x(1,0)", "x(2,0)", "y(0)"), {}, 0, 0, parallel=True)
    c.build_cnf_formula("out")
    assert tmp_files() == ["chunk_00000_target_00000.tcnf", "chunk_00001_target_00000.tcnf",
                           "part_00000.hcnf"]
    assert read_formula("out.cnf") == (["p", "cnf", "15", "4"], ["1 0", "2 0", "3 0", "13 0"])
    c.reset_target()
    assert tmp_files() == ["part_00000.hcnf"]


def test_a_wcnf_prefixes_hard_lines_and_copies_soft_lines_without_the_target(workdir):
    c = container()
    c.add_hard_constraint(bx.and_([bx.or_s([v("x(0,0)"), ~v("x(1,0)")])]), {}, 0, 0)
    c.add_soft_formula(units("y(i)", "x(i,1)"), [2, 7], {"i": range(2)}, 0, 0)
    c.add_soft_formula(units("x(0,2)"), [5], {}, 0, 0)
    c.build_wcnf_formula("out")
    assert read_formula("out.wcnf") == (
        ["p", "wcnf", "15", "6"],
        ["h 1 -2 0", "2 13 0", "7 4 0", "2 14 0", "7 5 0", "5 7 0"])
    assert c.hard_weight == 1 + 9 * 2 + 5


def test_storage_builds_complete_the_storage_and_write_no_file(workdir):
    c = container(storage=True)
    c.add_hard_constraint(bx.and_([bx.or_s([v("x(i,0)"), v("_bxpr_aux_0")])]), {"i": range(3)}, 0, 1)
    c.add_target_constraint(units("y(0)"), {}, 0, 0)
    c.build_cnf_formula("model")
    s = c.cnf_storage()
    assert (s.get_model_name(), s.get_variable_count(), s.get_clause_count()) == ("model", 18, 4)
    # the target is merged when it is added, the queued hard formula at the build
    assert s.get_hard_clauses() == [[13], [1, 16], [2, 17], [3, 18]]
    c.reset_target()
    assert s.get_clause_count() == 4 and os.listdir(".") == ["tmp"] and tmp_files() == []

    w = container(storage=True)
    w.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    w.add_soft_formula(units("y(i)"), [3], {"i": range(2)}, 0, 0)
    w.build_wcnf_formula("soft")
    s = w.cnf_storage()
    assert (s.get_clause_count(), s.get_weight_limit()) == (3, 7)
    assert s.get_soft_clauses() == [[13], [14]] and s.get_soft_weights() == [3, 3]


def test_a_second_target_in_storage_mode_counts_every_stored_target_clause(workdir):
    c = container(storage=True)
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    c.add_target_constraint(units("y(0)"), {}, 0, 0)
    c.build_cnf_formula("m")
    c.reset_target()
    c.add_target_constraint(units("y(1)", "y(2)"), {}, 0, 0)
    c.build_cnf_formula("m")
    s = c.cnf_storage()
    assert s.get_clause_count() == s.num_hard_clauses() == 4


@pytest.mark.parametrize("storage", [False, True])
def test_an_empty_mapping_leaves_an_earlier_output_intact(workdir, storage):
    c = FormulaContainer("tmp", {}, 1, 1, storage)
    with open("out.cnf", "w") as f:
        f.write("p cnf 1 1\n1 0\n")
    if storage:
        c.build_cnf_formula("out")
        assert c.cnf_storage().get_variable_count() == 0
    else:
        with pytest.raises(ValueError, match="mapping is empty"):
            c.build_cnf_formula("out")
        with pytest.raises(ValueError, match="mapping is empty"):
            c.build_wcnf_formula("out")
    assert read_formula("out.cnf") == (["p", "cnf", "1", "1"], ["1 0"])


def build_every_kind(parallel_target=False):
    """Hard parts (queued and parallel) with a target in a CNF, a soft part in a WCNF."""
    c = container()
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    c.add_hard_constraint(units("x(0,1)", "x(0,2)", "x(0,3)"), {}, 0, 0, parallel=True)
    c.add_target_constraint(units("x(1,0)", "x(2,0)"), {}, 0, 0, parallel=parallel_target)
    c.build_cnf_formula("out")
    c.reset_target()
    soft = container()
    soft.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    soft.add_soft_formula(units("y(0)"), [2], {}, 0, 0)
    soft.build_wcnf_formula("out")
    return c, soft, read_formula("out.cnf"), read_formula("out.wcnf")


STALE_FILES = {"part_00000.hcnf": "99 0\n", "part_00001.hcnf": "98 0\n",
               "chunk_00000_part_00001.hcnf": "97 0\n", "part_00000.scnf": "5 96 0\n",
               "target.tcnf": "95 0\n", "target_00000.tcnf": "94 0\n",
               "chunk_00000_target_00000.tcnf": "93 0\n", "other.tcnf": "92 0\n"}


@pytest.mark.parametrize("parallel_target", [False, True])
def test_files_of_other_runs_are_neither_assembled_nor_overwritten_nor_removed(
        workdir, monkeypatch, parallel_target):
    monkeypatch.setattr(fc.os, "cpu_count", lambda: 2)
    alone = build_every_kind(parallel_target)[2:]
    for name in os.listdir("tmp"):
        os.remove(os.path.join("tmp", name))
    for name, text in STALE_FILES.items():
        with open(os.path.join("tmp", name), "w") as f:
            f.write(text)
    c, soft, cnf, wcnf = build_every_kind(parallel_target)
    # the same bytes as a build in a directory of its own
    assert (cnf, wcnf) == alone
    assert cnf == (["p", "cnf", "15", "6"], ["4 0", "7 0", "10 0", "1 0", "2 0", "3 0"])
    assert wcnf == (["p", "wcnf", "15", "2"], ["h 1 0", "2 13 0"])
    for name, text in STALE_FILES.items():
        with open(os.path.join("tmp", name)) as f:
            assert f.read() == text
    # a name that is taken is skipped for the next free number; the target's files are gone
    assert [os.path.basename(p) for p in c.written_files()] == [
        "chunk_00000_part_00000.hcnf", "chunk_00001_part_00000.hcnf", "part_00002.hcnf"]
    assert [os.path.basename(p) for p in soft.written_files()] == [
        "part_00001.scnf", "part_00003.hcnf"]


@pytest.fixture
def full_disk_for(monkeypatch):
    """Writing a job of the given formula numbers fails as a full disk does."""
    numbers = set()
    dump = fc.Many2OneDumper.dump.__func__

    def failing_dump(cls, jobs, name):
        if any(job.num_formula in numbers for job in jobs):
            raise OSError(errno.ENOSPC, "No space left on device")
        return dump(cls, jobs, name)

    monkeypatch.setattr(fc.Many2OneDumper, "dump", classmethod(failing_dump))
    return numbers


@pytest.mark.parametrize("storage", [False, True])
def test_a_job_whose_write_fails_stays_queued_and_every_build_refuses_until_it_is_written(
        workdir, full_disk_for, storage):
    c = container(threshold=10, storage=storage)
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    c.add_hard_constraint(units("x(1,0)"), {}, 0, 0, label="the constraint of line 7")
    c.add_hard_constraint(units("x(2,0)"), {}, 0, 0)
    failing = queued(c)[1]
    full_disk_for.add(failing.num_formula)
    for _ in range(2):
        with pytest.raises(BuildError, match="the constraint of line 7 .OSError") as refused:
            c.build_cnf_formula("out")
        assert isinstance(refused.value.__cause__, OSError)
        assert queued(c) == [failing] and c.num_clauses == 3
    c.add_hard_constraint(units("x(0,1)"), {}, 0, 0)
    full_disk_for.clear()  # whatever kept it from being written is gone
    c.build_cnf_formula("out")
    assert queued(c) == []
    if storage:
        assert sorted(c.cnf_storage().get_hard_clauses()) == [[1], [2], [3], [4]]
    else:
        header, lines = read_formula("out.cnf")
        assert header == ["p", "cnf", "15", "4"] and sorted(lines) == ["1 0", "2 0", "3 0", "4 0"]


def test_a_flush_whose_write_fails_when_a_formula_is_added_takes_that_formula_in(
        workdir, full_disk_for):
    c = container(threshold=1)
    c.add_hard_constraint(units("x(0,0)"), {}, 0, 0)
    full_disk_for.add(0)
    c.add_hard_constraint(units("x(1,0)"), {}, 0, 0)  # writes the queue, which fails
    assert [job.num_formula for job in queued(c)] == [0, 1]
    with pytest.raises(BuildError, match="formula 0 .OSError"):
        c.build_cnf_formula("out")
    assert [job.num_formula for job in queued(c)] == [0]  # the second one is written


class HostTimeout(Exception):
    """What a host's time-out handler raises."""


@pytest.mark.parametrize("storage", [False, True])
@pytest.mark.parametrize("error", [NameError, HostTimeout, KeyboardInterrupt])
def test_any_other_failure_of_a_flush_reaches_the_caller_unchanged_with_the_queue_as_it_was(
        workdir, monkeypatch, storage, error):
    c = container(threshold=10, storage=storage)
    for i in range(3):
        c.add_hard_constraint(units("x({},0)".format(i)), {}, 0, 0)
    jobs = list(queued(c))
    dump = fc.Many2OneDumper.dump.__func__
    calls = []

    def interrupted_dump(cls, jobs, name):
        calls.append(len(jobs))
        if len(calls) == 1:
            raise error("cut short")
        return dump(cls, jobs, name)

    monkeypatch.setattr(fc.Many2OneDumper, "dump", classmethod(interrupted_dump))
    with pytest.raises(error, match="cut short"):
        c.build_cnf_formula("out")
    # tried once, never job by job, and nothing of it kept
    assert calls == [3] and queued(c) == jobs and c.num_clauses == 3
    assert tmp_files() == [] and c.written_files() == []
    c.build_cnf_formula("out")
    assert queued(c) == []
    if storage:
        assert sorted(c.cnf_storage().get_hard_clauses()) == [[1], [2], [3]]
    else:
        header, lines = read_formula("out.cnf")
        assert header == ["p", "cnf", "15", "3"] and sorted(lines) == ["1 0", "2 0", "3 0"]


def test_the_mapping_starts_with_the_display_names_and_a_later_dump_wins(workdir):
    c = container()
    assert list(c.mapping)[:2] == ["x[0, 0]", "x[0, 1]"] and c.mapping["y[2]"] == 15
    # a target for one border numbers a pseudo-Boolean and a Tseytin auxiliary ...
    c.add_target_constraint(units("_pbct_aux_0", "_bxpr_aux_0"), {}, 1, 1)
    assert c.mapping["_pbct_aux[0, 0, 0]"] == 16 and c.mapping["_bxpr_aux[0, 0, 0]"] == 17
    c.reset_target()
    # ... the next one the Tseytin auxiliary alone: it takes the number anew, in its place
    c.add_target_constraint(units("_bxpr_aux_0"), {}, 0, 1)
    assert list(c.mapping.items())[-2:] == [("_pbct_aux[0, 0, 0]", 16), ("_bxpr_aux[0, 0, 0]", 16)]
    assert len(c.mapping) == 17


@pytest.mark.parametrize("write_type", [WriteType.All, WriteType.Part])
@pytest.mark.parametrize("foralls", [{"i": [1]}, {"i": range(2)}])
def test_a_parallel_dump_gives_the_same_formula_as_a_serial_one(workdir, monkeypatch,
                                                                 write_type, foralls):
    monkeypatch.setattr(fc.os, "cpu_count", lambda: 3)
    formula = bx.and_([bx.or_s([v("x(i,0)"), ~v("_bxpr_aux_0")]),
                       bx.or_s([v("_bxpr_aux_0"), v("_pbct_aux_1"), ~v("y(i)")]),
                       bx.or_s([~v("x(i,1)"), v("x(i,2)")]),
                       bx.or_s([v("_pbct_aux_0"), v("x(i,3)")]),
                       v("_bxpr_aux_1")])
    outputs = []
    for parallel in (False, True):
        c = FormulaContainer("tmp", variables(), 16, 1, False)
        c.add_hard_constraint(formula, foralls, 2, 2, write_type, parallel)
        c.add_target_constraint(bx.and_([v("_bxpr_aux_0"), v("y(2)")]), {}, 0, 1, write_type,
                                parallel)
        c.build_cnf_formula("out")
        outputs.append((read_formula("out.cnf"), c.mapping))
        c.reset_target()
        for path in c.written_files():
            os.remove(path)
    (serial, serial_map), (parallel, parallel_map) = outputs
    assert parallel[0] == serial[0] and parallel_map == serial_map
    if len(foralls["i"]) > 1:
        # chunks split the templates, so a chunk runs through every combination
        assert collections.Counter(parallel[1]) == collections.Counter(serial[1])
    else:
        assert parallel[1] == serial[1]


def test_a_parallel_storage_dump_merges_the_workers_clauses(workdir):
    formula = bx.and_([bx.or_s([v("x(i,0)"), ~v("_bxpr_aux_0")]), v("_bxpr_aux_0"),
                       bx.or_s([v("y(i)"), v("x(i,1)")])])
    stored = []
    for parallel in (False, True):
        c = container(storage=True)
        c.add_hard_constraint(formula, {"i": range(3)}, 0, 1, WriteType.Part, parallel)
        c.build_cnf_formula("m")
        stored.append(sorted(c.cnf_storage().get_hard_clauses()))
    assert stored[0] == stored[1] and len(stored[0]) == 9


def test_a_parallel_dump_that_fails_counts_nothing(workdir):
    c = container()
    with pytest.raises(IndexError):
        c.add_hard_constraint(units("x(0,0)", "x(5,0)"), {}, 1, 0, parallel=True)
    assert (c._num_formula, c.num_clauses, c._cur_index_file_hard_constr,
            c._cur_init_shift_variable) == (0, 0, 0, 16)
