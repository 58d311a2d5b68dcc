"""The real answers of every solver program the tests use, through every road an answer takes.

The model declares four variables and uses three: the highest-numbered one
occurs in no clause, so a program may leave it out of its values (rc2.py
does). Every road must take each program's whole answer all the same:
`run_for_cnf`, `run_for_wcnf`, both border searches and the result
interpreter. What comes back is judged by enumerating the model's
assignments, not by our own output.
"""

import itertools
import json
import subprocess
import sys

import pytest

from vorn_encoder import batchsolver
from vorn_encoder._solving.answer import read_answer
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from helpers.programs import installed

model_module = pytest.importorskip("vorn_encoder.interface.model")
SumIt = pytest.importorskip("vorn_encoder.interface.expressions").SumIt

SAT_PROGRAMS = ["cadical", "picosat", "minisat", "cryptominisat5"]
COSTS = [3, 1, 2]


def program(name):
    return SolverProgram(installed(name), ["-vv"] if name == "rc2.py" else [])


def holds(bits):
    """The hard constraints: at least two of the three used variables, never the first and the third."""
    return sum(bits) >= 2 and not (bits[0] and bits[2])


def cost(bits):
    return sum(c * b for c, b in zip(COSTS, bits))


OPTIMUM = min(cost(bits) for bits in itertools.product((0, 1), repeat=3) if holds(bits))


def build(costs=None):
    """The model; its costs a target ("target"), soft constraints ("soft") or left out (none)."""
    model = model_module.Model(None, {"use_storage": False}, "free")
    x = model.get_variables("x", i=4)  # x[3] is declared and occurs in no clause
    model.add_constraint(SumIt([x[0], x[1], x[2]]) >= 2)
    model.add_constraint(~x[0] | ~x[2])
    terms = SumIt([c * x[k] for k, c in enumerate(COSTS)])
    if costs == "soft":
        model.add_soft_constraint(terms, minimization=True)
    elif costs == "target":
        model.add_target(terms)
    return model


def interpret(answer_path, mapping_path):
    """The result interpreter's assignment of the used variables, none when it refuses the answer."""
    result = subprocess.run(
        [sys.executable, "-m", "vorn_encoder.scripts.result_interpreter", str(answer_path), str(mapping_path),
         "answer.json"], capture_output=True, text=True,
    )
    if result.returncode != 0:
        assert "gives no 'v' line" in result.stderr
        return None
    with open("answer.json") as written:
        named = json.load(written)
    assert "x[3]" not in named or named["x[3]"] in (0, 1)
    return [named["x[{}]".format(k)] for k in range(3)]


def run_for_a_formula(name):
    if name == "rc2.py":
        build("soft").build_wcnf(dump_mapping=True)
        formula = "free.wcnf"
    else:
        build().build_cnf(dump_mapping=True)
        formula = "free.cnf"
    header = open(formula).readline().split()
    assert header[2] == "4"  # x[3] counts, and nothing past it is used
    output = BatchSolver([program(name)], timeout=60).run_for_cnf(formula)
    with open("free.txt", "w") as saved:
        saved.write(output)
    return interpret("free.txt", "free_mapping.pckl"), output


def through_run_for_cnf(name):
    bits, output = run_for_a_formula(name)
    assert "UNSATISFIABLE" not in output
    if name == "minisat":
        assert bits is None  # a verdict without values: taken as it stands, nothing to name
    else:
        assert holds(bits)
        if name == "rc2.py":
            assert cost(bits) == OPTIMUM


def through_run_for_wcnf(name):
    model = build("soft" if name == "rc2.py" else None)
    if name == "rc2.py":
        model.build_wcnf(dump_mapping=True)
        assert open("free.wcnf").readline().split()[:3] == ["p", "wcnf", "4"]
        formula = "free.wcnf"
    else:
        model.build_cnf(dump_mapping=True)
        formula = "free.cnf"
    output = BatchSolver([program(name)], timeout=60).run_for_wcnf(formula)
    if name == "minisat":
        assert output == ""  # no values to give
        return
    with open("free.txt", "w") as saved:
        saved.write(output)
    bits = interpret("free.txt", "free_mapping.pckl")
    assert holds(bits)
    if name == "rc2.py":
        assert cost(bits) == OPTIMUM
        assert [line for line in output.splitlines() if line.startswith("o ")][-1] == "o {}".format(OPTIMUM)


