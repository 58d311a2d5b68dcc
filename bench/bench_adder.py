"""Size and speed of the adder encoding for long weighted sums.

Prints, for sums of 10^3, 10^4 and 10^5 literals with random coefficients in
[1, 10^6], the clause and auxiliary counts of `encode2`, the clauses and
auxiliaries per set coefficient bit, and the encoding time.

    python bench/bench_adder.py [--sizes 1000 10000 100000] [--seed 1]
"""

import argparse
import random
import time

from zantor.velt_engine import pbct as pb


def run(n, rng, comparator):
    coefs = [rng.randint(1, 10**6) for _ in range(n)]
    set_bits = sum(bin(c).count("1") for c in coefs)
    literals = [pb.WeightedLit(i + 1, c) for i, c in enumerate(coefs)]
    constraint = pb.PBConstraint(literals, comparator, sum(coefs) // 2)
    config = pb.PBConfig()
    config.pb_encoder = pb.PB_Encoder_type.ADDER
    source = pb.AuxVarManager(n + 1)
    db = pb.VectorClauseDatabase(config)
    start = time.perf_counter()
    pb.pb2cnf(config).encode2(constraint, db, source)
    elapsed = time.perf_counter() - start
    clauses = len(db)
    aux = source.get_variable() - (n + 1)
    return set_bits, clauses, aux, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**3, 10**4, 10**5])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.smoke:
        args.sizes = [100]
    rng = random.Random(args.seed)
    header = f"{'cmp':>4} {'literals':>9} {'set bits':>9} {'clauses':>10} {'aux':>9} {'cl/bit':>7} {'aux/bit':>7} {'seconds':>8}"
    print(header)
    for comparator in (pb.Comparator_type.LEQ, pb.Comparator_type.BOTH):
        for n in args.sizes:
            bits, clauses, aux, elapsed = run(n, rng, comparator)
            print(
                f"{comparator.name:>4} {n:>9} {bits:>9} {clauses:>10} {aux:>9} "
                f"{clauses / bits:>7.2f} {aux / bits:>7.2f} {elapsed:>8.3f}"
            )


if __name__ == "__main__":
    main()
