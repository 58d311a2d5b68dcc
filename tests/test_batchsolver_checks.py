"""Wrong answers lose: every answer is judged against the formula it answers.

Each wrong program below answers at once, beside a real solver that answers a
second later. The wrong answer must never win: the run goes on to the real
solver, whose answer is judged here by evaluating the file's clauses, and a
border search finds the optimum found by enumerating every assignment.
"""

import itertools

import pytest

from vorn_encoder import batchsolver
from vorn_encoder._exceptions import SolverError
from vorn_encoder._solving.answer import read_answer
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from helpers.problems import SET_COVER
from helpers.programs import installed

model_module = pytest.importorskip("vorn_encoder.interface.model")

# All false falsifies "1 2"; variables 1 and 2 occur in clauses, 3 too.
CNF = "p cnf 3 3\n1 2 0\n-1 2 0\n2 -3 0\n"
# The soft clause costs 2 whenever variable 1 is true; the optimum is 0. Variable 3
# occurs in no clause: rc2.py gives it no value.
WCNF = "p wcnf 3 3\nh 1 2 0\nh -1 2 0\n2 -1 0\n"

ALL_FALSE = "awk '/^p/ {printf \"s SATISFIABLE\\nv\"; for (i = 1; i <= $3; i++) printf \" -%d\", i; print \" 0\"; exit}' \"$0\""



def shell(script):
    """A program made of a shell script; the formula file is its $0."""
    return SolverProgram("/bin/sh", ["-c", script])


def delayed(name):
    return SolverProgram("/bin/sh", ["-c", 'sleep 1; exec "$0" "$1"', installed(name)])


def satisfies(values, text):
    """Whether signed variable numbers make every hard clause of a DIMACS text true."""
    true = set(values)
    for line in text.splitlines()[1:]:
        tokens = line.split()
        if tokens[0] != "h" and text.startswith("p wcnf"):
            continue
        literals = [int(token) for token in tokens if token != "h"][:-1]
        if not any(literal in true for literal in literals):
            return False
    return True


WRONG_SAT = {
    # name: (script, words of the logged reason)
    "every variable false, exit status 10": (ALL_FALSE + "; exit 10", "has no true literal"),
    "a variable with both signs": ("printf 's SATISFIABLE\\nv 1 -1 2 -2 3 -3 0\\n'", "both signs"),
    "values for none of the clauses' variables": ("printf 's SATISFIABLE\\nv 3 0\\n'", "has no value"),
    "a value past the header": ("printf 's SATISFIABLE\\nv -1 2 -3 4 0\\n'", "past the formula's 3 variables"),
    "UNSATISFIABLE with exit status 10": ("echo 's UNSATISFIABLE'; exit 10", "exit status 10"),
    "a right answer with exit status 20": ('cadical -q "$0"; exit 20', "exit status 20"),
    # a verdict with a status no solver program reports a result with: the program failed
    "UNSATISFIABLE with exit status 1": ("echo 's UNSATISFIABLE'; exit 1", "exit status 1, which reports no result"),
    "UNSATISFIABLE with exit status 139": ("echo 's UNSATISFIABLE'; exit 139", "exit status 139, which reports no"),
    "a right answer with exit status 1": ('cadical -q "$0"; exit 1', "exit status 1, which reports no result"),
    # values are read after the result line only: before it, they make the answer refused
    "values before the result line": ("printf 'v 1 2 0\\ns SATISFIABLE\\n'", "before its result line"),
    "values before and after the result line": (
        "printf 'v -1 2 0\\ns SATISFIABLE\\nv -1 2 -3 0\\n'", "before its result line"),
}


@pytest.mark.parametrize("wrong", sorted(WRONG_SAT))
@pytest.mark.parametrize("operation", ["run_for_cnf", "run_for_wcnf"])
def test_a_wrong_sat_answer_loses_to_a_real_solver(tmp_path, logged, wrong, operation):
    installed("cadical")
    formula = tmp_path / "f.cnf"
    formula.write_text(CNF)
    script, reason = WRONG_SAT[wrong]
    solver = BatchSolver([shell(script), delayed("cadical")], timeout=60)
    answer = read_answer(getattr(solver, operation)(formula))
    assert answer.solved and satisfies(answer.values, CNF)
    failures = [message for level, message in logged if level == "warning" and message.startswith("Solver program")]
    assert len(failures) == 1 and reason in failures[0]
    # Alone, the wrong program fails the run.
    with pytest.raises(SolverError, match="Every solver program failed"):
        getattr(BatchSolver([shell(script)], timeout=60), operation)(formula)


