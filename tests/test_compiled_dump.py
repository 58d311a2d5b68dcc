"""The compiled instantiation against the evaluator: same bytes, clauses, mappings, errors."""

import itertools
import logging
import os
import random

import pytest

import zantor.velt_engine as ve
from vorn_encoder.core import _compiled_dump
from vorn_encoder.core.dumper import DumpArgs, Dumper, One2ManyDumper, WriteType
from vorn_encoder.interface.variables import Variable

from helpers.compiled_path import count_compiled_jobs

BOTH = [WriteType.All, WriteType.Part]
LOGGER = "vorn_encoder"


@pytest.fixture
def taken(monkeypatch):
    """Counts the jobs that the compiled path took; jobs declined are counted apart."""
    counts = {"taken": 0, "declined": 0}
    count_compiled_jobs(monkeypatch, counts)
    return counts


def reference_only(monkeypatch):
    # a single job and a parallel dump each ask the compiled path first
    monkeypatch.setattr(_compiled_dump, "try_dump", lambda a: None)
    monkeypatch.setattr(_compiled_dump, "try_dump_all", lambda jobs: None)


def families(sizes):
    out, first = {}, 1
    for name, dims in sizes.items():
        out[name] = Variable(name, dims, first)
        first += out[name].shifts[-1] * list(dims.values())[-1] if dims else 1
    return out


def make_job(spec, path, write_type, cnf_stor=None):
    return DumpArgs(
        template_constraint=[list(c) for c in spec["templates"]],
        weights=None if spec["weights"] is None else list(spec["weights"]),
        foralls=dict(spec["foralls"]),
        write_type=write_type,
        num_formula=spec["num_formula"],
        init_shift_variable=spec["init"],
        shift_pb_variable=spec["pb"],
        shift_bx_variable=spec["bx"],
        offset_shift_for_formula=0,
        eval_state={n: v.copy() for n, v in spec["families"].items()},
        file_path=str(path),
        open_mode=spec.get("open_mode", "w"),
        cnf_stor=cnf_stor,
    )


def outcome(run, caplog):
    """(mapping or None, (error type, message) or None, warning texts)."""
    caplog.clear()
    try:
        mapping, error = run(), None
    except Exception as exc:  # the error itself is what is compared
        mapping, error = None, (type(exc), str(exc))
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    return mapping, error, warnings


def run_file(spec, path, write_type, before=""):
    with open(path, "w") as f:
        f.write(before)
    a = make_job(spec, path, write_type)
    return lambda: Dumper._dump_cnf(a)


def storage_clauses(stor):
    return stor.get_hard_clauses(), stor.get_soft_clauses(), stor.get_soft_weights()


def compare_paths(spec, tmp_path, write_type, monkeypatch, caplog, storage):
    """Run one job on both paths; returns the two outcomes with their outputs."""
    results = []
    for name, compiled in (("ref", False), ("cmp", True)):
        with monkeypatch.context() as m:
            if not compiled:
                reference_only(m)
            if storage:
                stor = ve.wcnf_storage()
                a = make_job(spec, tmp_path, write_type, stor)
                result = outcome(lambda: Dumper._dump_cnf(a), caplog)
                results.append((result, storage_clauses(stor)))
            else:
                path = tmp_path / name
                result = outcome(run_file(spec, path, write_type, before="7 0\n"), caplog)
                results.append((result, path.read_bytes()))
    return results


# ----------------------------------------------------------------------
# Random clause templates
# ----------------------------------------------------------------------

def random_index_expr(rng, names):
    name = rng.choice(names)
    other = rng.choice(names)
    c = rng.randint(0, 3)
    forms = [
        name, f"{name} + {c}", f"{name} - {c}", f"{c} * {name}", f"{c} * ({name} + 1)",
        f"({name} + {c}) * 2", f"{name} + {other}", f"{name} * {other}", f"7 - {name}",
        f"-{name} + 6", f"{c}", f"2 * ({name} - ({other} - 3))",
    ]
    return rng.choice(forms)


