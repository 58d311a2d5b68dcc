"""Model combinatorial problems over indexed Boolean variables and encode them into CNF and WCNF.

The package root binds everything a host needs to declare, encode and solve a
model. The error classes stay in `vorn_encoder._exceptions`, the logging
functions in `vorn_encoder.core.vorn_logger`; the linear modelling subpackage
and the result interpreter are loaded only when imported themselves.

The exported names are loaded on first use, all at once (the model module
first, which loads the engine and the logging set-up): the result
interpreter, a program of this package that needs none of them, starts
without the modelling side.
"""

from typing import TYPE_CHECKING

from .version import vorn_version

if TYPE_CHECKING:
    from .batchsolver import BatchSolver, SolverProgram
    from .core.dumper import WriteType
    from .interface.expressions import (
        And,
        AndIt,
        Equiv,
        IfThenElse,
        Implication,
        One,
        Or,
        OrIt,
        Sum,
        SumIt,
        Xor,
        XorIt,
        Zero,
        pow_expression,
    )
    from .interface.model import Model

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


def _load_exports() -> None:
    from .interface.model import Model
    from .core.dumper import WriteType
    from .interface import expressions
    from .batchsolver import BatchSolver, SolverProgram

    exports = {"Model": Model, "WriteType": WriteType, "BatchSolver": BatchSolver, "SolverProgram": SolverProgram}
    for name in __all__[2:16]:
        exports[name] = getattr(expressions, name)
    globals().update(exports)


def __getattr__(name: str):
    if name in __all__:
        _load_exports()
        return globals()[name]
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(set(globals()) | set(__all__))
