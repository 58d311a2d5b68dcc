"""The two texts of a linear expression: the one it shows and the one the
linear model evaluates.

An operator result over short written texts is a text like any other. A
longer one keeps its operands instead of a copy of their texts, so that a sum
built one term at a time (e += c * x[k]) costs one step a term however long
it grows. Its text, e + f, e - (f), k * (e), is written when it is first
read, in one pass over the operands.

The host compiles a chain of n additions into n operations nested inside
one another and gives up after a few thousand, so the text the model
evaluates writes a sum of more than `PLAIN_TERMS` terms as the list of its
terms in the same order, each subtracted term as -1 * (term), or as
-k * (e) for k * (e): the compiled arithmetic gives every term the same
coefficients as the chain would (negation is exact), and evaluating the list
is linear where the chain copies its terms at every step. Shorter sums are
evaluated as they are shown.

The list nests no deeper than the chain did, as the host's parser allows
only so many brackets inside one another: at the top it is bare
(t1, t2, ... with `listed` set), and the model adds it up; inside a product
it is CompiledSum.of(t1, t2, ...), whose brackets stand where the product's
own did; inside a SumIt its terms join the SumIt's list; inside a Sum it is
the Sum's one element per index value, CompiledSum(e for i in ...).

Both writers work from an explicit stack: an expression may nest deeper than
the host's own recursion allows. The model refuses a text too deep for the
host to compile (`compiled`).
"""

from vorn_encoder._exceptions import FormulaError
from vorn_encoder.core.vorn_logger import refuse

# Kinds of operator results: the first item of an expression's `_parts`.
PLUS = "+"       # (PLUS, left, right)
MINUS = "-"      # (MINUS, left, right)
TIMES = "*"      # (TIMES, factor text, operand, factor)
OVER = "over"    # (OVER, summed expression, "for" clauses): Sum
LISTED = "list"  # (LISTED, tuple of expressions): SumIt
WRITTEN = "text"  # (WRITTEN, evaluated text, listed): a copy that carries its texts only

# Sums of up to this many terms are evaluated in the form they are shown in.
PLAIN_TERMS = 32

# Up to this length an operator result's text is written at once, from its
# operands' texts: a short expression then costs what a joined text costs,
# and one without a long sum inside keeps no operands.
WRITTEN_AT_ONCE = 256

_NESTING_TEXT = (
    "The linear expression nests too deeply for the host to compile it: products, sums "
    "and parentheses stand inside one another too many times. Write it flat instead: give "
    "every term its own coefficient and add the terms one after another "
    "(e += c[k] * x[k], or SumIt([c[k] * x[k] for k in range(n)])) rather than scaling "
    "the sum built so far at every step (e = 0.5 * e + x[k])"
)


def is_plain(parts, count):
    """True when an operator result (+, - or *) over `parts` with `count`
    terms holds no sum of more than `PLAIN_TERMS` terms, itself included.
    (`Sum` and `SumIt` tell it of themselves.)"""
    if count > PLAIN_TERMS:
        return False
    if parts[0] == TIMES:
        return parts[2]._plain
    return parts[1]._plain and parts[2]._plain


def text_at_once(parts):
    """The shown text of an operator result over `parts` when its operands'
    texts are written and short, else None (it is written when read)."""
    kind = parts[0]
    if kind == PLUS or kind == MINUS:
        left, right = parts[1]._text, parts[2]._text
        if left is None or right is None or len(left) + len(right) > WRITTEN_AT_ONCE:
            return None
        return f"{left} + {right}" if kind == PLUS else f"{left} - ({right})"
    if kind == TIMES:
        operand = parts[2]._text
        if operand is None or len(operand) > WRITTEN_AT_ONCE:
            return None
        return f"{parts[1]} * ({operand})"
    return None


def shown_text(expression):
    """The text of `expression` as it is shown: e + f, e - (f), k * (e)."""
    return _written(expression, False)


def evaluated_form(expression):
    """The text the linear model evaluates for `expression` and whether it is
    `listed`: the bare terms t1, t2, ... of a long sum, for the model to add
    up. A sum of up to `PLAIN_TERMS` terms is evaluated as it is shown."""
    if expression._plain:
        return str(expression), False
    parts = expression._parts
    if parts[0] == WRITTEN:
        return parts[1], parts[2]
    if _is_long_sum(expression):
        return _written((_TERMS, expression), True), True
    return _written(expression, True), False


def evaluated_text(expression):
    """The text of `evaluated_form`."""
    return evaluated_form(expression)[0]


