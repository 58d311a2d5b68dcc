"""Linear and mixed-integer programs over the engine's linear solver.

`LinearModel` declares variables, constraints and the objective and solves
them; `Sum` and `SumIt` build sums of linear expressions; `inf` is the
solver's infinity: the default upper border of a variable (and its negation
the default lower one), and a border that leaves a constraint side free.
"""

from .linear_model import LinearModel, SolutionStatus, VariableType, inf
from .linear_expression import Sum, SumIt

__all__ = ["LinearModel", "SolutionStatus", "VariableType", "inf", "Sum", "SumIt"]
