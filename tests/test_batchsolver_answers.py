"""One table of solver answers, read by both users of the answer reader.

The batch solver (a portfolio run, and the border runs of a search) and the
result interpreter (through its real command line) must agree on every
answer: complete ones, ones cut short after each token, bit strings, minisat's
bare verdict, a MaxSAT optimum. The formula of an answer that gives values is
one unit clause per value (hard ones, and a soft clause of the answer's cost
when it prints one), so the answer is its only solution; others have 12
variables. A program whose output holds no answer has failed: the run raises
`SolverError`.
"""

import asyncio
import json
import pickle
import re
import subprocess
import sys

import pytest

from vorn_encoder._exceptions import SolverError
from vorn_encoder._solving.answer import read_answer
from vorn_encoder.batchsolver import BatchSolver

from fake_solvers.helpers import fake

MODULE = "vorn_encoder.scripts.result_interpreter"
ALL_VARIABLES = range(1, 13)

FAILS = "no answer"
UNSAT = "unsatisfiable"
DECISION = "solution without values"


def values(*literals):
    return {"x{}".format(abs(n)): int(n > 0) for n in literals}


MINISAT_BANNER = "WARNING: for repeatability, setting FPU to use double precision\n"

COMPLETE = [
    ("c banner\ns SATISFIABLE\nv 1 -2 3 0\nc done\n", values(1, -2, 3)),
    ("s SATISFIABLE\nv 1 -2\nv 11 0\n", values(1, -2, 11)),
    ("s SATISFIABLE\nv 11 0\n", values(11)),
    ("s SATISFIABLE\r\nv -1 2 0\r\n", values(-1, 2)),
    ("s UNSATISFIABLE\n", UNSAT),
    ("s SATISFIABLE\n", DECISION),
    (MINISAT_BANNER + "SATISFIABLE\n", DECISION),
    (MINISAT_BANNER + "UNSATISFIABLE\n", UNSAT),
    ("c formula: 2 vars\ns OPTIMUM FOUND\no 1\nv -1 2\nc oracle time: 0.0\n", values(-1, 2)),
    ("s OPTIMUM FOUND\no 1\nv -1 2 0\n", values(-1, 2)),
    ("s OPTIMUM FOUND\no 1\nv 01\n", values(-1, 2)),
    ("o 4\ns SATISFIABLE\nv 001\n", values(-1, -2, 3)),
    ("s OPTIMUM FOUND\no 0\n", DECISION),
    # bit strings belong to MaxSAT answers only
    ("s SATISFIABLE\nv 11\n", FAILS),
    ("s UNKNOWN\n", FAILS),
    ("c UNKNOWN\n", FAILS),
    ("", FAILS),
    ("error: cannot read the formula\n", FAILS),
    ("s SATISFIABLE\nv 1 0\ns UNSATISFIABLE\n", FAILS),
]


def cuts(text):
    """The text cut right after each of its tokens."""
    ends = [i for i in range(1, len(text)) if not text[i - 1].isspace() and text[i].isspace()]
    return [text[:end] for end in ends]


CUT = [
    # an output that stops inside its last line may be cut there: only a complete result
    # line, or values closed by 0, are whole without their line break
    *zip(cuts("s SATISFIABLE\nv 1 -2 3 0\n"), [FAILS, DECISION, FAILS, FAILS, FAILS, FAILS, values(1, -2, 3)]),
    *[(text + "\n", expected) for text, expected in zip(
        cuts("s SATISFIABLE\nv 1 -2 3 0\n"), [FAILS, DECISION, FAILS, FAILS, FAILS, FAILS, values(1, -2, 3)])],
    # a MaxSAT answer may leave out the closing 0: only the line break tells it is whole
    # (a cost line without its line break or without its cost is cut too)
    *zip(cuts("s OPTIMUM FOUND\no 1\nv -1 2\n"), [FAILS, FAILS, DECISION, FAILS, FAILS, FAILS, FAILS, FAILS]),
    *[(text + "\n", expected) for text, expected in zip(
        cuts("s OPTIMUM FOUND\no 1\nv -1 2\n"), [FAILS, FAILS, DECISION, FAILS, DECISION, FAILS, values(-1), values(-1, 2)])],
    *zip(cuts("s OPTIMUM FOUND\no 1\nv 01\n")[-2:], [FAILS, FAILS]),
    *zip(cuts(MINISAT_BANNER + "SATISFIABLE\n")[-1:], [DECISION]),
    ("s SATISFIABLE\nv 1 2 -1", FAILS),  # cut inside the literal -12
    ("SATISF", FAILS),
    ("s UNSATIS", FAILS),
]

