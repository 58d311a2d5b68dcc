"""One table of solver answers, read by both users of the answer reader.

The batch solver (a portfolio run, and the border runs of a search) and the
result interpreter (through its real command line) must agree on every
answer: complete ones, ones cut short after each token, bit strings, minisat's
bare verdict, a MaxSAT optimum. The formula (and mapping) of an answer that
gives values has exactly the variables the answer gives; others have 12.
"""

import asyncio
import json
import pickle
import subprocess
import sys

import pytest

from vorn_encoder.batchsolver import BatchSolver
from vorn_encoder.solver_answer import read_answer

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
    # every cut of a SAT answer before its closing 0 is no answer
    *zip(cuts("s SATISFIABLE\nv 1 -2 3 0\n"), [FAILS, DECISION, FAILS, FAILS, FAILS, FAILS, values(1, -2, 3)]),
    # a MaxSAT answer may leave out the closing 0: the line break tells it is whole
    *zip(
        cuts("s OPTIMUM FOUND\no 1\nv -1 2\n"),
        [FAILS, FAILS, DECISION, DECISION, DECISION, FAILS, FAILS, FAILS],
    ),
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


def formula(tmp_path, expected):
    path = tmp_path / "f.cnf"
    path.write_text("p cnf {} 1\n1 0\n".format(max(variables_of(expected))))
    return str(path)


def answering(tmp_path, text):
    path = tmp_path / "answer.txt"
    path.write_bytes(text.encode())
    return fake("--cat", str(path))


@pytest.mark.parametrize("text, expected", TABLE)
def test_the_batch_solver_takes_an_answer_only_when_it_is_one(tmp_path, text, expected):
    cnf = formula(tmp_path, expected)
    solver = BatchSolver([answering(tmp_path, text)], timeout=30)
    assert solver.run_for_cnf(cnf) == (text if expected != FAILS else "s UNSATISFIABLE")
    assert solver.run_for_wcnf(cnf) == (text if isinstance(expected, dict) else "")
    # A border run takes the border as satisfiable on a solution, with or without values.
    runs = BatchSolver._BatchSolver__run_processes_for_borders(solver.solver_programs, [cnf], True, 30)
    solved = isinstance(expected, dict) or expected == DECISION
    assert asyncio.run(runs) == ((0, text) if solved else (None, None))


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
    return None if answer.literals is None else values(*answer.literals)


@pytest.mark.parametrize("output, expected", BYTES_TABLE)
def test_the_batch_solver_reads_only_the_answers_own_lines(tmp_path, output, expected):
    (tmp_path / "answer.txt").write_bytes(output)
    solver = BatchSolver([fake("--cat", str(tmp_path / "answer.txt"))], timeout=30)
    cnf = formula(tmp_path, expected)
    text = solver.run_for_cnf(cnf)
    if expected == FAILS:
        assert text == "s UNSATISFIABLE"
        assert solver.run_for_wcnf(cnf) == ""
        return
    # The whole output comes back as text, every line in it; UTF-8 reads as such.
    assert len(text.splitlines()) == len(output.splitlines())
    if b"donn\xc3\xa9es" in output:
        assert "données" in text
    assert read_answer(text).status == ("UNSATISFIABLE" if expected == UNSAT else read_answer(output).status)
    assert literals_of(text) == (expected if isinstance(expected, dict) else None)
    runs = BatchSolver._BatchSolver__run_processes_for_borders(solver.solver_programs, [cnf], True, 30)
    assert asyncio.run(runs) == ((0, text) if expected != UNSAT else (None, None))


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


# A MaxSAT answer is whole only when it gives one value for each variable of
# the formula: a program stopped while printing its values may have stopped
# at a line break.
FIVE_VARIABLES = {"x{}".format(n): n for n in range(1, 6)}
MAXSAT = [
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 5\n", values(1, -2, 3, -4, 5)),
    ("s OPTIMUM FOUND\no 1\nv 1 -2\nv 3 -4 5\n", values(1, -2, 3, -4, 5)),
    ("s OPTIMUM FOUND\no 1\nv -5 4 -3 2 -1 0\n", values(-1, 2, -3, 4, -5)),
    ("s OPTIMUM FOUND\no 1\nv 10101\n", values(1, -2, 3, -4, 5)),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3\n", FAILS),  # cut at a line break
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3\nc interrupted\n", FAILS),
    ("s OPTIMUM FOUND\no 1\nv\n", FAILS),
    ("s OPTIMUM FOUND\no 1\nv 1011\n", FAILS),
    ("s OPTIMUM FOUND\no 1\nv 101011\n", FAILS),
    ("s OPTIMUM FOUND\no 1\nv 10101\nv 10101\n", FAILS),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 5 6\n", FAILS),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 -4\n", FAILS),
    ("s OPTIMUM FOUND\no 1\nv 1 -2 3 -4 5 -1\n", FAILS),
]

MAXSAT_TABLE = [pytest.param(text, expected, id=repr(text)) for text, expected in MAXSAT]


@pytest.mark.parametrize("text, expected", MAXSAT_TABLE)
def test_both_readers_take_a_maxsat_answer_only_with_a_value_for_every_variable(tmp_path, text, expected):
    wcnf = tmp_path / "f.wcnf"
    wcnf.write_text("p wcnf 5 2\nh 1 2 0\n1 -3 0\n")
    solver = BatchSolver([answering(tmp_path, text)], timeout=30)
    assert solver.run_for_wcnf(wcnf) == (text if expected != FAILS else "")
    with open(tmp_path / "m.pckl", "wb") as mapping:
        pickle.dump(FIVE_VARIABLES, mapping)
    result = subprocess.run(
        [sys.executable, "-m", MODULE, "answer.txt", "m.pckl", "out.json"], cwd=tmp_path, capture_output=True, text=True
    )
    if expected == FAILS:
        assert result.returncode == 1
    else:
        assert result.returncode == 0, result.stderr
        assert json.loads((tmp_path / "out.json").read_text()) == expected
