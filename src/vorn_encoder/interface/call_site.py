"""The host's line that added a formula, to name the formula in a later error."""

import linecache
import sys


class CallSite:
    """A file and a line number; the line's text is read only when shown."""

    __slots__ = ("kind", "filename", "lineno")

    def __init__(self, kind, filename, lineno):
        self.kind = kind
        self.filename = filename
        self.lineno = lineno

    def __str__(self):
        text = "the " + self.kind + " added at " + str(self.filename) + ", line " + str(self.lineno)
        source = linecache.getline(self.filename, self.lineno).strip()
        return text + (" (" + source + ")" if source else "")

    def __repr__(self):
        return "CallSite(" + str(self) + ")"


def call_site(kind, own_file):
    """The innermost caller outside the module whose file is `own_file`."""
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename == own_file:
        frame = frame.f_back
    if frame is None:
        return CallSite(kind, "<unknown>", 0)
    return CallSite(kind, frame.f_code.co_filename, frame.f_lineno)
