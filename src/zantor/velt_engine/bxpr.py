"""Boolean formulas, simplification and the Tseytin transformation.

Formulas are immutable objects built by the functions below; each operator
has its own class (`And`, `Or`, ...) and all derive from `BaseExpr`. The
variables of one `Context` are unique by name. Equality and hashing are by
identity, which for variables means by name within one context.
"""

from ._core.bxpr import (
    And,
    Args,
    BaseExpr,
    Context,
    Eq,
    Impl,
    Ite,
    Not,
    One,
    Or,
    Variable,
    Xor,
    Zero,
    and_,
    and_s,
    eq_s,
    impl_s,
    ite_s,
    one,
    or_s,
    xor_s,
    zero,
)

__all__ = [
    "And",
    "Args",
    "BaseExpr",
    "Context",
    "Eq",
    "Impl",
    "Ite",
    "Not",
    "One",
    "Or",
    "Variable",
    "Xor",
    "Zero",
    "and_",
    "and_s",
    "eq_s",
    "impl_s",
    "ite_s",
    "one",
    "or_s",
    "xor_s",
    "zero",
]
