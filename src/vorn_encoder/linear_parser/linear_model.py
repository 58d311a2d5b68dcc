"""The linear model: variables, constraints, objective, solve and results.

A `LinearModel` owns one engine `LinearSolver`. Variables are contiguous
blocks of solver columns (first index fastest); constraint and objective
texts are evaluated with `CompiledSum` and the model's variables in scope.
Start values and results cross the interface as row-major arrays in the
variable's shape; the variable's `map` translates between the two orders.
"""

import enum
import keyword

import numpy as np
from zantor.velt_engine import linsolver

from vorn_encoder._exceptions import SolverError, VariableError
from vorn_encoder.core.vorn_logger import log_c, log_w, refuse
from vorn_encoder.interface.plain_values import is_plain_name

from .compiled_linear_expressions import CompiledSum
from .evaluated_expressions import evaluated_rows, evaluated_target
from .finite_numbers import all_finite, check_border, is_finite, refuse_coefficient
from .linear_expression import LinearExpression, domain_text
from .linear_variables import Index, LinearVariable

inf = linsolver.kLinsolverInf

_INT32 = np.iinfo(np.int32)
_NO_SOLUTION_TEXT = "There is no solution to the problem. Run 'solve' to find it"
_NAME_TEXT = "Linear variable must have a non-empty name containing only letters"


class SolutionStatus(enum.Enum):
    """How good the values of a successful solve are."""

    OPTIMAL = 1
    SUBOPTIMAL = 2


class VariableType(enum.Enum):
    """The kind of columns a linear variable makes."""

    REAL = 1
    INTEGER = 2
    BINARY = 3


