"""Time to write a model's formula file and mapping file.

A file-mode model of one family of SIZE variables and SIZE - 1 two-literal
clauses is built once (its part file written), then its output is written
again and again: the CNF alone (`dump_mapping=False`), the CNF with its
mapping file, both under one name, as a border search or a user's rebuild
does, and the same pair synced to the disk as the release before did (each
file, then the folder after the renames), to show what the sync calls cost.
The pair's writes pay for writing both files beside their places and putting
them in place as one pair under the name's lock. Printed per size: median
and fastest of RUNS writes of each kind, the share of a synced write that
the sync calls take, and the two files' sizes. Each size runs in a process
of its own, in a folder on the disk of the working directory (syncing costs
what that disk costs).

    python bench/bench_output_pair.py [--sizes 100000 1000000 4000000] [--runs 9] [--smoke]
    python bench/bench_output_pair.py --child SIZE --runs 20 [--kinds pair]

The second form is one process that prints its figures as JSON: what a
timing of the whole process measures (`--kinds` picks the writes).
"""

import contextlib

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time


@contextlib.contextmanager
def synced_as_before():
    """Within the block a pair is synced as the release before did: each
    complete file before it is put in place, and the folder after."""
    from vorn_encoder.core.output_pair import OutputPair

    put_in_place = OutputPair.put_in_place

    def syncing(pair):
        paths = [staged for _, staged in pair._staged.values()]
        for path in paths:
            _sync(path)
        put_in_place(pair)
        if paths:
            _sync(os.path.dirname(os.path.abspath(paths[0])))

    OutputPair.put_in_place = syncing
    try:
        yield
    finally:
        OutputPair.put_in_place = put_in_place


def _sync(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


KINDS = ("alone", "pair", "synced")


def run(size, runs, kinds=KINDS):
    from vorn_encoder import Model

    with tempfile.TemporaryDirectory(dir=os.getcwd()) as work:
        os.chdir(work)
        model = Model(None, {"use_storage": False}, "pair")
        x = model.get_variables("x", i=size)
        i = model.get_indexes("i")
        model.add_constraint(x[i] | ~x[i + 1], i=range(size - 1))
        model.build_cnf(True)

        def write(kind):
            synced = synced_as_before() if kind == "synced" else contextlib.nullcontext()
            with synced:
                start = time.perf_counter()
                model.build_cnf(dump_mapping=kind != "alone")
                return time.perf_counter() - start

        times = {kind: [] for kind in kinds}
        for _ in range(runs):
            for kind in kinds:
                times[kind].append(write(kind))
        sizes = [os.path.getsize(name) / 2 ** 20 for name in ("pair.cnf", "pair_mapping.pckl")]
        del model
        os.chdir(os.path.dirname(work))
    return dict(times, size=size, cnf_mib=sizes[0], mapping_mib=sizes[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10 ** 5, 10 ** 6, 4 * 10 ** 6])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, a few seconds")
    parser.add_argument("--child", type=int, metavar="SIZE")
    parser.add_argument("--kinds", nargs="+", choices=KINDS, default=list(KINDS))
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.runs = [10 ** 3], 2
    if args.child is not None:
        print(json.dumps(run(args.child, args.runs, args.kinds)))
        return
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    print("{:>10} | {:>19} | {:>19} | {:>19} | {:>5} | {:>9} | {:>9}".format(
        "clauses", "CNF alone (med/best)", "CNF+mapping", "synced as before", "syncs",
        "CNF", "mapping"))
    for size in args.sizes:
        out = subprocess.run([sys.executable, __file__, "--child", str(size), "--runs",
                              str(args.runs)], check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        medians = {kind: statistics.median(r[kind]) for kind in KINDS}
        share = 1 - medians["pair"] / medians["synced"]
        print("{:>10,} | {} | {} | {} | {:>4.0f}% | {:>5.1f} MiB | {:>5.1f} MiB".format(
            r["size"] - 1, *("{:>7.4f} s / {:>7.4f}".format(medians[kind], min(r[kind]))
                             for kind in KINDS),
            100 * share, r["cnf_mib"], r["mapping_mib"]))


if __name__ == "__main__":
    main()
