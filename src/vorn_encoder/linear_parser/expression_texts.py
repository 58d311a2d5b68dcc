"""The two texts of a linear expression: the one it shows and the one the
linear model evaluates.

An operator result keeps its operands instead of a copy of their texts, so
that a sum built one term at a time (e += c * x[k]) costs one step a term
however long it grows. Its text, e + f, e - (f), k * (e), is written when it
is first read, in one pass over the operands.

The host compiles a chain of n additions into n operations nested inside
one another and gives up after a few thousand, so the text the model
evaluates writes a sum of more than `_PLAIN_TERMS` terms as one
CompiledSum([...]) over the same terms in the same order, each subtracted
term as -1 * (term), or as -k * (e) for k * (e): the compiled arithmetic
gives every term the same coefficients as the chain would (negation is
exact), and evaluating the list is linear where the chain copies its terms
at every step. Shorter sums are evaluated as they are shown.

Both writers work from an explicit stack: an expression may nest deeper than
the host's own recursion allows. What still nests in the evaluated text is a
product or a sum inside another one; the model refuses a text too deep for
the host to compile (`compiled`).
"""

from vorn_encoder._exceptions import FormulaError
from vorn_encoder.core.vorn_logger import refuse

# Kinds of operator results: the first item of an expression's `_parts`.
PLUS = "+"       # (PLUS, left, right)
MINUS = "-"      # (MINUS, left, right)
TIMES = "*"      # (TIMES, factor text, operand, factor)
OVER = "over"    # (OVER, summed expression, "for" clauses): Sum
LISTED = "list"  # (LISTED, tuple of expressions): SumIt
WRITTEN = "text"  # (WRITTEN, evaluated text): a copy that carries its texts only

# Sums of up to this many terms are evaluated in the form they are shown in.
_PLAIN_TERMS = 32

# Up to this length an operator result's text is written at once, from its
# operands' texts: a short expression then costs what a joined text costs.
_WRITTEN_AT_ONCE = 256

_NESTING_TEXT = (
    "The linear expression nests too deeply for the host to compile it: products, sums "
    "and parentheses stand inside one another too many times. Write it flat instead: give "
    "every term its own coefficient and add the terms one after another "
    "(e += c[k] * x[k], or SumIt([c[k] * x[k] for k in range(n)])) rather than scaling "
    "the sum built so far at every step (e = 0.5 * e + x[k])"
)


def is_plain(parts, count):
    """True when an operator result (+, - or *) over `parts` with `count`
    terms holds no sum of more than `_PLAIN_TERMS` terms, itself included.
    (`Sum` and `SumIt` tell it of themselves.)"""
    if count > _PLAIN_TERMS:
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
        if left is None or right is None or len(left) + len(right) > _WRITTEN_AT_ONCE:
            return None
        return f"{left} + {right}" if kind == PLUS else f"{left} - ({right})"
    if kind == TIMES:
        operand = parts[2]._text
        if operand is None or len(operand) > _WRITTEN_AT_ONCE:
            return None
        return f"{parts[1]} * ({operand})"
    return None


def shown_text(expression):
    """The text of `expression` as it is shown: e + f, e - (f), k * (e)."""
    return _written(expression, False)


def evaluated_text(expression):
    """The text the linear model evaluates for `expression`: its shown text,
    with every sum of more than `_PLAIN_TERMS` terms written as one list."""
    if expression._plain:
        return str(expression)
    return _written(expression, True)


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


def _written(root, evaluated):
    out = []
    stack = [root]
    push = stack.append
    while stack:
        item = stack.pop()
        if type(item) is str:
            out.append(item)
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
        if kind == PLUS or kind == MINUS:
            if evaluated and item._count > _PLAIN_TERMS:
                _push_listed_terms(item, push)
            elif kind == PLUS:
                push(parts[2])
                push(" + ")
                push(parts[1])
            else:
                push(")")
                push(parts[2])
                push(" - (")
                push(parts[1])
        elif kind == TIMES:
            push(")")
            push(parts[2])
            push(parts[1] + " * (")
        elif kind == WRITTEN:
            out.append(parts[1])
        elif kind == OVER:
            push(" " + parts[2] + "])")
            push(parts[1])
            push("CompiledSum([")
        else:
            push("])")
            elements = parts[1]
            for k in range(len(elements) - 1, -1, -1):
                push(elements[k])
                if k:
                    push(", ")
            push("CompiledSum([")
    return "".join(out)


def _push_listed_terms(root, push):
    """Push CompiledSum([...]) over the terms of a sum, left to right,
    whatever the shape of its + and -; a term under an odd number of
    subtractions is negated."""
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
    push("])")
    for k in range(len(terms) - 1, -1, -1):
        term = terms[k]
        if signs[k]:
            _push_negated(term, push)
        else:
            push(term)
        if k:
            push(", ")
    push("CompiledSum([")


def _push_negated(term, push):
    """Push -1 * (term), or for a product by a plain number k the product by
    -k: (-k) * c is -(k * c) exactly, and it saves a scaling of every term."""
    parts = term._parts
    if parts is not None and parts[0] == TIMES:
        factor = parts[3]
        # a zero factor keeps the sign of its zero coefficients
        if type(factor) in (int, float) and factor != 0:
            push(")")
            push(parts[2])
            push(f"{-factor} * (")
            return
    push(")")
    push(term)
    push("-1 * (")
