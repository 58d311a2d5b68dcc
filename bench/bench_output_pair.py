"""Time to write a model's formula file and mapping file.

A file-mode model of one family of SIZE variables and SIZE - 1 two-literal
clauses is built once (its part file written), then its output is written
again and again: the CNF alone (`dump_mapping=False`) and the CNF with its
mapping file, both under one name, as a border search or a user's rebuild
does. The second pays for writing both files beside their places, syncing
them to the disk and putting them in place as one pair. Printed per size:
median and fastest of RUNS writes of each kind, and the two files' sizes.
Each size runs in a process of its own, in a folder on the disk of the
working directory (syncing costs what that disk costs).

    python bench/bench_output_pair.py [--sizes 100000 1000000 4000000] [--runs 9] [--smoke]
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time


def run(size, runs):
    from vorn_encoder import Model

    with tempfile.TemporaryDirectory(dir=os.getcwd()) as work:
        os.chdir(work)
        model = Model(None, {"use_storage": False}, "pair")
        x = model.get_variables("x", i=size)
        i = model.get_indexes("i")
        model.add_constraint(x[i] | ~x[i + 1], i=range(size - 1))
        model.build_cnf(True)

        def write(mapping):
            start = time.perf_counter()
            model.build_cnf(dump_mapping=mapping)
            return time.perf_counter() - start

        alone, pair = [], []
        for _ in range(runs):
            alone.append(write(False))
            pair.append(write(True))
        sizes = [os.path.getsize(name) / 2 ** 20 for name in ("pair.cnf", "pair_mapping.pckl")]
        del model
        os.chdir(os.path.dirname(work))
    return {"size": size, "alone": alone, "pair": pair, "cnf_mib": sizes[0],
            "mapping_mib": sizes[1]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10 ** 5, 10 ** 6, 4 * 10 ** 6])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, a few seconds")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.runs = [10 ** 3], 2
    if args.child is not None:
        print(json.dumps(run(args.child, args.runs)))
        return
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    print("{:>10} | {:>23} | {:>23} | {:>9} | {:>9}".format(
        "clauses", "CNF alone (median/best)", "CNF+mapping (med/best)", "CNF", "mapping"))
    for size in args.sizes:
        out = subprocess.run([sys.executable, __file__, "--child", str(size), "--runs",
                              str(args.runs)], check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print("{:>10,} | {:>9.4f} s / {:>7.4f} s | {:>9.4f} s / {:>7.4f} s | {:>5.1f} MiB"
              " | {:>5.1f} MiB".format(
                  r["size"] - 1, statistics.median(r["alone"]), min(r["alone"]),
                  statistics.median(r["pair"]), min(r["pair"]), r["cnf_mib"], r["mapping_mib"]))


if __name__ == "__main__":
    main()
