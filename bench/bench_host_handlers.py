"""What holding the host's signal handlers costs a model's calls.

While the package works on a model, every Python handler the host has in
place is wrapped so that it lets a step of the package finish first, and
put back when the call returns. This times the calls where that happens
most often for the least work: many small rows added one by one in file
mode (each addition writes the queue before it into a part file of its
own), the build, rebuilds of a target for one border after another, and
one big formula added and built. Medians of the repeats.
Each case runs with no handler of the host's and with a SIGALRM handler in
place (then every call wraps it and puts it back).

    python bench/bench_host_handlers.py [--rows 20000] [--rebuilds 200] [--clauses 1000000]
                                        [--repeat 5] [--smoke]
    python bench/bench_host_handlers.py --package OTHER/src ...

`--package` imports the package from another source tree (an earlier
release, with its compiled core built or copied into
`zantor/velt_engine/`) to time it the same way.
"""

import argparse
import os
import platform
import shutil
import signal
import statistics
import sys
import tempfile
import time


def use_package(source):
    """Import the package from `source`, past the editable install's finder."""
    sys.meta_path[:] = [finder for finder in sys.meta_path
                        if "editable" not in type(finder).__module__]
    sys.path.insert(0, source)


def rows_case(rows):
    from vorn_encoder import Model, Sum
    m = Model(None, {"use_storage": False}, "rows")
    x = m.get_variables("x", n=rows + 3)
    i = m.get_indexes(["i"])
    start = time.perf_counter()
    for k in range(rows):
        m.add_constraint(x[k] | ~x[k + 1] | x[k + 2])
    added = time.perf_counter() - start
    start = time.perf_counter()
    m.build_cnf(True)
    built = time.perf_counter() - start
    del m, x, i, Sum
    return added, built


def big_case(clauses):
    """One formula of `clauses` clauses over an index range, built with its mapping."""
    from vorn_encoder import Model
    m = Model(None, {"use_storage": False}, "big")
    x = m.get_variables("x", n=clauses + 1)
    i = m.get_indexes(["i"])
    start = time.perf_counter()
    m.add_constraint(x[i] | ~x[i + 1], i=range(clauses))
    m.build_cnf(True)
    return time.perf_counter() - start


def rebuilds_case(rebuilds):
    from vorn_encoder import Model, Sum
    m = Model(None, {"use_storage": False}, "borders")
    x = m.get_variables("x", n=40)
    i = m.get_indexes(["i"])
    m.add_constraint(x[i] | ~x[i + 1], i=range(39))
    m.add_target(Sum(3 * x[i], i=range(20)) + Sum(5 * x[i], i=range(20, 40)))
    start = time.perf_counter()
    for k in range(rebuilds):
        m.build_cnf(True, 20 + k % 40, True)
    return (time.perf_counter() - start) / rebuilds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--rebuilds", type=int, default=200)
    parser.add_argument("--clauses", type=int, default=10 ** 6)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--package", help="source tree of the package to time")
    parser.add_argument("--smoke", action="store_true", help="a tiny run")
    args = parser.parse_args()
    if args.smoke:
        args.rows, args.rebuilds, args.clauses, args.repeat = 200, 10, 1000, 1
    if args.package:
        use_package(os.path.abspath(args.package))
    folder = tempfile.mkdtemp(prefix="bench_host_handlers_")
    os.chdir(folder)
    import vorn_encoder
    print("# {} {}, Python {}, package {}".format(
        platform.system(), platform.machine(), platform.python_version(),
        os.path.dirname(vorn_encoder.__file__)))
    print("| host's handlers | add a row (µs) | build of the rows (s) "
          "| rebuild for a border (ms) | {} clauses, add and build (s) |".format(args.clauses))
    print("|---|---|---|---|---|")
    for with_handler in (False, True):
        previous = signal.signal(signal.SIGALRM, (lambda signum, frame: None)
                                 if with_handler else signal.SIG_DFL)
        adds, builds, rebuilds, bigs = [], [], [], []
        for _ in range(args.repeat):
            added, built = rows_case(args.rows)
            adds.append(added / args.rows)
            builds.append(built)
            rebuilds.append(rebuilds_case(args.rebuilds))
            bigs.append(big_case(args.clauses))
        signal.signal(signal.SIGALRM, previous)
        print("| {} | {:.1f} | {:.3f} | {:.2f} | {:.3f} |".format(
            "a SIGALRM handler" if with_handler else "none",
            statistics.median(adds) * 1e6, statistics.median(builds),
            statistics.median(rebuilds) * 1e3, statistics.median(bigs)))
    os.chdir(os.path.dirname(folder))
    shutil.rmtree(folder)


if __name__ == "__main__":
    main()
