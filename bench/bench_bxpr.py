"""Speed and memory of building, walking and transforming large Boolean formulas.

Prints the time of each step for:
- chains built link by link, `f = op([f, g])` with a new variable g per link,
  for and_s, or_s and xor_s;
- a conjunction of N random 3-literal clauses over N/4 variables (the shape
  that pseudo-Boolean encodings hand over);
- a random nested formula of about N operations and its Tseytin
  transformation, with the process's peak memory before and after it (run
  in a fresh process, so that the peak is this step's own).

    python bench/bench_bxpr.py [--sizes 100000 1000000] [--chain 100000] [--seed 1] [--smoke]
"""

import argparse
import multiprocessing
import random
import resource
import time

from zantor.velt_engine import bxpr as bx


class Timer:
    def __init__(self, label):
        self.label = label

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start
        print(f"  {self.label:<42} {self.seconds:8.3f} s")


def chains(n):
    ctx = bx.Context()
    vs = [ctx.get_var(f"c({i})") for i in range(n)]
    for name in ("xor_s", "and_s", "or_s"):
        build = getattr(bx, name)
        with Timer(f"{name} chain of {n} links"):
            f = vs[0]
            for v in vs[1:]:
                f = build([f, v])
        assert len(f.args) == n
        with Timer("release"):
            del f


def clause_set(n, rng):
    ctx = bx.Context()
    with Timer(f"get_var x {n // 4}"):
        vs = [ctx.get_var(f"x({i})") for i in range(n // 4)]
    with Timer(f"or_s x {n} (3 literals each)"):
        clauses = []
        for _ in range(n):
            a, b, c = rng.sample(vs, 3)
            clauses.append(bx.or_s([a, ~b, c]))
    with Timer(f"and_s of {n} clauses"):
        f = bx.and_s(clauses)
    with Timer("len(args)"):
        len(f.args)
    with Timer("tseytin (already clause form)"):
        same = f.tseytin(ctx, "_bxpr_aux")
    assert same is f
    with Timer("tseytin (clauses + one xor of 5)"):
        g = bx.and_s([f, bx.xor_s(vs[:5])]).tseytin(ctx, "_bxpr_aux")
    with Timer("support()"):
        s = g.support()
    with Timer("get_args() and literal texts"):
        texts = [[str(x) for x in c.get_args()] for c in g.get_args()]
    with Timer("str() of the whole formula"):
        str(g)
    print(f"  clauses {len(texts)}, variables {len(s)}")
    with Timer("release"):
        del f, g, same, clauses, texts


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def current_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize() / 2**20


def nested(n, seed):
    """Runs in a fresh process: builds the formula, then transforms it."""
    rng = random.Random(seed)
    ctx = bx.Context()
    vs = [ctx.get_var(f"y({i})") for i in range(max(10, n // 20))]
    with Timer(f"random nested formula, {n} operations"):
        pool = list(vs)
        for _ in range(n):
            op = rng.randrange(6)
            a, b, c = (rng.choice(pool) for _ in range(3))
            if op == 0:
                f = bx.and_s([a, ~b])
            elif op == 1:
                f = bx.or_s([a, b, ~c])
            elif op == 2:
                f = bx.xor_s([a, b, c])
            elif op == 3:
                f = bx.eq_s([a, ~b])
            elif op == 4:
                f = bx.impl_s(a, b)
            else:
                f = bx.ite_s(a, b, c)
            pool.append(f)
        # equivalences between late nodes: a conjunction that stays nested
        tail = pool[-n // 10:]
        root = bx.and_s([bx.eq_s([p, q]) for p, q in zip(tail, tail[1:])])
        del tail
    before = current_mib()
    with Timer("tseytin"):
        t = root.tseytin(ctx, "_bxpr_aux")
    peak = peak_mib()
    print(f"  memory: {before:.0f} MiB with the formula, process peak {peak:.0f} MiB "
          f"(tseytin +{peak - before:.0f} MiB at most)")
    with Timer("support()"):
        aux = sum(1 for v in t.support() if "_bxpr_aux" in str(v))
    print(f"  clauses {len(t.args)}, new variables {aux}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--chain", type=int, default=100_000, help="links per chain")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, a few seconds")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.chain = [2_000], 2_000
    print(f"chains, {args.chain} links")
    chains(args.chain)
    # a fresh process per transformation, so that its peak is its own
    spawn = multiprocessing.get_context("spawn")
    for n in args.sizes:
        print(f"clause set, N = {n}")
        clause_set(n, random.Random(args.seed))
        print(f"nested formula, N = {n}")
        child = spawn.Process(target=nested, args=(n, args.seed))
        child.start()
        child.join()
        if child.exitcode != 0:
            raise SystemExit(f"the nested-formula run failed with exit code {child.exitcode}")


if __name__ == "__main__":
    main()
