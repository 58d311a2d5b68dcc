"""Solve time of border CNFs written by `Model`, beside a textbook adder.

A border search is as fast as the solver is on the CNFs the model writes, so
this measures the solver, not the encoder. For a few generated problems the
script builds the CNF of one border through `Model` (file mode) and, for the
same constraints, a CNF whose plain clauses are the same and whose
pseudo-Boolean constraints are encoded by the textbook adder below (buckets
used as stacks, full and half adders defined by equivalences, the output
bits compared with the bound lexicographically). Both CNFs go to the same
solver, cadical, and its CPU time is printed side by side (CPU time rather
than wall time, so that other work on the machine disturbs it less). Both
encodings must give the expected verdict; any other ends the script with
status 1.

A single run of a satisfiable CNF is largely luck (the same CNF takes 1 s or
9 s under different solver seeds), so each CNF is solved under several of
cadical's seeds and the median is kept, and the figure that counts is the
sum over all cases.

The problems: maximum independent sets of random graphs G(n, p) at their
optimum (satisfiable) and one above it (unsatisfiable), and a weighted
knapsack (weight limit half the total weight) at its optimum value and one
above it.

    python bench/bench_solve.py [--seeds 3] [--timeout 600] [--smoke]
"""

import argparse
import os
import platform
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

from vorn_encoder import Model, SumIt

SAT, UNSAT = 10, 20  # the solvers' exit statuses


# The problems -------------------------------------------------------------


def random_graph(n, p, seed):
    """The edges of G(n, p), each pair kept with probability p."""
    rng = random.Random(seed)
    return [(u, v) for u in range(n) for v in range(u + 1, n) if rng.random() < p]


def knapsack_items(items, seed):
    rng = random.Random(seed)
    weights = [rng.randint(10, 100) for _ in range(items)]
    values = [rng.randint(10, 100) for _ in range(items)]
    return weights, values, sum(weights) // 2


def best_knapsack_value(weights, values, limit):
    """The optimum by dynamic programming over the weight used."""
    best = [0] * (limit + 1)
    for w, v in zip(weights, values):
        for used in range(limit, w - 1, -1):
            best[used] = max(best[used], best[used - w] + v)
    return best[limit]


class Case:
    """One border of one problem: plain clauses over variables 1..n and
    pseudo-Boolean constraints (terms of (variable, coefficient), comparator, bound)."""

    def __init__(self, name, variables, clauses, sums, expected):
        self.name = name
        self.variables = variables
        self.clauses = clauses
        self.sums = sums  # the last one is the target
        self.expected = expected


def independent_set(n, p, seed, size, expected):
    edges = random_graph(n, p, seed)
    clauses = [[-(u + 1), -(v + 1)] for u, v in edges]
    target = ([(k + 1, 1) for k in range(n)], ">=", size)
    return Case(f"G({n}, {p}) seed {seed}, set >= {size}", n, clauses, [target], expected)


def knapsack(items, seed, above_optimum):
    weights, values, limit = knapsack_items(items, seed)
    best = best_knapsack_value(weights, values, limit)
    capacity = ([(k + 1, w) for k, w in enumerate(weights)], "<=", limit)
    target = ([(k + 1, v) for k, v in enumerate(values)], ">=", best + above_optimum)
    expected = UNSAT if above_optimum else SAT
    return Case(f"knapsack {items} items seed {seed}, value >= {best + above_optimum}",
                items, [], [capacity, target], expected)


# Independence numbers of the graphs G(n, p) with the given seed, found by
# solving each graph at every border; every run checks them through the verdicts.
INDEPENDENCE = {
    (70, 0.1, 1): 25, (70, 0.1, 2): 28, (70, 0.1, 3): 26, (70, 0.1, 4): 26, (70, 0.1, 5): 26,
    (80, 0.1, 1): 28, (80, 0.1, 2): 29, (80, 0.1, 3): 28,
}
CASES = [
    *(lambda g=g, above=above: independent_set(*g, INDEPENDENCE[g] + above, UNSAT if above else SAT)
      for g in INDEPENDENCE for above in (0, 1)),
    *(lambda seed=seed, above=above: knapsack(24, seed, above) for seed in (1, 2) for above in (0, 1)),
]
SMOKE_CASES = [lambda: independent_set(60, 0.15, 1, 22, UNSAT)]  # 21 at most