TABLE = [pytest.param(text, expected, id=repr(text)) for text, expected in COMPLETE + CUT]


def variables_of(expected):
    """The variable numbers of the formula an answer belongs to."""
    return sorted(int(name[1:]) for name in expected) if isinstance(expected, dict) else ALL_VARIABLES


def mapping_of(expected):
    return {"x{}".format(n): n for n in variables_of(expected)}


def formula(tmp_path, output, expected):
    """A formula whose only solution is the answer's values, with a soft clause of the answer's cost."""
    path = tmp_path / "f.cnf"
    variable_count = max(variables_of(expected))
    if not isinstance(expected, dict):
        path.write_text("p cnf {} 1\n1 0\n".format(variable_count))
        return str(path)
    literals = [n if expected["x{}".format(n)] else -n for n in variables_of(expected)]
    costs = re.findall(rb"^o ([0-9]+)\r?$", output if isinstance(output, bytes) else output.encode(), re.M)
    if not costs:
        clauses = ["{} 0".format(n) for n in literals]
        path.write_text("p cnf {} {}\n".format(variable_count, len(clauses)) + "\n".join(clauses) + "\n")
        return str(path)
    cost = int(costs[-1])
    clauses = ["h {} 0".format(n) for n in literals] + (["{} {} 0".format(cost, -literals[0])] if cost else [])
    path.write_text("p wcnf {} {}\n".format(variable_count, len(clauses)) + "\n".join(clauses) + "\n")
    return str(path)


def answering(tmp_path, text):
    path = tmp_path / "answer.txt"
    path.write_bytes(text.encode())
    return fake("--cat", str(path))


def border_run(solver, cnf):
    return asyncio.run(BatchSolver._BatchSolver__run_processes_for_borders(solver.solver_programs, [cnf], True, 30))


@pytest.mark.parametrize("text, expected", TABLE)
def test_the_batch_solver_takes_an_answer_only_when_it_is_one(tmp_path, text, expected):
    cnf = formula(tmp_path, text, expected)
    solver = BatchSolver([answering(tmp_path, text)], timeout=30)
    if expected == FAILS:
        for run in (solver.run_for_cnf, solver.run_for_wcnf, lambda cnf: border_run(solver, cnf)):
            with pytest.raises(SolverError, match="Every solver program failed"):
                run(cnf)
        return
    assert solver.run_for_cnf(cnf) == text
    assert solver.run_for_wcnf(cnf) == (text if isinstance(expected, dict) else "")
    # A border run takes the border as satisfiable on a solution, with or without values.
    assert border_run(solver, cnf) == ((0, text) if expected != UNSAT else (None, None))


@pytest.mark.parametrize("text, expected", TABLE)
def test_the_result_interpreter_writes_an_answer_only_when_it_is_one(tmp_path, text, expected):
    (tmp_path / "answer.txt").write_bytes(text.encode())
    with open(tmp_path / "m.pckl", "wb") as mapping:
        pickle.dump(mapping_of(expected), mapping)
    (tmp_path / "out.json").write_text("earlier\n")
    result = subprocess.run(
        [sys.executable, "-m", MODULE, "answer.txt", "m.pckl", "out.json"], cwd=tmp_path, capture_output=True, text=True
    )
    written = (tmp_path / "out.json").read_text()
    if isinstance(expected, dict):
        assert result.returncode == 0, result.stderr
        assert json.loads(written) == expected
    elif expected == UNSAT:
        assert result.returncode == 0, result.stderr
        assert written == "UNSATISFIABLE\n"
    else:
        assert result.returncode == 1
        assert written == "earlier\n"


