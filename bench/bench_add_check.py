"""The check of every index combination when a constraint is added.

A reference whose index is not affine in its indexes (x[(i - j) * (i - j)],
whose bounds by intervals reach below 0 though no value does) is checked at
every combination of the index values when its constraint is added, so that
an accepted constraint can always be written. For a growing number of
combinations this prints, in storage mode:

- check: the engine's scan of every combination alone;
- add: `add_constraint` of x[(i - j) * (i - j)] | ~y[i, j] (the check included);
- build: `build_cnf` writing its clauses into the storage.

The check should stay a small part of the add and of the build.

    python bench/bench_add_check.py [--sides 100 1000 2000] [--smoke]
"""

import argparse
import gc
import os
import platform
import sys
import time

import zantor.velt_engine as ve
from zantor.velt_engine._core.dump import first_index_outside

from vorn_encoder import Model


def timed(action):
    gc.collect()
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


def run(side):
    model = Model(ve.manager(), {}, "add_check")
    x = model.get_variables("x", a=side * side)
    y = model.get_variables("y", a=side, b=side)
    i, j = model.get_indexes(["i", "j"])
    values = [range(side), range(side)]
    check, outside = timed(lambda: first_index_outside(
        "(i - j) * (i - j)", ["i", "j"], values, side * side, os.cpu_count() or 1))
    assert outside == -1
    add, _ = timed(lambda: model.add_constraint(x[(i - j) * (i - j)] | ~y[i, j],
                                                i=values[0], j=values[1]))
    build, _ = timed(model.build_cnf)
    clauses = model.cnf_storage().num_hard_clauses()
    assert clauses == side * side
    del model
    return check, add, build


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sides", type=int, nargs="+", default=[100, 1000, 2000],
                        help="values per index: side * side combinations")
    parser.add_argument("--smoke", action="store_true", help="one tiny size, for the test suite")
    args = parser.parse_args(argv)
    sides = [30] if args.smoke else args.sides
    print("python {}, {} processors".format(platform.python_version(), os.cpu_count()))
    print("{:>12} {:>10} {:>10} {:>10} {:>8}".format(
        "combinations", "check ms", "add ms", "build ms", "check/add"))
    for side in sides:
        check, add, build = run(side)
        print("{:>12} {:>10.2f} {:>10.2f} {:>10.2f} {:>8.2f}".format(
            side * side, check * 1e3, add * 1e3, build * 1e3, check / add))
    return 0


if __name__ == "__main__":
    sys.exit(main())
