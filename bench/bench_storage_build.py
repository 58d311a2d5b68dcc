"""Build time and peak memory of storage mode against file mode.

A grid model: ROWS x COLS declared variables and one implication
x[i, j] -> x[i, j + 1] per cell of the first COLS / 2 columns, so that half
of the declared names occur in no clause. File mode writes the CNF file and
the mapping file (`build_cnf(dump_mapping=True)`); storage mode fills the
engine clause storage and hands it, with a witness interpreter, to the
engine manager (`build_cnf()`). The time runs from add_constraint to the end
of build_cnf; each run is a fresh process, whose peak resident memory
(ru_maxrss) is printed with it.

    python bench/bench_storage_build.py [--rows 1000] [--cols 2000] [--repeat 5]
"""

import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def run(rows, cols, storage):
    import zantor.velt_engine as ve
    from vorn_encoder.core.dumper import WriteType
    from vorn_encoder.interface.expressions import Implication
    from vorn_encoder.interface.model import Model

    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        vmanager = ve.manager()
        model = Model(vmanager, {"use_storage": storage}, "grid")
        x = model.get_variables("x", r=rows, c=cols)
        i, j = model.get_indexes(["i", "j"])
        start = time.perf_counter()
        model.add_constraint(Implication(x[i, j], x[i, j + 1]), WriteType.Part,
                             i=range(rows), j=range(cols // 2))
        built = model.build_cnf(dump_mapping=not storage)
        seconds = time.perf_counter() - start
        assert built is True
        if storage:
            assert vmanager.get_witness_interpreter() is not None
            clauses = model.cnf_storage().num_hard_clauses()
        else:
            clauses = model._formula_container.num_clauses
        del model
        os.chdir("/")
    return {"seconds": seconds, "clauses": clauses,
            "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}


def measure(rows, cols, storage):
    spec = json.dumps({"rows": rows, "cols": cols, "storage": storage})
    out = subprocess.run([sys.executable, __file__, "--child", spec], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--cols", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child")
    parser.add_argument("--smoke", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run(**json.loads(args.child))))
        return
    if args.smoke:
        args.rows, args.cols, args.repeat = 20, 10, 1
    print("machine: {} {}, {} processors, Python {}".format(
        platform.system(), platform.machine(), os.cpu_count(), platform.python_version()))
    print("model: {:,} declared names, one implication per cell of {} x {} (half the names "
          "in no clause)".format(args.rows * args.cols, args.rows, args.cols // 2))
    print()
    print("{:<44} {:>10} {:>9} {:>9} {:>9}".format(
        "mode (best of {}, runs alternate)".format(args.repeat), "clauses", "best s", "median s",
        "peak MiB"))
    results = {False: [], True: []}
    for _ in range(max(1, args.repeat)):
        # alternating keeps a change in the machine's load from favouring one mode
        for storage in (False, True):
            results[storage].append(measure(args.rows, args.cols, storage))
    best = {}
    for storage, label in ((False, "file mode: CNF file and mapping file"),
                           (True, "storage mode: storage, interpreter installed")):
        runs = results[storage]
        best[storage] = min(r["seconds"] for r in runs)
        print("{:<44} {:>10,} {:>9.3f} {:>9.3f} {:>9.0f}".format(
            label, runs[0]["clauses"], best[storage],
            statistics.median(r["seconds"] for r in runs), max(r["peak_mib"] for r in runs)))
    print()
    print("storage / file mode: {:.2f}x (best), {:.2f}x (median)".format(
        best[True] / best[False],
        statistics.median(r["seconds"] for r in results[True])
        / statistics.median(r["seconds"] for r in results[False])))


if __name__ == "__main__":
    main()