# Output is bytes: only the answer's own lines must be ASCII. A path a solver
# echoes (UTF-8 or not) is no part of the answer and spoils nothing.
BYTES = [
    (b"c reading '/tmp/donn\xc3\xa9es/f.cnf'\ns SATISFIABLE\nv 1 -2 3 0\n", values(1, -2, 3)),
    (b"c donn\xe9es\ns SATISFIABLE\nv 1 -2 3 0\nc \xff\xfe done\n", values(1, -2, 3)),
    (b"\xff\nc formula: 2 vars\ns OPTIMUM FOUND\no 1\nc \xe9\nv -1 2\n", values(-1, 2)),
    (b"c closing '/tmp/donn\xc3\xa9es/f.cnf'\ns UNSATISFIABLE\n", UNSAT),
    (b"c \xc3\xa9\ns SATISFIABLE\n", DECISION),
    # the answer's own lines must be readable
    (b"s SATISFIABLE \xe9\nv 1 -2 3 0\n", FAILS),
    (b"s SATISFIABLE\xc2\xa0\nv 1 -2 3 0\n", FAILS),  # a no-break space is no blank
    (b"s SATISFIABLE\nv 1 -2 \xe9 3 0\n", FAILS),
    (b"s SATISFIABLE\nv 1 -2\xc2\xa03 0\n", FAILS),
    (b"s OPTIMUM FOUND\no 1\nv -1 2\xff\n", FAILS),
]

BYTES_TABLE = [pytest.param(output, expected, id=repr(output)) for output, expected in BYTES]


def literals_of(text):
    answer = read_answer(text)
    return None if answer.values is None else values(*answer.values)


@pytest.mark.parametrize("output, expected", BYTES_TABLE)
def test_the_batch_solver_reads_only_the_answers_own_lines(tmp_path, output, expected):
    (tmp_path / "answer.txt").write_bytes(output)
    solver = BatchSolver([fake("--cat", str(tmp_path / "answer.txt"))], timeout=30)
    cnf = formula(tmp_path, output, expected)
    if expected == FAILS:
        for run in (solver.run_for_cnf, solver.run_for_wcnf):
            with pytest.raises(SolverError, match="Every solver program failed"):
                run(cnf)
        return
    text = solver.run_for_cnf(cnf)
    # The whole output comes back as text, every line in it; UTF-8 reads as such.
    assert len(text.splitlines()) == len(output.splitlines())
    if b"donn\xc3\xa9es" in output:
        assert "données" in text
    assert read_answer(text).result == ("UNSATISFIABLE" if expected == UNSAT else read_answer(output).result)
    assert literals_of(text) == (expected if isinstance(expected, dict) else None)
    assert border_run(solver, cnf) == ((0, text) if expected != UNSAT else (None, None))


@pytest.mark.parametrize("output, expected", BYTES_TABLE)
def test_the_result_interpreter_reads_only_the_answers_own_lines(tmp_path, output, expected):
    (tmp_path / "answer.txt").write_bytes(output)
    with open(tmp_path / "m.pckl", "wb") as mapping:
        pickle.dump(mapping_of(expected), mapping)
    result = subprocess.run(
        [sys.executable, "-m", MODULE, "answer.txt", "m.pckl", "out.json"], cwd=tmp_path, capture_output=True, text=True
    )
    if isinstance(expected, dict):
        assert result.returncode == 0, result.stderr
        assert json.loads((tmp_path / "out.json").read_text()) == expected
    elif expected == UNSAT:
        assert result.returncode == 0, result.stderr
        assert (tmp_path / "out.json").read_text() == "UNSATISFIABLE\n"
    else:
        assert result.returncode == 1
        assert ("gives no 'v' line" if expected == DECISION else "is not ASCII text") in result.stderr


