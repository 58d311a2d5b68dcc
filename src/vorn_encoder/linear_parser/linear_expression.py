"""Linear expressions as source texts, with optional borders.

The operators only join texts; the linear model evaluates the text later,
with `CompiledSum` and its variables in scope, into compiled expressions.
A comparison returns a bordered copy, which accepts no further operation.
An operator result over short texts is a text; a longer one keeps its
operands and writes its text when first read (see `expression_texts`).
"""

from collections.abc import Iterator, Sequence
from numbers import Integral, Real

import numpy as np

from vorn_encoder._exceptions import FormulaError
from vorn_encoder.core.vorn_logger import log_w, refuse

from .expression_texts import (
    LISTED, MINUS, OVER, PLAIN_TERMS, PLUS, TIMES, WRITTEN, WRITTEN_AT_ONCE, evaluated_form, is_plain,
    shown_text, text_at_once,
)
from .finite_numbers import check_border, is_finite, refuse_coefficient

_BORDERS_SET_TEXT = "It is forbidden to change the formula after setting the boundaries"
_OPERAND_TEXT = "Type 'LinearExpression' is expected for left side of expression"
_TRUTH_TEXT = (
    "A linear expression has no truth value: use one comparison per expression "
    "(a chained comparison such as 1 <= e <= 5 would lose a border); "
    "give the other border to add_constraint"
)


class LinearExpression:
    """The source text of a linear form over a model's variables, with
    optional borders; `owners` marks the models whose variables it holds."""

    # _text: the shown text, None until an operator result is first read;
    # _parts: None for a text of its own, else the operator and its operands;
    # _count: the number of terms the +/- operators put together here;
    # _plain: no long sum inside, so the model evaluates the shown text;
    # _factor: k of a product k * (e) that holds its text only, else None,
    #   for a long sum to negate it in one product.
    __slots__ = ("_text", "_lo", "_hi", "_owners", "_parts", "_count", "_plain", "_factor")

    def __init__(self, expression="", owners=frozenset()):
        self._text = expression
        self._lo = None
        self._hi = None
        self._owners = owners
        self._parts = None
        self._count = 1
        self._plain = True
        self._factor = None

    @property
    def owners(self):
        return self._owners

    @property
    def lo(self):
        return self._lo

    @property
    def hi(self):
        return self._hi

    @property
    def _expression(self):
        text = self._text
        if text is None:
            text = self._text = shown_text(self)
        return text

    def __add__(self, other):
        return self._joined(PLUS, other)

    def __sub__(self, other):
        return self._joined(MINUS, other)

    def _joined(self, operator, other):
        # the border and kind checks inline: every term of every row passes here
        if self._lo is not None or self._hi is not None:
            self._check_borders()
        if not isinstance(other, LinearExpression):
            refuse(TypeError, _OPERAND_TEXT)
        if other._lo is not None or other._hi is not None:
            other._check_borders()
        owners = self._owners
        if other._owners is not owners and not other._owners <= owners:
            owners = owners | other._owners
        count = self._count + other._count
        left, right = self._text, other._text
        if (count <= PLAIN_TERMS and left is not None and right is not None and self._plain
                and other._plain and len(left) + len(right) <= WRITTEN_AT_ONCE):
            # a short sum needs its text only: the operands can go (made
            # here, not by a helper: a call costs every term 5-10 %)
            made = LinearExpression.__new__(LinearExpression)
            made._text = f"{left} + {right}" if operator == PLUS else f"{left} - ({right})"
            made._lo = made._hi = made._parts = made._factor = None
            made._owners = owners
            made._count = count
            made._plain = True
            return made
        return _made((operator, self, other), owners, count)

    def __mul__(self, factor):
        if self._lo is not None or self._hi is not None:
            self._check_borders()
        # exact types first: every term of every row passes here
        if type(factor) is not int and type(factor) is not float and not isinstance(factor, (Integral, Real)):
            refuse(TypeError, _OPERAND_TEXT)
        if not is_finite(factor):
            refuse_coefficient(factor, self._expression)
        text = self._text
        if self._plain and text is not None and len(text) <= WRITTEN_AT_ONCE:
            made = LinearExpression.__new__(LinearExpression)
            made._text = f"{factor} * ({text})"
            made._lo = made._hi = made._parts = None
            made._owners = self._owners
            made._count = 1
            made._plain = True
            made._factor = factor
            return made
        return _made((TIMES, f"{factor}", self, factor), self._owners, 1)

    def __rmul__(self, factor):
        return self.__mul__(factor)

    def __eq__(self, border):
        return self._bordered(border, border)

    def __le__(self, border):
        return self._bordered(None, border)

    def __ge__(self, border):
        return self._bordered(border, None)

    # Defining __eq__ drops the inherited hash; say so explicitly.
    __hash__ = None

    def __bool__(self):
        # Python turns `1 <= e <= 5` into `(1 <= e) and (e <= 5)`, which would
        # silently keep only the second border.
        refuse(TypeError, _TRUTH_TEXT)

    def __str__(self):
        return self._expression

    def __getstate__(self):
        # A copy (pickle, deepcopy) carries the texts, not the operands: the
        # host would recurse once per term of a long sum.
        state = {name: getattr(self, name) for kind in type(self).__mro__ for name in getattr(kind, "__slots__", ())}
        if self._parts is not None:
            state["_text"] = str(self)
            state["_parts"] = None if self._plain else (WRITTEN, *evaluated_form(self))
        return state

    def __setstate__(self, state):
        for name, value in state.items():
            setattr(self, name, value)

    def _check_borders(self):
        if self._lo is not None or self._hi is not None:
            refuse(FormulaError, _BORDERS_SET_TEXT)
        return True

    def _bordered(self, lo, hi):
        self._check_borders()
        check_border(lo, "lower")
        check_border(hi, "upper")
        copy = LinearExpression.__new__(LinearExpression)
        copy._text = self._text
        copy._lo = lo
        copy._hi = hi
        copy._owners = self._owners
        copy._parts = self._parts
        copy._count = self._count
        copy._plain = self._plain
        copy._factor = self._factor
        return copy


