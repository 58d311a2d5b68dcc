"""Speed of the answer check: one pass over a formula file on one thread.

Writes a large CNF (random 3-literal clauses) and a large WCNF ("h" lines and
soft clauses with 12-digit weights) into a temporary folder, each with an
answer that satisfies every hard clause, so the check reads the whole file.
Prints, per file, the best of several runs of `check_answer` in MB/s of
formula text (page cache warm), beside a plain read of the same file in
1 MiB blocks for scale. The folder is removed at the end.

    python bench/bench_answer_check.py [--mb 300] [--runs 3] [--smoke]
"""

import argparse
import itertools
import os
import platform
import shutil
import sys
import tempfile
import time

import numpy as np

from zantor.velt_engine._core.answers import check_answer

VARIABLES = 1_000_000


def clause_chunk(rng, answer, weighted, clauses):
    """Text of random 3-literal clauses that the answer satisfies when hard."""
    variables = rng.integers(1, VARIABLES + 1, size=(clauses, 3))
    signs = rng.choice(np.array([-1, 1]), size=(clauses, 3))
    hard = np.ones(clauses, dtype=bool) if not weighted else rng.random(clauses) < 0.5
    true = (answer[variables - 1] * signs > 0).any(axis=1)
    signs[hard & ~true, 0] *= -1  # the first literal now agrees with the answer
    literals = (variables * signs).tolist()
    if not weighted:
        return "".join("%d %d %d 0\n" % tuple(row) for row in literals)
    weights = rng.integers(10**11, 10**12, size=clauses).tolist()
    return "".join(("h %d %d %d 0\n" if h else "{} %d %d %d 0\n".format(w)) % tuple(row)
                   for row, h, w in zip(literals, hard.tolist(), weights))


def write_formula(path, target_bytes, rng, answer, weighted):
    """Four distinct chunks of clauses, written in turn until the file reaches its size."""
    clauses = min(200_000, target_bytes // 100)
    chunks = [clause_chunk(rng, answer, weighted, clauses).encode() for _ in range(4)]
    size = 0
    with open(path, "wb") as out:
        header = ("p wcnf %d %d\n" if weighted else "p cnf %d %d\n")
        out.write(header.encode() % (VARIABLES, 0))  # the clause count is not read by the check
        for chunk in itertools.cycle(chunks):
            if size >= target_bytes:
                break
            out.write(chunk)
            size += len(chunk)
    return os.path.getsize(path)


def best_time(action, runs):
    times = []
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
    return min(times), result


def read_alone(path):
    with open(path, "rb", buffering=0) as f:
        while f.read(1 << 20):
            pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=300, help="size of each formula file in MB")
    parser.add_argument("--runs", type=int, default=3, help="runs per file; the best is printed")
    parser.add_argument("--smoke", action="store_true", help="tiny files, for the test suite")
    args = parser.parse_args(argv)
    megabytes, runs = (2, 1) if args.smoke else (args.mb, args.runs)

    rng = np.random.default_rng(2026)
    answer = np.where(rng.random(VARIABLES) < 0.5, -1, 1) * np.arange(1, VARIABLES + 1, dtype=np.int64)
    print("python {}, {} processors, check on one thread".format(platform.python_version(), os.cpu_count()))
    print("{:>6} {:>9} {:>9} {:>10} {:>10} {:>22}".format(
        "file", "MB", "check s", "check MB/s", "read MB/s", "falsified weight"))
    folder = tempfile.mkdtemp(prefix="bench_answer_check_")
    try:
        for kind in ("cnf", "wcnf"):
            path = os.path.join(folder, "formula." + kind)
            size = write_formula(path, megabytes * 10**6, rng, answer, kind == "wcnf")
            read_alone(path)  # into the page cache
            check, (refusal, weight) = best_time(lambda: check_answer(path, answer), runs)
            assert refusal == "", refusal
            read, _ = best_time(lambda: read_alone(path), runs)
            print("{:>6} {:>9.1f} {:>9.3f} {:>10.0f} {:>10.0f} {:>22}".format(
                kind, size / 1e6, check, size / 1e6 / check, size / 1e6 / read, weight))
            os.remove(path)
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
