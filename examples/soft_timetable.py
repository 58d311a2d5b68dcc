"""A small timetable with weighted wishes, written as WCNF and solved by a MaxSAT solver.

Every talk takes exactly one slot, a slot holds at most two talks, and talks that
share a speaker never share a slot (hard constraints). Each talk has a cost for
each slot (the speakers' wishes); the soft constraints ask for the cheapest
timetable. `BatchSolver.run_for_wcnf` runs rc2.py of python-sat on the WCNF
file and checks its answer against the file; the result interpreter reads the
answer back by variable name, with the build's mapping file.

    python examples/soft_timetable.py
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from vorn_encoder import BatchSolver, Model, SolverProgram, Sum, SumIt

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


def read_answer(answer_path, mapping_path):
    """The assignment by variable name, read back by the result interpreter."""
    subprocess.run(
        [sys.executable, "-m", "vorn_encoder.scripts.result_interpreter",
         answer_path, mapping_path, "answer.json"],
        check=True)
    with open("answer.json") as file:
        return json.load(file)


def main():
    rc2 = find_maxsat_solver()
    model = build_model()
    model.build_wcnf(dump_mapping=True)  # timetable.wcnf and timetable_mapping.pckl
    # -vv: rc2.py prints its cost ("o") and its values ("v")
    output = BatchSolver([SolverProgram(rc2, ["-vv"])], timeout=60).run_for_wcnf("timetable.wcnf")
    if not output:
        sys.exit("No timetable meets the hard constraints")
    with open("answer.txt", "w") as file:
        file.write(output)
    answer = read_answer("answer.txt", "timetable_mapping.pckl")
    cost = 0
    placed = []
    for a, talk in enumerate(TALKS):
        for b, slot in enumerate(SLOTS):
            name = "at[{}, {}]".format(a, b)
            if answer.get(name) == 1:
                cost += COSTS[a][b]
                placed.append("  {} = 1   ({}: {}, cost {})".format(name, talk, slot, COSTS[a][b]))
    print("optimum cost:", cost)
    print("\n".join(placed))


if __name__ == "__main__":
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vorn_timetable_") as work:
        os.chdir(work)
        try:
            main()
        finally:
            os.chdir(home)
