"""Knapsack with a pseudo-Boolean target: the best border found by a SAT solver.

The whole road a user takes:
1. a model from the package root, in file mode: the weight limit as a hard
   constraint, the packed value as the target to maximise;
2. `BatchSolver.run_binary_search` builds one CNF file per border it tries
   (packed value >= border) and runs the SAT solver program cadical on it;
3. the result interpreter turns the solver's answer for the best border back
   into variable names, with that border's mapping file;
4. the best border is printed with its assignment.

    python examples/knapsack_borders.py

Needs the package and the SAT solver program cadical on the PATH.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from vorn_encoder import BatchSolver, Model, SolverProgram, SumIt

ITEMS = ["tent", "stove", "rope", "lamp", "book", "camera", "water"]
WEIGHTS = [11, 4, 3, 2, 2, 5, 9]
VALUES = [20, 7, 5, 4, 1, 9, 15]
CAPACITY = 23


def build_model():
    model = Model(None, {"use_storage": False}, "knapsack")
    take = model.get_variables("take", item=len(ITEMS))
    model.add_constraint(SumIt([w * take[k] for k, w in enumerate(WEIGHTS)]) <= CAPACITY)
    model.add_target(SumIt([v * take[k] for k, v in enumerate(VALUES)]))
    return model


def read_answer(result):
    """The assignment by variable name, read back by the result interpreter."""
    subprocess.run(
        [sys.executable, "-m", "vorn_encoder.scripts.result_interpreter",
         result.solver_result_path, result.mapping_path, "answer.json"],
        check=True)
    with open("answer.json") as file:
        return json.load(file)


def main():
    cadical = shutil.which("cadical")
    if cadical is None:
        sys.exit("The SAT solver program cadical is not on the PATH: apt-get install cadical")
    solver = BatchSolver([SolverProgram(cadical, [])], timeout=60)
    model = build_model()

    # Maximisation: the left end is taken as reachable (pack nothing), the
    # right end as unreachable (more than everything together is worth).
    result = solver.run_binary_search(model, 0, sum(VALUES) + 1, "borders", False)
    if result is None:
        print("no border between the ends is reachable")
        return
    answer = read_answer(result)

    print("best border: packed value >= {} (solved by {})".format(result.border, os.path.basename(cadical)))
    weight = value = 0
    for k, item in enumerate(ITEMS):
        name = "take[{}]".format(k)
        taken = answer[name]
        weight += WEIGHTS[k] * taken
        value += VALUES[k] * taken
        print("  {} = {}   ({}: weight {}, value {})".format(name, taken, item, WEIGHTS[k], VALUES[k]))
    print("packed: value {}, weight {} of {}".format(value, weight, CAPACITY))


if __name__ == "__main__":
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vorn_knapsack_") as work:
        os.chdir(work)
        try:
            main()
        finally:
            os.chdir(home)
