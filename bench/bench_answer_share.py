"""Share of a border search's wall time spent reading and checking the solvers' answers.

Runs the sequential and the parallel border search on the knapsack model of
examples/knapsack_borders.py with the SAT solver program cadical, in a scratch
directory, and times every judgement of a program's answer: reading it
(`read_answer`) and checking it against its formula file (`answer_check`,
whose formula pass is the engine's). Prints per search the wall time, the
number of answers judged, the time they took and its share of the wall time.

    python bench/bench_answer_share.py [--repeats 5] [--solvers cadical] [--smoke]
"""

import argparse
import importlib.util
import os
import shutil
import sys
import tempfile
import time

from vorn_encoder import BatchSolver, SolverProgram
from vorn_encoder._solving import portfolio

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples",
                       "knapsack_borders.py")


def knapsack_example():
    spec = importlib.util.spec_from_file_location("knapsack_borders", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class TimedJudgements:
    """Wraps the portfolio's judgement of a program's answer, adding up its time."""

    def __init__(self):
        self.count = 0
        self.seconds = 0.0
        self._judge = portfolio._judge

    def __call__(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self._judge(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start
            self.count += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--solvers", nargs="+", default=["cadical"])
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.smoke:
        args.repeats = 1
    programs = []
    for name in args.solvers:
        path = shutil.which(name)
        if path is None:
            sys.exit("Solver program not found: " + name)
        programs.append(SolverProgram(path, []))
    example = knapsack_example()
    solver = BatchSolver(programs, timeout=60)
    print(f"knapsack example ({len(example.ITEMS)} items), solvers {' '.join(args.solvers)}, "
          f"{os.cpu_count()} processors, {args.repeats} searches each")
    print(f"{'search':<11} {'wall s':>8} {'answers':>8} {'judging s':>10} {'share':>7}")
    home = os.getcwd()
    for parallel in (False, True):
        timed = TimedJudgements()
        portfolio._judge = timed
        wall = 0.0
        try:
            for _ in range(args.repeats):
                with tempfile.TemporaryDirectory(prefix="vorn_share_") as work:
                    os.chdir(work)
                    try:
                        search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
                        start = time.perf_counter()
                        search(example.build_model(), 0, sum(example.VALUES) + 1, "borders", False)
                        wall += time.perf_counter() - start
                    finally:
                        os.chdir(home)
        finally:
            portfolio._judge = timed._judge
        name = "parallel" if parallel else "sequential"
        print(f"{name:<11} {wall:8.3f} {timed.count:8d} {timed.seconds:10.4f} {100 * timed.seconds / wall:6.2f}%")


if __name__ == "__main__":
    main()
