"""Expression objects: they only join source texts, the model evaluates them.

Every operator builds a new plain `Expression` whose text is a formula over
the names of the model's formula namespace (`Sum`, `FormulaPB`, `bx`, `pb`,
`manager`, the indexes and the variable templates).

The examples in the builders' docstrings take a model with
x = model.get_variables("x", i=4, j=3) and i, j = model.get_indexes(["i", "j"]).
"""

from collections.abc import Sequence
from numbers import Integral

from vorn_encoder.core.vorn_logger import *  # noqa: F401,F403
from vorn_encoder.core.vorn_logger import log_e, log_w, refuse
from vorn_encoder.interface.plain_values import integer_sequence, is_plain_name, unplain_name_message


# --- Grouping of operand texts -------------------------------------------
#
# Operand texts are pasted into bigger texts; where the host's precedence
# would regroup a compound operand we enclose it in parentheses. Binding
# strength of a text's loosest top-level operator, loosest first:
_LOWER = 0    # comparisons, bitwise operators, keywords (if, for, not, ...)
_ADD = 1      # binary + and -
_MUL = 2      # *, /, //, %, @
_UNARY = 3    # leading -, + or ~
_POWER = 4    # **
_ATOM = 5     # names, literals, calls, attribute access, bracketed texts

_CLOSERS = {"(": ")", "[": "]", "{": "}"}
_LOWER_WORDS = frozenset(
    ("if", "else", "for", "in", "is", "not", "and", "or", "lambda", "async", "await")
)


def _binding(text):
    """Binding strength of `text`: that of its loosest top-level operator.

    One linear scan; brackets and string literals are skipped as a whole.
    """
    level = _ATOM
    depth = 0
    first_token = True      # nothing seen yet at the top level
    operand_before = False  # does the last top-level token end an operand?
    n = len(text)
    k = 0
    while k < n:
        ch = text[k]
        if ch.isspace():
            k += 1
            continue
        if ch in "'\"":
            # skip a string literal, escapes included
            quote = ch
            k += 1
            while k < n and text[k] != quote:
                k += 2 if text[k] == "\\" else 1
            k += 1
        elif ch in "([{":
            depth += 1
            k += 1
            continue
        elif ch in ")]}":
            depth -= 1
            k += 1
        elif depth > 0:
            k += 1
            continue
        elif ch.isalnum() or ch in "_.":
            start = k
            while k < n and (text[k].isalnum() or text[k] in "_."):
                k += 1
            if text[start:k] in _LOWER_WORDS:
                level = min(level, _LOWER)
                operand_before = first_token = False
                continue
        elif ch in "+-~":
            if ch != "~" and operand_before:
                level = min(level, _ADD)
            elif first_token:
                level = min(level, _UNARY)
            operand_before = first_token = False
            k += 1
            continue
        else:
            if ch == "*" and text.startswith("**", k):
                level = min(level, _POWER)
                k += 2
            elif ch in "*/%@":
                level = min(level, _MUL)
                k += 1
            else:
                # comparisons, &, |, ^, shifts, commas and the like bind loosest
                level = min(level, _LOWER)
                k += 1
            operand_before = first_token = False
            continue
        if depth == 0:
            operand_before = True
            first_token = False
    return level


def _grouped(text, weakest):
    """`text`, in parentheses when it binds more loosely than `weakest`."""
    if _binding(text) < weakest:
        return "(" + text + ")"
    return text


# --- Operand conversions --------------------------------------------------

def _expr2bx(x):
    if isinstance(x, VariableProxy):
        return str(x) + ".to_bx()"
    return str(x)


def _expr2pb(x):
    if isinstance(x, VariableProxy):
        return str(x) + ".to_pb()"
    return str(x)


_E1 = "Type 'Expression' is expected for left side of expression"
_E2 = "Type 'Expression' or 'int' is expected for expression"
_E3 = "Type 'int' is expected for left side of expression"


# --- Owning models ----------------------------------------------------------
#
# An expression remembers which models' families it references (`_models`, a
# set of model identities), so that a model can refuse an expression written
# with another model's variables: by its text alone it would bind to its own
# family of the same name. Texts built by hand reference no model.
_NO_MODELS = frozenset()