def border_search(name, parallel, monkeypatch):
    monkeypatch.setattr(batchsolver, "_processor_count", lambda: 4)
    solver = BatchSolver([program(name)], timeout=60)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(build("target"), -1, sum(COSTS) + 1, "borders", True)
    assert result.border == OPTIMUM and result.unproven_borders == []
    bits = interpret(result.solver_result_path, result.mapping_path)
    if name != "minisat":
        assert holds(bits) and cost(bits) <= OPTIMUM


ROUTES = {
    "run_for_cnf": lambda name, monkeypatch: through_run_for_cnf(name),
    "run_for_wcnf": lambda name, monkeypatch: through_run_for_wcnf(name),
    "sequential search": lambda name, monkeypatch: border_search(name, False, monkeypatch),
    "parallel search": lambda name, monkeypatch: border_search(name, True, monkeypatch),
}

# rc2.py reads every clause of a CNF file as soft: it answers the WCNF file of the model's
# soft constraints, and the border CNFs of a search are no question for it.
CASES = [(name, route) for name in SAT_PROGRAMS for route in ROUTES] + [
    ("rc2.py", "run_for_cnf"), ("rc2.py", "run_for_wcnf")]


@pytest.mark.parametrize("name, route", CASES)
def test_a_real_programs_whole_answer_is_taken_on_every_road(workdir, monkeypatch, name, route):
    ROUTES[route](name, monkeypatch)


def test_rc2s_answer_leaving_out_the_free_variable_reads_back_by_name(workdir):
    model = build("soft")
    model.build_wcnf(dump_mapping=True)
    output = BatchSolver([program("rc2.py")], timeout=60).run_for_wcnf("free.wcnf")
    values = [line for line in output.splitlines() if line.startswith("v ")]
    assert len(values) == 1 and len(values[0].split()) == 4  # "v" and three values: x[3] is left out
    with open("free.txt", "w") as saved:
        saved.write(output)
    bits = interpret("free.txt", "free_mapping.pckl")
    assert holds(bits) and cost(bits) == OPTIMUM


# What each program really prints and ends with, on a formula with a solution and on one
# without: the run must take it as it is. SAT programs end with 10 or 20, rc2.py with 0.
SAT_FORMULA = "p cnf 3 2\n1 2 0\n-1 0\n"
UNSAT_FORMULA = "p cnf 2 4\n1 2 0\n-1 2 0\n1 -2 0\n-1 -2 0\n"
MAXSAT_FORMULA = "p wcnf 2 3\nh 1 2 0\n1 -1 0\n1 -2 0\n"
UNSAT_MAXSAT_FORMULA = "p wcnf 2 3\nh 1 0\nh -1 0\n1 2 0\n"

REAL_RESULTS = [
    *[(name, [], SAT_FORMULA, "run_for_cnf", 10, True) for name in SAT_PROGRAMS],
    *[(name, [], UNSAT_FORMULA, "run_for_cnf", 20, False) for name in SAT_PROGRAMS],
    ("rc2.py", ["-vv"], MAXSAT_FORMULA, "run_for_wcnf", 0, True),
    ("rc2.py", ["-vv"], UNSAT_MAXSAT_FORMULA, "run_for_wcnf", 0, False),
    ("rc2.py", ["-vv"], SAT_FORMULA, "run_for_cnf", 0, True),
    ("rc2.py", [], MAXSAT_FORMULA, "run_for_cnf", 0, True),
]


@pytest.mark.parametrize(
    "name, parameters, text, operation, status, solution", REAL_RESULTS,
    ids=["{} {} {}".format(case[0], case[3], "solution" if case[5] else "none") for case in REAL_RESULTS],
)
def test_each_real_programs_exit_status_goes_with_its_result(tmp_path, logged, name, parameters, text, operation,
                                                              status, solution):
    path = installed(name)
    formula = tmp_path / ("f.wcnf" if text.startswith("p wcnf") else "f.cnf")
    formula.write_text(text)
    assert subprocess.run([path, *parameters, str(formula)], capture_output=True).returncode == status
    output = getattr(BatchSolver([SolverProgram(path, parameters)], timeout=60), operation)(formula)
    if operation == "run_for_wcnf" and not solution:
        assert output == ""
    else:
        assert read_answer(output).solved == solution
    assert [level for level, message in logged if level in ("warning", "critical")] == []