def _made(parts, owners, count):
    """A new plain expression over `parts`; a long text is written when first read."""
    made = LinearExpression.__new__(LinearExpression)
    made._text = text_at_once(parts)
    made._lo = None
    made._hi = None
    made._owners = owners
    made._parts = parts
    made._count = count
    made._plain = is_plain(parts, count)
    made._factor = None
    return made


def domain_text(domain):
    """The source text of an index domain, which the model evaluates back
    into the values: a range or a text as it is; an array, an iterator, and
    a list or tuple holding array scalars as a list display of plain values
    (their own text forms, such as [0 1 2] or [np.int64(0)], are not)."""
    if isinstance(domain, np.ndarray):
        return repr(domain.tolist())
    if isinstance(domain, Iterator) or (
        isinstance(domain, (list, tuple)) and any(isinstance(v, np.generic) for v in domain)
    ):
        return repr([v.item() if isinstance(v, np.generic) else v for v in domain])
    return str(domain)


class LinearVariableProxy(LinearExpression):
    """One element of a linear variable; its text is the call text x(i,j)."""

    __slots__ = ("_name",)

    def __init__(self, name, owners=frozenset()):
        super().__init__(name, owners)
        self._name = name

    def __repr__(self):
        return self._name


class Sum(LinearExpression):
    """The sum of a linear expression over every value of each index.

    `expression` is a `LinearExpression` without borders, usually an element
    such as x[i]; each further keyword names one of its indexes with that
    index's values (a range, a list or a tuple), the first keyword outermost.

    Example: model.add_constraint(Sum(x[i], i=range(3)) <= 2)
    """

    __slots__ = ()

    def __init__(self, expression, **indexes):
        super().__init__()
        if not isinstance(expression, LinearExpression):
            refuse(TypeError, "Type 'LinearExpression' is expected for variable 'expression'")
        expression._check_borders()
        self._owners = expression._owners
        clauses = " ".join(f"for {name} in {domain_text(domain)}" for name, domain in indexes.items())
        if expression._plain:
            self._text = f"CompiledSum([{expression._expression} {clauses}])"
        else:
            # a long sum inside: its evaluated text differs from the shown one
            self._text = None
            self._parts = (OVER, expression, clauses)
            self._plain = False


class SumIt(LinearExpression):
    """The sum of the listed linear expressions, in order.

    `expressions` is a sequence (a list or tuple, not an iterator) of
    `LinearExpression` objects without borders; an empty one sums nothing,
    with a warning.

    Example: model.add_target(SumIt([3 * x[0], 5 * x[1]]), False)
    """

    __slots__ = ()

    def __init__(self, expressions):
        super().__init__()
        if not isinstance(expressions, Sequence):
            refuse(TypeError, "Use an iterable sequence as SumIt input argument")
        if len(expressions) == 0:
            log_w("The input sequence has zero length")
        for element in expressions:
            if not isinstance(element, LinearExpression):
                refuse(TypeError, "Variable 'expressions' must contain only objects of type 'LinearExpression'")
            element._check_borders()
        self._owners = frozenset().union(*(element._owners for element in expressions))
        if all(element._plain for element in expressions):
            texts = ", ".join(element._expression for element in expressions)
            self._text = f"CompiledSum([{texts}])"
        else:
            # a long sum inside; the elements as they are now, as the caller
            # may change the sequence later
            self._text = None
            self._parts = (LISTED, tuple(expressions))
            self._plain = False
