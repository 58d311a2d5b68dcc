"""Time of a sequential and a parallel border search on one model with a real SAT solver.

The model is a random knapsack (items with weights and values, a weight limit
of half the total weight) whose packed value is the target to maximise. Both
searches run over the same interval, from 0 to the total value plus 1, on one
file-mode model, in a scratch directory. Prints, for each search, the best
border found, the number of borders built and the wall time.

    python bench/bench_border_search.py [--items 24] [--seed 1] [--solvers cadical picosat]
                                        [--build-delay 0] [--smoke]

--build-delay adds that many seconds to every build, standing in for a model
whose builds take long beside its solving.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

from vorn_encoder import BatchSolver, Model, SolverProgram, SumIt


def knapsack(items, rng):
    weights = [rng.randint(10, 100) for _ in range(items)]
    values = [rng.randint(10, 100) for _ in range(items)]
    model = Model(None, {"use_storage": False}, "knapsack")
    x = model.get_variables("x", item=items)
    model.add_constraint(SumIt([w * x[k] for k, w in enumerate(weights)]) <= sum(weights) // 2)
    model.add_target(SumIt([v * x[k] for k, v in enumerate(values)]))
    return model, sum(values)


class CountedBuilds:
    """The model as the search sees it, counting the borders it builds and the time they take."""

    def __init__(self, model, delay):
        self.model = model
        self.delay = delay
        self.builds = 0
        self.seconds = 0.0

    def __getattr__(self, name):
        # everything else the search asks of a model (use_target, ...)
        return getattr(self.model, name)

    def build_cnf(self, *args, **kwargs):
        self.builds += 1
        start = time.perf_counter()
        try:
            time.sleep(self.delay)
            return self.model.build_cnf(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--items", type=int, default=24)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--solvers", nargs="+", default=["cadical"])
    parser.add_argument("--build-delay", type=float, default=0.0)
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.smoke:
        args.items = 6
    programs = []
    for name in args.solvers:
        path = shutil.which(name)
        if path is None:
            sys.exit("Solver program not found: " + name)
        programs.append(SolverProgram(path, []))
    solver = BatchSolver(programs)
    print(f"knapsack of {args.items} items, seed {args.seed}, solvers {' '.join(args.solvers)}, "
          f"{os.cpu_count()} processors, {args.build_delay} s added to every build")
    # "building" is the time spent in the model's builds: the parallel search runs the
    # solvers of each border while the next one builds, so its wall time is not their sum.
    print(f"{'search':>10} {'best':>6} {'borders':>8} {'seconds':>8} {'building':>9}")
    home = os.getcwd()
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        model, total = knapsack(args.items, random.Random(args.seed))
        for label, search in (("sequential", solver.run_binary_search),
                              ("parallel", solver.run_parallel_binary_search)):
            counted = CountedBuilds(model, args.build_delay)
            start = time.perf_counter()
            result = search(counted, 0, total + 1, label, False)
            elapsed = time.perf_counter() - start
            best = "none" if result is None else result.border
            print(f"{label:>10} {best:>6} {counted.builds:>8} {elapsed:>8.2f} {counted.seconds:>9.2f}")
        del counted, model  # the model removes its part files when released
        os.chdir(home)


if __name__ == "__main__":
    main()
