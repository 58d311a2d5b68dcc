"""File-mode models of every kind, built in the working directory.

Imported by the tests, and run as a program by them to build in processes
side by side:

    python side_by_side_models.py KIND COUNT PREFIX [--pool] [--threads]

builds the model KIND under the names PREFIX + KIND + "0" ... COUNT times
and writes its outputs into the working directory; with --threads it
builds every kind but the long one COUNT times, each build in a thread of
its own, all at once. With --pool, parallel dumps go through the process
pool (debug logging declines the compiled instantiation) instead of the
compiled threads.
"""

import concurrent.futures
import logging
import sys

from vorn_encoder import AndIt, Model, Sum, SumIt, WriteType

# borders of the knapsack target around its optimum (10) and the least cost
# of the soft model; the tests find both by enumeration and with a solver
TARGET_BORDERS = (9, 10, 11)
SOFT_OPTIMUM = 24

VALUES = [4, 3, 5, 2, 6, 1]
WEIGHTS = [3, 2, 4, 1, 5, 2]
CAPACITY = 7
LONG_REPEATS = 2000


def _target(name, parallel):
    """Knapsack: weight within the capacity, value at least the border."""
    model = Model(None, {"use_storage": False}, name)
    x = model.get_variables("x", n=len(VALUES))
    y = model.get_variables("y", i=4, j=5)
    i, j = model.get_indexes(["i", "j"])
    model.add_constraint(SumIt([w * x[k] for k, w in enumerate(WEIGHTS)]) <= CAPACITY,
                         parallel=parallel)
    # filler the target does not read: rows of y alternate, one part file per formula
    model.add_constraint(y[i, j] | ~y[i, j + 1], i=range(4), j=range(4))
    model.add_constraint(Sum(y[i, j], j=range(5)) <= 2, WriteType.Part, parallel, i=range(4))
    model.add_target(SumIt([v * x[k] for k, v in enumerate(VALUES)]), parallel=parallel)
    outputs = []
    for border in TARGET_BORDERS:
        base = "{}_b{}".format(name, border)
        model.build_cnf(True, border, False, output_base=base)
        outputs += [base + ".cnf", base + "_mapping.pckl"]
    return outputs


def _soft(name, parallel):
    """Soft unit preferences against hard exclusions: the least cost is known."""
    model = Model(None, {"use_storage": False}, name)
    x = model.get_variables("x", i=3, j=4)
    i, j = model.get_indexes(["i", "j"])
    model.add_constraint(~x[i, j] | ~x[i, j + 1], i=range(3), j=range(3))
    model.add_constraint(Sum(x[i, j], i=range(3)) <= 2, WriteType.Part, parallel, j=range(4))
    model.add_soft_constraint(x[i, j], weight=1, i=range(3), j=range(4))
    model.add_soft_constraint(Sum(x[i, j], i=range(3), j=range(4)), weight=3,
                              write_type=WriteType.Part, parallel=parallel)
    model.add_soft_constraint(x[0, 0] + x[1, 1] + x[2, 2], weight=2, minimization=False)
    model.build_wcnf(True)
    return [name + ".wcnf", name + "_mapping.pckl"]


def _queued(name, parallel):
    """Many small formulas gathered in batches: many part files."""
    model = Model(None, {"use_storage": False, "min_clauses_for_parallel": 3}, name)
    x = model.get_variables("x", n=30)
    i = model.get_indexes(["i"])
    for k in range(0, 28, 2):
        model.add_constraint(x[k] | x[k + 1] | ~x[k + 2])
    model.add_constraint(Sum(x[i], i=range(30)) >= 5, parallel=parallel)
    model.build_cnf(True)
    return [name + ".cnf", name + "_mapping.pckl"]


def _long(name, parallel):
    """One large parallel formula: its dump runs long enough to be interrupted."""
    model = Model(None, {"use_storage": False}, name)
    x = model.get_variables("x", n=40)
    i = model.get_indexes(["i"])
    model.add_constraint(x[0] | x[1])
    model.add_constraint(x[1] | x[2])  # writes the first one's part file
    # r repeats every clause: as many combinations as it takes
    model.add_constraint(AndIt([x[i + k] | ~x[i + k + 1] for k in range(16)]),
                         parallel=parallel, i=range(23), r=range(LONG_REPEATS))
    model.build_cnf(True)
    return [name + ".cnf", name + "_mapping.pckl"]


KINDS = {"target": _target, "soft": _soft, "queued": _queued, "long": _long}


def build(kind, name):
    """Build the model `kind` under `name`; the names of its output files."""
    return KINDS[kind](name, parallel=True)


def use_the_pool():
    """Send parallel dumps to the process pool: debug logging declines compiled jobs."""
    logger = logging.getLogger("vorn_encoder")
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    logger.setLevel(logging.DEBUG)


def main(argv):
    kind, count, prefix = argv[0], int(argv[1]), argv[2]
    if "--pool" in argv[3:]:
        use_the_pool()
    if "--threads" not in argv[3:]:
        for k in range(count):
            build(kind, prefix + kind + str(k))
        return
    # every kind but the long one, each `count` times, all at once
    names = [(kind, prefix + kind + str(k)) for k in range(count)
             for kind in KINDS if kind != "long"]
    with concurrent.futures.ThreadPoolExecutor(len(names)) as threads:
        for done in [threads.submit(build, kind, name) for kind, name in names]:
            done.result()


if __name__ == "__main__":
    main(sys.argv[1:])
