"""One long pseudo-Boolean sum through `Model`, against the engine's own floor.

For every size up to the model's per-constraint clause limit (10^6 clauses),
a plain sum Sum(x[i], i=range(n)) and a weighted one (SumIt, coefficients up
to 10^6) are compared with a bound under each comparator (<=, >=, ==), added
to a fresh model and built to a CNF file or into the storage. Two figures
are printed side by side:

- path: `add_constraint` to the finished file (or completed storage);
- floor: the engine's `encode2` of the same constraint, plus writing its
  clauses as a DIMACS file with the engine storage's writer.

The ratio path / floor and the time per literal show whether the path grows
linearly with the sum's length. A size whose encoding passes the clause
limit is reported as such and skipped.

    python bench/bench_long_sums.py [--plain 5000 20000 70000]
        [--weighted 500 2000 7000] [--modes file storage] [--smoke]
"""

import argparse
import gc
import os
import platform
import random
import sys
import tempfile
import time

import zantor.velt_engine as ve
from zantor.velt_engine import pbct as pb

from vorn_encoder import Model, Sum, SumIt

COMPARATORS = {"<=": pb.Comparator_type.LEQ, ">=": pb.Comparator_type.GEQ,
               "==": pb.Comparator_type.BOTH}
CLAUSE_LIMIT = 1000000


def coefficients(n, weighted, seed):
    if not weighted:
        return [1] * n
    rng = random.Random(seed)
    return [rng.randint(1, 10 ** 6) for _ in range(n)]


def comparison(term, comparator, bound):
    if comparator == "<=":
        return term <= bound
    if comparator == ">=":
        return term >= bound
    return term == bound


def path_time(n, coefs, weighted, comparator, bound, mode):
    """Seconds from add_constraint to the finished output, and the clause count."""
    model = Model(ve.manager(), {"use_storage": mode == "storage"}, "long_sum")
    x = model.get_variables("x", a=n)
    if weighted:
        term = SumIt([c * x[k] for k, c in enumerate(coefs)])
    else:
        i = model.get_indexes("i")
        term = Sum(x[i], i=range(n))
    constraint = comparison(term, comparator, bound)
    gc.collect()
    start = time.perf_counter()
    model.add_constraint(constraint)
    model.build_cnf()
    elapsed = time.perf_counter() - start
    if mode == "storage":
        clauses = model.cnf_storage().num_hard_clauses()
    else:
        with open("long_sum.cnf") as f:
            clauses = int(f.readline().split()[3])
    del model
    gc.collect()
    return elapsed, clauses


def floor_time(n, coefs, comparator, bound):
    """Seconds of encode2 of the same constraint plus the engine writing its clauses."""
    config = pb.PBConfig()
    config.pb_encoder = pb.PB_Encoder_type.ADDER
    literals = [pb.WeightedLit(k + 1, c) for k, c in enumerate(coefs)]
    constraint = pb.PBConstraint(literals, COMPARATORS[comparator], bound)
    database = pb.VectorClauseDatabase(config)
    start = time.perf_counter()
    pb.pb2cnf(config).encode2(constraint, database, pb.AuxVarManager(n + 1))
    encode = time.perf_counter() - start
    storage = ve.wcnf_storage()
    for clause in database.get_clauses():  # filling is not timed
        storage.add_hard_clause(clause)
    start = time.perf_counter()
    storage.write_dimacs("floor.cnf")
    write = time.perf_counter() - start
    return encode + write


def run(kind, sizes, comparators, modes):
    weighted = kind == "weighted"
    for n in sizes:
        coefs = coefficients(n, weighted, seed=n)
        bound = sum(coefs) // 4
        for comparator in comparators:
            try:
                floor = floor_time(n, coefs, comparator, bound)
            except pb.ClauseLimitError:
                floor = None
            for mode in modes:
                try:
                    path, clauses = path_time(n, coefs, weighted, comparator, bound, mode)
                except pb.ClauseLimitError:
                    print("{:9} {:2} {:7} {:>7} over the clause limit".format(
                        kind, comparator, mode, n))
                    continue
                print("{:9} {:2} {:7} {:>7} {:>9} {:8.3f} {:8.3f} {:6.1f} {:8.2f}".format(
                    kind, comparator, mode, n, clauses, path, floor, path / floor,
                    path / n * 1e6))
                sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plain", type=int, nargs="+", default=[2500, 10000, 40000, 70000])
    parser.add_argument("--weighted", type=int, nargs="+", default=[250, 1000, 4000, 7000])
    parser.add_argument("--comparators", nargs="+", default=list(COMPARATORS))
    parser.add_argument("--modes", nargs="+", default=["file", "storage"])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, a few seconds")
    args = parser.parse_args()
    if args.smoke:
        args.plain, args.weighted = [200], [30]
    print("{} {}, Python {}, {} processors".format(platform.system(), platform.machine(),
                                                   platform.python_version(), os.cpu_count()))
    print("{:9} {:2} {:7} {:>7} {:>9} {:>8} {:>8} {:>6} {:>8}".format(
        "sum", "", "output", "literals", "clauses", "path s", "floor s", "ratio", "us/lit"))
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        run("plain", args.plain, args.comparators, args.modes)
        run("weighted", args.weighted, args.comparators, args.modes)


if __name__ == "__main__":
    main()
