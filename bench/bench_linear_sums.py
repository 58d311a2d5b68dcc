"""One long linear sum, built one term at a time, against the SumIt of its terms.

For each size, a fresh model of n real columns gets the weighted sum of all
of them (coefficients 1 to 9) as a row (sum <= n) and as the objective. The
figure is the time from making the terms c[k] * x[k] to the objective set:
the terms, the sum, `add_constraint` and `add_target`. The sum is built

- sumit:   SumIt(terms)
- +=:      e = terms[0]; e += t for every further term
- e + t:   e = e + t
- -=:      e -= t (the same terms, every further one subtracted)
- sum:     sum(terms[1:], terms[0])

Each figure is the CPU time of this process (the work runs on one thread,
and CPU time is steadier than wall time on a shared machine), the best of a
few runs; the ratio to sumit and the growth between the last two sizes
follow. A build that fails prints the error's name and the time until it
came.

    python bench/bench_linear_sums.py [--sizes 3000 12000 48000] [--runs 5] [--smoke]
"""

import argparse
import gc
import platform
import random
import time

from vorn_encoder.linear_parser import LinearModel, SumIt, VariableType


def _loop_plus_assign(terms):
    total = terms[0]
    for term in terms[1:]:
        total += term
    return total


def _loop_plus(terms):
    total = terms[0]
    for term in terms[1:]:
        total = total + term
    return total


def _loop_minus_assign(terms):
    total = terms[0]
    for term in terms[1:]:
        total -= term
    return total


STYLES = {
    "sumit": SumIt,
    "+=": _loop_plus_assign,
    "e + t": _loop_plus,
    "-=": _loop_minus_assign,
    "sum": lambda terms: sum(terms[1:], terms[0]),
}


def one_run(n, build, coefficients):
    """Seconds from the terms to the objective set, or the error and its time."""
    model = LinearModel()
    x = model.get_variables("x", VariableType.REAL, 0, 1, i=n)
    gc.collect()
    start = time.process_time()
    try:
        terms = [c * x[k] for k, c in enumerate(coefficients)]
        total = build(terms)
        model.add_constraint(total <= n)
        model.add_target(total, False)
    except (RecursionError, SyntaxError, MemoryError) as error:
        return time.process_time() - start, type(error).__name__
    return time.process_time() - start, None


def best_of(runs, n, coefficients):
    """The best run of each style; the styles take turns, so that a burst of
    load from elsewhere falls on all of them alike."""
    figures = {}
    for _ in range(runs):
        for name, build in STYLES.items():
            best, failure = figures.get(name, (None, None))
            if failure is not None:
                continue
            seconds, failure = one_run(n, build, coefficients)
            figures[name] = (seconds, failure) if failure is not None or best is None else (min(best, seconds), None)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[3000, 12000, 48000])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one run: only checks that it runs")
    args = parser.parse_args()
    sizes, runs = (([40, 160], 1) if args.smoke else (args.sizes, args.runs))
    print(f"{platform.machine()}, Python {platform.python_version()}, CPU seconds, best of {runs}")

    rng = random.Random(1)
    figures = {}
    for n in sizes:
        coefficients = [rng.randint(1, 9) for _ in range(n)]
        for name, figure in best_of(runs, n, coefficients).items():
            figures[name, n] = figure

    print(f"{'style':<8}" + "".join(f"{n:>28,}" for n in sizes) + f"{'growth':>10}")
    for name in STYLES:
        cells = []
        for n in sizes:
            seconds, failure = figures[name, n]
            if failure is not None:
                cells.append(f"{failure} after {seconds:.2f} s")
            elif name == "sumit" or figures["sumit", n][1] is not None:
                cells.append(f"{seconds:.3f} s")
            else:
                cells.append(f"{seconds:.3f} s ({seconds / figures['sumit', n][0]:.2f}x)")
        growth = ""
        if len(sizes) > 1:
            (before, failed_before), (last, failed_last) = figures[name, sizes[-2]], figures[name, sizes[-1]]
            if failed_before is None and failed_last is None:
                growth = f"{last / before:.2f}x"
        print(f"{name:<8}" + "".join(f"{cell:>28}" for cell in cells) + f"{growth:>10}")


if __name__ == "__main__":
    main()