# The model's CNF ------------------------------------------------------------


def model_cnf(case, path):
    """Writes the case's CNF through Model in file mode; returns its path."""
    model = Model(None, {"use_storage": False}, "border")
    x = model.get_variables("x", v=case.variables)
    for clause in case.clauses:
        literals = [x[l - 1] if l > 0 else ~x[-l - 1] for l in clause]
        formula = literals[0]
        for literal in literals[1:]:
            formula = formula | literal
        model.add_constraint(formula)
    *hard, (target, comparator, border) = case.sums
    for terms, kind, bound in hard:
        term = SumIt([c * x[v - 1] for v, c in terms])
        model.add_constraint(term <= bound if kind == "<=" else term >= bound)
    model.add_target(SumIt([c * x[v - 1] for v, c in target]))
    model.build_cnf(border=border, minimization=comparator == "<=")
    del model  # removes its part files
    os.replace("border.cnf", path)
    return path


# The textbook adder -------------------------------------------------------------


class TextbookCnf:
    """Clauses over the case's variables, plus the auxiliaries of the adders."""

    def __init__(self, variables):
        self.top = variables
        self.clauses = []

    def fresh(self):
        self.top += 1
        return self.top

    def full_adder(self, x, y, z):
        s, c = self.fresh(), self.fresh()
        # s <-> x ^ y ^ z: one clause per assignment of x, y, z, which it excludes
        # with the wrong s
        for vx in (False, True):
            for vy in (False, True):
                for vz in (False, True):
                    odd = vx ^ vy ^ vz
                    self.clauses.append([-x if vx else x, -y if vy else y, -z if vz else z, s if odd else -s])
        # c <-> at least two of x, y, z
        for a, b in ((x, y), (x, z), (y, z)):
            self.clauses.append([-a, -b, c])
            self.clauses.append([a, b, -c])
        return s, c

    def half_adder(self, x, y):
        s, c = self.fresh(), self.fresh()
        # s <-> x ^ y
        self.clauses += [[-x, -y, -s], [x, y, -s], [-x, y, s], [x, -y, s]]
        # c <-> x & y
        self.clauses += [[-x, -y, c], [x, -c], [y, -c]]
        return s, c

    def at_most(self, terms, bound):
        """sum(c * l) <= bound for literals l and coefficients c > 0."""
        if bound < 0:
            self.clauses.append([])
            return
        width = max((c.bit_length() for _, c in terms), default=0)
        buckets = [[] for _ in range(width)]
        for lit, c in terms:
            for i in range(c.bit_length()):
                if c >> i & 1:
                    buckets[i].append(lit)
        bits = []
        i = 0
        while i < len(buckets):
            bucket = buckets[i]
            while len(bucket) >= 2:
                if i + 1 == len(buckets):
                    buckets.append([])
                if len(bucket) >= 3:
                    s, c = self.full_adder(bucket.pop(), bucket.pop(), bucket.pop())
                else:
                    s, c = self.half_adder(bucket.pop(), bucket.pop())
                bucket.append(s)
                buckets[i + 1].append(c)
            bits.append(bucket[0] if bucket else None)  # None: the bit is always 0
            i += 1
        # bits <= bound: bits above the bound's length are 0; at each 0 of the
        # bound, a 1 in the sum needs a 0 at some higher 1 of the bound.
        for i, out in enumerate(bits):
            if out is None or (i < bound.bit_length() and bound >> i & 1):
                continue
            clause = [-out]
            for j in range(i + 1, bound.bit_length()):
                if bound >> j & 1:
                    if j >= len(bits) or bits[j] is None:
                        clause = None  # that 0 below the bound's 1 always holds
                        break
                    clause.append(-bits[j])
            if clause is not None:
                self.clauses.append(clause)

    def add_sum(self, terms, comparator, bound):
        if comparator == "<=":
            self.at_most(terms, bound)
        else:  # sum(c * x) >= b is sum(c * ~x) <= sum(c) - b
            self.at_most([(-v, c) for v, c in terms], sum(c for _, c in terms) - bound)


