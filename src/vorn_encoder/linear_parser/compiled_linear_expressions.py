"""Evaluated linear forms: solver columns with their coefficients.

A linear expression text, evaluated by the linear model, yields one of these.
Terms are kept exactly as they were put together (no merging, no dropping of
zero terms); the solver engine sums repeated columns of a row.
"""

from numbers import Integral

from vorn_encoder.core.vorn_logger import refuse

from .finite_numbers import all_finite, is_finite, refuse_coefficient

_OPERAND_TEXT = "Type 'LinearExpression' is expected for left side of expression"
_FACTOR_TEXT = "Type 'LinearExpression' or 'int' is expected for expression"


class CompiledLinearExpression:
    __slots__ = ("_indexes", "_coefficients")

    def __init__(self, indexes, coefficients):
        self._indexes = indexes
        self._coefficients = coefficients

    @property
    def indexes(self):
        return self._indexes

    @property
    def coefficients(self):
        return self._coefficients

    def __add__(self, other):
        if not isinstance(other, CompiledLinearExpression):
            refuse(TypeError, _OPERAND_TEXT)
        return CompiledLinearExpression(
            tuple(self._indexes) + tuple(other._indexes),
            tuple(self._coefficients) + tuple(other._coefficients),
        )

    def __sub__(self, other):
        if not isinstance(other, CompiledLinearExpression):
            refuse(TypeError, _OPERAND_TEXT)
        negated = tuple(-c for c in other._coefficients)
        return CompiledLinearExpression(
            tuple(self._indexes) + tuple(other._indexes),
            tuple(self._coefficients) + negated,
        )

    def __mul__(self, factor):
        if not isinstance(factor, (Integral, float)):
            refuse(TypeError, _FACTOR_TEXT)
        coefficients = tuple(factor * c for c in self._coefficients)
        if not (is_finite(factor) and all_finite(coefficients)):
            self._refuse_product(factor)
        return CompiledLinearExpression(self._indexes, coefficients)

    def _refuse_product(self, factor):
        # A finite factor can still overflow a coefficient: 1e200 * (1e200 * x).
        if not is_finite(factor):
            refuse_coefficient(factor, "a scaled linear expression")
        for column, coefficient in zip(self._indexes, self._coefficients):
            if not is_finite(factor * coefficient):
                refuse_coefficient(f"{factor} * {coefficient}", f"column {column}")

    def __rmul__(self, factor):
        return self.__mul__(factor)


class CompiledSum(CompiledLinearExpression):
    """The sum of a sequence of compiled expressions, in one step."""

    __slots__ = ()

    def __init__(self, expressions):
        columns = []
        coefficients = []
        for expression in expressions:
            columns.extend(expression.indexes)
            coefficients.extend(expression.coefficients)
        super().__init__(tuple(columns), tuple(coefficients))

    @classmethod
    def of(cls, *expressions):
        """The sum of the given compiled expressions: a call's own brackets
        are all that a long sum's text needs inside a product."""
        return cls(expressions)
