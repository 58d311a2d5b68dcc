"""Reads the answer a SAT or MaxSAT solver program prints.

One reader serves every user of solver output (the portfolio runs and border
searches of the batch solver, the result interpreter), so that they cannot
disagree on what an answer says. It uses the standard library only: the
result interpreter loads it without the modelling side of the package.

An answer is what a program printed, taken as bytes; line breaks may be
"\\n", "\\r\\n" or "\\r". Only the answer's own lines (its result line and its
value lines) must be ASCII text: any other line may hold anything, such as
the formula's path that a program echoes in a comment, in any encoding.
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
  without its closing 0 must end with a line break. When the formula's
  variable count is known, a MaxSAT answer is whole only when it gives one
  value for each of its variables, or exactly that many bits: a program
  stopped while it printed its values may have ended at a line break.
- A solution without any value line is a decision only (minisat, a program
  told not to print its model).

Everything else is no answer and raises `AnswerError`: no result line, a
result line that reports no result, two result lines, an answer line that
is not ASCII, values that are cut short (not closed, or the text ends inside
a value line), tokens that are not literals, values after the closing 0.
"""

import re
from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

SATISFIABLE = "SATISFIABLE"
UNSATISFIABLE = "UNSATISFIABLE"
OPTIMUM_FOUND = "OPTIMUM FOUND"

_RESULT_LINES = {
    b"s SATISFIABLE": SATISFIABLE,
    b"s UNSATISFIABLE": UNSATISFIABLE,
    b"s OPTIMUM FOUND": OPTIMUM_FOUND,
    # minisat prints its verdict without the "s " prefix
    b"SATISFIABLE": SATISFIABLE,
    b"UNSATISFIABLE": UNSATISFIABLE,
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


def output_text(output: bytes) -> str:
    """A program's output as text: UTF-8, with each byte that is not shown as an escape (\\xNN).

    The answer's own lines are ASCII and come out unchanged, so the text
    holds the same answer as the bytes.
    """
    return output.decode("utf-8", errors="backslashreplace")


def _lines(output: Union[bytes, str]) -> List[bytes]:
    if isinstance(output, str):
        # surrogatepass: any text can be looked at; a surrogate is no ASCII either
        output = output.encode("utf-8", errors="surrogatepass")
    return output.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")


def _ascii(line: bytes, what: str) -> str:
    try:
        return line.decode("ascii")
    except UnicodeDecodeError:
        shown = line.decode("ascii", errors="backslashreplace").rstrip()
        raise AnswerError("The solver's {} is not ASCII text: '{}'".format(what, shown)) from None


def _first_token(line: bytes) -> bytes:
    tokens = line.split(None, 1)
    return tokens[0] if tokens else b""


def read_answer(output: Union[bytes, str], variable_count: Optional[int] = None) -> SolverAnswer:
    """The answer that `output` holds; `AnswerError` when it holds none.

    `output` is what the program printed, best as the bytes themselves.
    `variable_count`, the variable count of the formula's header when it is
    known, makes a MaxSAT answer whole only when it gives a value for each
    variable from 1 to that count.
    """
    lines = _lines(output)
    # After the last line break split() leaves an empty piece; a text that
    # does not end with a line break leaves the unfinished line there instead.
    ends_inside_a_line = lines[-1] != b""
    results = [row for row, line in enumerate(lines) if line.rstrip() in _RESULT_LINES or line.startswith(b"s ")]
    if not results:
        raise AnswerError("The solver's output has no result line (such as 's SATISFIABLE')")
    if len(results) > 1:
        raise AnswerError(
            "The solver's output has more than one result line: {}".format(
                ", ".join(repr(lines[row].rstrip().decode("ascii", errors="backslashreplace")) for row in results)
            )
        )
    result_row = results[0]
    result_line = _ascii(lines[result_row], "result line").rstrip()
    status = _RESULT_LINES.get(result_line.encode("ascii"))
    if status is None:
        raise AnswerError("The solver's output reports no result: '{}'".format(result_line))
    if status == UNSATISFIABLE:
        return SolverAnswer(status, None)

    value_rows = [row for row in range(result_row + 1, len(lines)) if _first_token(lines[row]) == b"v"]
    if not value_rows:
        return SolverAnswer(status, None)
    tokens = [token for row in value_rows for token in _ascii(lines[row], "value line").split()[1:]]
    maxsat = status == OPTIMUM_FOUND or any(_first_token(line) == b"o" for line in lines)
    last_line_cut = ends_inside_a_line and value_rows[-1] == len(lines) - 1

    if maxsat and len(tokens) == 1 and _BITS.fullmatch(tokens[0]):
        if last_line_cut:
            raise AnswerError("The solver's string of values is cut short: its line has no line break")
        literals = tuple(n if bit == "1" else -n for n, bit in enumerate(tokens[0], start=1))
        if variable_count is not None and len(literals) != variable_count:
            raise AnswerError(
                "The solver's string of values has {} bits for {} variables: it is not the whole answer".format(
                    len(literals), variable_count
                )
            )
        return SolverAnswer(status, literals)

    for token in tokens:
        if _LITERAL.fullmatch(token) is None:
            raise AnswerError("The solver's value line holds '{}', which is not an integer literal".format(token))
    literals = [int(token) for token in tokens]
    if 0 in literals[:-1]:
        raise AnswerError("The solver's values go on after the closing 0")
    closed = bool(literals) and literals[-1] == 0
    if closed:
        literals.pop()
    elif not maxsat:
        raise AnswerError("The solver's values do not end with the closing 0: the answer is cut short")
    elif last_line_cut:
        raise AnswerError("The solver's values are cut short: their last line has no line break")
    if maxsat and variable_count is not None:
        _refuse_partial_values(literals, variable_count)
    return SolverAnswer(status, tuple(literals))


def _refuse_partial_values(literals: List[int], variable_count: int) -> None:
    """A MaxSAT answer must give each variable of the formula exactly one value."""
    variables = sorted(abs(literal) for literal in literals)
    if variables == list(range(1, variable_count + 1)):
        return
    given = set(variables)
    outside = [variable for variable in variables if variable > variable_count]
    if outside:
        raise AnswerError(
            "The solver's values name variable {}, beyond the {} variables of the formula".format(outside[0], variable_count)
        )
    missing = next((variable for variable in range(1, variable_count + 1) if variable not in given), None)
    if missing is not None:
        raise AnswerError(
            "The solver's values give {} of {} variables (none for variable {}): "
            "the answer is cut short".format(len(given), variable_count, missing)
        )
    twice = next(variable for variable, following in zip(variables, variables[1:]) if variable == following)
    raise AnswerError("The solver's values give variable {} more than once".format(twice))
