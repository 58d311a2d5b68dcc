"""A number written long (leading zeros) is read the same wherever it sits in
the formula file, and nothing the answer check meets escapes a run as a bare
`ValueError`: an answer the check cannot judge is a failed answer.

The check reads its file in blocks of 1 MiB; the long token is put at the end
of a file without a final line break and across a block boundary.
"""

import pytest

from vorn_encoder._exceptions import SolverError
from vorn_encoder._solving.answer import read_answer
from vorn_encoder.batchsolver import BatchSolver, SolverProgram

from helpers.programs import installed

BLOCK = 1 << 20
INT64_MAX = 2**63 - 1


def formula_text(token, start=None, ending=False):
    """Three clauses over three variables, "1 -2 TOKEN" the last; TOKEN starts at byte
    `start` (a comment line fills the file up to it) and, with `ending`, ends the file."""
    head, before, after = "p cnf 3 3\n", "-3 0\n2 3 0\n1 -2 ", "" if ending else " 0\n"
    padding = "" if start is None else "c" + "x" * (start - len(head) - len(before) - 2) + "\n"
    text = head + padding + before + token + after
    assert start is None or text.index(token) == start
    return text


def plain_int(token):
    sign, digits = ("-", token[1:]) if token.startswith("-") else ("", token)
    return int(sign + (digits.lstrip("0") or "0"))


def satisfies(values, text):
    """Whether the values make every clause true; Python reads the numbers as solvers do."""
    literals = [plain_int(t) for line in text.splitlines() if line[:1] not in ("p", "c") for t in line.split()]
    clauses, clause = [], []
    for literal in literals:
        if literal == 0:
            clauses.append(clause)
            clause = []
        else:
            clause.append(literal)
    assert not clause
    return all(any(literal in values for literal in clause) for clause in clauses)


def shell(script, *arguments):
    """A program made of a shell script; its arguments, then the formula file, are $0, $1, ..."""
    return SolverProgram("/bin/sh", ["-c", script, *arguments])


# A program that prints a fixed answer, right for every formula_text below.
RIGHT_ANSWER = shell("printf 's SATISFIABLE\\nv 1 2 -3 0\\n'; exit 10")

LONG = {
    "1 behind zeros": "0" * 69 + "1",
    "-2 behind zeros": "-" + "0" * 69 + "2",
}
PLACES = {
    "a closing 0 of many zeros ending a file without a final line break":
        formula_text("0" * 70, ending=True),
    **{f"{name}, {before} bytes before a block boundary": formula_text(token, BLOCK - before)
       for name, token in LONG.items() for before in (64, 67, 70)},
    "a closing 0 of many zeros ending a file, 66 bytes before a block boundary":
        formula_text("0" * 70, BLOCK - 66, ending=True),
}


@pytest.mark.parametrize("program", ["fake", "cadical"])
@pytest.mark.parametrize("text", PLACES.values(), ids=PLACES.keys())
def test_a_long_number_in_the_formula_leaves_the_answer_standing(tmp_path, text, program):
    formula = tmp_path / "f.cnf"
    formula.write_text(text)
    solver = BatchSolver([RIGHT_ANSWER if program == "fake" else SolverProgram(installed("cadical"), [])],
                         timeout=60)
    answer = read_answer(solver.run_for_cnf(formula))
    assert answer.solved and satisfies(set(answer.values), text)


# (the formula's token, what the program prints, words of the logged reason); the program
# ends as its kind ends with a result: a SAT program with 10, a MaxSAT program with 0
UNCHECKABLE = {
    "a formula literal past 64 bits": (
        "9" * 70, "printf 's SATISFIABLE\\nv 1 2 -3 0\\n'", "is past the 64-bit range"),
    "a formula literal past 64 bits behind zeros, across a block boundary": (
        "0" * 50 + str(INT64_MAX + 1), "printf 's SATISFIABLE\\nv 1 2 -3 0\\n'",
        "is past the 64-bit range"),
    "an answer's value of -2**63": (
        LONG["1 behind zeros"], "printf 's SATISFIABLE\\nv 1 2 -3 -9223372036854775808 0\\n'",
        "names no variable"),
}


@pytest.mark.parametrize("operation", ["run_for_cnf", "run_for_wcnf"])
@pytest.mark.parametrize("token, script, words", UNCHECKABLE.values(), ids=UNCHECKABLE.keys())
def test_an_answer_the_check_cannot_judge_fails_without_a_value_error(tmp_path, logged, token, script, words,
                                                                       operation):
    formula = tmp_path / "f.cnf"
    formula.write_text(formula_text(token, BLOCK - 66))
    status = 10 if operation == "run_for_cnf" else 0
    with pytest.raises(SolverError, match="Every solver program failed"):
        getattr(BatchSolver([shell(f"{script}; exit {status}")], timeout=60), operation)(formula)
    failures = [message for level, message in logged if level == "warning" and message.startswith("Solver program")]
    assert len(failures) == 1 and "its values cannot be checked" in failures[0] and words in failures[0]


def test_picosat_answers_a_formula_with_a_literal_past_64_bits_and_fails(tmp_path, logged):
    """picosat reads the literal as some other number and prints a model; it cannot be judged."""
    formula = tmp_path / "f.cnf"
    formula.write_text(formula_text("9" * 70, BLOCK - 66))
    with pytest.raises(SolverError, match="Every solver program failed"):
        BatchSolver([SolverProgram(installed("picosat"), [])], timeout=60).run_for_cnf(formula)
    assert any("is past the 64-bit range" in message for level, message in logged if level == "warning")


@pytest.mark.parametrize("before", [0, 3, 64, 67, 70])
def test_a_long_number_in_the_answer_is_judged_the_same_wherever_it_sits(tmp_path, logged, before):
    """An answer's value is a literal as solvers print it: one with leading zeros is refused,
    at a 1 MiB boundary of the program's output as anywhere else."""
    formula = tmp_path / "f.cnf"
    formula.write_text(formula_text("-2"))
    values = "v " + "0" * 69 + "1 2 -3 0\n"
    tail = "s SATISFIABLE\n" + values
    padding = "c" + "x" * (BLOCK - before - len(tail) + len(values) - 4) + "\n"
    output = tmp_path / "output.txt"
    output.write_text(padding + tail)
    assert (padding + tail).index("0" * 69) == BLOCK - before
    with pytest.raises(SolverError, match="Every solver program failed"):
        BatchSolver([shell('cat "$0"; exit 10', str(output))], timeout=60).run_for_cnf(formula)
    failures = [message for level, message in logged if level == "warning" and message.startswith("Solver program")]
    assert len(failures) == 1 and "which is not an integer literal" in failures[0]