def random_spec(rng, soft=False, sizes_low=4, names=None):
    fam = families({
        "x": {"a": rng.randint(sizes_low, 12), "b": rng.randint(sizes_low, 12)},
        "y": {"c": rng.randint(sizes_low, 20)},
        "z": {"a": rng.randint(sizes_low, max(8, sizes_low)), "b": rng.randint(2, 6), "c": rng.randint(2, 9)},
    })
    if names is None:
        names = rng.sample(["i", "j", "k"], rng.randint(0, 3))
    foralls = {}
    for n in names:
        kind = rng.random()
        if kind < 0.05:
            foralls[n] = []
        elif kind < 0.5:
            foralls[n] = range(0, rng.randint(1, 4))
        elif kind < 0.7:
            foralls[n] = range(rng.randint(0, 2), rng.randint(3, 6), rng.randint(1, 2))
        elif kind < 0.85:
            foralls[n] = [rng.randint(0, 4) for _ in range(rng.randint(1, 3))]
        else:
            foralls[n] = tuple(rng.randint(0, 4) for _ in range(rng.randint(1, 3)))
    pb, bx = rng.randint(0, 3), rng.randint(0, 3)
    templates = []
    for _ in range(rng.randint(1, 5)):
        clause = []
        for _ in range(rng.choice([0, 1, 2, 2, 3, 3, 4])):
            r = rng.random()
            neg = rng.random() < 0.5
            if r < 0.2 and pb:
                clause.append("'{}_pbct_aux_{}'".format("~" if neg else "", rng.randrange(pb)))
            elif r < 0.4 and bx:
                clause.append("'{}_bxpr_aux_{}'".format("~" if neg else "", rng.randrange(bx)))
            elif r < 0.5 and clause:
                clause.append(clause[-1].lstrip("-") if clause[-1].startswith("-")
                              else clause[-1] if clause[-1].startswith("'") else "-" + clause[-1])
            else:
                family = rng.choice(list(fam))
                arity = len(fam[family].indexes)
                if rng.random() < 0.03:
                    arity += rng.choice([-1, 1])
                args = [random_index_expr(rng, names) if names and rng.random() < 0.85
                        else str(rng.randint(0, 1)) for _ in range(max(arity, 0))]
                clause.append(("-" if neg else "") + family + "(" + ",".join(args) + ")")
        templates.append(clause)
    weights = [rng.choice([0, 1, 2, 5, 9]) for _ in templates] if soft else None
    return {"templates": templates, "weights": weights, "foralls": foralls,
            "num_formula": rng.randint(0, 5), "init": 200, "pb": pb, "bx": bx, "families": fam}


@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
@pytest.mark.parametrize("soft", [False, True], ids=["hard", "soft"])
@pytest.mark.parametrize("write_type", BOTH)
def test_random_templates_give_the_same_output_mapping_and_errors_on_both_paths(
        tmp_path, monkeypatch, caplog, taken, write_type, soft, storage):
    rng = random.Random(hash((write_type.value, soft, storage)) & 0xFFFF)
    errors = successes = 0
    for _ in range(120):
        spec = random_spec(rng, soft=soft)
        (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, write_type, monkeypatch,
                                                       caplog, storage)
        assert cmp == ref, spec
        assert cmp_out == ref_out, spec
        if ref[1] is None:
            assert list(cmp[0]) == list(ref[0])  # same key order
            successes += 1
        else:
            errors += 1
    # both the success and the refusal paths were exercised; a job that
    # refuses a reference is the evaluator's, every other one is compiled
    assert successes > 30 and errors > 5
    assert taken == {"taken": successes, "declined": errors}


def test_every_error_of_a_long_walk_leaves_the_same_partial_output(tmp_path, monkeypatch, caplog,
                                                                    taken):
    # x(i, j - 1) is refused first at (i, j) = (2, 0): Part keeps every clause before it,
    # All keeps nothing; the error is the template variable's own
    fam = families({"x": {"a": 5, "b": 4}})
    spec = {"templates": [["x(i,j)", "'_pbct_aux_0'"], ["-x(i + 1,j)", "x(i, j - 1)"]],
            "weights": None, "foralls": {"i": [1, 2, 3], "j": range(4)}, "num_formula": 1,
            "init": 50, "pb": 1, "bx": 0, "families": fam}
    for write_type in BOTH:
        for storage in (False, True):
            (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, write_type,
                                                           monkeypatch, caplog, storage)
            assert cmp == ref and cmp_out == ref_out
            assert ref[1][0] is IndexError
            assert "out of range for index 'b' of variable 'x'" in ref[1][1]
    assert taken == {"taken": 0, "declined": 4}


