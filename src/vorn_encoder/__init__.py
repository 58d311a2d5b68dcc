"""Model combinatorial problems over indexed Boolean variables and encode them into CNF and WCNF.

The package root binds everything a host needs to declare, encode and solve a
model. The error classes stay in `vorn_encoder._exceptions`, the logging
functions in `vorn_encoder.core.vorn_logger`; the linear modelling subpackage
and the result interpreter are loaded only when imported themselves.
"""

from .interface.model import Model
from .core.dumper import WriteType
from .interface.expressions import (
    Sum,
    SumIt,
    And,
    AndIt,
    Or,
    OrIt,
    Xor,
    XorIt,
    Equiv,
    Implication,
    IfThenElse,
    pow_expression,
    Zero,
    One,
)
from .batchsolver import BatchSolver, SolverProgram
from .version import vorn_version

__all__ = [
    "Model",
    "WriteType",
    "Sum",
    "SumIt",
    "And",
    "AndIt",
    "Or",
    "OrIt",
    "Xor",
    "XorIt",
    "Equiv",
    "Implication",
    "IfThenElse",
    "pow_expression",
    "Zero",
    "One",
    "BatchSolver",
    "SolverProgram",
]
__version__ = vorn_version
