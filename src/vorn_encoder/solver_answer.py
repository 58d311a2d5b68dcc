"""Reads the answer a SAT or MaxSAT solver program prints.

One reader serves every user of solver output (the portfolio runs and border
searches of the batch solver, the result interpreter), so that they cannot
disagree on what an answer says. It uses the standard library only: the
result interpreter loads it without the modelling side of the package.

An answer is a text of lines; line breaks may be "\\n", "\\r\\n" or "\\r".
- Its result line is the one line that reads "s SATISFIABLE",
  "s UNSATISFIABLE" or "s OPTIMUM FOUND", or minisat's bare "SATISFIABLE" or
  "UNSATISFIABLE" (trailing blanks allowed). Any other line that begins with
  "s " ("s UNKNOWN") is a result line that reports no result.
- Its values are the tokens of the lines after the result line whose first
  token is "v", in order. Other lines (comments "c", costs "o", anything a
  program prints besides) are passed over.
- A SAT answer gives its values as literals closed by one 0, the last token.
- A MaxSAT answer (one that reports "OPTIMUM FOUND" or has a cost line "o")
  gives them either as literals, where the closing 0 may be left out, or as
  one string of 0s and 1s, the first character for variable 1. A value line
  without its closing 0 must end with a line break.
- A solution without any value line is a decision only (minisat, a program
  told not to print its model).

Everything else is no answer and raises `AnswerError`: no result line, a
result line that reports no result, two result lines, values that are cut
short (not closed, or the text ends inside a value line), tokens that are
not literals, values after the closing 0.
"""

import re
from dataclasses import dataclass
from typing import Optional, Tuple

SATISFIABLE = "SATISFIABLE"
UNSATISFIABLE = "UNSATISFIABLE"
OPTIMUM_FOUND = "OPTIMUM FOUND"

_RESULT_LINES = {
    "s SATISFIABLE": SATISFIABLE,
    "s UNSATISFIABLE": UNSATISFIABLE,
    "s OPTIMUM FOUND": OPTIMUM_FOUND,
    # minisat prints its verdict without the "s " prefix
    "SATISFIABLE": SATISFIABLE,
    "UNSATISFIABLE": UNSATISFIABLE,
}

# A DIMACS literal: no leading zeros, so a string of bits never passes for one.
_LITERAL = re.compile(r"[+-]?(0|[1-9][0-9]*)")
_BITS = re.compile(r"[01]+")


class AnswerError(ValueError):
    """A solver's output that holds no complete answer."""


@dataclass(frozen=True)
class SolverAnswer:
    """What one solver answer says.

    `status` is SATISFIABLE, UNSATISFIABLE or OPTIMUM_FOUND; `literals` holds
    the values as signed variable numbers (without the closing 0, a bit
    string turned into literals), none when the answer gives no values.
    """

    status: str
    literals: Optional[Tuple[int, ...]]

    @property
    def solved(self) -> bool:
        """Whether the answer reports a solution (satisfiable or optimal)."""
        return self.status != UNSATISFIABLE


def read_answer(text: str) -> SolverAnswer:
    """The answer that `text` holds; `AnswerError` when it holds none."""
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    # After the last line break split() leaves an empty piece; a text that
    # does not end with a line break leaves the unfinished line there instead.
    ends_inside_a_line = lines[-1] != ""
    results = [row for row, line in enumerate(lines) if line.rstrip() in _RESULT_LINES or line.startswith("s ")]
    if not results:
        raise AnswerError("The solver's output has no result line (such as 's SATISFIABLE')")
    if len(results) > 1:
        raise AnswerError(
            "The solver's output has more than one result line: {}".format(
                ", ".join(repr(lines[row].rstrip()) for row in results)
            )
        )
    result_row = results[0]
    status = _RESULT_LINES.get(lines[result_row].rstrip())
    if status is None:
        raise AnswerError("The solver's output reports no result: '{}'".format(lines[result_row].rstrip()))
    if status == UNSATISFIABLE:
        return SolverAnswer(status, None)

    value_rows = [row for row in range(result_row + 1, len(lines)) if lines[row].split()[:1] == ["v"]]
    if not value_rows:
        return SolverAnswer(status, None)
    tokens = [token for row in value_rows for token in lines[row].split()[1:]]
    maxsat = status == OPTIMUM_FOUND or any(line.split()[:1] == ["o"] for line in lines)
    last_line_cut = ends_inside_a_line and value_rows[-1] == len(lines) - 1

    if maxsat and len(tokens) == 1 and _BITS.fullmatch(tokens[0]):
        if last_line_cut:
            raise AnswerError("The solver's string of values is cut short: its line has no line break")
        return SolverAnswer(status, tuple(n if bit == "1" else -n for n, bit in enumerate(tokens[0], start=1)))

    for token in tokens:
        if _LITERAL.fullmatch(token) is None:
            raise AnswerError("The solver's value line holds '{}', which is not an integer literal".format(token))
    literals = [int(token) for token in tokens]
    if 0 in literals[:-1]:
        raise AnswerError("The solver's values go on after the closing 0")
    closed = bool(literals) and literals[-1] == 0
    if closed:
        return SolverAnswer(status, tuple(literals[:-1]))
    if not maxsat:
        raise AnswerError("The solver's values do not end with the closing 0: the answer is cut short")
    if last_line_cut:
        raise AnswerError("The solver's values are cut short: their last line has no line break")
    return SolverAnswer(status, tuple(literals))