def test_a_wrong_number_of_index_values_raises_the_same_type_error(tmp_path, monkeypatch, caplog):
    fam = families({"x": {"a": 3}})
    spec = {"templates": [["x(i)"], ["x(i,i)"]], "weights": None, "foralls": {"i": range(3)},
            "num_formula": 0, "init": 10, "pb": 0, "bx": 0, "families": fam}
    for write_type in BOTH:
        (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, write_type, monkeypatch,
                                                       caplog, False)
        assert cmp == ref and cmp_out == ref_out and ref[1] == (TypeError, "")


def test_a_weight_of_zero_skips_its_clause_and_its_auxiliaries_alike(tmp_path, monkeypatch, caplog,
                                                                     taken):
    # in Part the skipped clause is never evaluated, so its bad reference raises only in All
    fam = families({"x": {"a": 2}})
    spec = {"templates": [["x(i)", "'_bxpr_aux_1'"], ["x(i + 5)", "'_pbct_aux_0'"], ["-x(i)"]],
            "weights": [3, 0, 4], "foralls": {"i": [0, 1]}, "num_formula": 2, "init": 9,
            "pb": 1, "bx": 2, "families": fam}
    outs = {}
    for write_type in BOTH:
        (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, write_type, monkeypatch,
                                                       caplog, False)
        assert cmp == ref and cmp_out == ref_out
        outs[write_type] = (ref, ref_out)
    assert outs[WriteType.All][0][1][0] is IndexError
    assert outs[WriteType.Part][1] == b"3 1 11 0\n4 -1 0\n3 2 14 0\n4 -2 0\n"
    assert outs[WriteType.Part][0][0] == {"_bxpr_aux[1, 2, 0]": 11, "_bxpr_aux[1, 2, 1]": 14}


def test_a_large_job_spread_over_threads_writes_the_serial_bytes(tmp_path, monkeypatch, caplog,
                                                                   taken):
    fam = families({"x": {"a": 60, "b": 400}, "y": {"c": 400}})
    spec = {"templates": [["-x(i,j)", "y(j)", "'_bxpr_aux_0'"], ["x(i, 399 - j)", "'~_pbct_aux_1'"],
                          ["x(i,j)", "-x(i * 0 + i,j)"]],
            "weights": None, "foralls": {"i": range(60), "j": range(400)}, "num_formula": 3,
            "init": 50000, "pb": 2, "bx": 1, "families": fam}
    outputs = {}
    for threads in (1, 4):
        monkeypatch.setattr(_compiled_dump, "threads", threads)
        for storage in (False, True):
            (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, WriteType.All,
                                                           monkeypatch, caplog, storage)
            assert cmp == ref and cmp_out == ref_out
            outputs[threads, storage] = cmp_out
    assert outputs[1, False] == outputs[4, False] and outputs[1, True] == outputs[4, True]
    assert outputs[1, False].count(b"\n") == 3 * 60 * 400


def test_an_error_late_in_a_threaded_walk_keeps_exactly_the_clauses_before_it(
        tmp_path, monkeypatch, caplog):
    # y(i * j) first leaves its range at (i, j) = (298, 299)
    fam = families({"x": {"a": 300, "b": 301}, "y": {"c": 89000}})
    spec = {"templates": [["x(i,j)", "-x(i,j + 1)"], ["y(i * j // 1)"]],
            "weights": None, "foralls": {"i": range(300), "j": range(300)}, "num_formula": 0,
            "init": 100000, "pb": 0, "bx": 0, "families": fam}
    # "//" is not taken: that job goes to the evaluator; the same job without it is taken
    assert _compiled_dump._compile(make_job(spec, tmp_path / "f", WriteType.Part)) is None
    spec["templates"][1] = ["y(i * j)"]
    monkeypatch.setattr(_compiled_dump, "threads", 4)
    (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, WriteType.Part, monkeypatch,
                                                   caplog, False)
    assert ref[1][0] is IndexError and cmp == ref and cmp_out == ref_out
    assert ref_out.count(b"\n") > 10000


