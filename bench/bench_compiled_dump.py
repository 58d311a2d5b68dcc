"""Clauses per second of the compiled instantiation against the evaluator.

A templated model in file mode: one implication x[i, j] -> x[i, j + 1] per
cell of a ROWS x COLS grid and one at-most-one sum per row over the first
AMO_WIDTH cells of the row (the adder encoding of the sum, with its
auxiliaries, instantiated once per row). The time runs from add_constraint to
the finished CNF file (build_cnf assembles the part files); the formula
container is created beforehand by a one-cell constraint, the same on both
paths, and its time is printed apart.

The compiled path runs on one core, on two and on all cores, REPEAT times
each, every time in a fresh process; the best and the median rate are
printed. The evaluator is measured once on REF_ROWS rows only and its rate
extrapolated to the full grid (it runs at a fixed cost per literal). Peak
memory of WriteType.Part is measured on one dump job (no model, no name
mapping) at two sizes, to show whether it grows with the number of
combinations. Run it on an otherwise idle machine: the multi-core figures
share the processors with whatever else runs.

    python bench/bench_compiled_dump.py [--rows 10000] [--cols 1000]
        [--amo-width 50] [--ref-rows 100] [--repeat 5]
"""

import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def model_run(rows, cols, amo_width, threads, compiled):
    from vorn_encoder.core import _compiled_dump
    from vorn_encoder.core.dumper import WriteType
    from vorn_encoder.interface.expressions import Implication, Sum
    from vorn_encoder.interface.model import Model

    _compiled_dump.threads = threads
    if not compiled:
        _compiled_dump.try_dump = lambda a: None
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        model = Model(None, {"use_storage": False}, "grid")
        x = model.get_variables("x", r=rows, c=cols)
        i, j = model.get_indexes(["i", "j"])
        start = time.perf_counter()
        model.add_constraint(x[0, 0] | x[0, 1])  # creates the formula container
        setup = time.perf_counter() - start
        start = time.perf_counter()
        model.add_constraint(Implication(x[i, j], x[i, j + 1]), WriteType.Part,
                             i=range(rows), j=range(cols - 1))
        model.add_constraint(Sum(x[i, j], j=range(amo_width)) <= 1, WriteType.Part,
                             i=range(rows))
        model.add_constraint(x[0, 0] | x[0, 1])  # a queued formula is written when the next arrives
        dumped = time.perf_counter() - start
        model.build_cnf()
        elapsed = time.perf_counter() - start
        clauses = model._formula_container.num_clauses - 2
        size = os.path.getsize("grid.cnf")
        del model
        os.chdir("/")
    return {"clauses": clauses, "seconds": elapsed, "dump": dumped, "setup": setup, "bytes": size,
            "peak_mib": peak_mib()}


def job_memory(rows, cols, compiled):
    from vorn_encoder.core import _compiled_dump
    from vorn_encoder.core.dumper import DumpArgs, Dumper, WriteType
    from vorn_encoder.interface.variables import Variable

    _compiled_dump.threads = 1
    if not compiled:
        _compiled_dump.try_dump = lambda a: None
    with tempfile.TemporaryDirectory() as work:
        # no auxiliaries: their mapping, one entry per combination, is the job's result
        a = DumpArgs([["-x(i,j)", "x(i,j + 1)"], ["x(i,j)", "-x(i,j + 1)", "x(i, 0)"]],
                     None, {"i": range(rows), "j": range(cols - 1)}, WriteType.Part, 0,
                     rows * cols + 1, 0, 0, 0, {"x": Variable("x", {"r": rows, "c": cols}, 1)},
                     os.path.join(work, "part.hcnf"), "w", None)
        before = peak_mib()
        start = time.perf_counter()
        mapping = Dumper._dump_cnf(a)
        elapsed = time.perf_counter() - start
        after = peak_mib()
        del mapping
    return {"clauses": 2 * rows * (cols - 1), "seconds": elapsed, "peak_before_mib": before,
            "peak_mib": after}


def child(args):
    kind = args.pop("kind")
    result = model_run(**args) if kind == "model" else job_memory(**args)
    print(json.dumps(result))


