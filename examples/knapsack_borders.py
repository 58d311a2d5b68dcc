"""Knapsack with a pseudo-Boolean target, solved border by border with a SAT solver.

The model states the capacity as a hard constraint and the packed value as its
target. Each CNF build bounds the target by one border (value >= border); a
binary search over the borders, one CNF file and mapping file per border, finds
the best value a SAT solver can reach. The answer is printed by variable name.

    python examples/knapsack_borders.py

Needs a SAT solver program that prints its values (cadical or picosat).
"""

import os
import pickle
import shutil
import subprocess
import sys
import tempfile

import vorn_encoder  # noqa: F401  (loads the package and its logging set-up)
from vorn_encoder._exceptions import FormulaError
from vorn_encoder.interface.expressions import SumIt
from vorn_encoder.interface.model import Model

ITEMS = ["tent", "stove", "rope", "lamp", "book", "camera", "water"]
WEIGHTS = [11, 4, 3, 2, 2, 5, 9]
VALUES = [20, 7, 5, 4, 1, 9, 15]
CAPACITY = 23


def find_solver():
    for program in ("cadical", "picosat"):
        path = shutil.which(program)
        if path:
            return path
    sys.exit("No SAT solver program found: install cadical or picosat")


def solve(solver, cnf_path):
    """The set of variable numbers set true, or None when unsatisfiable."""
    run = subprocess.run([solver, cnf_path], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    if "s SATISFIABLE" not in lines:
        if "s UNSATISFIABLE" not in lines:
            sys.exit("The solver gave no answer:\n" + run.stdout + run.stderr)
        return None
    values = [int(v) for line in lines if line.startswith("v ") for v in line.split()[1:]]
    return {v for v in values if v > 0}


def build_model():
    model = Model(None, {"use_storage": False}, "knapsack")
    take = model.get_variables("take", item=len(ITEMS))
    model.add_constraint(SumIt([w * take[k] for k, w in enumerate(WEIGHTS)]) <= CAPACITY)
    model.add_target(SumIt([v * take[k] for k, v in enumerate(VALUES)]))
    return model


def try_border(model, solver, border):
    """Build and solve the CNF for value >= border; (true numbers, mapping) or None."""
    base = os.path.join("borders", "cnf_for_border=" + str(border))
    try:
        model.build_cnf(True, border, False, output_base=base)
    except FormulaError:
        return None  # the target cannot reach this border at all
    true_numbers = solve(solver, base + ".cnf")
    print("  border {:3d}: {}".format(border, "satisfiable" if true_numbers else "unsatisfiable"))
    if true_numbers is None:
        return None
    with open(base + "_mapping.pckl", "rb") as file:
        mapping = pickle.load(file)  # written by our own model just now
    return true_numbers, mapping


def main():
    solver = find_solver()
    model = build_model()
    os.mkdir("borders")
    low, high = 0, sum(VALUES)  # low is always reachable (take nothing)
    best = None
    print("binary search over the packed value with", os.path.basename(solver))
    while low < high:
        border = (low + high + 1) // 2
        found = try_border(model, solver, border)
        if found is None:
            high = border - 1
        else:
            low, best = border, found
    if best is None:
        print("nothing fits")
        return
    true_numbers, mapping = best
    print("best value:", low)
    weight = 0
    for k, item in enumerate(ITEMS):
        name = "take[{}]".format(k)
        value = int(mapping[name] in true_numbers)
        weight += WEIGHTS[k] * value
        print("  {} = {}   ({}: weight {}, value {})".format(
            name, value, item, WEIGHTS[k], VALUES[k]))
    print("packed weight: {} of {}".format(weight, CAPACITY))


if __name__ == "__main__":
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vorn_knapsack_") as work:
        os.chdir(work)
        try:
            main()
        finally:
            os.chdir(home)
