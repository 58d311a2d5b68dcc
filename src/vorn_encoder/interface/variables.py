"""Template variables and indexes handed out by the model.

A template variable numbers the elements of one family and forms the
reference texts that name them (x(i,j + 1)); a template index carries the
text an index expression stands for.
"""

from collections.abc import Sequence

from vorn_encoder.core.family import Family
from vorn_encoder.interface.expressions import _ADD, _MUL, VariableProxy, _grouped


class Index:
    def __init__(self, name, expression=None):
        self.name = name
        self.expression = name if expression is None else expression

    # Each step builds on the current text, grouped where the host's
    # precedence would otherwise regroup it: (i + 1) + 2 -> i + 1 + 2,
    # 2 * (i + 1) -> 2 * (i + 1), i - (j + 1) -> i - (j + 1).
    def __add__(self, shift):
        return Index(self.name, _grouped(self._text(), _ADD) + " + " + _grouped(str(shift), _ADD))

    def __sub__(self, shift):
        return Index(self.name, _grouped(self._text(), _ADD) + " - " + _grouped(str(shift), _MUL))

    def __rmul__(self, shift):
        return Index(self.name, _grouped(str(shift), _MUL) + " * " + _grouped(self._text(), _MUL))

    def _text(self):
        # an index made with an empty text still stands for its name
        return self.expression or self.name

    def __str__(self):
        return self.expression


class Variable(Family):
    """A declared family as the host writes it: x[i, j + 1] is a reference to an element."""

    def __getitem__(self, items):
        if isinstance(items, Sequence):
            text = ",".join(str(item) for item in items)
        else:
            text = str(items)
        return VariableProxy(self.name + "(" + text + ")")
