"""Template variables and indexes handed out by the model.

A template variable numbers the elements of one family and forms the
reference texts that name them (x(i,j + 1)); a template index carries the
text an index expression stands for.
"""

import copy as _copy
import itertools
import logging
from collections.abc import Sequence
from numbers import Integral

from vorn_encoder.core.vorn_logger import *  # noqa: F401,F403
from vorn_encoder.core.vorn_logger import log_d, refuse
from vorn_encoder.interface.expressions import _ADD, _MUL, _UNARY, VariableProxy, _grouped
from vorn_encoder.interface.plain_values import is_plain_name

# The engine's logging entry filters on this logger; asking it first keeps
# the per-call debug text of hot paths from being formed for nothing.
_package_logger = logging.getLogger("vorn_encoder")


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


class Variable:
    def __init__(self, name, indexes, st_shift, model=None):
        self.name = name
        self.indexes = indexes
        self.st_shift = st_shift
        # the identity of the model that declared the family, handed on to
        # every expression written with it
        self._models = frozenset() if model is None else frozenset((model,))
        self.shifts = []
        stride = 1
        for size in indexes.values():
            self.shifts.append(stride)
            stride *= size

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

    def __call__(self, *items):
        if _package_logger.isEnabledFor(logging.DEBUG):
            log_d(self.name + " template variable called with " + str(items))
        shifts = self.shifts
        if len(items) != len(shifts):
            raise TypeError()
        for value in items:
            if type(value) is not int and not isinstance(value, Integral):
                raise TypeError()
        number = self.st_shift
        for value, stride, (index, size) in zip(items, shifts, self.indexes.items()):
            if not 0 <= value < size:
                # the number rule alone would hand out another element's number
                raise IndexError(
                    "Index value " + str(value) + " is out of range for index '" + index
                    + "' of variable '" + self.name + "' (0 to " + str(size - 1) + ")"
                )
            number += value * stride
        return number

    @property
    def map(self):
        name = self.name
        sizes = list(self.indexes.values())
        shifts = self.shifts
        st_shift = self.st_shift
        result = {}
        for values in itertools.product(*(range(size) for size in sizes)):
            key = name + "[" + ", ".join(str(v) for v in values) + "]"
            result[key] = st_shift + sum(v * s for v, s in zip(values, shifts))
        return result

    def copy(self):
        result = Variable(self.name, _copy.deepcopy(self.indexes), self.st_shift)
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
