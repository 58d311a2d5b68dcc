"""One table of solver answers, read by both users of the answer reader.

The batch solver (a portfolio run, and the border runs of a search) and the
result interpreter (through its real command line) must agree on every
answer: complete ones, ones cut short after each token, bit strings, minisat's
bare verdict, a MaxSAT optimum.
"""

import asyncio
import json
import pickle
import subprocess
import sys

import pytest

from vorn_encoder.batchsolver import BatchSolver

from fake_solvers.helpers import fake

MODULE = "vorn_encoder.scripts.result_interpreter"
MAPPING = {"x{}".format(n): n for n in range(1, 13)}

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


@pytest.fixture(scope="module")
def cnf(tmp_path_factory):
    path = tmp_path_factory.mktemp("formula") / "f.cnf"
    path.write_text("p cnf 12 1\n1 0\n")
    return str(path)


def answering(tmp_path, text):
    path = tmp_path / "answer.txt"
    path.write_bytes(text.encode())
    return fake("--cat", str(path))


@pytest.mark.parametrize("text, expected", TABLE)
def test_the_batch_solver_takes_an_answer_only_when_it_is_one(tmp_path, cnf, text, expected):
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
        pickle.dump(MAPPING, mapping)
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
