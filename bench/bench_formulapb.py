"""Speed of the encoding core on long sums.

Prints, per size: building a term of n leaves from a `Sum` text and by
repeated `+` (a chain n levels deep), flattening it to weighted literals, and
`FormulaPB.to_bx` split into the encoder and the conversion of its clauses
into one engine formula (naming the distinct variables, then one engine
call); reading the clauses out into Python lists is shown for comparison,
`to_bx` does not do it (coefficients 1 to 7; the clause limit per constraint
is raised for the benchmark).

    python bench/bench_formulapb.py [--sizes 1000 10000 100000] [--seed 1]
"""

import argparse
import random
import time

from zantor.velt_engine import pbct as pb
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.core.manager import Manager
from vorn_encoder.core.pboperations import Sum


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, time.perf_counter() - start


def run(n, rng):
    manager = Manager()
    manager.registration_generator_variables("x")
    namespace = {"Sum": Sum, "x": manager.name2genvar["x"]}
    text = "Sum(*[x(i).to_pb() for i in range(0, %d)])" % n
    term, build_sum = timed(lambda: eval(text, namespace))

    def chain():
        t = namespace["x"](0).to_pb()
        for k in range(1, n):
            t = t + namespace["x"](k).to_pb()
        return t

    deep, build_chain = timed(chain)
    _, flatten = timed(deep.to_pb)
    _, negate = timed(lambda: -deep)

    # the real path: scaled leaves compared with a bound (the limit is raised
    # so that the largest size still encodes)
    manager.reset()
    manager.pb_config.max_clauses_per_constraint = 10**7
    scaled = Sum(*[rng.randint(1, 7) * namespace["x"](k).to_pb() for k in range(n)])
    bound = 2 * n
    literals = scaled.to_pb()
    constraint = pb.PBConstraint(literals, pb.Comparator_type.LEQ, bound)
    database = pb.VectorClauseDatabase(manager.pb_config)
    _, encode = timed(lambda: pb.pb2cnf(manager.pb_config).encode2(constraint, database, pb.AuxVarManager(n + 1)))
    clauses, read = timed(database.get_clauses)
    formula, to_bx = timed(lambda: FormulaPB(scaled, pb.Comparator_type.LEQ, bound).to_bx(manager))
    print(
        f"n={n:>6}  Sum text {build_sum:6.3f}s  '+' chain {build_chain:6.3f}s  "
        f"flatten {flatten:6.3f}s  negate {negate:6.3f}s  |  clauses {len(clauses):>7}  "
        f"encode {encode:6.3f}s  read {read:6.3f}s  to_bx {to_bx:6.3f}s  "
        f"(conversion ~{to_bx - encode:6.3f}s)  aux {manager.cnt_pbvar}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.smoke:
        args.sizes = [100]
    rng = random.Random(args.seed)
    for n in args.sizes:
        run(n, rng)


if __name__ == "__main__":
    main()
