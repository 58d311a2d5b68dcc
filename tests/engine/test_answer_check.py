"""The engine's answer check: one pass over a CNF or WCNF file judges a solver's answer.

Verdicts are compared with a plain evaluation written here (every fault an
answer has, and the weight of the soft clauses it falsifies), over every
assignment of small random formulas and over partial, contradictory and
oversized answers; real solvers' answers must pass with the cost they claim.
"""

import itertools
import os
import random
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np
import pytest
from pysat.examples.rc2 import RC2
from pysat.formula import WCNF
from pysat.solvers import Solver

from zantor.velt_engine._core.answers import check_answer

from vorn_encoder import Model, SumIt

INT64_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1
# The check reads its file in blocks of this size.
BLOCK = 1 << 20


@dataclass
class Clause:
    literals: List[int]
    weight: Optional[int] = None  # None: hard


@dataclass
class Formula:
    clauses: List[Clause]
    variables: Optional[int]  # the header's count; None: no header line
    weighted: bool
    top: Optional[int] = None
    lines: List[int] = field(default_factory=list)  # the line each clause begins on, once written

    def is_hard(self, clause):
        return clause.weight is None or (self.top is not None and clause.weight >= self.top)


def faults_and_weight(formula, answer):
    """Every fault of the answer, worded as the check words it, and the weight it falsifies."""
    signs = {}
    for literal in answer:
        signs.setdefault(abs(literal), set()).add(literal > 0)
    faults = {f"variable {v} has both signs" for v, s in signs.items() if len(s) == 2}
    if formula.variables is not None:
        noun = "variable" if formula.variables == 1 else "variables"
        faults |= {f"variable {v} is past the formula's {formula.variables} {noun}"
                   for v in signs if v > formula.variables}
    weight = 0
    for clause, line in zip(formula.clauses, formula.lines):
        faults |= {f"variable {abs(l)} occurs in a clause but has no value"
                   for l in clause.literals if abs(l) not in signs}
        if not any((l > 0) in signs.get(abs(l), ()) for l in clause.literals):
            if formula.is_hard(clause):
                faults.add(f"the hard clause on line {line} has no true literal")
            else:
                weight += clause.weight
    return faults, weight


def assert_judged_right(path, formula, answer):
    refusal, weight = check_answer(str(path), answer)
    faults, expected_weight = faults_and_weight(formula, answer)
    if faults:
        assert refusal in faults, (answer, faults)
    else:
        assert (refusal, weight) == ("", expected_weight), answer


def write(path, formula, rng):
    """Writes the formula as text and notes the line each clause begins on.

    The text varies, as `rng` draws, the way writers do: blanks of spaces and
    tabs, "\\r\\n" line ends, comments, a clause over several lines, several
    clauses on one line, no final line break."""
    end = "\r\n" if rng.random() < 0.3 else "\n"
    blank = lambda: rng.choice([" ", " ", "\t", "  ", " \t"])  # noqa: E731
    lines, current = [], []

    def close_line():
        lines.append("".join(current))
        current.clear()

    if rng.random() < 0.3:
        lines.append("c written for a test")
    if formula.variables is not None:
        kind = "wcnf" if formula.weighted else "cnf"
        top = f" {formula.top}" if formula.top is not None else ""
        lines.append(f"p {kind} {formula.variables} {len(formula.clauses)}{top}")
    formula.lines = []
    for clause in formula.clauses:
        if current and rng.random() < 0.7:
            close_line()
        if not current and rng.random() < 0.1:
            lines.append("c between clauses")
        formula.lines.append(len(lines) + 1)
        tokens = []
        if formula.weighted:
            tokens.append("h" if clause.weight is None else str(clause.weight))
        tokens += [str(l) for l in clause.literals] + ["0"]
        for position, token in enumerate(tokens):
            if position > 0 and rng.random() < 0.15:
                close_line()
                if rng.random() < 0.3:
                    lines.append("c inside a clause")
            current.append((blank() if current else "") + token)
    if current:
        close_line()
    text = end.join(lines)
    if rng.random() < 0.8:
        text += end
    path.write_bytes(text.encode())
    return formula


