"""A small timetable with weighted wishes, written as WCNF and solved by a MaxSAT solver.

Every talk takes exactly one slot, a slot holds at most two talks, and talks that
share a speaker never share a slot (hard constraints). Each talk has a cost for
each slot (the speakers' wishes); the soft constraints ask for the cheapest
timetable. The WCNF file is solved by rc2.py of python-sat, and the answer is
printed by variable name.

    python examples/soft_timetable.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from vorn_encoder import Model, Sum, SumIt

TALKS = ["parsing", "solvers", "encodings", "proofs", "benchmarks"]
SLOTS = ["morning", "noon", "afternoon"]
# cost of putting talk t into slot s
COSTS = [
    [0, 2, 5],
    [3, 0, 1],
    [1, 1, 0],
    [0, 4, 4],
    [2, 0, 3],
]
SAME_SPEAKER = [(0, 3), (1, 2)]


def find_maxsat_solver():
    path = shutil.which("rc2.py")
    if path is None:
        sys.exit("rc2.py not found: pip install python-sat==1.8.dev30")
    return path


def build_model():
    model = Model(None, {"use_storage": False}, "timetable")
    x = model.get_variables("at", talk=len(TALKS), slot=len(SLOTS))
    t, s = model.get_indexes("ts")
    model.add_constraint(Sum(x[t, s], s=range(len(SLOTS))) == 1, t=range(len(TALKS)))
    model.add_constraint(Sum(x[t, s], t=range(len(TALKS))) <= 2, s=range(len(SLOTS)))
    for a, b in SAME_SPEAKER:
        model.add_constraint(~(x[a, s] & x[b, s]), s=range(len(SLOTS)))
    # minimisation: a chosen placement costs its weight
    model.add_soft_constraint(
        SumIt([COSTS[a][b] * x[a, b] for a in range(len(TALKS)) for b in range(len(SLOTS))
               if COSTS[a][b]]),
        minimization=True)
    return model


def main():
    solver = find_maxsat_solver()
    model = build_model()
    model.build_wcnf()
    run = subprocess.run([solver, "-vv", "timetable.wcnf"],
                         capture_output=True, text=True)
    if "s OPTIMUM FOUND" not in run.stdout:
        sys.exit("No optimum found:\n" + run.stdout + run.stderr)
    cost = int(re.search(r"^o (\d+)$", run.stdout, re.M).group(1))
    values = [int(v) for line in run.stdout.splitlines() if line.startswith("v ")
              for v in line.split()[1:]]
    true_numbers = {v for v in values if v > 0}
    mapping = model.var_mapping().get_var_map()  # variable name -> number
    print("optimum cost:", cost)
    for a, talk in enumerate(TALKS):
        for b, slot in enumerate(SLOTS):
            name = "at[{}, {}]".format(a, b)
            if mapping[name] in true_numbers:
                print("  {} = 1   ({}: {}, cost {})".format(name, talk, slot, COSTS[a][b]))


if __name__ == "__main__":
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vorn_timetable_") as work:
        os.chdir(work)
        try:
            main()
        finally:
            os.chdir(home)