def _models_of(*operands):
    models = _NO_MODELS
    for operand in operands:
        more = getattr(operand, "_models", _NO_MODELS)
        if more and not more <= models:
            models = models | more
    return models


def _made(text, soft, models):
    result = Expression(text, soft)
    _own(result, models)
    return result


def _compare(left, right, comparator):
    if not isinstance(right, Integral):
        refuse(TypeError, _E3)
    result = _made(
        "FormulaPB(" + _expr2pb(left) + ", pb.Comparator_type." + comparator
        + ", " + str(right) + ").to_bx(manager)",
        False,
        _models_of(left),
    )
    # the whole text is this one comparison: the model may take its clauses
    # straight from the encoder
    result._comparison = True
    return result


_TRUTH_TEXTS = ("True", "False", "None")


# --- Chains built by repeated operators -------------------------------------
#
# A sum written as e = e + x[k] in a loop, or a disjunction written as
# e = e | x[k], is kept as a chain of links, and its text is written once, on
# first read: building stays linear in the number of operands instead of
# copying a growing text at every step.
#
# Up to _CHAIN_LIMIT summands a sum's text is the plain a + b - c; a longer
# chain is written as one Sum call with the same leaves in the same order,
# since the host cannot compile a few thousand chained additions (its
# compiler recurses once per operator).
#
# Up to _NESTING_LIMIT operands a chain of &, | or ^ nests one call per
# operator, bx.or_s([bx.or_s([a, b]), c]); a longer one is written as one
# call over all operands, bx.or_s([a, b, c, ...]), which the engine builds
# into the same formula (it flattens nested calls of one connective) and the
# host can still parse (it refuses about a hundred nested brackets).
_CHAIN_LIMIT = 500
_NESTING_LIMIT = 32
_SUM_OPERATORS = (" + ", " - ")


class _Link:
    __slots__ = ("previous", "operator", "text", "count", "written")

    def __init__(self, previous, operator, text, count):
        self.previous = previous
        self.operator = operator
        self.text = text
        self.count = count
        self.written = None  # the text last written for the chain ending here


def _chain_of(left, continues, convert):
    """The last link of `left`'s chain when `continues(operator)` holds for it, else a new start."""
    state = left.__dict__
    link = state.get("_link")
    if link is not None:
        # a text set by hand after the chain was built is the operand now
        if "expression" in state and state["expression"] is not link.written:
            link = None
        elif not continues(link.operator):
            link = None
    if link is None:
        link = _Link(None, None, convert(left), 1)
    return link


def _chained(left, operator, right):
    link = _chain_of(left, _SUM_OPERATORS.__contains__, _expr2pb)
    return _linked(Expression.__new__(Expression), True, _models_of(left, right),
                   _Link(link, operator, _expr2pb(right), link.count + 1))


def _connect(left, right, head):
    if not isinstance(right, Expression):
        refuse(TypeError, _E1)
    link = _chain_of(left, head.__eq__, _expr2bx)
    return _linked(Expression.__new__(Expression), False, _models_of(left, right),
                   _Link(link, head, _expr2bx(right), link.count + 1))


def _linked(result, soft, models, link):
    result.soft = soft
    _own(result, models)
    result._link = link
    return result


def _chain_text(last):
    links = []
    link = last
    while link is not None:
        links.append(link)
        link = link.previous
    links.reverse()
    if last.operator in _SUM_OPERATORS:
        return _sum_text(links, last.count)
    return _connective_text(links, last.operator, last.count)


def _sum_text(links, count):
    pieces = [links[0].text]
    if count <= _CHAIN_LIMIT:
        for link in links[1:]:
            pieces.append(link.operator)
            # a - (b + c) must not turn into a - b + c
            pieces.append(link.text if link.operator == " + " else _grouped(link.text, _MUL))
        return "".join(pieces)
    for link in links[1:]:
        pieces.append(link.text if link.operator == " + " else "-1 * (" + link.text + ")")
    return "Sum(*[" + ", ".join(pieces) + "])"