@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
@pytest.mark.parametrize("soft", [False, True], ids=["hard", "soft"])
def test_any_thread_count_and_block_size_gives_the_serial_output_mapping_and_errors(
        tmp_path, monkeypatch, caplog, taken, soft, storage):
    # one clause per block up to blocks far larger than the job: the ring
    # of blocks wraps many times, a refusal stops a walk inside any block
    rng = random.Random(4242 + 2 * soft + storage)
    seen = {"errors": 0, "mapped": 0}
    for _ in range(40):
        spec = random_spec(rng, soft=soft, sizes_low=12, names=["i", "j", "k"])
        spec["foralls"] = {"i": range(rng.randint(2, 4)), "j": range(rng.randint(2, 4)),
                           "k": [rng.randint(0, 3) for _ in range(rng.randint(1, 6))]}
        expected = None
        for threads in (1, 2, 3, 8):
            for block in (1, 7, 1 << 16):
                monkeypatch.setattr(_compiled_dump, "threads", threads)
                monkeypatch.setattr(_compiled_dump, "block_literals", block)
                (ref, ref_out), (cmp, cmp_out) = compare_paths(
                    spec, tmp_path, WriteType.Part, monkeypatch, caplog, storage)
                got = (cmp, list(cmp[0] or ()), cmp_out)
                assert got == (ref, list(ref[0] or ()), ref_out), (spec, threads, block)
                expected = expected or got
                assert got == expected
        seen["errors" if ref[1] else "mapped"] += bool(ref[1] or ref[0])
    assert seen["errors"] > 5 and seen["mapped"] > 5


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
@pytest.mark.parametrize("threads", [1, 3])
def test_a_failed_write_while_the_mapping_is_formed_raises_the_same_os_error(
        monkeypatch, caplog, threads):
    spec = {"templates": [["x(i)", "'~_pbct_aux_0'"], ["-x(i)", "'_bxpr_aux_1'"]],
            "weights": None, "foralls": {"i": range(3000)}, "num_formula": 1, "init": 3001,
            "pb": 1, "bx": 1, "families": families({"x": {"a": 3000}})}
    monkeypatch.setattr(_compiled_dump, "threads", threads)
    monkeypatch.setattr(_compiled_dump, "block_literals", 5)
    results = []
    for compiled in (False, True):
        with monkeypatch.context() as m:
            if not compiled:
                reference_only(m)
            a = make_job(spec, "/dev/full", WriteType.Part)
            results.append(outcome(lambda: Dumper._dump_cnf(a), caplog))
    assert results[0] == results[1] and results[0][1][0] is OSError


# ----------------------------------------------------------------------
# Parallel dumps and appending
# ----------------------------------------------------------------------

@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
def test_a_parallel_dump_writes_the_same_chunk_files_and_storages(tmp_path, monkeypatch, taken,
                                                                  storage):
    rng = random.Random(21)  # a seed whose three jobs run without a refused reference
    specs = [random_spec(rng, sizes_low=12, names=["i", "j"]) for _ in range(3)]
    for spec in specs:
        spec["foralls"] = {"i": range(3), "j": [1, 0, 2]}
    results = {}
    for name, compiled in (("ref", False), ("cmp", True)):
        with monkeypatch.context() as m:
            if not compiled:
                reference_only(m)
            folder = tmp_path / name
            folder.mkdir()
            jobs = [make_job(s, folder, WriteType.Part, ve.wcnf_storage() if storage else None)
                    for s in specs]
            mapping = One2ManyDumper.dump(jobs, "part_00003.hcnf")
            files = {p: (folder / p).read_bytes() for p in sorted(os.listdir(folder))}
            stores = [storage_clauses(j.cnf_stor) for j in jobs] if storage else None
            results[name] = (mapping, list(mapping), files, stores)
    assert results["cmp"] == results["ref"]
    if not storage:
        assert sorted(results["cmp"][2]) == ["chunk_0000{}_part_00003.hcnf".format(i)
                                             for i in range(3)]


