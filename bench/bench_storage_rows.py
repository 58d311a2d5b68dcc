"""Storage mode against file mode for a model of many constraints.

Each row is a weighted sum of TERMS variables (coefficients 1 to 100, seeded)
compared with half its total, added with its own `add_constraint`: every row
is one formula, one dump job, and in storage mode one merge into the model's
clause storage. The time runs from the first add_constraint to the end of
`build_cnf` (file mode: the CNF file; storage mode: the storage completed
and handed, with a witness interpreter, to the engine manager). Each run is
a fresh process; the modes alternate, and the best and median of the runs
are printed with the time per row, which stays flat where the cost is
linear in the rows.

    python bench/bench_storage_rows.py [--rows 200 800 3200] [--terms 60] [--repeat 3]
"""

import argparse
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time


def run(rows, terms, storage):
    import zantor.velt_engine as ve
    from vorn_encoder import Model, SumIt

    rng = random.Random(rows)
    coefficients = [[rng.randint(1, 100) for _ in range(terms)] for _ in range(rows)]
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        vmanager = ve.manager()
        model = Model(vmanager, {"use_storage": storage}, "rows")
        x = model.get_variables("x", r=rows, t=terms)
        sums = [SumIt([c * x[r, k] for k, c in enumerate(row)]) for r, row in enumerate(coefficients)]
        start = time.perf_counter()
        for term, row in zip(sums, coefficients):
            model.add_constraint(term <= sum(row) // 2)
        built = model.build_cnf()
        seconds = time.perf_counter() - start
        assert built is True
        if storage:
            assert vmanager.get_witness_interpreter() is not None
            clauses = model.cnf_storage().num_hard_clauses()
        else:
            with open("rows.cnf") as cnf:
                clauses = int(cnf.readline().split()[3])
        del model
        os.chdir("/")
    return {"seconds": seconds, "clauses": clauses}


def measure(rows, terms, storage):
    spec = json.dumps({"rows": rows, "terms": terms, "storage": storage})
    out = subprocess.run([sys.executable, __file__, "--child", spec], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[200, 800, 3200])
    parser.add_argument("--terms", type=int, default=60)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child")
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run(**json.loads(args.child))))
        return
    if args.smoke:
        args.rows, args.terms, args.repeat = [5, 10], 6, 1
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    print("model: rows of {} weighted terms, one add_constraint per row; best of {}, modes "
          "alternating".format(args.terms, args.repeat))
    print()
    row_format = "{:>6} {:>10} {:>10} {:>10} {:>10} {:>10} {:>11} {:>11} {:>9}"
    print(row_format.format("rows", "clauses", "file s", "median", "storage s", "median",
                            "file ms/row", "stor ms/row", "stor/file"))
    for rows in args.rows:
        results = {False: [], True: []}
        for _ in range(max(1, args.repeat)):
            # alternating keeps a change in the machine's load from favouring one mode
            for storage in (False, True):
                results[storage].append(measure(rows, args.terms, storage))
        assert results[False][0]["clauses"] == results[True][0]["clauses"]
        best = {mode: min(r["seconds"] for r in runs) for mode, runs in results.items()}
        median = {mode: statistics.median(r["seconds"] for r in runs) for mode, runs in results.items()}
        print(row_format.format(
            rows, "{:,}".format(results[False][0]["clauses"]),
            "{:.3f}".format(best[False]), "{:.3f}".format(median[False]),
            "{:.3f}".format(best[True]), "{:.3f}".format(median[True]),
            "{:.3f}".format(1e3 * best[False] / rows), "{:.3f}".format(1e3 * best[True] / rows),
            "{:.2f}x".format(best[True] / best[False])))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