# With the formula at hand the batch solver checks what the output alone
# cannot show: a value for every variable that occurs in a clause, none past
# the header, every hard clause true, the cost line right. The result
# interpreter has only the mapping: it refuses what is visibly cut or
# contradictory, and writes the values it is given.
FIVE_VARIABLES = {"x{}".format(n): n for n in range(1, 6)}
# Every variable occurs in the first hard clause; the soft clause costs 1 when x1 is true.
FIVE_VARIABLE_WCNF = "p wcnf 5 3\nh 1 2 3 4 5 0\nh -2 -4 0\n1 -1 0\n"
MAXSAT = [
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 5\n", values(1, -2, 3, -4, 5), values(1, -2, 3, -4, 5)),
    ("s OPTIMUM FOUND\no 1\nv 1 -2\nv 3 -4 5\n", values(1, -2, 3, -4, 5), values(1, -2, 3, -4, 5)),
    ("s OPTIMUM FOUND\no 0\nv -5 -4 3 2 -1 0\n", values(-1, 2, 3, -4, -5), values(-1, 2, 3, -4, -5)),
    ("s OPTIMUM FOUND\no 1\nv 10101\n", values(1, -2, 3, -4, 5), values(1, -2, 3, -4, 5)),
    # variables 4 and 5 occur in a clause: cut short, which only the formula shows
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3\n", FAILS, values(1, -2, 3)),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3\nc interrupted\n", FAILS, values(1, -2, 3)),
    ("s OPTIMUM FOUND\no 1\nv 1011\n", FAILS, values(1, -2, 3, 4)),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 -4\n", FAILS, values(1, -2, 3, -4)),
    # a hard clause without a true literal, a cost the values do not cost
    ("s OPTIMUM FOUND\no 1\nv 1 2 3 4 5\n", FAILS, values(1, 2, 3, 4, 5)),
    ("s OPTIMUM FOUND\no 3\nv 1 -2 3 -4 5\n", FAILS, values(1, -2, 3, -4, 5)),
    ("s OPTIMUM FOUND\no 0\nv 1 -2 3 -4 5\n", FAILS, values(1, -2, 3, -4, 5)),
    # past the header (and the mapping), visibly cut or contradictory: refused by both
    ("s OPTIMUM FOUND\no 1\nv 101011\n", FAILS, FAILS),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 5 6\n", FAILS, FAILS),
    ("s OPTIMUM FOUND\no 1\nv\n", FAILS, FAILS),
    ("s OPTIMUM FOUND\no 1\nv 10101\nv 10101\n", FAILS, FAILS),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 5 -1\n", FAILS, FAILS),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 5", FAILS, FAILS),
]

MAXSAT_TABLE = [pytest.param(text, runner, interpreter, id=repr(text)) for text, runner, interpreter in MAXSAT]


@pytest.mark.parametrize("text, runner, interpreter", MAXSAT_TABLE)
def test_the_batch_solver_checks_a_maxsat_answer_against_its_formula(tmp_path, text, runner, interpreter):
    wcnf = tmp_path / "f.wcnf"
    wcnf.write_text(FIVE_VARIABLE_WCNF)
    solver = BatchSolver([answering(tmp_path, text)], timeout=30)
    if runner == FAILS:
        with pytest.raises(SolverError, match="Every solver program failed"):
            solver.run_for_wcnf(wcnf)
    else:
        assert solver.run_for_wcnf(wcnf) == text
    with open(tmp_path / "m.pckl", "wb") as mapping:
        pickle.dump(FIVE_VARIABLES, mapping)
    result = subprocess.run(
        [sys.executable, "-m", MODULE, "answer.txt", "m.pckl", "out.json"], cwd=tmp_path, capture_output=True, text=True
    )
    if interpreter == FAILS:
        assert result.returncode == 1
    else:
        assert result.returncode == 0, result.stderr
        assert json.loads((tmp_path / "out.json").read_text()) == interpreter
