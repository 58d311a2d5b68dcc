"""The check of a target's references when it is added, beside its first build.

`add_target` reads the references of a long target (a Sum over an index, or
a SumIt of weighted elements) and checks them, without evaluating or encoding
the term; the build then evaluates and encodes it for one border. For growing
sizes (up to the encoder's limit of 10^6 clauses per constraint) this
prints, in storage mode:

- add: `add_target` (the check);
- build: `build_cnf` for the border n // 2.

The check should stay a small part of one build.

    python bench/bench_target_check.py [--plain 10000 70000] [--weighted 1000 7000] [--smoke]
"""

import argparse
import gc
import os
import platform
import sys
import time

import zantor.velt_engine as ve

from vorn_encoder import Model, Sum, SumIt


def timed(action):
    gc.collect()
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def run(n, weighted):
    model = Model(ve.manager(), {}, "target_check")
    x = model.get_variables("x", a=n)
    i = model.get_indexes(["i"])
    model.add_constraint(x[0] | x[1])
    if weighted:
        target = SumIt([(k % 7 + 1) * x[k] for k in range(n)])
    else:
        target = Sum(x[i], i=range(n))
    add = timed(lambda: model.add_target(target))
    build = timed(lambda: model.build_cnf(border=n // 2, minimization=True))
    del model
    return add, build


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plain", type=int, nargs="+", default=[10000, 70000],
                        help="elements of a Sum target")
    parser.add_argument("--weighted", type=int, nargs="+", default=[1000, 7000],
                        help="elements of a SumIt target, coefficients 1 to 7")
    parser.add_argument("--smoke", action="store_true", help="one tiny size, for the test suite")
    args = parser.parse_args(argv)
    sizes = {False: [100] if args.smoke else args.plain, True: [100] if args.smoke else args.weighted}
    print("python {}, {} processors".format(platform.python_version(), os.cpu_count()))
    print("{:>9} {:>9} {:>10} {:>10} {:>10}".format("target", "elements", "add ms", "build ms",
                                                 "add/build"))
    for weighted in (False, True):
        for n in sizes[weighted]:
            add, build = run(n, weighted)
            print("{:>9} {:>9} {:>10.2f} {:>10.2f} {:>10.3f}".format(
                "SumIt" if weighted else "Sum", n, add * 1e3, build * 1e3, add / build))
    return 0


if __name__ == "__main__":
    sys.exit(main())
