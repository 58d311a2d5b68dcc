"""Short rows, term products and one long sum, this tree against another release.

Each figure comes from a fresh process, the two trees taking turns (A B A B ...),
so that drifts of a shared machine fall on both alike. Workloads:

- short rows: `--rows` rows of 3 to 10 terms `c * x[k]` joined with `+`, kept
  in a list, then each added with `add_constraint`; figures: the time to build
  them (CPU), the whole process (wall, imports included) and its peak memory
- products:   `--rows` term products `c * x[k]`, kept in a list (CPU)
- long sum:   one sum of `--terms` terms built with `e += c * x[k]`, added as
  a row and as the objective (CPU, from the first product to the objective set)

The other release is a source checkout (`git worktree add ../old REV`) named
with `--against`; its pure-Python modules are imported from its `src` and
the compiled engine module from this environment, so only the linear side
(pure Python) should differ. Each child prints the file it imported
`vorn_encoder.linear_parser` from, to show which tree was measured.

    python bench/bench_linear_releases.py --against ../old [--runs 5] [--rows 100000] [--terms 100000]
    python bench/bench_linear_releases.py --smoke
"""

import argparse
import glob
import importlib.util
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
THIS_TREE = os.path.dirname(HERE)


def _import_from(tree):
    """Make `import vorn_encoder` load the pure-Python modules of `tree`."""
    installed = [
        path
        for entry in sys.path
        for path in glob.glob(os.path.join(entry, "zantor", "velt_engine", "_core*.so"))
    ]
    # An editable install answers for its own tree before sys.path is looked at.
    sys.meta_path[:] = [finder for finder in sys.meta_path if "ScikitBuild" not in type(finder).__name__]
    sys.path.insert(0, os.path.join(tree, "src"))
    own = glob.glob(os.path.join(tree, "src", "zantor", "velt_engine", "_core*.so"))
    core = (own or installed)[0]
    spec = importlib.util.spec_from_file_location("zantor.velt_engine._core", core)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)


def _terms_of_rows(rows, n):
    rng = random.Random(5)
    return [[(rng.randint(1, 9), rng.randrange(n)) for _ in range(rng.randint(3, 10))] for _ in range(rows)]


def short_rows(rows):
    from vorn_encoder.linear_parser import LinearModel, VariableType

    model = LinearModel()
    n = 1000
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=n)
    plan = _terms_of_rows(rows, n)
    start = time.process_time()
    built = []
    for terms in plan:
        c, k = terms[0]
        row = c * x[k]
        for c, k in terms[1:]:
            row = row + c * x[k]
        built.append(row <= 5)
    building = time.process_time() - start
    start = time.process_time()
    for row in built:
        model.add_constraint(row)
    return {"build": building, "add": time.process_time() - start}


def products(rows):
    from vorn_encoder.linear_parser import LinearModel, VariableType

    model = LinearModel()
    n = 1000
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=n)
    rng = random.Random(3)
    plan = [(rng.randint(1, 9), rng.randrange(n)) for _ in range(rows)]
    start = time.process_time()
    made = [c * x[k] for c, k in plan]
    seconds = time.process_time() - start
    assert len(made) == rows
    return {"products": seconds}


def long_sum(terms):
    from vorn_encoder.linear_parser import LinearModel, VariableType

    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=terms)
    rng = random.Random(1)
    coefficients = [rng.randint(1, 9) for _ in range(terms)]
    start = time.process_time()
    total = coefficients[0] * x[0]
    for k in range(1, terms):
        total += coefficients[k] * x[k]
    model.add_constraint(total <= terms)
    model.add_target(total, False)
    return {"long sum": time.process_time() - start}


WORKLOADS = {"short rows": short_rows, "products": products, "long sum": long_sum}


def child(args):
    if args.tree != THIS_TREE:
        _import_from(args.tree)
    import vorn_encoder.linear_parser as linear

    size = args.terms if args.workload == "long sum" else args.rows
    try:
        figures = WORKLOADS[args.workload](size)
    except (RecursionError, SyntaxError, MemoryError) as error:
        # a release that cannot compile a sum this long
        figures = {args.workload: float("nan"), "failed": type(error).__name__}
    figures["imported"] = linear.__file__
    print(json.dumps(figures))


def run_child(tree, workload, args):
    """The child's figures, its wall time and its peak memory in MiB."""
    command = [sys.executable, os.path.abspath(__file__), "--child", workload, "--tree", tree,
               "--rows", str(args.rows), "--terms", str(args.terms)]
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    output = process.stdout.read()
    process.stdout.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{workload} in {tree} failed with exit status {process.returncode}")
    figures = json.loads(output)
    figures["process"] = wall
    figures["peak MiB"] = usage.ru_maxrss / 1024
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="source checkout of the release to compare with")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--terms", type=int, default=100_000)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one run, this tree only")
    parser.add_argument("--child", choices=WORKLOADS, dest="workload", help=argparse.SUPPRESS)
    parser.add_argument("--tree", default=THIS_TREE, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.workload:
        child(args)
        return
    if args.smoke:
        args.runs, args.rows, args.terms = 1, 200, 200

    trees = {"this": THIS_TREE}
    if args.against:
        trees["other"] = os.path.abspath(args.against)
    print(f"{platform.machine()}, Python {platform.python_version()}, median of {args.runs} fresh processes")
    for name, tree in trees.items():
        print(f"  {name}: {tree}")

    for workload in WORKLOADS:
        runs = {name: [] for name in trees}
        for _ in range(args.runs):
            for name, tree in trees.items():
                runs[name].append(run_child(tree, workload, args))
        for name in trees:
            imported = {figures.pop("imported") for figures in runs[name]}
            assert all(path.startswith(trees[name]) for path in imported), imported
        print(f"{workload}:")
        for name in trees:
            failures = {figures.pop("failed") for figures in runs[name] if "failed" in figures}
            if failures:
                print(f"  {name} failed: {', '.join(sorted(failures))}")
        for figure in runs["this"][0]:
            medians = {name: statistics.median(run[figure] for run in runs[name]) for name in trees}
            unit = "MiB" if figure == "peak MiB" else "s"
            line = f"  {figure:<10} this {medians['this']:9.3f} {unit}"
            if "other" in trees:
                ratios = [a[figure] / b[figure] for a, b in zip(runs["this"], runs["other"])
                          if b[figure] and b[figure] == b[figure]]
                ratio = f"  ({statistics.median(ratios):.2f}x)" if ratios else ""
                line += f"   other {medians['other']:9.3f} {unit}{ratio}"
            print(line)


if __name__ == "__main__":
    main()