def random_formula(rng, kind):
    """Up to 6 variables; the highest ones, and sometimes others, occur in no clause."""
    variables = rng.randint(1, 6)
    used = [v for v in range(1, variables + 1) if rng.random() < 0.85]
    if len(used) == variables and rng.random() < 0.6:
        used.pop()
    top = rng.randint(2, 12) if kind == "wcnf with top" else None
    clauses = []
    for _ in range(rng.randint(0, 8)):
        width = rng.choice([0, 1, 1, 2, 2, 3, 3, 4]) if used else 0
        literals = [rng.choice(used) * rng.choice((1, -1)) for _ in range(width)]
        weight = None
        if kind != "cnf" and rng.random() < 0.6:
            weight = rng.randint(0, 14)
        clauses.append(Clause(literals, weight))
    return Formula(clauses, None if kind == "wcnf without header" else variables, kind != "cnf", top)


def answers_for(rng, formula, variables):
    """Every full assignment of `variables` variables, and answers that leave values out,
    give a variable both signs, repeat a literal or name one past the formula."""
    full = [[v if bit else -v for v, bit in zip(range(1, variables + 1), bits)]
            for bits in itertools.product((0, 1), repeat=variables)]
    answers = [rng.sample(a, len(a)) for a in full]
    for a in rng.sample(full, min(len(full), 12)):
        answers.append([l for l in a if rng.random() < 0.7])
        answers.append(a + [-rng.choice(a)] if a else [1, -1])
        answers.append(a + [rng.choice(a)] if a else [])
        answers.append(a + [rng.choice((1, -1)) * (variables + rng.randint(1, 3))])
    return answers


KINDS = ["cnf", "wcnf", "wcnf with top", "wcnf without header"]


@pytest.mark.parametrize("kind", KINDS)
def test_the_verdict_and_the_weight_agree_with_a_plain_evaluation(kind, tmp_path):
    rng = random.Random(f"answers {kind}")
    path = tmp_path / "formula"
    for _ in range(60):
        formula = write(path, random_formula(rng, kind), rng)
        declared = formula.variables or max((abs(l) for c in formula.clauses for l in c.literals), default=1)
        for answer in answers_for(rng, formula, declared):
            assert_judged_right(path, formula, answer)


def test_the_package_files_are_judged_like_the_plain_evaluation(workdir):
    """A file-mode model's CNF and WCNF, with x(3) declared but in no clause."""
    model = Model(None, {"use_storage": False}, "demo")
    x = model.get_variables("x", i=4)
    model.add_constraint(x[0] | x[2])
    model.add_soft_constraint(x[0] + 2 * x[1] + 3 * x[2], minimization=True)
    model.build_wcnf()
    cnf_model = Model(None, {"use_storage": False}, "plain")
    y = cnf_model.get_variables("y", i=4)
    cnf_model.add_constraint(~y[0] | y[1] | ~y[2])
    cnf_model.add_constraint(y[0] | y[2])
    cnf_model.build_cnf()
    for name, variables in [("demo.wcnf", 4), ("plain.cnf", 4)]:
        formula = read_plainly(workdir / name)
        assert formula.variables == variables
        for answer in answers_for(random.Random(name), formula, 3) + answers_for(random.Random(name), formula, 4):
            assert_judged_right(workdir / name, formula, answer)


def read_plainly(path):
    """The package's own files: header, then one clause a line ("h" for hard in a WCNF)."""
    rows = path.read_text().splitlines()
    _, kind, variables, _ = rows[0].split()
    clauses, lines = [], []
    for number, row in enumerate(rows[1:], start=2):
        tokens = row.split()
        weight = None
        if kind == "wcnf":
            head = tokens.pop(0)
            weight = None if head == "h" else int(head)
        clauses.append(Clause([int(t) for t in tokens[:-1]], weight))
        lines.append(number)
    return Formula(clauses, int(variables), kind == "wcnf", lines=lines)


