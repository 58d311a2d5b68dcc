"""Reads the answer a SAT or MaxSAT solver program prints, once, into one record.

One reader serves every user of solver output (the portfolio runs and border
searches of the batch solver, the result interpreter), so that they cannot
disagree on what an answer says. It uses the standard library only: the
result interpreter loads it without the modelling side of the package.

An answer is what a program printed, taken as bytes; line breaks may be
"\\n", "\\r\\n" or "\\r". Only the answer's own lines (its result line, its
cost lines and its value lines) must be ASCII text: any other line may hold
anything, such as the formula's path that a program echoes in a comment, in
any encoding.
- Its result line is the one line that reads "s SATISFIABLE",
  "s UNSATISFIABLE" or "s OPTIMUM FOUND", or minisat's bare "SATISFIABLE" or
  "UNSATISFIABLE" (trailing blanks allowed). Any other line that begins with
  "s " ("s UNKNOWN") is a result line that reports no result, and so is
  minisat's bare "INDETERMINATE".
- Its values are the tokens of the lines after the result line whose first
  token is "v", in order. Other lines (comments "c", anything a program
  prints besides) are passed over. Its cost is the number of its last line
  whose first token is "o".
- A SAT answer gives its values as literals closed by one 0, the last token.
- A MaxSAT answer (one that reports "OPTIMUM FOUND" or has a cost line "o")
  gives them either as literals, where the closing 0 may be left out, or as
  one string of 0s and 1s, the first character for variable 1.
- A solution without any value line is a decision only (minisat, a program
  told not to print its model).

A program need not give a value to a variable that occurs in no clause of
its formula: which variables an answer must give is known only with the
formula at hand (`answer_check`). What the output alone shows to be cut or
contradictory is refused here, with `AnswerError`: two result lines, an
answer line that is not ASCII, value lines before the result line, values
that are cut short (not closed), an empty value line, tokens that are not
literals, values after the closing 0, two strings of bits, one variable
given with both signs. An output need not end with a line break, but its
last line then may have been cut while it was written: it is refused when
it is a value line not closed by 0 (a string of bits included) or a cost
line, whose last token may not be whole. An output with no result, or
whose result line reports none, raises `NoResult`.
"""

import re
from array import array
from dataclasses import dataclass
from typing import List, Optional, Union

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
# minisat's word when its own limit stopped it
_NO_RESULT_LINES = (b"INDETERMINATE",)

# A DIMACS literal: no leading zeros, so a string of bits that begins with 0 never passes for one.
_LITERAL = re.compile(rb"[+-]?(0|[1-9][0-9]*)")
_BITS = re.compile(rb"[01]+")
_COST = re.compile(rb"[0-9]+")


class AnswerError(ValueError):
    """A solver's output that holds no complete answer."""


class NoResult(AnswerError):
    """A solver's output that reports no result: no result line, or one such as 's UNKNOWN'."""


@dataclass(frozen=True)
class Answer:
    """What one solver answer says, read once.

    `result` is SATISFIABLE, UNSATISFIABLE or OPTIMUM_FOUND; `values` holds
    the values as signed variable numbers (64-bit, without the closing 0, a
    bit string turned into literals), none when the answer gives no values;
    `text` is the whole output as text; `cost` is the number of the last
    cost line ("o"), none when there is none.
    """

    result: str
    values: Optional[array]
    text: str
    cost: Optional[int] = None

    @property
    def solved(self) -> bool:
        """Whether the answer reports a solution (satisfiable or optimal)."""
        return self.result != UNSATISFIABLE


def output_text(output: Union[bytes, str]) -> str:
    """A program's output as text: UTF-8, with each byte that is not shown as an escape (\\xNN).

    The answer's own lines are ASCII and come out unchanged, so the text
    holds the same answer as the bytes.
    """
    if isinstance(output, str):
        return output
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


def _cost(lines: List[bytes]) -> Optional[int]:
    cost = None
    for line in lines:
        if _first_token(line) == b"o":
            tokens = _ascii(line, "cost line").split()
            if len(tokens) != 2 or _COST.fullmatch(tokens[1].encode()) is None:
                raise AnswerError("The solver's cost line '{}' does not hold one cost".format(line.decode().rstrip()))
            cost = int(tokens[1])
    return cost


