"""Keeps what a solver program prints, never more than an answer can hold.

A program that prints without end (a loop, a wrong verbosity option) would
otherwise fill the host's memory. The bound follows from the formula: an
answer gives at most one value per variable of the file's header, and around
it a program prints its banner, comments and statistics, for which a fixed
margin is left. Output past the bound is not kept: the program has failed.
"""

from typing import Optional

# Room for what a program prints besides its values (banner, progress lines,
# statistics): far more than a solver writes in hours.
_MARGIN_BYTES = 16 * 1024 * 1024

# The bound when the formula's variable count cannot be read from its header.
_UNKNOWN_FORMULA_BYTES = 256 * 1024 * 1024


def answer_size_limit(variable_count: Optional[int]) -> int:
    """The most output a program may print for a formula with `variable_count` variables.

    Each value takes its digits, a sign and a blank, and at worst a value line
    of its own ("v ", a line break of two bytes).
    """
    if variable_count is None:
        return _UNKNOWN_FORMULA_BYTES
    value_bytes = len(str(variable_count)) + 6
    return variable_count * value_bytes + _MARGIN_BYTES


class OutputLimitExceeded(Exception):
    """A program printed more than any answer to its formula can hold."""


class OutputCollector:
    """The output of one program, fed chunk by chunk as it arrives, kept up to `limit` bytes."""

    def __init__(self, limit: int):
        self.limit = limit
        self._kept = bytearray()
        self.exceeded = False

    def feed(self, chunk: bytes) -> bool:
        """Keeps `chunk`; false, keeping nothing more, once the output goes past the limit."""
        if self.exceeded or len(self._kept) + len(chunk) > self.limit:
            self.exceeded = True
            return False
        self._kept += chunk
        return True

    @property
    def output(self) -> bytes:
        """Everything kept so far."""
        return bytes(self._kept)