# (text, answer, refusal, falsified weight)
FORMATS = {
    "crlf line ends": ("p wcnf 3 3\r\nh 1 2 0\r\n5 -1 0\r\n7 3 0\r\n", [1, 2, -3], "", 12),
    "tabs and runs of blanks": ("p cnf 3 2\n1\t -2 \t0\n\t3  0\n", [-1, -2, 3], "", 0),
    "leading blanks and blank lines": ("\n  p cnf 2 1\n\n   \n  -1 2 0\n\n", [1, 2], "", 0),
    "a clause over several lines": ("p cnf 3 2\n1\n2\n-3\n0\n-1 0\n", [-1, -2, -3], "", 0),
    "a hard clause over lines, named by its first": ("p cnf 3 2\n-1 0\n1\n2\n3 0\n", [-1, -2, -3, ],
                                                      "the hard clause on line 3 has no true literal", 0),
    "several clauses on one line": ("p wcnf 2 3\nh 1 0 4 2 0 9 -2 0\n", [1, 2], "", 9),
    "no line break at the end": ("p wcnf 2 2\nh 1 0\n3 -2 0", [1, 2], "", 3),
    "no line break after the last 0 of a cnf": ("p cnf 2 1\n1 2 0", [-1, -2],
                                                "the hard clause on line 2 has no true literal", 0),
    "comments before, between and inside clauses": (
        "c first\nc\np cnf 3 2\nc between\n1 2\nc inside\n3 0\nc\tlast\n-3 0\nc end", [-1, -2, -3],
        "the hard clause on line 5 has no true literal", 0),
    "h lines under a header without top": ("p wcnf 2 3\nh -1 0\n100 1 0\nh 2 0\n", [-1, 2], "", 100),
    "weights at and past top are hard": ("p wcnf 2 3 10\n10 1 0\n9 2 0\n11 -2 0\n", [1, -2], "", 9),
    "a weight at top is hard when false": ("p wcnf 2 2 10\n9 2 0\n10 -1 0\n", [1, -2],
                                           "the hard clause on line 3 has no true literal", 0),
    "no header: h lines and weights": ("c new format\nh 1 -2 0\n6 2 0\n4 -1 0\n", [1, -2], "", 10),
    "no header: no count bounds the values": ("h 1 0\n5 900000 0\n", [1, -7, 900000, 2**62], "", 0),
    "no header: a far value is read with its sign": ("h 1 0\n5 -900000 0\n", [1, 900000], "", 5),
    "both signs of a far value": ("h 1 0\n", [1, 2**40, 5, -(2**40)], f"variable {2**40} has both signs", 0),
    "an empty hard clause is never satisfied": ("p wcnf 1 2\n3 1 0\nh 0\n", [1],
                                                "the hard clause on line 3 has no true literal", 0),
    "an empty clause of a cnf": ("p cnf 1 2\n1 0\n0\n", [1], "the hard clause on line 3 has no true literal", 0),
    "an empty soft clause always counts": ("p wcnf 1 2\n3 0\nh 1 0\n", [1], "", 3),
    "a zero weight counts nothing": ("p wcnf 1 1\n0 -1 0\n", [1], "", 0),
    "a repeated literal is harmless": ("p cnf 2 1\n1 2 0\n", [2, 2, -1, 2], "", 0),
    "a variable of no clause may go without a value": ("p wcnf 4 2\nh 1 3 0\n2 -2 0\n", [-1, 2, 3], "", 2),
    "one declared variable": ("p cnf 1 1\n1 0\n", [1, 2], "variable 2 is past the formula's 1 variable", 0),
    "a value past the header": ("p cnf 4 1\n1 0\n", [1, 7], "variable 7 is past the formula's 4 variables", 0),
    "a variable of a clause without a value": ("p cnf 3 2\n1 3 0\n-2 0\n", [1, 3],
                                               "variable 2 occurs in a clause but has no value", 0),
    "a value missing in a satisfied clause": ("p cnf 3 1\n1 2 0\n", [1],
                                              "variable 2 occurs in a clause but has no value", 0),
    "a soft clause's variable without a value": ("p wcnf 3 2\nh 1 0\n5 3 0\n", [1],
                                                 "variable 3 occurs in a clause but has no value", 0),
    "both signs": ("p cnf 3 1\n1 0\n", [1, -3, 2, 3], "variable 3 has both signs", 0),
    "no clause at all": ("p wcnf 5 0\n", [], "", 0),
    "an empty file": ("", [1, -2], "", 0),
}