def _connective_text(links, head, count):
    if count <= _NESTING_LIMIT:
        return (head * (count - 1) + links[0].text
                + "".join(", " + link.text + "])" for link in links[1:]))
    return head + ", ".join(link.text for link in links) + "])"


# Defines __eq__ as a text builder and no hash: expressions are unhashable.
class Expression:
    """A formula or pseudo-Boolean term over a model's variables, as source text.

    Operators build new expressions: `+`, `-` and `*` by an integer make
    terms, `<=`, `>=` and `==` with an integer compare a term, `&`, `|`, `^`
    and `~` combine formulas. Nothing is evaluated until a model takes it.
    """

    _models = _NO_MODELS
    _comparison = False

    def __init__(self, expression="", soft=True):
        self.expression = expression
        self.soft = soft

    def __add__(self, other: "Expression") -> "Expression":
        if not isinstance(other, Expression):
            refuse(TypeError, _E1)
        return _chained(self, " + ", other)

    def __sub__(self, other: "Expression") -> "Expression":
        if not isinstance(other, Expression):
            refuse(TypeError, _E1)
        return _chained(self, " - ", other)

    def __mul__(self, other) -> "Expression":
        if isinstance(other, Integral):
            return _made(str(other) + " * (" + _expr2pb(self) + ")", True, self._models)
        if isinstance(other, Expression):
            # the left expression is the coefficient: keep it one factor
            left = _grouped(str(self), _MUL)
            return _made(left + " * (" + _expr2pb(other) + ")", True,
                         _models_of(self, other))
        refuse(TypeError, _E2)

    def __rmul__(self, other: int) -> "Expression":
        return self.__mul__(other)

    def __le__(self, other: Integral) -> "Expression":
        return _compare(self, other, "LEQ")

    def __ge__(self, other: Integral) -> "Expression":
        return _compare(self, other, "GEQ")

    def __eq__(self, other: Integral) -> "Expression":
        return _compare(self, other, "BOTH")

    def __and__(self, other: "Expression") -> "Expression":
        return _connect(self, other, "bx.and_s([")

    def __or__(self, other: "Expression") -> "Expression":
        return _connect(self, other, "bx.or_s([")

    def __xor__(self, other: "Expression") -> "Expression":
        return _connect(self, other, "bx.xor_s([")

    def __invert__(self) -> "Expression":
        return _made("~(" + _expr2bx(self) + ")", False, self._models)

    def maxsat(self, minimization: bool) -> "Expression":
        # the value is written into the text: it must read back as a truth value
        if not (isinstance(minimization, Integral) or str(minimization) in _TRUTH_TEXTS):
            refuse(TypeError, "Type 'bool' is expected for minimization")
        return _made(
            "FormulaPB(" + _expr2pb(self) + ", None, None).to_maxsat(manager, "
            + str(minimization) + ")",
            True,
            self._models,
        )

    def __str__(self) -> str:
        return self.expression

    def __getstate__(self):
        # a copy carries the written text, not the chain of links
        state = dict(self.__dict__)
        if "_link" in state:
            state["expression"] = self.expression
            del state["_link"]
        return state

    def __getattr__(self, name):
        # the text of a chain is written on its first read (see _chained)
        if name == "expression":
            link = self.__dict__.get("_link")
            if link is not None:
                text = _chain_text(link)
                link.written = text
                self.expression = text
                return text
        raise AttributeError(
            "'" + type(self).__name__ + "' object has no attribute '" + name + "'"
        )


class VariableProxy(Expression):
    def __init__(self, name):
        super().__init__(name)
        self.name = name

    def __repr__(self):
        return self.name


# --- Builders -------------------------------------------------------------

def _for_clauses(indexes):
    # names and values are pasted into the text: each must read back as itself
    clauses = []
    for name, values in indexes.items():
        if not is_plain_name(name):
            refuse(ValueError, unplain_name_message("Index", name))
        try:
            values = integer_sequence(name, values)
        except TypeError as error:
            refuse(TypeError, str(error))
        clauses.append("for " + name + " in " + format(values))
    return " ".join(clauses)


