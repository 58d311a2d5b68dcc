"""Pseudo-Boolean terms: immutable trees of weighted leaves.

The texts the model evaluates build these trees with +, - and an integer
coefficient on the left. A chain of n additions nests n levels deep, so every
walk over a tree (flattening, negation, scaling, text form) uses an explicit
stack instead of the host's recursion.
"""

import logging
import operator
from abc import ABC, abstractmethod

import zantor.velt_engine.pbct as pb

from vorn_encoder.core.vorn_logger import log_d

_package_logger = logging.getLogger("vorn_encoder")

# A debug line shows at most this many entries of a flattened list: nested
# sums each log their own list, and full lists would make that quadratic.
DEBUG_LIST_LIMIT = 1000


class PBBaseOp(ABC):
    __slots__ = ()

    def __add__(self, other):
        return AddOp(self, other)

    def __sub__(self, other):
        return AddOp(self, -other)

    @abstractmethod
    def __neg__(self):
        ...

    @abstractmethod
    def __rmul__(self, other):
        ...

    @abstractmethod
    def to_pb(self):
        ...

    @abstractmethod
    def to_maxsat(self):
        ...


class PBVariable(PBBaseOp):
    __slots__ = ("pb_var", "name", "coefficient")

    def __init__(self, pb_var, name, coefficient=1):
        self.pb_var = pb_var
        self.name = name
        self.coefficient = coefficient

    def __neg__(self):
        return PBVariable(self.pb_var, self.name, -self.coefficient)

    def __rmul__(self, other):
        return PBVariable(self.pb_var, self.name, other * self.coefficient)

    def __repr__(self):
        return _leaf_text(self)

    def to_pb(self):
        return [pb.WeightedLit(self.pb_var, self.coefficient)]

    def to_maxsat(self):
        return [(self.pb_var, self.coefficient)]


class _InnerTerm(PBBaseOp):
    """An inner node (AddOp or Sum): every operation is one walk over the tree."""

    __slots__ = ()

    def __neg__(self):
        return _rebuild(self, _negated_leaf, _negated_other)

    def __rmul__(self, other):
        return _rebuild(self, lambda leaf: leaf.__rmul__(other), lambda node: other * node)

    def __repr__(self):
        return _text(self)

    def to_pb(self):
        # every Sum of the tree logs its own list once flattened, inner ones first
        return _flatten(self, _weighted_literal, "to_pb", _debug_on())

    def to_maxsat(self):
        return _flatten(self, _pair, "to_maxsat", False)


class AddOp(_InnerTerm):
    __slots__ = ("first_variable", "second_variable")

    def __init__(self, first_variable, second_variable):
        self.first_variable = first_variable
        self.second_variable = second_variable


class Sum(_InnerTerm):
    __slots__ = ("variables",)

    def __init__(self, *variables):
        self.variables = variables


# --- Tree walks -------------------------------------------------------------

def _debug_on():
    return _package_logger.isEnabledFor(logging.DEBUG)


def _weighted_literal(leaf):
    return pb.WeightedLit(leaf.pb_var, leaf.coefficient)


def _pair(leaf):
    return (leaf.pb_var, leaf.coefficient)


def _negated_leaf(leaf):
    return PBVariable(leaf.pb_var, leaf.name, -leaf.coefficient)


def _negated_other(node):
    return -node


class _SumEnd:
    """Stack mark: the Sum whose leaves start at `start` is complete."""

    __slots__ = ("start",)

    def __init__(self, start):
        self.start = start


_LEAVES_ONLY = frozenset((PBVariable,))


def _flatten(term, make_entry, method, log_sums):
    """One entry per leaf, depth first, left to right.

    Nodes of other types (subclasses, or an integer that slipped into a
    sum) answer for themselves through `method`, as they would in a
    recursive walk, and fail there if they cannot; with no `method` the
    walk gives None for such a tree. A Sum of leaves only, a long sum, is
    taken whole.
    """
    out = []
    stack = [term]
    push = stack.append
    pop = stack.pop
    while stack:
        node = pop()
        cls = type(node)
        if cls is PBVariable:
            out.append(make_entry(node))
        elif cls is AddOp:
            push(node.second_variable)
            push(node.first_variable)
        elif cls is Sum:
            children = node.variables
            if log_sums:
                push(_SumEnd(len(out)))
            elif set(map(type, children)) == _LEAVES_ONLY:
                out.extend(map(make_entry, children))
                continue
            stack.extend(reversed(children))
        elif cls is _SumEnd:
            log_d("Sum to_pb result " + _list_text(out, node.start))
        elif method is None:
            return None
        else:
            out.extend(getattr(node, method)())
    return out


def _leaf(leaf):
    return leaf


_number_of = operator.attrgetter("pb_var")
_coefficient_of = operator.attrgetter("coefficient")


def leaf_columns(term):
    """(numbers, coefficients) of the leaves of `term` in the order of `to_pb`,
    or None when the tree holds a node of another type.

    The walk reads the tree only, so a caller can take `to_pb` instead when it
    gets None.
    """
    leaves = _flatten(term, _leaf, None, False)
    if leaves is None:
        return None
    return list(map(_number_of, leaves)), list(map(_coefficient_of, leaves))


def _list_text(entries, start):
    count = len(entries) - start
    shown = entries[start:start + min(count, DEBUG_LIST_LIMIT)]
    text = ", ".join(repr(entry) for entry in shown)
    if count > DEBUG_LIST_LIMIT:
        text += ", ... (" + str(count) + " entries)"
    return "[" + text + "]"


def _rebuild(term, map_leaf, map_other):
    """A new tree of the same shape with every leaf mapped."""
    results = []
    stack = [(term, False)]
    while stack:
        node, children_done = stack.pop()
        cls = type(node)
        if cls is PBVariable:
            results.append(map_leaf(node))
        elif cls is AddOp:
            if children_done:
                second = results.pop()
                first = results.pop()
                results.append(AddOp(first, second))
            else:
                stack.append((node, True))
                stack.append((node.second_variable, False))
                stack.append((node.first_variable, False))
        elif cls is Sum:
            if children_done:
                start = len(results) - len(node.variables)
                terms = results[start:]
                del results[start:]
                results.append(Sum(*terms))
            else:
                stack.append((node, True))
                stack.extend((child, False) for child in reversed(node.variables))
        else:
            results.append(map_other(node))
    return results[0]


def _leaf_text(leaf):
    return (
        "Var(coeff: " + str(leaf.coefficient) + "; pb num: " + str(leaf.pb_var)
        + "; bx var: " + str(leaf.name) + ")"
    )


_OPEN, _SEP, _CLOSE = "(", ", ", ")"


def _text(term):
    pieces = []
    # entries: a node to write, or a fixed piece of punctuation (a str)
    stack = [(term,)]
    while stack:
        entry = stack.pop()
        if type(entry) is str:
            pieces.append(entry)
            continue
        node = entry[0]
        cls = type(node)
        if cls is PBVariable:
            pieces.append(_leaf_text(node))
        elif cls is AddOp:
            pieces.append("AddOp(")
            stack.append(_CLOSE)
            stack.append((node.second_variable,))
            stack.append(_SEP)
            stack.append((node.first_variable,))
        elif cls is Sum:
            pieces.append("Sum(")
            stack.append(_CLOSE)
            children = node.variables
            for position in range(len(children) - 1, -1, -1):
                stack.append((children[position],))
                if position:
                    stack.append(_SEP)
        else:
            pieces.append(repr(node))
    return "".join(pieces)
