"""Time to declare a linear model and add its constraints, for 10^5 rows.

Run: python bench/bench_linear.py [rows] [--smoke]
Prints one line per phase with the time in seconds and the rate per row,
then the time to declare 12 x rows columns in a fresh model as integer
columns and as real ones (borders given as numbers, and as row-major arrays),
best of three, with the ratio of real to integer.
"""

import argparse
import time

import numpy as np

from vorn_encoder.linear_parser import LinearModel, Sum, VariableType


def main(rows=100_000):
    timings = []

    def phase(label, started):
        timings.append((label, time.perf_counter() - started))

    started = time.perf_counter()
    model = LinearModel()
    x = model.get_variables("x", VariableType.INTEGER, 0, 10, i=rows + 1)
    y = model.get_variables("y", VariableType.REAL, 0, 1, i=rows, k=3)
    i, k = model.get_indexes(["i", "k"])
    phase(f"declare {model._general_shift_variable} columns", started)

    # one row per i with 5 terms: a chain over x and a sum over y
    started = time.perf_counter()
    model.add_constraint(x[i + 1] - x[i] + Sum(y[i, k], k=range(3)) >= 1, i=range(rows))
    phase(f"add {rows} rows of 5 terms (one add_constraint)", started)

    started = time.perf_counter()
    for r in range(0, rows, 10):
        model.add_constraint(2 * x[r] + y[r, 0] <= 15)
    phase(f"add {rows // 10} rows of 2 terms (one add_constraint each)", started)

    started = time.perf_counter()
    model.add_target(Sum(x[i], i=range(rows + 1)), True)
    phase(f"set an objective over {rows + 1} columns", started)

    for label, seconds in timings:
        print(f"{label:<55} {seconds:8.3f} s")
    total = sum(seconds for _, seconds in timings)
    print(f"{'total':<55} {total:8.3f} s  ({1e6 * total / rows:.1f} us per row)")
    print()
    declarations(rows)


def declarations(rows):
    """Integer and real columns of the same count, each in a fresh model."""
    shape = {"a": rows, "b": 3, "c": 4}
    n = rows * 12
    lower = np.zeros((rows, 3, 4))
    upper = np.arange(n, dtype=np.float64).reshape(rows, 3, 4)
    kinds = [
        ("integer, numbers", VariableType.INTEGER, 0, 10),
        ("real, numbers", VariableType.REAL, 0.0, 10.0),
        ("real, row-major arrays", VariableType.REAL, lower, upper),
    ]
    best = {}
    for label, kind, lo, hi in kinds:
        times = []
        for _ in range(3):
            model = LinearModel()
            started = time.perf_counter()
            model.get_variables("x", kind, lo, hi, **shape)
            times.append(time.perf_counter() - started)
            del model
        best[label] = min(times)
    for label, seconds in best.items():
        ratio = seconds / best["integer, numbers"]
        print(f"{f'declare {n} columns: {label}':<55} {seconds:8.3f} s  ({ratio:.2f}x integer)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rows", type=int, nargs="?", default=100_000)
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    main(100 if args.smoke else args.rows)