def _indexed(builder, expression, indexes, head, convert):
    if not isinstance(expression, Expression):
        refuse(TypeError, "Type 'Expression' is expected for variable 'expression'")
    clauses = _for_clauses(indexes)
    builder.expression = head + convert(expression) + " " + clauses + "])"
    _own(builder, _models_of(expression))


def _sequence(builder, expressions, head, convert, kind, log_refusal):
    if not isinstance(expressions, Sequence):
        message = "Use an iterable sequence as " + kind + " input argument"
        if log_refusal:
            log_e(message)
        raise TypeError(message)
    if len(expressions) == 0:
        log_w("The input sequence has zero length")
    _check_elements(expressions)
    if kind == "SumIt":
        builder.ability_use_for_target = True
    builder.expression = head + ", ".join(convert(e) for e in expressions) + "])"
    _own(builder, _models_of(*expressions))


def _check_elements(expressions):
    for e in expressions:
        if not isinstance(e, Expression):
            refuse(TypeError,
                   "Variable 'expressions' must contain only objects of type 'Expression'")


def _own(builder, models):
    """Marks `builder` as made of the families of `models` (none: of no model's)."""
    if models:
        builder._models = models


class Sum(Expression):
    """The pseudo-Boolean sum of `expression` over the given index values.

    `expression` is an `Expression`, usually an element such as x[i, j]; each
    keyword names one of its indexes with that index's values (`i=range(3)`),
    the first keyword outermost. An index without a keyword stays free and
    takes the values given when the constraint is added. The result is a
    term: compare it with an integer, or use it as a target or soft constraint.

    Example: model.add_constraint(Sum(x[i, j], i=range(4)) <= 1, j=range(3))
    """

    def __init__(self, expression: Expression, **indexes):
        super().__init__(soft=True)
        _indexed(self, expression, indexes, "Sum(*[", _expr2pb)


class And(Expression):
    """The conjunction of `expression` over the given index values: all hold.

    `expression` is an `Expression`; each keyword names one of its indexes
    with that index's values, as for `Sum`.

    Example: model.add_constraint(And(x[i, 0], i=range(3)))
    """

    def __init__(self, expression: Expression, **indexes):
        super().__init__(soft=False)
        _indexed(self, expression, indexes, "bx.and_s([", _expr2bx)


class Or(Expression):
    """The disjunction of `expression` over the given index values: at least one holds.

    `expression` is an `Expression`; each keyword names one of its indexes
    with that index's values, as for `Sum`.

    Example: model.add_constraint(Or(x[i, j], j=range(3)), i=range(4))
    """

    def __init__(self, expression: Expression, **indexes):
        super().__init__(soft=False)
        _indexed(self, expression, indexes, "bx.or_s([", _expr2bx)


class Xor(Expression):
    """The exclusive or of `expression` over the given index values: an odd number hold.

    `expression` is an `Expression`; each keyword names one of its indexes
    with that index's values, as for `Sum`.

    Example: model.add_constraint(Xor(x[0, j], j=range(3)))
    """

    def __init__(self, expression: Expression, **indexes):
        super().__init__(soft=False)
        _indexed(self, expression, indexes, "bx.xor_s([", _expr2bx)


class Equiv(Expression):
    """The equivalence of its arguments: all hold or none does.

    Takes any number of `Expression` arguments, positionally.

    Example: model.add_constraint(Equiv(x[0, 0], x[1, 0], x[2, 0]))
    """

    def __init__(self, *expressions: Expression):
        super().__init__(soft=False)
        _check_elements(expressions)
        self.expression = "bx.eq_s([" + ", ".join(_expr2bx(e) for e in expressions) + "])"
        _own(self, _models_of(*expressions))


class Implication(Expression):
    """`if_expr` implies `then_expr`: where `if_expr` holds, so does `then_expr`.

    Both arguments are `Expression` objects.

    Example: model.add_constraint(Implication(x[i, 0], x[i, 1]), i=range(3))
    """

    def __init__(self, if_expr: Expression, then_expr: Expression):
        super().__init__(soft=False)
        for operand in (if_expr, then_expr):
            if not isinstance(operand, Expression):
                refuse(TypeError,
                       "Type 'Expression' is expected for variables 'if_expr' and 'then_expr'")
        self.expression = "bx.impl_s(" + _expr2bx(if_expr) + ", " + _expr2bx(then_expr) + ")"
        _own(self, _models_of(if_expr, then_expr))