def textbook_cnf(case, path):
    cnf = TextbookCnf(case.variables)
    cnf.clauses += case.clauses
    for terms, comparator, bound in case.sums:
        cnf.add_sum(terms, comparator, bound)
    with open(path, "w") as out:
        out.write(f"p cnf {cnf.top} {len(cnf.clauses)}\n")
        out.writelines(" ".join(map(str, clause)) + " 0\n" for clause in cnf.clauses)
    return path


# Solving ------------------------------------------------------------------------


def cnf_size(path):
    with open(path) as f:
        _, _, variables, clauses = f.readline().split()
    return int(variables), int(clauses)


def solve(solver, path, timeout, seed):
    """(exit status or None on a time out, CPU seconds of the solver)."""
    command = [solver, "-q", f"--seed={seed}", path]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    try:
        run = subprocess.run(command, stdout=subprocess.DEVNULL, timeout=timeout)
        status = run.returncode
    except subprocess.TimeoutExpired:
        status = None  # subprocess.run has killed and reaped it
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return status, cpu


def verdict(status):
    return {SAT: "SAT", UNSAT: "UNSAT", None: "timeout"}.get(status, f"exit {status}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=600, help="seconds per solver run")
    parser.add_argument("--seeds", type=int, default=3,
                        help="runs per CNF, under cadical's seeds 0, 1, ...; "
                             "the median CPU time is kept")
    parser.add_argument("--smoke", action="store_true", help="one small case, a few seconds")
    args = parser.parse_args()
    solver = shutil.which("cadical")
    if solver is None:
        sys.exit("Solver program not found: cadical")
    print(f"{platform.system()} {platform.machine()}, Python {platform.python_version()}, "
          f"{os.cpu_count()} processors, cadical, CPU seconds (median of {args.seeds} seeds)")
    print(f"{'case':<44} {'verdict':>7}  {'ours: s':>8} {'vars':>6} {'clauses':>7}  "
          f"{'textbook: s':>11} {'vars':>6} {'clauses':>7}  {'ratio':>5}")
    totals = [0.0, 0.0]
    disagreements = 0
    home = os.getcwd()
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        try:
            for make in SMOKE_CASES if args.smoke else CASES:
                case = make()
                paths = (model_cnf(case, "ours.cnf"), textbook_cnf(case, "textbook.cnf"))
                times, verdicts = [], []
                for path in paths:
                    runs = [solve(solver, path, args.timeout, seed) for seed in range(args.seeds)]
                    times.append(statistics.median(cpu for _, cpu in runs))
                    verdicts.append({status for status, _ in runs})
                for k in range(2):
                    totals[k] += times[k]
                shown = "/".join(sorted(verdict(s) for s in verdicts[0] | verdicts[1]))
                if verdicts[0] != {case.expected} or verdicts[1] != {case.expected}:
                    disagreements += 1
                    shown += f" (expected {verdict(case.expected)})"
                (v0, c0), (v1, c1) = cnf_size(paths[0]), cnf_size(paths[1])
                print(f"{case.name:<44} {shown:>7}  {times[0]:>8.2f} {v0:>6} {c0:>7}  "
                      f"{times[1]:>11.2f} {v1:>6} {c1:>7}  {times[0] / max(times[1], 1e-3):>5.2f}",
                      flush=True)
        finally:
            os.chdir(home)
    ratio = totals[0] / max(totals[1], 1e-3)
    print(f"{'sum':<44} {'':>7}  {totals[0]:>8.2f} {'':>6} {'':>7}  {totals[1]:>11.2f} {'':>6} {'':>7}  "
          f"{ratio:>5.2f}")
    if disagreements:
        sys.exit(f"{disagreements} case(s) gave an unexpected verdict or ran out of time")


if __name__ == "__main__":
    main()