def compiled(text):
    """The code of an expression text, or `FormulaError` when the text nests
    deeper than the host's compiler goes; a text that is wrong in any other
    way fails as the host says."""
    try:
        return compile(text, "<string>", "eval")
    except RecursionError:
        pass
    except MemoryError as error:
        # the parser's own stack overflowing (it says so, or nothing at all)
        if str(error) and "too complex" not in str(error):
            raise
    except SyntaxError as error:
        if "too many nested" not in str(error.msg):
            raise
    refuse(FormulaError, _NESTING_TEXT)


# A stack item (_TERMS, e): the terms of the long sum e, joined by ", ".
_TERMS = "terms"


def _is_long_sum(item):
    parts = item._parts
    if parts is None:
        return False
    kind = parts[0]
    if kind == PLUS or kind == MINUS:
        return item._count > PLAIN_TERMS
    return kind == WRITTEN and parts[2]


def _written(root, evaluated):
    out = []
    stack = [root]
    push = stack.append
    while stack:
        item = stack.pop()
        if type(item) is str:
            out.append(item)
            continue
        if type(item) is tuple:
            _push_terms(item[1], push)
            continue
        parts = item._parts
        if parts is None:
            out.append(item._text)
            continue
        if evaluated and item._plain:
            # no long sum inside: it is evaluated as it is shown
            out.append(item._expression)
            continue
        if not evaluated and item._text is not None:
            out.append(item._text)
            continue
        # pieces go on the stack last first
        kind = parts[0]
        if evaluated and _is_long_sum(item):
            push(")")
            push((_TERMS, item))
            push("CompiledSum.of(")
        elif kind == PLUS:
            push(parts[2])
            push(" + ")
            push(parts[1])
        elif kind == MINUS:
            push(")")
            push(parts[2])
            push(" - (")
            push(parts[1])
        elif kind == TIMES:
            _push_product(parts[1], parts[2], push, evaluated)
        elif kind == WRITTEN:
            out.append(parts[1])
        elif kind == OVER:
            if not evaluated:
                push(" " + parts[2] + "])")
                push(parts[1])
                push("CompiledSum([")
            elif parts[2]:
                push(" " + parts[2] + ")")
                push(parts[1])
                push("CompiledSum(")
            else:
                # a Sum without index names is its expression
                push(parts[1])
        else:
            push("])")
            elements = parts[1]
            for k in range(len(elements) - 1, -1, -1):
                element = elements[k]
                # a long sum's terms join the list as they are
                push((_TERMS, element) if evaluated and _is_long_sum(element) else element)
                if k:
                    push(", ")
            push("CompiledSum([")
    return "".join(out)


def _push_product(factor_text, operand, push, evaluated):
    """Push k * (e); in the evaluated text a long sum e as k * CompiledSum.of(...)."""
    if evaluated and _is_long_sum(operand):
        push(")")
        push((_TERMS, operand))
        push(factor_text + " * CompiledSum.of(")
    else:
        push(")")
        push(operand)
        push(factor_text + " * (")


def _push_terms(root, push):
    """Push the terms of a long sum, left to right, joined by ", ", whatever
    the shape of its + and -; a term under an odd number of subtractions is
    negated."""
    parts = root._parts
    if parts[0] == WRITTEN:
        push(parts[1])
        return
    terms = []
    signs = []
    items = [root]
    negations = [False]
    while items:
        item = items.pop()
        negated = negations.pop()
        parts = item._parts
        if parts is not None and (parts[0] == PLUS or parts[0] == MINUS):
            items.append(parts[2])
            negations.append(negated != (parts[0] == MINUS))
            items.append(parts[1])
            negations.append(negated)
            continue
        terms.append(item)
        signs.append(negated)
    for k in range(len(terms) - 1, -1, -1):
        term = terms[k]
        if signs[k]:
            _push_negated(term, push)
        elif _is_long_sum(term):
            # a copy of a long sum (pickled): its terms join the list
            push((_TERMS, term))
        else:
            push(term)
        if k:
            push(", ")


def _push_negated(term, push):
    """Push -1 * (term), or for a product by a plain number k the product by
    -k: (-k) * c is -(k * c) exactly, and it saves a scaling of every term."""
    parts = term._parts
    product = parts is not None and parts[0] == TIMES
    factor = parts[3] if product else term._factor
    # a zero factor keeps the sign of its zero coefficients
    if type(factor) in (int, float) and factor != 0:
        if product:
            _push_product(f"{-factor}", parts[2], push, True)
        else:
            # a product that holds its text only: its operand's text stands
            # between "k * (" and ")"
            push(f"{-factor} * (" + term._text[len(f"{factor}") + 4:])
        return
    if _is_long_sum(term):
        _push_product("-1", term, push, True)
        return
    push(")")
    push(term)
    push("-1 * (")
