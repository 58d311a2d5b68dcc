"""Template variables and indexes handed out by the model.

A template variable numbers the elements of one family and forms the
reference texts that name them (x(i,j + 1)); a template index carries the
text an index expression stands for.
"""

from collections.abc import Sequence

from vorn_encoder.core.family import Family
from vorn_encoder.core.vorn_logger import *  # noqa: F401,F403
from vorn_encoder.core.vorn_logger import refuse
from vorn_encoder.interface.expressions import _ADD, _MUL, _UNARY, VariableProxy, _grouped
from vorn_encoder.interface.plain_values import is_plain_name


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

    # The model evaluates index texts with the indexes bound to Index objects
    # and the names of "for" clauses bound to integers, so j + i, j - i and
    # i * j may meet an integer on either side.
    def __radd__(self, shift):
        return Index(self.name, _grouped(str(shift), _ADD) + " + " + _grouped(self._text(), _ADD))

    def __rsub__(self, shift):
        return Index(self.name, _grouped(str(shift), _ADD) + " - " + _grouped(self._text(), _MUL))

    def __mul__(self, shift):
        return Index(self.name,
                     _grouped(self._text(), _MUL) + " * " + _grouped(str(shift), _UNARY))

    def _text(self):
        # an index made with an empty text still stands for its name
        return self.expression or self.name

    def __str__(self):
        return self.expression


class Variable(Family):
    """A declared family as the host writes it: x[i, j + 1] is a reference to an element."""

    def __init__(self, name, indexes, st_shift, model=None):
        super().__init__(name, indexes, st_shift)
        # the identity of the model that declared the family, handed on to
        # every expression written with it
        self._models = frozenset() if model is None else frozenset((model,))

    def __getitem__(self, items):
        if isinstance(items, Sequence):
            # a text too: a sequence of one-letter index names
            text = ",".join(_index_text(item) for item in items)
        else:
            text = _index_text(items)
        proxy = VariableProxy(self.name + "(" + text + ")")
        if self._models:
            proxy._models = self._models
        return proxy

    def copy(self):
        result = super().copy()
        result._models = self._models
        return result


def _index_text(item):
    # an index value enters the reference text as it is written: a text item
    # names an index or writes a number, nothing else ("f(0)" would be a call)
    if isinstance(item, str) and not (is_plain_name(item)
                                      or (item.isdigit() and item.isascii())):
        refuse(ValueError, "Index " + repr(item) + " cannot stand in a variable reference: "
               "a text index must be an index name")
    return str(item)