class IfThenElse(Expression):
    """`then_expr` where `if_expr` holds, `else_expr` where it does not.

    All three arguments are `Expression` objects.

    Example: model.add_constraint(IfThenElse(x[0, 0], x[0, 1], x[0, 2]))
    """

    def __init__(self, if_expr: Expression, then_expr: Expression, else_expr: Expression):
        super().__init__(soft=False)
        for operand in (if_expr, then_expr, else_expr):
            if not isinstance(operand, Expression):
                refuse(TypeError, "Type 'Expression' is expected for variables "
                       "'if_expr', 'then_expr' and 'else_expr'")
        self.expression = (
            "bx.ite_s(" + _expr2bx(if_expr) + ", " + _expr2bx(then_expr) + ", "
            + _expr2bx(else_expr) + ")"
        )
        _own(self, _models_of(if_expr, then_expr, else_expr))


class SumIt(Expression):
    """The pseudo-Boolean sum of the listed expressions, in order.

    `expressions` is a sequence (a list or tuple, not an iterator) of
    `Expression` objects; an empty one sums nothing, with a warning. The
    result is a term, as for `Sum`.

    Example: model.add_constraint(SumIt([x[0, 0], 2 * x[1, 0]]) >= 2)
    """

    def __init__(self, expressions):
        super().__init__(soft=True)
        _sequence(self, expressions, "Sum(*[", _expr2pb, "SumIt", True)


class AndIt(Expression):
    """The conjunction of the listed expressions: all hold.

    `expressions` is a sequence (a list or tuple, not an iterator) of
    `Expression` objects.

    Example: model.add_constraint(AndIt([x[0, 0], ~x[1, 0]]))
    """

    def __init__(self, expressions):
        super().__init__(soft=False)
        _sequence(self, expressions, "bx.and_s([", _expr2bx, "AndIt", False)


class OrIt(Expression):
    """The disjunction of the listed expressions: at least one holds.

    `expressions` is a sequence (a list or tuple, not an iterator) of
    `Expression` objects.

    Example: model.add_constraint(OrIt([x[0, 1], x[1, 1]]))
    """

    def __init__(self, expressions):
        super().__init__(soft=False)
        _sequence(self, expressions, "bx.or_s([", _expr2bx, "OrIt", False)


class XorIt(Expression):
    """The exclusive or of the listed expressions: an odd number hold.

    `expressions` is a sequence (a list or tuple, not an iterator) of
    `Expression` objects.

    Example: model.add_constraint(XorIt([x[0, 0], x[1, 0], x[2, 0]]))
    """

    def __init__(self, expressions):
        super().__init__(soft=False)
        _sequence(self, expressions, "bx.xor_s([", _expr2bx, "XorIt", False)


One = Expression("bx.one()")
One.__doc__ = """The formula that always holds.

Example: model.add_constraint(IfThenElse(x[0, 0], x[0, 1], One))
"""
Zero = Expression("bx.zero()")
Zero.__doc__ = """The formula that never holds.

Example: model.add_constraint(Implication(x[0, 0], Zero))  # x(0,0) is false
"""


def pow_expression(base: int, exp) -> Expression:
    """The integer `base` ** `exp`, for a coefficient that depends on an index.

    `base` and `exp` are integers, indexes or expressions (texts are
    refused); the result stands on the left of a product with a term.

    Example: model.add_constraint(Sum(pow_expression(2, i) * x[i, 0], i=range(3)) <= 5)
    """
    # the base must stay one atom ((-2) ** i, (i + 1) ** 2), the exponent one
    # unary operand (2 ** (i + 1)); simple texts stay as they are
    if isinstance(base, (str, bytes)) or isinstance(exp, (str, bytes)):
        # a text would be pasted into the expression text as code
        refuse(TypeError, "Integers, indexes or expressions are expected for pow_expression")
    return _made(_grouped(str(base), _ATOM) + " ** " + _grouped(str(exp), _UNARY), True,
                 _models_of(base, exp))