WRONG_MAXSAT = {
    "a cost the values do not cost": ('"$0" -vv "$1" | sed "s/^o .*/o 1/"', "last cost line says 1"),
    "values that break a hard clause": ('"$0" -vv "$1" | sed "s/^v .*/v 1 -2 3/"', "has no true literal"),
    "values cut at a line break": ('"$0" -vv "$1" | sed "s/^v \\([^ ]*\\).*/v \\1/"', "has no value"),
}


@pytest.mark.parametrize("wrong", sorted(WRONG_MAXSAT))
def test_a_wrong_maxsat_answer_loses_to_a_real_solver(tmp_path, logged, wrong):
    rc2 = installed("rc2.py")
    formula = tmp_path / "f.wcnf"
    formula.write_text(WCNF)
    script, reason = WRONG_MAXSAT[wrong]
    wrong_program = SolverProgram("/bin/sh", ["-c", script, rc2])
    whole = SolverProgram("/bin/sh", ["-c", 'sleep 1; exec "$0" -vv "$1"', rc2])
    answer = read_answer(BatchSolver([wrong_program, whole], timeout=60).run_for_wcnf(formula))
    assert answer.cost == 0 and satisfies(answer.values, WCNF) and 1 not in answer.values
    failures = [message for level, message in logged if level == "warning" and message.startswith("Solver program")]
    assert len(failures) == 1 and reason in failures[0]


def test_a_maxsat_solution_without_values_does_not_end_the_run_before_real_values(tmp_path, logged):
    formula = tmp_path / "f.wcnf"
    formula.write_text(WCNF)
    rc2 = installed("rc2.py")
    bare = shell("printf 's OPTIMUM FOUND\\no 1\\n'")
    whole = SolverProgram("/bin/sh", ["-c", 'sleep 1; exec "$0" -vv "$1"', rc2])
    answer = read_answer(BatchSolver([bare, whole], timeout=60).run_for_wcnf(formula))
    assert answer.cost == 0 and satisfies(answer.values, WCNF) and 1 not in answer.values
    assert [level for level, message in logged if level in ("warning", "critical")] == []


def test_maxsat_solutions_without_values_alone_give_the_empty_text_and_a_warning_naming_each(tmp_path, logged):
    formula = tmp_path / "f.wcnf"
    formula.write_text(WCNF)
    rc2 = SolverProgram(installed("rc2.py"), [])  # prints no values without -vv
    bare = shell("printf 's OPTIMUM FOUND\\no 1\\n'")
    assert BatchSolver([rc2, bare], timeout=60).run_for_wcnf(formula) == ""
    warnings = [message for level, message in logged if level == "warning"]
    assert len(warnings) == 1
    assert "'{}'".format(rc2.path) in warnings[0] and "'/bin/sh'" in warnings[0]
    assert "printed a solution but no values" in warnings[0] and "rc2.py with -vv" in warnings[0]


def test_unsatisfiable_hard_clauses_end_a_maxsat_run_without_a_warning(tmp_path, logged):
    formula = tmp_path / "f.wcnf"
    formula.write_text("p wcnf 2 3\nh 1 0\nh -1 0\n1 2 0\n")
    for parameters in ([], ["-vv"]):
        rc2 = SolverProgram(installed("rc2.py"), parameters)
        assert BatchSolver([rc2], timeout=60).run_for_wcnf(formula) == ""
    assert [level for level, message in logged if level in ("warning", "critical")] == []


def cover_optimum():
    sizes = [SET_COVER.size(bits) for bits in itertools.product((0, 1), repeat=len(SET_COVER.sets))]
    return min(size for size in sizes if size is not None)


WRONG_AT_EVERY_BORDER = {
    # All false covers nothing, yet meets every border of the target: taken, it would
    # carry the search down to its left end.
    "all false": ALL_FALSE + "; exit 10",
    # A solution whose values come before its result line, unchecked, would do the same.
    "values before the result line": "printf 'v 1 2 0\\ns SATISFIABLE\\n'",
    # A verdict with an error exit, taken, would find no border at all.
    "UNSATISFIABLE with exit status 1": "echo 's UNSATISFIABLE'; exit 1",
}


@pytest.mark.parametrize("wrong", sorted(WRONG_AT_EVERY_BORDER))
@pytest.mark.parametrize("parallel", [False, True], ids=["sequential", "parallel"])
def test_a_border_search_beside_a_wrong_program_finds_the_optimum(workdir, monkeypatch, parallel, wrong):
    monkeypatch.setattr(batchsolver, "_processor_count", lambda: 8)
    model = model_module.Model(None, {"use_storage": False}, "cover")
    SET_COVER.add_to(model)
    solver = BatchSolver([shell(WRONG_AT_EVERY_BORDER[wrong]), delayed("cadical")], timeout=60)
    search = solver.run_parallel_binary_search if parallel else solver.run_binary_search
    result = search(model, 0, len(SET_COVER.sets), "borders", True)
    assert result.border == cover_optimum() and result.unproven_borders == []
