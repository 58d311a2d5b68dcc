"""Finite numbers: what a linear row or objective can hold.

NaN and the infinities print as names that the model's evaluation does not
know, and the solver would keep a NaN coefficient without a word; they are
refused where they enter an expression, a constraint or a target. An infinity
is a border only on the side it leaves free.
"""

import math
from numbers import Integral, Real

from vorn_encoder._exceptions import FormulaError
from vorn_encoder.core.vorn_logger import refuse

_LONGEST_SHOWN = 40


def is_finite(value):
    """True when `value` is a number the solver holds as a finite double."""
    try:
        return math.isfinite(value)
    except OverflowError:
        # an integer beyond the largest double
        return False


def all_finite(values):
    """True when every one of `values` is finite (the common case, one pass)."""
    try:
        return all(map(math.isfinite, values))
    except OverflowError:
        return False


def check_border(border, side):
    """Refuse a `side` ("lower" or "upper") border that admits no row value:
    NaN, +inf as the lower border or -inf as the upper. None and the
    infinity of the free side pass; values that are no number are left to
    the checks made for them."""
    if not isinstance(border, Real) or isinstance(border, Integral):
        return
    if border != border:
        refuse(FormulaError, f"The {side} border {border} of a linear constraint is not a number")
    free = -math.inf if side == "lower" else math.inf
    if math.isinf(border) and border != free:
        refuse(
            FormulaError,
            f"The {side} border {border} of a linear constraint admits no value: "
            f"only {free} leaves the {side} side free",
        )


def refuse_coefficient(coefficient, where):
    """Refuse the coefficient `coefficient` (a number or the text of a
    product) that is not finite, naming it and `where` it stands."""
    text = str(coefficient)
    if len(text) > _LONGEST_SHOWN:
        # an integer of hundreds of digits
        text = f"{text[:12]}... ({len(text)} characters)"
    refuse(
        FormulaError,
        f"The coefficient {text} of {where} is not a finite floating-point number: "
        "linear rows and objectives take finite coefficients only",
    )