def test_appending_jobs_keep_what_the_file_held(tmp_path, monkeypatch, caplog, taken):
    fam = families({"x": {"a": 3}})
    spec = {"templates": [["x(i)", "-x(2 - i)"]], "weights": None, "foralls": {"i": (2, 0)},
            "num_formula": 0, "init": 4, "pb": 0, "bx": 0, "families": fam, "open_mode": "a"}
    (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, WriteType.Part, monkeypatch,
                                                   caplog, False)
    assert cmp == ref and cmp_out == ref_out == b"7 0\n-1 3 0\n1 -3 0\n"
    assert taken["taken"] == 1


# ----------------------------------------------------------------------
# What the compiled path declines, and what it never changes
# ----------------------------------------------------------------------

class RecordingStorage:
    def add_hard_clause(self, literals):
        pass


def decline_cases():
    base = {"templates": [["x(i)", "'~_bxpr_aux_0'"]], "weights": None,
            "foralls": {"i": range(2)}, "num_formula": 0, "init": 10, "pb": 0, "bx": 1}
    def case(**changes):
        spec = dict(base)
        spec.update(changes)
        return spec
    return {
        "unknown family": case(templates=[["w(i)"]]),
        "name that is not an index": case(templates=[["x(n)"]]),
        "division": case(templates=[["x(i // 1)"]]),
        "power": case(templates=[["x(i ** 1)"]]),
        "call inside an index": case(templates=[["x(abs(i))"]]),
        "not a reference nor an auxiliary": case(templates=[["x"]]),
        "auxiliary of no known kind": case(templates=[["'_other_aux_0'"]]),
        "auxiliary index that is no number": case(templates=[["'_pbct_aux_x'"]]),
        "Tseytin index above its count in a later combination": case(
            templates=[["'_bxpr_aux_2'"]]),
        "boolean index values": case(foralls={"i": [True, False]}),
        "a generator of values": case(foralls={"i": (v for v in range(2))}),
        "float index values": case(foralls={"i": [0.0]}),
        "write type given as an integer": case(write_type=1),
        "another open mode": case(open_mode="x"),
        "leading zero literal": case(templates=[["x(01)"]]),
        "a trailing comma": case(templates=[["x(i,)"]]),
        "an index name that is a family": case(templates=[["x(x)"]], foralls={"x": range(1)}),
        "a storage that is no engine storage": case(cnf_stor=RecordingStorage()),
        "a weight that is no integer": case(weights=[1.5]),
        "too few weights": case(weights=[]),
        "nesting deeper than any index text": case(templates=[["x(" + "(" * 200 + "i" + ")" * 200 + ")"]]),
    }


@pytest.mark.parametrize("spec", decline_cases().values(), ids=list(decline_cases()))
def test_a_job_the_compiled_path_does_not_take_is_declined_before_anything_is_written(
        tmp_path, spec):
    spec = dict(spec, families=families({"x": {"a": 3}}))
    a = make_job(spec, tmp_path / "out", spec.pop("write_type", WriteType.Part),
                 spec.pop("cnf_stor", None))
    assert _compiled_dump.try_dump(a) is None
    assert not (tmp_path / "out").exists()


def test_debug_logging_sends_jobs_to_the_evaluator_for_its_per_call_lines(
        tmp_path, caplog, taken):
    fam = families({"x": {"a": 3}})
    spec = {"templates": [["x(i)"]], "weights": None, "foralls": {"i": range(2)},
            "num_formula": 0, "init": 10, "pb": 0, "bx": 0, "families": fam}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        Dumper._dump_cnf(make_job(spec, tmp_path / "out", WriteType.Part))
    assert taken == {"taken": 0, "declined": 1}
    assert "x template variable called with (1,)" in caplog.text
    caplog.clear()
    Dumper._dump_cnf(make_job(spec, tmp_path / "out", WriteType.Part))
    assert taken["taken"] == 1 and "template variable called" not in caplog.text


LARGEST = (1 << 31) - 1


