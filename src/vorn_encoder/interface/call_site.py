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


_THIS_FILE = (lambda: None).__code__.co_filename


def outer_frame(own_file):
    """The innermost caller's frame outside the module whose file is `own_file`
    (and outside this one), or None."""
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename in (own_file, _THIS_FILE):
        frame = frame.f_back
    return frame


def call_site(kind, own_file):
    """The innermost caller outside the module whose file is `own_file`."""
    frame = outer_frame(own_file)
    if frame is None:
        return CallSite(kind, "<unknown>", 0)
    return CallSite(kind, frame.f_code.co_filename, frame.f_lineno)
