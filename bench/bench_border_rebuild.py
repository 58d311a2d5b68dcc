"""Time to rebuild one border of a target on a model with many declared names.

A border search builds the CNF and the mapping file of every border it
tries; only the target's clauses and auxiliaries change between borders.
The model here declares one family of NAMES variables (file mode), a few
hard constraints over its first cells and a weighted target over ITEMS of
them, and is built for BORDERS borders one after another, each under its
own output base with its mapping file, as the searches do.

Printed per size: the first build (it forms the pickled declared names),
the rebuild time per border with the mapping file (median and slowest) and
without it, the size of a mapping file, and, for comparison, what pickling
the whole merged mapping again at every border costs (how every border's
file was written before), and the peak memory of the builds and of the
whole run (the comparison forms the merged dictionary). Each size runs in
a process of its own.

    python bench/bench_border_rebuild.py [--names 100000 10000000] [--items 40]
        [--borders 8] [--smoke]
"""

import argparse
import json
import os
import pickle
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run(names, items, borders):
    from vorn_encoder import Model, SumIt

    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        model = Model(None, {"use_storage": False}, "rebuild")
        x = model.get_variables("x", i=names)
        i = model.get_indexes("i")
        model.add_constraint(x[i] | ~x[i + 1], i=range(items))
        weights = [(37 * k) % 97 + 3 for k in range(items)]
        model.add_target(SumIt([w * x[k] for k, w in enumerate(weights)]))
        total = sum(weights)
        points = [total * (b + 1) // (borders + 2) for b in range(borders)]

        def build(border, mapping):
            start = time.perf_counter()
            model.build_cnf(dump_mapping=mapping, border=border, minimization=False,
                            output_base="cnf_for_border={}".format(border))
            return time.perf_counter() - start

        first = build(points[0], True)
        with_file = [build(b, True) for b in points[1:]]
        without_file = [build(b, False) for b in points[1:]]
        file_size = os.path.getsize("cnf_for_border={}_mapping.pckl".format(points[-1]))
        builds_peak = peak_mib()
        # how a border's file was written before: the whole mapping pickled anew
        container = model._formula_container
        mapping = container.mapping
        start = time.perf_counter()
        with open("whole_mapping.pckl", "wb") as f:
            pickle.dump(mapping, f, pickle.HIGHEST_PROTOCOL)
        whole = time.perf_counter() - start
        with open("whole_mapping.pckl", "rb") as f:
            same = f.read() == open("cnf_for_border={}_mapping.pckl".format(points[-1]),
                                    "rb").read()
        return {
            "names": names, "first": first,
            "with_file_median": statistics.median(with_file), "with_file_max": max(with_file),
            "without_file_median": statistics.median(without_file),
            "file_mib": file_size / 2 ** 20, "whole_pickle": whole, "same_bytes": same,
            "builds_peak_mib": builds_peak, "peak_mib": peak_mib(),
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--names", type=int, nargs="+", default=[10 ** 5, 10 ** 7])
    parser.add_argument("--items", type=int, default=40)
    parser.add_argument("--borders", type=int, default=8)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, a few seconds")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.smoke:
        args.names, args.items, args.borders = [10 ** 3, 10 ** 4], 12, 3
    if args.child is not None:
        print(json.dumps(run(args.child, args.items, args.borders)))
        return
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    print("target: {} weighted items, {} borders".format(args.items, args.borders))
    header = ("names", "first build", "rebuild+file (median/max)", "rebuild, no file",
              "file", "whole pickle", "same bytes", "peak: builds", "with dict")
    print("{:>10} | {:>11} | {:>25} | {:>16} | {:>9} | {:>12} | {:>10} | {:>12} | {:>9}".format(
        *header))
    for names in args.names:
        out = subprocess.run(
            [sys.executable, __file__, "--child", str(names), "--items", str(args.items),
             "--borders", str(args.borders)],
            check=True, capture_output=True, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        print("{:>10,} | {:>9.3f} s | {:>9.4f} s / {:>9.4f} s | {:>14.4f} s | {:>5.1f} MiB"
              " | {:>10.3f} s | {:>10} | {:>8.0f} MiB | {:>5.0f} MiB".format(
                  r["names"], r["first"], r["with_file_median"], r["with_file_max"],
                  r["without_file_median"], r["file_mib"], r["whole_pickle"],
                  str(r["same_bytes"]), r["builds_peak_mib"], r["peak_mib"]))


if __name__ == "__main__":
    main()