@pytest.mark.parametrize("text, answer, refusal, weight", FORMATS.values(), ids=FORMATS.keys())
def test_the_formats_that_writers_produce_are_read(text, answer, refusal, weight, tmp_path):
    path = tmp_path / "formula"
    path.write_bytes(text.encode())
    assert check_answer(str(path), answer) == (refusal, weight)


def test_weights_past_64_bits_sum_exactly(tmp_path):
    weights = [INT64_MAX, INT64_MAX, INT64_MAX, UINT64_MAX, 1]
    path = tmp_path / "heavy.wcnf"
    path.write_text(f"p wcnf 2 {len(weights) + 1}\nh 2 0\n" + "".join(f"{w} 1 0\n" for w in weights))
    assert check_answer(str(path), [-1, 2]) == ("", sum(weights))
    assert sum(weights) > UINT64_MAX
    assert check_answer(str(path), [1, 2]) == ("", 0)


# Around the first block boundary: "p wcnf 4 5 TOP" (line 2), "h -1 2" (3), a comment (4),
# soft 2**62 "3 -4" (5), hard by TOP "1" (6), soft 9 "-2 -3" (7, without a line break).
TAIL = ("p wcnf 4 5 9223372036854775807\r\nh -1\t2 0\nc note\n"
        "4611686018427387904 3\r\n -4 0 9223372036854775807 1 0\n9 -2 -3 0")
TAIL_ANSWERS = [
    ([1, 2, -3, 4], ("", 2**62)),
    ([1, 2, 3, -4], ("", 9)),
    ([1, -2, 3, 4], ("the hard clause on line 3 has no true literal", 0)),
    ([-1, -2, 3, 4], ("the hard clause on line 6 has no true literal", 0)),
    ([1, 2, -3], ("variable 4 occurs in a clause but has no value", 0)),
    ([1, 2, -3, 4, -5], ("variable 5 is past the formula's 4 variables", 0)),
]


@pytest.mark.parametrize("answer, verdict", TAIL_ANSWERS)
def test_a_block_boundary_anywhere_in_a_line_leaves_the_verdict_alone(answer, verdict, tmp_path):
    path = tmp_path / "cut.wcnf"
    for offset in range(len(TAIL) + 1):
        # One comment line, then the tail: the boundary falls `offset` characters into the tail.
        padding = "c" + "x" * (BLOCK - offset - 2) + "\n"
        path.write_bytes((padding + TAIL).encode())
        assert check_answer(str(path), answer) == verdict, offset


def test_a_formula_of_several_blocks_is_judged_like_the_plain_evaluation(tmp_path):
    rng = random.Random("several blocks")
    variables = 3000
    values = [v if rng.random() < 0.5 else -v for v in range(1, variables)]  # the last one occurs in no clause
    clauses = []
    while len(clauses) < 250_000:
        literals = [rng.randint(1, variables - 1) * rng.choice((1, -1)) for _ in range(rng.randint(1, 6))]
        if rng.random() < 0.5:
            clauses.append(Clause(literals, rng.randint(1, 10**12)))
        elif any(values[abs(l) - 1] == l for l in literals):
            clauses.append(Clause(literals))
    formula = write(tmp_path / "big.wcnf", Formula(clauses, variables, True, top=10**12 + 1), rng)
    assert os.path.getsize(tmp_path / "big.wcnf") > 4 * BLOCK
    flipped = values[:]
    late = abs(clauses[-1].literals[0])
    flipped[late - 1] = -flipped[late - 1]
    for answer in [values, flipped, [l for l in values if abs(l) != late]]:
        assert_judged_right(tmp_path / "big.wcnf", formula, answer)