class LinearModel:
    """A linear or mixed-integer program over the engine's linear solver.

    Declare variables (`get_variables`) and index placeholders
    (`get_indexes`), add constraints (`add_constraint`) and an objective
    (`add_target`), then `solve` and read the values back with `get_result`
    and `objective_value`. Expressions are built from this model's variables
    with `+`, `-`, `*` by a number, `Sum` and `SumIt`, and bounded with `<=`,
    `>=` or `==`; an expression of another model is refused.
    """

    def __init__(self, log_solver: bool = False, **options):
        """A model with its own solver.

        `log_solver` turns the solver's console log on; every further keyword
        is a solver option with its value (`time_limit=5.0`, `threads=1`),
        set in the order given, so `log_to_console=...` wins over
        `log_solver`. An unknown option or a wrong value raises `ValueError`.
        """
        self._linsolver_model = linsolver.LinearSolver()
        self._linsolver_model.setOptionValue("log_to_console", log_solver)
        for name, value in options.items():
            self._linsolver_model.setOptionValue(name, value)
        self._used_vars = set()
        self._general_shift_variable = 0
        self._variables = {}
        self._indexes = {}
        self._formulas_dir = {"CompiledSum": CompiledSum}
        self._prev_solution = None
        self._solution = None
        self._solution_values = None
        self._objective_value = None
        # Marks the expressions made of this model's variables.
        self._owner = object()

    # -- declarations ----------------------------------------------------

    def get_variables(self, name, variable_type, lo=-inf, hi=inf, **dims):
        """Declare a variable array and return it as a `LinearVariable`.

        `name` is an identifier that is no keyword of Python, used by no other
        variable of the model; each keyword of `dims` names one dimension with
        its size, in order (none: a single column). `variable_type` is a
        `VariableType`: `REAL` takes `lo` and `hi` as numbers, or as arrays of
        the variable's values in row-major order (flat or in its shape);
        `INTEGER` takes two host integers in the 32-bit range; `BINARY`
        columns are 0 or 1 whatever `lo` and `hi` say. The name stays taken
        even when the declaration is refused after the name tests.
        """
        if not is_plain_name(name):
            if isinstance(name, str) and keyword.iskeyword(name):
                refuse(ValueError, f"Linear variable name {name} is a keyword of Python and cannot name a variable")
            refuse(ValueError, _NAME_TEXT)
        if name in self._used_vars:
            refuse(VariableError, "Linear variable named " + name + " is already in use")
        self._used_vars.add(name)

        n = 1
        for dimension, size in dims.items():
            # Two negative sizes would multiply to a positive column count.
            if size < 0:
                refuse(ValueError, f"Dimension {dimension} of linear variable {name} has the negative size {size}")
            n *= size
        first = self._general_shift_variable
        solver = self._linsolver_model
        if variable_type == VariableType.INTEGER:
            # Host integers only (a boolean is one); array scalars are refused.
            if not isinstance(lo, int) or not isinstance(hi, int):
                refuse(ValueError, "For integer variables, the boundaries must be integers")
            if not (_INT32.min <= lo <= _INT32.max and _INT32.min <= hi <= _INT32.max):
                refuse(
                    ValueError,
                    "For integer variables, the boundaries must lie within the "
                    f"32-bit integer range {_INT32.min} to {_INT32.max}",
                )
            self._add_integer_columns(n, lo, hi)
            element_type = "int32"
        elif variable_type == VariableType.REAL:
            shape = tuple(dims.values())
            lower = _column_borders(name, "lower", lo, shape, n)
            upper = _column_borders(name, "upper", hi, shape, n)
            solver.addVars(n, lower, upper)
            element_type = "float64"
        elif variable_type == VariableType.BINARY:
            self._add_integer_columns(n, 0, 1)
            element_type = "int32"
        else:
            refuse(ValueError, "Invalid variable format")

        variable = LinearVariable(name, lo, hi, dims, first, type_var=element_type, owner=self._owner)
        self._variables[name] = variable
        self._general_shift_variable += n
        return variable

    def _add_integer_columns(self, n, lo, hi):
        first = self._general_shift_variable
        lower = np.full(n, fill_value=lo, dtype=np.int32)
        upper = np.full(n, fill_value=hi, dtype=np.int32)
        self._linsolver_model.addVars(n, lower, upper)
        columns = np.arange(first, first + n)
        integrality = np.full(n, fill_value=linsolver.LinsolverVarType.kInteger)
        self._linsolver_model.changeColsIntegrality(n, columns, integrality)

    def get_indexes(self, indexes):
        """Index placeholders for the given names: one `Index` for one name,
        else a list in the order of the names (a text is a sequence of
        one-character names). Each name is an identifier that is no keyword
        of Python and names no variable of the model; it stands for the values
        that the keywords of `add_constraint` or `Sum` give it."""
        if len(indexes) == 0:
            refuse(ValueError, "The indexes parameter must contain a non-empty sequence of index names")
        made = []
        for name in indexes:
            if not is_plain_name(name):
                refuse(
                    ValueError,
                    f"Linear index name {name!r} must be an identifier that is no keyword of Python",
                )
            if name in self._used_vars:
                refuse(VariableError, "Index named " + name + " is already in use")
            index = Index(name)
            self._indexes[name] = index
            made.append(index)
        return made if len(made) > 1 else made[0]

    # -- constraints and objective ----------------------------------------

    def add_constraint(self, expression, lo=None, hi=None, eq=None, **foralls):
        """Add one row `lo <= expression <= hi` per combination of index values.

        The borders come from the expression (`e <= 5`, `e >= 2`, `e == 3`)
        and from `lo`, `hi` or `eq`; each side may be set once, and a side
        left open is unbounded. Each keyword gives an index name its values
        (`i=range(3)`); the first keyword varies slowest. Without keywords the
        call adds one row. One pair of borders holds for every row of a call.
        A refused call adds no row.
        """
        expression = _linear_expression(expression)
        self._check_own(expression)
        lower = LinearModel.__set_border(lo, expression.lo)
        upper = LinearModel.__set_border(hi, expression.hi)
        if eq is not None:
            if lower is not None or upper is not None:
                raise ValueError("The borders is set twice")
            lower = upper = eq
        if lower is None:
            lower = -inf
        if upper is None:
            upper = inf
        check_border(lower, "lower")
        check_border(upper, "upper")
        for border in (lower, upper):
            # x <= y stores y as a border, and a list of borders is no border
            # per row; the engine would only say it got the wrong argument type.
            if isinstance(border, LinearExpression):
                refuse(
                    TypeError,
                    "A constraint border must be a number, not the linear expression "
                    f"{border}: move every variable to one side, as in x - y <= 0",
                )
            if np.ndim(border) != 0:
                refuse(
                    TypeError,
                    f"A constraint border must be a number, not the sequence {border}: "
                    "one border holds for every row of a call; give rows with "
                    "different borders calls of their own",
                )

        clauses = " ".join(f"for {name} in {domain_text(domain)}" for name, domain in foralls.items())
        rows = evaluated_rows(expression, clauses, list(foralls), self._namespace())

        if len(rows) < 2:
            for row in rows:
                self._add_row(lower, upper, row)
            return
        # A row the engine refuses takes the rows of this call before it along.
        solver = self._linsolver_model
        first = solver.getNumRow()
        try:
            for row in rows:
                self._add_row(lower, upper, row)
        except BaseException:
            added = solver.getNumRow() - first
            if added:
                solver.deleteRows(added, np.arange(first, first + added))
            raise

    def _add_row(self, lower, upper, row):
        columns = []
        coefficients = []
        for column, coefficient in zip(row.indexes, row.coefficients):
            if coefficient != 0:
                columns.append(column)
                coefficients.append(coefficient)
        self._linsolver_model.addRow(lower, upper, len(columns), columns, coefficients)

    def add_target(self, expression, minimization):
        """Set the objective sense and the costs of the columns `expression` names.

        `minimization` true minimises the objective, false maximises it; every
        call sets the sense anew. Each column of `expression` costs the sum of
        its coefficients there (`x[0] + x[0]` costs 2, `x[0] - x[0]` costs 0);
        columns it does not name keep the costs earlier calls gave them, so an
        objective can be built in pieces: `add_target(x[0] + y[0], True)` then
        `add_target(2 * y[0], True)` minimises x(0) + 2 y(0). The expression's
        borders are ignored. A refused target leaves the sense and the costs
        as they were.
        """
        expression = _linear_expression(expression)
        self._check_own(expression)
        target = evaluated_target(expression, self._namespace())

        costs = {}
        for column, coefficient in zip(target.indexes, target.coefficients):
            costs[column] = costs.get(column, 0) + coefficient
        if not all_finite(costs.values()):
            # finite terms of one column can still add up past the largest double
            column, cost = next((c, v) for c, v in costs.items() if not is_finite(v))
            refuse_coefficient(cost, f"column {column} in the target {expression}")
        # The sense last: a refused target leaves the objective as it was.
        self._linsolver_model.changeColsCost(
            len(costs), np.fromiter(costs, dtype=np.int64, count=len(costs)),
            np.fromiter(costs.values(), dtype=np.float64, count=len(costs)),
        )
        sense = linsolver.ObjSense.kMinimize if minimization else linsolver.ObjSense.kMaximize
        self._linsolver_model.changeObjectiveSense(sense)

    def _check_own(self, expression):
        # The texts name variables, and this model's namespace would bind
        # another model's x(2) to its own x silently.
        foreign = getattr(expression, "owners", frozenset()) - {self._owner}
        if foreign:
            refuse(
                VariableError,
                f"The expression {expression} holds variables of another linear model; "
                "a model takes only expressions of its own variables",
            )

    # -- solving and results ----------------------------------------------

    def set_solution(self, variable_name, solution):
        """Start values for the next solve: a number for every element, or an
        array of the variable's values in row-major order (flat or in its
        shape). Columns without start values start at 0."""
        self._grow_start_vector()
        variable = self._variables[variable_name]
        self._prev_solution[list(variable.map)] = np.ravel(solution)

    def _grow_start_vector(self):
        # Columns declared after the first start values start at 0.
        missing = self._general_shift_variable - (
            0 if self._prev_solution is None else len(self._prev_solution)
        )
        if self._prev_solution is None or missing > 0:
            zeros = np.zeros(missing, dtype=np.float64)
            self._prev_solution = (
                zeros if self._prev_solution is None else np.concatenate((self._prev_solution, zeros))
            )

    def solve(self):
        """Run the solver, from the start values if any were set.

        Returns `SolutionStatus.OPTIMAL`, or `SUBOPTIMAL` when a time limit
        stopped the solver with a feasible solution (logged as a warning).
        Any other outcome (infeasible, unbounded, stopped without a solution)
        raises `SolverError`, and the values of the last good solve stay.
        """
        solver = self._linsolver_model
        if self._prev_solution is not None:
            self._grow_start_vector()
            start = linsolver.LinsolverSolution()
            start.col_value = self._prev_solution
            solver.setSolution(start)
        solver.run()
        self._solution = solver.getSolution()
        info = solver.getInfo()
        status = solver.getModelStatus()
        if status == linsolver.LinsolverModelStatus.kOptimal:
            self._keep_values(info)
            return SolutionStatus.OPTIMAL
        if status == linsolver.LinsolverModelStatus.kTimeLimit and self._solution.value_valid:
            log_w("Solution is suboptimal due to a time limit, but a primal solution is available")
            self._keep_values(info)
            return SolutionStatus.SUBOPTIMAL
        refuse(SolverError, "The model was not solved correctly", log=log_c)

    def _keep_values(self, info):
        self._solution_values = np.array(self._solution.col_value)
        self._objective_value = info.objective_function_value

    @property
    def objective_value(self) -> float:
        """The objective value of the last successful solve (`SolverError` before one)."""
        if self._solution_values is None:
            refuse(SolverError, _NO_SOLUTION_TEXT, log=log_c)
        return self._objective_value

    def get_linsolver_solution(self) -> linsolver.LinsolverSolution:
        """The engine's solution record of the last solve that ran, successful or not."""
        if self._solution is None:
            refuse(SolverError, _NO_SOLUTION_TEXT, log=log_c)
        return self._solution

    def get_result(self, variable_name) -> np.ndarray:
        """The values of a variable from the last successful solve, as an
        array in the variable's shape (row-major) of its element type:
        `float64` for `REAL`, `int32` (rounded) for `INTEGER` and `BINARY`."""
        if self._solution_values is None:
            refuse(SolverError, _NO_SOLUTION_TEXT, log=log_c)
        variable = self._variables[variable_name]
        columns = list(variable.map)
        if columns and max(columns) >= len(self._solution_values):
            refuse(
                SolverError,
                f"Linear variable {variable_name} was declared after the last solve: "
                "solve again to read its values",
                log=log_c,
            )
        values = self._solution_values[columns]
        if variable.type != "float64":
            # A solver's 2.9999999 for an integer column is 3, not 2.
            values = np.rint(values)
        return values.astype(variable.type).reshape(variable.shape)


    @staticmethod
    def __set_border(first_border, second_border):
        if first_border is None:
            return second_border
        if second_border is not None:
            raise ValueError("The border is set twice")
        return first_border

    def _namespace(self):
        # A new dictionary per evaluation: the evaluator adds its built-ins to it.
        return {**self._formulas_dir, **self._variables}