@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
@pytest.mark.parametrize("write_type", BOTH)
@pytest.mark.parametrize("templates, init, beyond, written_by_part", [
    # an auxiliary past the largest number, in the second combination
    ([["x(i)", "'_pbct_aux_0'"]], LARGEST, LARGEST + 1, 1),
    # a negated auxiliary: its literal is -(2^31)
    ([["x(i)", "'~_bxpr_aux_0'"]], LARGEST, -(LARGEST + 1), 0),
    # a reference to an element numbered past it
    ([["x(i)"], ["-y(i)"]], 100, -(LARGEST + 1), 3),
], ids=["auxiliary", "negated auxiliary", "reference"])
def test_a_number_beyond_32_bits_is_refused_alike_in_files_and_storage_on_both_paths(
        tmp_path, monkeypatch, caplog, taken, storage, write_type, templates, init, beyond,
        written_by_part):
    fam = {"x": Variable("x", {"a": 3}, 1), "y": Variable("y", {"a": 3}, LARGEST)}
    spec = {"templates": templates, "weights": None, "foralls": {"i": range(2)}, "num_formula": 0,
            "init": init, "pb": 1, "bx": 0, "families": fam}
    (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, write_type, monkeypatch,
                                                   caplog, storage)
    assert cmp == ref and cmp_out == ref_out
    assert ref[1] == (OverflowError, "literal {} does not fit in 32 bits".format(beyond))
    assert "literal {} does not fit in 32 bits".format(beyond) in ref[2]  # logged too
    # the clauses before the refused one stay written, in both write types
    written = ref_out.count(b"\n") if not storage else len(ref_out[0])
    assert written == written_by_part
    assert taken["taken"] == 0


@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
def test_the_largest_32_bit_number_is_written_on_the_compiled_path(tmp_path, monkeypatch, caplog,
                                                                   taken, storage):
    spec = {"templates": [["x(i)", "'~_pbct_aux_0'"]], "weights": None,
            "foralls": {"i": range(2)}, "num_formula": 0, "init": LARGEST - 1, "pb": 1, "bx": 0,
            "families": families({"x": {"a": 3}})}
    (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, WriteType.All, monkeypatch,
                                                   caplog, storage)
    assert ref[1] is None and cmp == ref and cmp_out == ref_out and taken["taken"] == 1
    if not storage:
        assert cmp_out == b"1 -2147483646 0\n2 -2147483647 0\n"


@pytest.mark.parametrize("first", [1, 95, 995, 9_995, 99_995, 999_995, 9_999_995, 99_999_995,
                                   999_999_995, LARGEST - 39])
def test_numbers_and_weights_of_every_length_are_written_as_the_evaluator_writes_them(
        tmp_path, monkeypatch, caplog, taken, first):
    # the numbers cross a power of ten inside the walk; the weights cover every length and sign
    x = Variable("x", {"a": 12}, first)
    y = Variable("y", {"a": 12}, max(1, first - 30))
    weights = [-first, first - 1, min(10 ** len(str(first)) - 1, (1 << 62) - 1),
               -(10 ** (len(str(first)) - 1)), 7]
    spec = {"templates": [["x(i)", "-y(11 - i)"], ["-x(i)"], ["y(i)", "x(i)"],
                          ["'~_pbct_aux_0'", "x(0)"], ["'_bxpr_aux_1'", "-x(11)"]],
            "weights": weights, "foralls": {"i": range(12)}, "num_formula": 2,
            "init": first + 12, "pb": 1, "bx": 1,
            "families": {"x": x, "y": y}}
    for soft in (False, True):
        spec["weights"] = weights if soft else None
        (ref, ref_out), (cmp, cmp_out) = compare_paths(spec, tmp_path, WriteType.Part,
                                                       monkeypatch, caplog, False)
        assert ref[1] is None and cmp == ref and cmp_out == ref_out
    assert taken == {"taken": 2, "declined": 0}


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
def test_a_failed_write_raises_the_same_os_error(tmp_path, monkeypatch, caplog):
    spec = {"templates": [["x(i)", "-x(2 - i)"]], "weights": None, "foralls": {"i": range(3)},
            "num_formula": 0, "init": 4, "pb": 0, "bx": 0, "families": families({"x": {"a": 3}})}
    results = []
    for compiled in (False, True):
        with monkeypatch.context() as m:
            if not compiled:
                reference_only(m)
            a = make_job(spec, "/dev/full", WriteType.Part)
            results.append(outcome(lambda: Dumper._dump_cnf(a), caplog))
    assert results[0] == results[1] and results[0][1][0] is OSError


