"""What a portfolio run reads of a formula file itself: that it can be read, and its header line."""

import errno
import math
import os
import stat
from typing import Optional

from ..core.vorn_logger import refuse

# How far into a formula file its header line is looked for, past comment lines.
_HEADER_SEARCH_BYTES = 1024 * 1024


def refuse_unreadable(formula_path: str) -> None:
    """Refuses a formula file that cannot be opened for reading, before any program starts.

    The programs would each fail on it; the error names the file instead.
    Nothing is read: a pipe keeps what its program needs to read, and its
    opening does not wait for a writer.
    """
    try:
        descriptor = os.open(formula_path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
        try:
            if stat.S_ISDIR(os.fstat(descriptor).st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), formula_path)
        finally:
            os.close(descriptor)
    except OSError as error:
        raise type(error)(
            error.errno, "The formula file cannot be read: {}".format(error.strerror), formula_path
        ) from None


def header_difficulty(formula_path: str) -> float:
    """The clause count divided by the variable count, read from the first line."""
    with open(formula_path) as formula:
        header = formula.readline()
    fields = header.strip().split()[2:]
    if len(fields) != 2:
        refuse(
            ValueError,
            "The first line of '{}' must hold exactly a variable count and a clause count "
            "after the format, found: '{}'".format(formula_path, header.strip()),
        )
    try:
        variable_count, clause_count = float(fields[0]), float(fields[1])
    except ValueError:
        variable_count = clause_count = math.nan
    if not (math.isfinite(variable_count) and math.isfinite(clause_count)):
        refuse(
            ValueError,
            "The variable and clause counts in the first line of '{}' are not numbers: '{}'".format(
                formula_path, header.strip()
            ),
        )
    if variable_count == 0:
        refuse(ValueError, "The variable count in the first line of '{}' is 0".format(formula_path))
    return clause_count / variable_count


def declared_variable_count(formula_path: str) -> Optional[int]:
    """The variable count of the formula's "p" line, none when it cannot be read.

    Only a regular file is opened (a pipe would give away what its program
    needs to read), and only the comment lines before the header are passed.
    """
    try:
        if not os.path.isfile(formula_path):
            return None
        with open(formula_path, "rb") as formula:
            read = 0
            while read <= _HEADER_SEARCH_BYTES:
                line = formula.readline(_HEADER_SEARCH_BYTES)
                read += len(line)
                if line.startswith(b"p"):
                    fields = line.split()
                    return int(fields[2]) if len(fields) >= 3 and fields[2].isdigit() else None
                if not line.startswith(b"c"):
                    return None
    except OSError:
        pass
    return None
