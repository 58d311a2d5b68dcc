"""Linear variable arrays over solver columns, and index placeholders.

A variable owns one contiguous block of columns; the first index varies
fastest along the block. Indexed with placeholders, a variable gives the call
text of an element (x(i,j)); called with index values, as that text is when
the model evaluates it, it gives the element's one-term compiled expression.
"""

import re
from collections.abc import Sequence
from itertools import accumulate, product
from numbers import Integral
from operator import mul

from vorn_encoder.core.vorn_logger import refuse

from .compiled_linear_expressions import CompiledLinearExpression
from .linear_expression import LinearVariableProxy

# Index texts that need no parentheses as an operand: a name or a number.
_ATOM = re.compile(r"-?[\w.]+")


def _operand_text(value, compound):
    """The text of an index arithmetic operand, in parentheses when it is a
    compound index text that would otherwise bind the wrong way."""
    text = format(value, "")
    if compound and isinstance(value, Index) and not _ATOM.fullmatch(text):
        return f"({text})"
    return text


class Index:
    """An index placeholder; its text goes into call texts."""

    def __init__(self, name, expression=None):
        self.name = name
        self.expression = name if expression is None else expression

    # Each step builds on the current text, so that (i + 1) + 2 stays i + 1 + 2
    # and 2 * (i - 1) keeps its parentheses.
    def __add__(self, shift):
        return Index(self.name, f"{self.expression} + {_operand_text(shift, False)}")

    def __sub__(self, shift):
        return Index(self.name, f"{self.expression} - {_operand_text(shift, True)}")

    def __rmul__(self, factor):
        own = self.expression
        if not _ATOM.fullmatch(own) and not _is_product(own):
            own = f"({own})"
        return Index(self.name, f"{_operand_text(factor, True)} * {own}")

    def __str__(self):
        return self.expression


def _is_product(text):
    # "2 * i" or "-3 * 2 * i": factors only, safe to multiply again unbracketed.
    return all(_ATOM.fullmatch(part) for part in text.split(" * "))


class LinearVariable:
    """An array of solver columns shaped by named dimensions."""

    def __init__(self, name, lo, hi, indexes, st_shift, type_var, owner=None):
        self._name = name
        self._lo = lo
        self._hi = hi
        self._indexes = indexes
        self._st_shift = st_shift
        sizes = list(indexes.values())
        self._sizes = tuple(sizes)
        self._shifts = list(accumulate([1] + sizes[:-1], mul)) if sizes else []
        self._type = type_var
        # The model's mark, carried by every expression of this variable.
        self._owners = frozenset() if owner is None else frozenset((owner,))

    def __getitem__(self, items):
        if isinstance(items, Sequence):
            inside = ",".join(str(item) for item in items)
        else:
            inside = str(items)
        return LinearVariableProxy(f"{self._name}({inside})", self._owners)

    def __call__(self, *items):
        shifts = self._shifts
        if len(items) != len(shifts):
            refuse(IndexError, f"Linear variable {self._name} takes {len(shifts)} index values, got {len(items)}")
        column = self._st_shift
        for shift, size, value in zip(shifts, self._sizes, items):
            # Cheap exact test first: this runs once per term of every row.
            if (type(value) is not int and not isinstance(value, Integral)) or not 0 <= value < size:
                self._refuse_values(items)
            column += shift * value
        return CompiledLinearExpression((int(column),), (1,))

    def _refuse_values(self, items):
        """Refuse the first index value that names no element."""
        for dimension, size, value in zip(self._indexes, self._sizes, items):
            if not isinstance(value, Integral):
                refuse(TypeError, f"Index {dimension} of linear variable {self._name} must be an integer, got {value!r}")
            if not 0 <= value < size:
                refuse(IndexError, f"Index {dimension} of linear variable {self._name} is {value}, outside 0 to {size - 1}")

    @property
    def lo(self):
        return self._lo

    @property
    def hi(self):
        return self._hi

    @property
    def map(self):
        start, shifts = self._st_shift, self._shifts
        ranges = [range(size) for size in self._indexes.values()]
        return tuple(
            start + sum(shift * value for shift, value in zip(shifts, values))
            for values in product(*ranges)
        )

    @property
    def shape(self):
        return tuple(self._indexes.values())

    @property
    def type(self):
        return self._type
