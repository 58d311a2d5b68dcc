"""The numbering of a declared family of Boolean variables.

A family owns one contiguous block of variable numbers, the first index
varying fastest. `Family` numbers its elements and forms its display names
("x[0, 2]"), which the name-to-number mapping and the mapping file use; the
model's template variable is a `Family` that also writes reference texts.
The dumps and the formula container take a family as a `FamilyRecord`:
its plain values, checked once here.
"""

import copy as _copy
import logging
import operator
from numbers import Integral
from typing import NamedTuple, Optional, Tuple

from zantor.velt_engine._core.names import family_names

from vorn_encoder.core.vorn_logger import log_d

# The engine's logging entry filters on this logger; asking it first keeps
# the per-call debug text of hot paths from being formed for nothing.
_package_logger = logging.getLogger("vorn_encoder")


class Family:
    """A family declared with its index sizes (an ordered dict) and its first number."""

    def __init__(self, name, indexes, st_shift):
        self.name = name
        self.indexes = indexes
        self.st_shift = st_shift
        self.shifts = []
        stride = 1
        for size in indexes.values():
            self.shifts.append(stride)
            stride *= size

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
        """Display name -> number of every element, last index fastest in key order."""
        return display_names(self.name, list(self.indexes.values()), self.shifts, self.st_shift)

    def copy(self):
        return type(self)(self.name, _copy.deepcopy(self.indexes), self.st_shift)


class FamilyRecord(NamedTuple):
    """A family's numbering as plain values: element (v1, v2, ...) is
    `first` + v1 * strides[0] + v2 * strides[1] + ..."""

    name: str
    sizes: Tuple[int, ...]
    strides: Tuple[int, ...]
    first: int

    def largest(self) -> Optional[int]:
        """The largest number, or None when the family has no element."""
        if 0 in self.sizes:
            return None
        # strides are not negative: the last element has it
        return self.first + sum((size - 1) * stride for size, stride in zip(self.sizes, self.strides))

    def display_names(self) -> dict:
        return display_names(self.name, list(self.sizes), list(self.strides), self.first)


def display_names(name, sizes, strides, first) -> dict:
    """The display names "name[v1, v2, ...]" of a family's elements with their numbers,
    in product order of the index values (the last index fastest)."""
    if 0 in sizes:
        # no element: whatever the other sizes, even beyond what the engine takes
        return {}
    return family_names(name, sizes, strides, first)


def family_record(value) -> Optional[FamilyRecord]:
    """The record of a family that numbers and names its elements as `Family`
    does, or None for any other value (or a family whose fields do not make one)."""
    kind = type(value)
    if (not isinstance(value, Family) or kind.__call__ is not Family.__call__
            or kind.map is not Family.map):
        return None
    name, indexes, shifts = value.name, value.indexes, value.shifts
    if type(name) is not str or type(indexes) is not dict or type(shifts) is not list:
        return None
    try:
        sizes = tuple(operator.index(size) for size in indexes.values())
        strides = tuple(operator.index(stride) for stride in shifts)
        first = operator.index(value.st_shift)
    except TypeError:
        return None
    if len(strides) != len(sizes) or any(n < 0 for n in sizes + strides):
        return None
    return FamilyRecord(name, sizes, strides, first)