def plain_verdict(text, answer):
    """What the check must say of `answer`, found by reading `text` the plain way.

    Python's int reads a number of any length, leading zeros and all, as
    solvers' parsers do. The answer gives every variable one value. The
    verdict is ("", falsified weight), (refusal, 0), or ("error", line, words)
    for text that is not a formula; the check reads in order and stops at the
    first fault, and so does this."""
    value = {abs(l): l > 0 for l in answer}
    tokens = [(number, token) for number, line in enumerate(text.split("\n"), start=1)
              if not line.lstrip().startswith("c") for token in line.split()]
    weighted, top, weight, at = False, None, 0, 0
    while at < len(tokens):
        line, token = tokens[at]
        if token == "p":
            fields = [t for n, t in tokens[at:] if n == line]
            counts = [plain_int(t) for t in fields[2:]]
            if len(counts) not in (2, 3) or max(counts) > UINT64_MAX:
                return ("error", line, "the header must read")
            weighted, top = fields[1] == "wcnf", counts[2] if len(counts) == 3 else None
            past = [abs(l) for l in answer if abs(l) > counts[0]]
            if past:
                noun = "variable" if counts[0] == 1 else "variables"
                return (f"variable {past[0]} is past the formula's {counts[0]} {noun}", 0)
            at += len(fields)
            continue
        hard, clause_weight = True, 0
        if weighted:
            at += 1
            if token != "h":
                clause_weight = plain_int(token)
                if clause_weight > UINT64_MAX:
                    return ("error", line, "is past the 64-bit range")
                hard = top is not None and clause_weight >= top
        literals = []
        while True:
            if at == len(tokens):
                return ("error", line, "the clause is not closed by 0")
            literal = plain_int(tokens[at][1])
            at += 1
            if abs(literal) > INT64_MAX:
                return ("error", tokens[at - 1][0], "is past the 64-bit range")
            if literal == 0:
                break
            if abs(literal) not in value:
                return (f"variable {abs(literal)} occurs in a clause but has no value", 0)
            literals.append(literal)
        if not any(value[abs(l)] == (l > 0) for l in literals):
            if hard:
                return (f"the hard clause on line {line} has no true literal", 0)
            weight += clause_weight
    return ("", weight)


def plain_int(token):
    """A number of any length, leading zeros and all."""
    sign, digits = ("-", token[1:]) if token.startswith("-") else ("", token)
    return int(sign + (digits.lstrip("0") or "0"))


def checked(path, answer):
    """The check's verdict in the form of `plain_verdict`."""
    try:
        return check_answer(str(path), answer)
    except ValueError as error:
        return ("error", str(error))


def agrees(verdict, truth):
    if truth[0] != "error":
        return verdict == truth
    return verdict[0] == "error" and f", line {truth[1]}: " in verdict[1] and truth[2] in verdict[1]


# Numbers of 64 characters and more: leading zeros, as many as a writer likes,
# leave a number's value alone; without them such a number is past 64 bits.
LONG_LITERALS = {
    "1 behind zeros": "0" * 69 + "1",
    "-2 behind zeros": "-" + "0" * 69 + "2",
    "a closing 0 of many zeros": "0" * 70,
    "a variable past the header behind zeros": "0" * 66 + "4",
    "the largest literal behind zeros": "0" * 60 + str(INT64_MAX),
    "a literal past 64 bits": "9" * 70,
    "a negative literal past 64 bits": "-" + "9" * 70,
    "a negative literal past 64 bits behind zeros": "-" + "0" * 50 + str(INT64_MAX + 2),
}
LONG_COUNTS = {
    "a weight behind zeros": "0" * 69 + "7",
    "a weight of many zeros": "0" * 70,
    "a weight past 64 bits behind zeros": "0" * 50 + str(UINT64_MAX + 1),
    "a weight past 64 bits": "8" * 70,
}
LONG_HEADER_COUNTS = {
    "a variable count behind zeros": "0" * 69 + "3",
    "a variable count the answer passes": "0" * 69 + "2",
    "a variable count past 64 bits": "1" * 70,
}
# (the token, the text before it, the text after it); a comment line before
# them all puts the token where a test wants it.
LONG_TOKEN_PLACES = {
    **{f"cnf literal, {name}": (token, "p cnf 3 3\n-3 0\n1 -2 ", " 0\n2 3 0\n")
       for name, token in LONG_LITERALS.items()},
    **{f"wcnf literal, {name}": (token, "p wcnf 3 3 100\nh -3 0\n6 1 -2 ", " 0\n5 2 3 0\n")
       for name, token in LONG_LITERALS.items()},
    **{f"wcnf weight, {name}": (token, "p wcnf 3 3 100\nh -3 0\n", " 1 -2 0\nh 2 3 0\n")
       for name, token in LONG_COUNTS.items()},
    **{f"header, {name}": (token, "p cnf ", " 3\n-3 0\n1 -2 0\n2 3 0\n")
       for name, token in LONG_HEADER_COUNTS.items()},
}
FULL_ANSWERS = [[v if bits >> (v - 1) & 1 else -v for v in (1, 2, 3)] for bits in range(8)]