def measure(kind, **args):
    spec = json.dumps(dict(args, kind=kind))
    out = subprocess.run([sys.executable, __file__, "--child", spec], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--cols", type=int, default=1000)
    parser.add_argument("--amo-width", type=int, default=50)
    parser.add_argument("--ref-rows", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child")
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.smoke:
        args.rows, args.cols, args.amo_width, args.ref_rows, args.repeat = 40, 20, 5, 4, 1
    if args.child:
        child(json.loads(args.child))
        return
    cores = os.cpu_count() or 1
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), cores, platform.python_version()))
    print("model: implication per cell of a {} x {} grid, at-most-one sum of {} cells per row, "
          "WriteType.Part, file mode".format(args.rows, args.cols, args.amo_width))
    print()
    print("{:<36} {:>12} {:>8} {:>8} {:>12} {:>12} {:>12} {:>9}".format(
        "path (best of {})".format(args.repeat), "clauses", "dump s", "total s", "clauses/s",
        "median/s", "dump only/s", "peak MiB"))
    runs = [("compiled, one core", dict(rows=args.rows, threads=1, compiled=True))]
    for threads in sorted({2, cores} - {1}):
        runs.append(("compiled, {} cores".format(threads),
                     dict(rows=args.rows, threads=threads, compiled=True)))
    runs.append(("evaluator ({} rows, extrapolated)".format(args.ref_rows),
                 dict(rows=args.ref_rows, threads=1, compiled=False)))
    rates, dump_rates = {}, {}
    for label, run in runs:
        repeat = max(1, args.repeat) if run["compiled"] else 1
        results = [measure("model", cols=args.cols, amo_width=args.amo_width, **run)
                   for _ in range(repeat)]
        r = min(results, key=lambda r: r["seconds"])
        rate = r["clauses"] / r["seconds"]
        median = statistics.median(r["clauses"] / x["seconds"] for x in results)
        dump_rate = max(x["clauses"] / x["dump"] for x in results)
        rates[label], dump_rates[label] = rate, dump_rate
        seconds, dump, clauses = r["seconds"], r["clauses"] / dump_rate, r["clauses"]
        if not run["compiled"]:
            # a fixed cost per clause: the full grid takes proportionally longer
            clauses = clauses * args.rows // args.ref_rows
            seconds, dump = clauses / rate, clauses / dump_rate
        print("{:<36} {:>12,} {:>8.2f} {:>8.2f} {:>12,.0f} {:>12,.0f} {:>12,.0f} {:>9.0f}".format(
            label, clauses, dump, seconds, rate, median, dump_rate, r["peak_mib"]))
        if run["compiled"] and run["threads"] == 1:
            print("  (before it: formula container creation: {:.2f} s; CNF file {:,} bytes)".format(
                r["setup"], r["bytes"]))
    print("  dump: add_constraint until every clause is in its part file; total: until the "
          "CNF file is assembled (build_cnf)")
    one, every, ref = runs[0][0], runs[-2][0], runs[-1][0]
    print()
    print("compiled / evaluator, one core: {:.0f}x in total, {:.0f}x in the dump".format(
        rates[one] / rates[ref], dump_rates[one] / dump_rates[ref]))
    print("all cores / one core: {:.2f}x in total, {:.2f}x in the dump".format(
        rates[every] / rates[one], dump_rates[every] / dump_rates[one]))
    print()
    print("peak memory of one WriteType.Part job (2 clause templates, no model):")
    print("{:<40} {:>12} {:>9} {:>14} {:>10}".format("path", "clauses", "seconds",
                                                    "clauses/s", "peak MiB"))
    for compiled, sizes in ((True, (args.rows // 10, args.rows)),
                            (False, (args.ref_rows, args.ref_rows * 10))):
        for rows in sizes:
            r = measure("job", rows=rows, cols=args.cols, compiled=compiled)
            label = "{} , {} rows".format("compiled" if compiled else "evaluator", rows)
            print("{:<40} {:>12,} {:>9.2f} {:>14,.0f} {:>10.0f}".format(
                label, r["clauses"], r["seconds"], r["clauses"] / r["seconds"], r["peak_mib"]))


if __name__ == "__main__":
    main()