def chunk_records(specs, folder, name, storage, write_type=WriteType.Part):
    """Records as the parallel dump hands them on: each with its chunk file's path."""
    jobs = [make_job(s, folder, write_type, ve.wcnf_storage() if storage else None)
            for s in specs]
    for idx, a in enumerate(jobs):
        a.file_path = os.path.join(a.file_path, One2ManyDumper.PARALLEL_NAME_TEMPLATE.format(idx, name))
    return jobs


@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
def test_the_jobs_of_a_parallel_dump_run_in_threads_as_the_worker_runs_them(
        tmp_path, monkeypatch, caplog, storage):
    rng = random.Random(21)
    specs = [random_spec(rng, sizes_low=12, names=["i", "j"]) for _ in range(3)]
    for spec in specs:
        spec["foralls"] = {"i": range(3), "j": [1, 0, 2]}
    monkeypatch.setattr(_compiled_dump, "threads", 3)
    results = {}
    for name in ("ref", "cmp"):
        folder = tmp_path / name
        folder.mkdir(parents=True)
        if name == "ref":
            with monkeypatch.context() as m:
                reference_only(m)
                records = [make_job(s, folder, WriteType.Part,
                                    ve.wcnf_storage() if storage else None) for s in specs]
                result = outcome(lambda: One2ManyDumper.dump(records, "part_00001.hcnf"), caplog)
        else:
            records = chunk_records(specs, folder, "part_00001.hcnf", storage)
            result = outcome(lambda: _compiled_dump.try_dump_all(records), caplog)
        files = {p: (folder / p).read_bytes() for p in sorted(os.listdir(folder))}
        stores = [storage_clauses(a.cnf_stor) for a in records] if storage else None
        results[name] = (result, result[0] and list(result[0]), files, stores)
    assert results["cmp"] == results["ref"] and results["cmp"][0][1] is None
    assert len(results["cmp"][2] if not storage else results["cmp"][3]) == 3


@pytest.mark.parametrize("storage", [False, True], ids=["file", "storage"])
def test_a_parallel_dump_whose_job_refuses_a_reference_is_the_evaluators(
        tmp_path, monkeypatch, caplog, storage):
    rng = random.Random(21)
    specs = [random_spec(rng, sizes_low=12, names=["i", "j"]) for _ in range(3)]
    for spec in specs:
        spec["foralls"] = {"i": range(3), "j": [1, 0, 2]}
    # the last job refuses a reference in its last combination
    specs.append({"templates": [["x(i)", "'_pbct_aux_0'"], ["x(2 * i)"]], "weights": None,
                  "foralls": {"i": range(3)}, "num_formula": 0, "init": 900, "pb": 1, "bx": 0,
                  "families": families({"x": {"a": 4}})})
    monkeypatch.setattr(_compiled_dump, "threads", 3)
    assert _compiled_dump.try_dump_all(chunk_records(specs, tmp_path, "p.hcnf", storage)) is None
    assert os.listdir(tmp_path) == []
    results = {}
    for name in ("ref", "cmp"):
        folder = tmp_path / name
        folder.mkdir()
        with monkeypatch.context() as m:
            if name == "ref":
                reference_only(m)
            records = [make_job(s, folder, WriteType.Part, ve.wcnf_storage() if storage else None)
                       for s in specs]
            result = outcome(lambda: One2ManyDumper.dump(records, "part_00001.hcnf"), caplog)
        files = {p: (folder / p).read_bytes() for p in sorted(os.listdir(folder))}
        results[name] = (result, files)
    assert results["cmp"] == results["ref"]
    assert results["cmp"][0][1][0] is IndexError


def test_a_parallel_dump_with_one_job_the_compiled_path_declines_runs_nothing_in_threads(
        tmp_path):
    fam = families({"x": {"a": 3}})
    good = {"templates": [["x(i)"]], "weights": None, "foralls": {"i": range(3)},
            "num_formula": 0, "init": 9, "pb": 0, "bx": 0, "families": fam}
    bad = dict(good, templates=[["x(i // 1)"]])
    records = chunk_records([good, bad], tmp_path, "target.tcnf", storage=False)
    assert _compiled_dump.try_dump_all(records) is None
    assert os.listdir(tmp_path) == []