@pytest.mark.parametrize("ending", ["inside the file", "ending a file without a final line break"])
@pytest.mark.parametrize("token, before, after", LONG_TOKEN_PLACES.values(), ids=LONG_TOKEN_PLACES.keys())
def test_a_long_token_is_read_the_same_wherever_it_sits(token, before, after, ending, tmp_path):
    """The token starts up to 80 bytes before a block boundary, or a few after
    it, or in a file of a few lines; every verdict is the plain evaluation's."""
    if ending != "inside the file":
        after = ""
    path = tmp_path / "long.cnf"
    seen = set()
    for start in [None, *range(BLOCK - 80, BLOCK + 5)]:
        padding = "" if start is None else "c" + "x" * (start - len(before) - 2) + "\n"
        text = padding + before + token + after
        assert start is None or text.index(token) == start
        path.write_bytes(text.encode())
        short = padding[:1] + padding[-1:] + before + token + after  # the same lines, for speed
        for answer in FULL_ANSWERS:
            verdict, truth = checked(path, answer), plain_verdict(short, answer)
            assert agrees(verdict, truth), (start, answer, verdict, truth)
            if start is not None:
                seen.add((tuple(answer), verdict[0], str(verdict[1])))
    # one verdict per answer at every offset, messages included
    assert len(seen) == len(FULL_ANSWERS)


