"""Linear expressions evaluated into compiled ones, in a model's namespace.

A constraint gives one compiled row per combination of its index values, the
first index name varying slowest; a target gives one compiled expression.
The bare terms of a long sum (see `expression_texts`) are added up here.
"""

from .compiled_linear_expressions import CompiledSum
from .expression_texts import compiled, evaluated_form


def evaluated_rows(expression, clauses, names, namespace):
    """The rows of `expression` for every value of the index `names`, which
    the "for" `clauses` (one text) bind; complete before any row is used."""
    text, listed = evaluated_form(expression)
    if not listed:
        return eval(compiled(f"[{text} {clauses}]"), namespace)
    if not names:
        return [CompiledSum(eval(compiled(text), namespace))]
    # The terms as a function of the index names: inside its parentheses they
    # nest as deep as the chain they stand for did inside the list's brackets.
    row = eval(compiled(f"lambda {', '.join(names)}: ({text})"), namespace)
    values = eval(compiled(f"[({', '.join(names)},) {clauses}]"), namespace)
    return [CompiledSum(row(*combination)) for combination in values]


def evaluated_target(expression, namespace):
    text, listed = evaluated_form(expression)
    value = eval(compiled(text), namespace)
    return CompiledSum(value) if listed else value