def read_answer(output: Union[bytes, str]) -> Answer:
    """The answer that `output` holds; `AnswerError` (`NoResult`) when it holds none.

    `output` is what the program printed, best as the bytes themselves.
    """
    lines = _lines(output)
    # After the last line break split() leaves an empty piece; a text that
    # does not end with a line break leaves its unfinished line there instead.
    ends_inside_a_line = lines[-1] != b""
    results = [
        row for row, line in enumerate(lines)
        if line.rstrip() in _RESULT_LINES or line.rstrip() in _NO_RESULT_LINES or line.startswith(b"s ")
    ]
    if not results:
        raise NoResult("The solver's output has no result line (such as 's SATISFIABLE')")
    if len(results) > 1:
        raise AnswerError(
            "The solver's output has more than one result line: {}".format(
                ", ".join(repr(lines[row].rstrip().decode("ascii", errors="backslashreplace")) for row in results)
            )
        )
    result_row = results[0]
    result_line = _ascii(lines[result_row], "result line").rstrip()
    result = _RESULT_LINES.get(result_line.encode("ascii"))
    if result is None:
        raise NoResult("The solver's output reports no result: '{}'".format(result_line))
    early_values = [row for row in range(result_row) if _first_token(lines[row]) == b"v"]
    if early_values:
        raise AnswerError(
            "The solver's output gives values (line {}) before its result line (line {}): "
            "they answer no result".format(early_values[0] + 1, result_row + 1)
        )
    if ends_inside_a_line and _first_token(lines[-1]) == b"o":
        raise AnswerError("The solver's last cost line has no line break: its cost may be cut short")
    cost = _cost(lines)
    text = output_text(output)
    if result == UNSATISFIABLE:
        return Answer(result, None, text, cost)

    value_rows = [row for row in range(result_row + 1, len(lines)) if _first_token(lines[row]) == b"v"]
    if not value_rows:
        return Answer(result, None, text, cost)
    value_lines = [lines[row].split()[1:] for row in value_rows]
    for row, tokens in zip(value_rows, value_lines):
        _ascii(lines[row], "value line")
        if not tokens:
            raise AnswerError("The solver's value line {} holds no value: the answer is cut short".format(row + 1))
    maxsat = result == OPTIMUM_FOUND or cost is not None
    # Only a last line without its line break may have been cut while it was written.
    last_line_cut = ends_inside_a_line and value_rows[-1] == len(lines) - 1
    values = _bit_string(value_lines, last_line_cut) if maxsat else None
    if values is None:
        values = _literals(value_lines, maxsat, last_line_cut)
    _refuse_both_signs(values)
    return Answer(result, values, text, cost)


def _bit_string(value_lines: List[List[bytes]], last_line_cut: bool) -> Optional[array]:
    """The values of a MaxSAT answer given as one string of bits, none when they are literals."""
    bit_strings = [tokens[0] for tokens in value_lines if len(tokens) == 1 and _BITS.fullmatch(tokens[0])]
    lone = len(value_lines) == 1 and len(bit_strings) == 1
    # bits that no literal can be (a leading 0), or lines that each hold bits and nothing else
    never_literals = any(_LITERAL.fullmatch(token) is None for token in bit_strings)
    lines_of_bits = len(bit_strings) == len(value_lines) > 1 and all(len(token) > 1 for token in bit_strings)
    if not (lone or never_literals or lines_of_bits):
        return None
    if len(bit_strings) > 1:
        raise AnswerError("The solver's answer gives two strings of values: it is not one answer")
    if len(value_lines) > 1 or len(value_lines[0]) > 1:
        raise AnswerError("The solver's answer mixes a string of values with other values")
    if last_line_cut:
        raise AnswerError("The solver's string of values may be cut short: its line has no line break")
    return array("q", (n if bit == 0x31 else -n for n, bit in enumerate(bit_strings[0], start=1)))


def _literals(value_lines: List[List[bytes]], maxsat: bool, last_line_cut: bool) -> array:
    tokens = [token for line in value_lines for token in line]
    for token in tokens:
        if _LITERAL.fullmatch(token) is None:
            raise AnswerError(
                "The solver's value line holds '{}', which is not an integer literal".format(token.decode())
            )
    try:
        values = array("q", map(int, tokens))
    except OverflowError:
        raise AnswerError("The solver's values name a variable past 64-bit numbers") from None
    zero = values.index(0) if 0 in values else None
    if zero is not None and zero != len(values) - 1:
        raise AnswerError("The solver's values go on after the closing 0")
    if zero is not None:
        values.pop()
    elif not maxsat:
        raise AnswerError("The solver's values do not end with the closing 0: the answer is cut short")
    elif last_line_cut:
        raise AnswerError("The solver's values may be cut short: their last line is not closed by 0 nor by a line break")
    return values


def _refuse_both_signs(values: array) -> None:
    true = {value for value in values if value > 0}
    both = [-value for value in values if value < 0 and -value in true]
    if both:
        raise AnswerError("The solver's values give variable {} both signs".format(both[0]))