def test_a_token_of_several_blocks_is_read_whole(tmp_path):
    """A literal behind 3.5 MiB of zeros; a closing 0 of 3 MiB ends the file."""
    path = tmp_path / "zeros.cnf"
    path.write_bytes(b"p cnf 2 3\n-2 0\n1 " + b"0" * (7 * BLOCK // 2) + b"2 0\n-2 1 " + b"0" * (3 * BLOCK))
    verdicts = [([1, -2], ("", 0)),
                ([-1, -2], ("the hard clause on line 3 has no true literal", 0)),
                ([1, 2], ("the hard clause on line 2 has no true literal", 0))]
    for answer, verdict in verdicts:
        assert checked(path, answer) == verdict == plain_verdict(path.read_text(), answer)


ANSWER_FORMS = {
    "list": [1, -2, 3],
    "tuple": (1, -2, 3),
    "int64 array": np.array([1, -2, 3], dtype=np.int64),
    "int32 array": np.array([1, -2, 3], dtype=np.int32),
    "strided int64 array": np.array([1, 0, -2, 0, 3], dtype=np.int64)[::2],
    "numpy integers in a list": [np.int64(1), np.int16(-2), np.uint8(3)],
}


@pytest.mark.parametrize("answer", ANSWER_FORMS.values(), ids=ANSWER_FORMS.keys())
def test_an_answer_is_read_from_any_sequence_of_integers(answer, tmp_path):
    path = tmp_path / "f.wcnf"
    path.write_text("p wcnf 3 3\nh 1 2 0\n5 2 0\n6 -3 0\n")
    assert check_answer(str(path), answer) == ("", 11)


BAD_ANSWERS = [
    ([1, 0, 2], ValueError, "literal 0 names no variable"),
    (np.array([-(2**63)], dtype=np.int64), ValueError, "names no variable"),
    ([2**63], OverflowError, "64 bits"),
    ([1.0], TypeError, "integer"),
    ("12", TypeError, "integer"),
    (np.array([1.5]), TypeError, "integer"),
]


@pytest.mark.parametrize("answer, error, words", BAD_ANSWERS)
def test_a_literal_that_names_no_variable_is_a_caller_error(answer, error, words, tmp_path):
    path = tmp_path / "f.cnf"
    path.write_text("p cnf 2 1\n1 0\n")
    with pytest.raises(error, match=words):
        check_answer(str(path), answer)


def test_a_file_that_cannot_be_opened_raises_its_os_error(tmp_path):
    missing = tmp_path / "missing.cnf"
    with pytest.raises(FileNotFoundError) as caught:
        check_answer(str(missing), [1])
    assert caught.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        check_answer(str(tmp_path), [1])
    if os.geteuid() != 0:
        locked = tmp_path / "locked.cnf"
        locked.write_text("p cnf 1 1\n1 0\n")
        locked.chmod(0)
        with pytest.raises(PermissionError) as caught:
            check_answer(str(locked), [1])
        assert caught.value.filename == str(locked)


# (text, line named in the error)
MALFORMED = {
    "a word among literals": ("p cnf 2 1\n1 x 0\n", 2),
    "a count that is no number": ("p cnf two 1\n1 0\n", 1),
    "a header without its clause count": ("p cnf 2\n1 0\n", 1),
    "a header with a field too many": ("c\np wcnf 2 1 5 6\n1 0\n", 2),
    "a top in a cnf header": ("p cnf 2 1 5\n1 0\n", 1),
    "an unknown format": ("p sat 2 1\n", 1),
    "an h line in a cnf": ("p cnf 2 1\nh 1 0\n", 2),
    "a negative weight": ("p wcnf 2 1\n-3 1 0\n", 2),
    "a weight past 64 bits": ("p wcnf 2 1\n18446744073709551616 1 0\n", 2),
    "a literal past 64 bits": ("p cnf 2 1\n1 -9223372036854775809 0\n", 2),
    "a lone minus sign": ("p cnf 2 1\n\n\n1 -\n2 0\n", 4),
    "a clause left open at the end": ("p cnf 2 2\n1 0\n\n2\n1", 4),
    "a header after a clause": ("1 1 0\np wcnf 2 1\n", 2),
    "a second header": ("p cnf 2 1\np cnf 2 1\n1 0\n", 2),
    "a nul byte": ("p cnf 2 1\n1 \x002 0\n", 2),
    "a number run into a word": ("p cnf 2 1\n1 2x 0\n", 2),
    "an endless number": ("p cnf 2 1\n1 " + "1" * 100 + " 0\n", 2),
}


@pytest.mark.parametrize("text, line", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_text_raises_an_error_naming_its_line(text, line, tmp_path):
    path = tmp_path / "bad.txt"
    path.write_bytes(text.encode())
    with pytest.raises(ValueError, match=f"line {line}:") as caught:
        check_answer(str(path), [1, 2])
    assert str(path) in str(caught.value)


def test_cadical_answers_pass_and_a_flipped_value_fails(tmp_path):
    rng = random.Random("cadical")
    path = tmp_path / "f.cnf"
    for _ in range(30):
        variables = 30
        clauses = [Clause([rng.randint(1, variables - 2) * rng.choice((1, -1)) for _ in range(3)])
                   for _ in range(100)]
        formula = write(path, Formula(clauses, variables, False), rng)
        with Solver(name="cadical195", bootstrap_with=[c.literals for c in clauses]) as solver:
            if not solver.solve():
                continue
            model = solver.get_model()
        assert check_answer(str(path), model) == ("", 0)
        for flipped in range(len(model)):
            answer = model[:]
            answer[flipped] = -answer[flipped]
            assert_judged_right(path, formula, answer)


def test_rc2_answers_pass_with_the_cost_it_found(workdir):
    """rc2 leaves out a declared variable of no clause; its answer still passes."""
    rng = random.Random("rc2")
    for round in range(20):
        model = Model(None, {"use_storage": False}, f"m{round}")
        x = model.get_variables("x", i=8)
        for _ in range(6):
            a, b, c = rng.sample(range(7), 3)
            model.add_constraint(x[a] | ~x[b] | x[c])
        model.add_soft_constraint(SumIt([rng.randint(1, 9) * x[k] for k in range(6)]), minimization=True)
        model.build_wcnf()
        path = workdir / f"m{round}.wcnf"
        with RC2(WCNF(from_file=str(path))) as rc2:
            answer = rc2.compute()
            cost = rc2.cost
        assert max(abs(l) for l in answer) < 8
        assert check_answer(str(path), answer) == ("", cost)