def _linear_expression(expression):
    """`expression` if it is a linear expression; a variable without
    dimensions stands for its one column. Anything else is refused before it
    is looked at: its text form would be evaluated as code."""
    if isinstance(expression, LinearExpression):
        return expression
    if isinstance(expression, LinearVariable):
        if not expression.shape:
            return expression[()]
        elements = ", ".join("0" for _ in expression.shape)
        refuse(
            TypeError,
            f"Variable 'expression' must be a linear expression, not the linear variable "
            f"{expression._name} of shape {expression.shape}: give one of its elements, such as "
            f"{expression._name}[{elements}], or a sum over them (Sum, SumIt)",
        )
    refuse(
        TypeError,
        "Variable 'expression' must be a linear expression built from the model's variables, "
        f"such as 2 * x[0] + x[1] or Sum(x[i], i=range(3)), not an object of type "
        f"'{type(expression).__name__}'",
    )


def _column_borders(name, side, border, shape, n):
    """The borders of a real variable's `n` columns. A number holds for every
    column; an array holds the variable's values in row-major order, like
    every array of the interface, while the columns run first index fastest:
    the values in the variable's shape, read in column-major order."""
    values = np.asarray(border, dtype=np.float64)
    if values.size == 1:
        return np.full(n, fill_value=values.reshape(()), dtype=np.float64)
    if values.size != n:
        refuse(
            ValueError,
            f"The {side} border of linear variable {name} has {values.size} values "
            f"for {n} elements: give one number or one value per element",
        )
    return values.reshape(shape).ravel(order="F")
