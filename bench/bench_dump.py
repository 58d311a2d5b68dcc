"""Clauses per second of the dump, for each write type, serial and parallel.

One formula of 10 clause templates (references and auxiliaries) over two
indexes of 1000 and 100 values: 10^6 clauses, written by the formula
container into part files and assembled into a CNF file. The time covers the
dump (the formula added and written) and, separately, the assembly.

    python bench/bench_dump.py [--outer 1000] [--inner 100] [--reference]

By default jobs take the compiled instantiation where it accepts them;
--reference forces the evaluator-based path for every job.
"""

import argparse
import os
import platform
import tempfile
import time

from zantor.velt_engine import bxpr as bx
from vorn_encoder.core.dumper import WriteType
from vorn_encoder.core.formula_container import FormulaContainer
from vorn_encoder.interface.variables import Variable


def formula():
    ctx = bx.Context()
    v = ctx.get_var
    return bx.and_([
        bx.or_s([v("x(i,j)"), ~v("x(i,j + 1)")]),
        bx.or_s([~v("x(i,j)"), v("y(i)"), v("_bxpr_aux_0")]),
        bx.or_s([~v("_bxpr_aux_0"), v("x(i,j)")]),
        bx.or_s([~v("_bxpr_aux_0"), ~v("y(i)")]),
        bx.or_s([v("_pbct_aux_0"), v("_pbct_aux_1"), ~v("x(i,j + 1)")]),
        bx.or_s([~v("_pbct_aux_0"), v("_bxpr_aux_1")]),
        bx.or_s([~v("_pbct_aux_1"), ~v("_bxpr_aux_1"), v("y(i)")]),
        bx.or_s([v("x(i,j)"), v("x(i,j + 1)"), v("_bxpr_aux_1")]),
        ~v("_pbct_aux_2"),
        bx.or_s([v("_pbct_aux_2"), ~v("x(i,j)"), ~v("y(i)"), v("_bxpr_aux_0")]),
    ])


def run(write_type, parallel, outer, inner):
    variables = {"x": Variable("x", {"i": outer, "j": inner + 1}, 1),
                 "y": Variable("y", {"i": outer}, 1 + outer * (inner + 1))}
    first_free = 1 + outer * (inner + 2)
    f = formula()
    with tempfile.TemporaryDirectory() as work:
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        c = FormulaContainer(tmp, variables, first_free, 1, False)
        start = time.perf_counter()
        c.add_hard_constraint(f, {"i": range(outer), "j": range(inner)}, 3, 2, write_type,
                              parallel)
        # the serial formula waits in the queue: the build's flush writes it
        c._FormulaContainer__dump_hard_constraints()
        dumped = time.perf_counter()
        c.build_cnf_formula(os.path.join(work, "out"))
        built = time.perf_counter()
        return c.num_clauses, dumped - start, built - dumped


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--outer", type=int, default=1000)
    parser.add_argument("--inner", type=int, default=100)
    parser.add_argument("--reference", action="store_true",
                        help="run every job on the evaluator-based path")
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.smoke:
        args.outer, args.inner = 20, 10
    if args.reference:
        from vorn_encoder.core import _compiled_dump
        _compiled_dump.try_dump = lambda job: None
        _compiled_dump.try_dump_all = lambda jobs: None
    print("path: " + ("reference" if args.reference else "compiled where accepted"))
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    print("{:<6} {:<9} {:>10} {:>9} {:>14} {:>11}".format(
        "write", "mode", "clauses", "dump s", "clauses/s", "assembly s"))
    for write_type in (WriteType.All, WriteType.Part):
        for parallel in (False, True):
            clauses, dump, assembly = run(write_type, parallel, args.outer, args.inner)
            print("{:<6} {:<9} {:>10} {:>9.2f} {:>14,.0f} {:>11.2f}".format(
                write_type.name, "parallel" if parallel else "serial", clauses, dump,
                clauses / dump, assembly))


if __name__ == "__main__":
    main()