# ----------------------------------------------------------------------
# Clause templates of an encoded formula
# ----------------------------------------------------------------------

def spelled_out_templates(formula):
    """The container's clause templates, formed argument by argument in Python."""
    from zantor.velt_engine import bxpr as bx

    def text(literal):
        t = str(literal)
        return t.replace("~", "-") if "(" in t else "'" + t + "'"

    clauses = formula.get_args() if isinstance(formula, bx.And) else [formula]
    return [[text(lit) for lit in (c.get_args() if isinstance(c, bx.Or) else [c])]
            for c in clauses]


def test_the_engine_forms_the_clause_templates_a_literal_by_literal_conversion_forms():
    from zantor.velt_engine import bxpr as bx
    from zantor.velt_engine._core.dump import clause_templates

    rng = random.Random(5)
    ctx = bx.Context()
    names = ["x(i,j)", "x(i + 1,j)", "y(0)", "ü(2 * i)", "_pbct_aux_0", "_pbct_aux_13",
             "_bxpr_aux_2"]
    atoms = [ctx.get_var(n) for n in names]
    for _ in range(200):
        clauses = []
        for _ in range(rng.randint(1, 6)):
            lits = [rng.choice(atoms) for _ in range(rng.randint(1, 4))]
            lits = [~a if rng.random() < 0.4 else a for a in lits]
            if rng.random() < 0.1:
                lits.append(bx.and_s([rng.choice(atoms), rng.choice(atoms)]))  # not a literal
            clauses.append(bx.or_s(lits) if rng.random() < 0.8 else lits[0])
        formula = bx.and_(clauses) if rng.random() < 0.8 else clauses[0]
        templates = clause_templates(formula)
        assert templates == spelled_out_templates(formula)
        # one text object per distinct literal: a long sum's clauses share them
        by_text = {}
        for clause in templates:
            for t in clause:
                assert "And(" in t or by_text.setdefault(t, t) is t


# ----------------------------------------------------------------------
# Clause templates of encoder clauses
# ----------------------------------------------------------------------

@pytest.mark.parametrize("odd_name", [None, " x(3)", "-x(3)", "~x(3)", "~_pbct_aux_7", "y(0)"])
def test_templates_of_encoder_clauses_compile_as_their_texts_compile(tmp_path, odd_name):
    # Templates made from encoder clauses say which texts name one variable,
    # so the compile parses one of its two texts; the job must be the one
    # the texts alone give, also for names whose negation does not parse.
    from zantor.velt_engine import pbct as pb
    from zantor.velt_engine._core.dump import CompiledDumpJob, clauses_to_templates

    n = 6
    config = pb.PBConfig()
    config.pb_encoder = pb.PB_Encoder_type.ADDER
    databases = []
    # either of a variable's texts may come first
    for comparator in (pb.Comparator_type.LEQ, pb.Comparator_type.GEQ):
        database = pb.VectorClauseDatabase(config)
        constraint = pb.PBConstraint([pb.WeightedLit(k + 1, k + 1) for k in range(n)],
                                     comparator, 10)
        pb.pb2cnf(config).encode2(constraint, database, pb.AuxVarManager(n + 1))
        databases.append(database)
    fams = [("x", 1, [n], [1]), ("y", 1, [1], [1])]

    def compiled(t, name):
        job = CompiledDumpJob.compile(t, None, [], [], fams, 0, 20, fresh, 0, False, 1 << 31)
        if job is None:
            return None
        path = tmp_path / name
        with open(path, "w") as out:
            job.write_lines(out.fileno(), 1)
        return path.read_bytes(), job.aux_order().entries()

    for database, odd_at in itertools.product(databases, range(1, n + 1)):
        known = {k + 1: "x({})".format(k) for k in range(n)}
        if odd_name is not None:
            known[odd_at] = odd_name
        truth, fresh, templates, _, _ = clauses_to_templates(
            database, known, "_pbct_aux", 0, "", [], {})
        assert truth is None and fresh > 0
        texts = [list(clause) for clause in templates]
        with_origins = compiled(templates, "origins.cnf")
        assert with_origins == compiled(texts, "texts.cnf")
        assert (with_origins is None) == (odd_name in ("-x(3)", "~x(3)", "~_pbct_aux_7"))
