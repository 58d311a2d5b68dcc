"""The linear model: variables, constraints, objective, solve and results.

A `LinearModel` owns one engine `LinearSolver`. Variables are contiguous
blocks of solver columns (first index fastest); constraint and objective
texts are evaluated with `CompiledSum` and the model's variables in scope.
Start values and results cross the interface as row-major arrays in the
variable's shape; the variable's `map` translates between the two orders.
"""

import enum

import numpy as np
from zantor.velt_engine import linsolver

from vorn_encoder._exceptions import SolverError, VariableError
from vorn_encoder.core.vorn_logger import log_c, log_e, log_w

from .compiled_linear_expressions import CompiledSum
from .linear_expression import LinearExpression, domain_text
from .linear_variables import Index, LinearVariable

inf = linsolver.kLinsolverInf

_INT32 = np.iinfo(np.int32)
_NO_SOLUTION_TEXT = "There is no solution to the problem. Run 'solve' to find it"


class SolutionStatus(enum.Enum):
    OPTIMAL = 1
    SUBOPTIMAL = 2


class VariableType(enum.Enum):
    REAL = 1
    INTEGER = 2
    BINARY = 3


class LinearModel:
    def __init__(self, log_solver: bool = False, **options):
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

    # -- declarations ----------------------------------------------------

    def get_variables(self, name, variable_type, lo=-inf, hi=inf, **dims):
        if not name or not name.isidentifier():
            _refuse(ValueError, "Linear variable must have a non-empty name containing only letters")
        if name in self._used_vars:
            _refuse(VariableError, "Linear variable named " + name + " is already in use")
        self._used_vars.add(name)

        n = 1
        for dimension, size in dims.items():
            # Two negative sizes would multiply to a positive column count.
            if size < 0:
                raise ValueError(
                    f"Dimension {dimension} of linear variable {name} has the "
                    f"negative size {size}"
                )
            n *= size
        first = self._general_shift_variable
        solver = self._linsolver_model
        if variable_type == VariableType.INTEGER:
            # Host integers only (a boolean is one); array scalars are refused.
            if not isinstance(lo, int) or not isinstance(hi, int):
                _refuse(ValueError, "For integer variables, the boundaries must be integers")
            if not (_INT32.min <= lo <= _INT32.max and _INT32.min <= hi <= _INT32.max):
                _refuse(
                    ValueError,
                    "For integer variables, the boundaries must lie within the "
                    f"32-bit integer range {_INT32.min} to {_INT32.max}",
                )
            self._add_integer_columns(n, lo, hi)
            element_type = "int32"
        elif variable_type == VariableType.REAL:
            lower = np.full(n, fill_value=lo, dtype=np.float64)
            upper = np.full(n, fill_value=hi, dtype=np.float64)
            solver.addVars(n, lower, upper)
            element_type = "float64"
        elif variable_type == VariableType.BINARY:
            self._add_integer_columns(n, 0, 1)
            element_type = "int32"
        else:
            _refuse(ValueError, "Invalid variable format")

        variable = LinearVariable(name, lo, hi, dims, first, type_var=element_type)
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
        if len(indexes) == 0:
            _refuse(ValueError, "The indexes parameter must contain a non-empty sequence of index names")
        made = []
        for name in indexes:
            if name in self._used_vars:
                _refuse(VariableError, "Index named " + name + " is already in use")
            index = Index(name)
            self._indexes[name] = index
            made.append(index)
        return made if len(made) > 1 else made[0]

    # -- constraints and objective ----------------------------------------

    def add_constraint(self, expression, lo=None, hi=None, eq=None, **foralls):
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
        for border in (lower, upper):
            # x <= y stores y as a border, and a list of borders is no border
            # per row; the engine would only say it got the wrong argument type.
            if isinstance(border, LinearExpression):
                _refuse(
                    TypeError,
                    "A constraint border must be a number, not the linear expression "
                    f"{border}: move every variable to one side, as in x - y <= 0",
                )
            if np.ndim(border) != 0:
                _refuse(
                    TypeError,
                    f"A constraint border must be a number, not the sequence {border}: "
                    "one border holds for every row of a call; give rows with "
                    "different borders calls of their own",
                )

        clauses = " ".join(f"for {name} in {domain_text(domain)}" for name, domain in foralls.items())
        rows = eval(f"[{expression} {clauses}]", self._namespace())

        add_row = self._linsolver_model.addRow
        for row in rows:
            columns = []
            coefficients = []
            for column, coefficient in zip(row.indexes, row.coefficients):
                if coefficient != 0:
                    columns.append(column)
                    coefficients.append(coefficient)
            add_row(lower, upper, len(columns), columns, coefficients)

    def add_target(self, expression, minimization):
        sense = linsolver.ObjSense.kMinimize if minimization else linsolver.ObjSense.kMaximize
        self._linsolver_model.changeObjectiveSense(sense)
        target = eval(str(expression), self._namespace())

        # The target replaces the whole objective: every column gets the sum
        # of its coefficients in the target, columns it does not name cost 0.
        costs = np.zeros(self._general_shift_variable, dtype=np.float64)
        for column, coefficient in zip(target.indexes, target.coefficients):
            costs[column] += coefficient
        columns = np.arange(self._general_shift_variable)
        self._linsolver_model.changeColsCost(len(columns), columns, costs)

    # -- solving and results ----------------------------------------------

    def set_solution(self, variable_name, solution):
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
        text = "The model was not solved correctly"
        log_c(text)
        raise SolverError(text)

    def _keep_values(self, info):
        self._solution_values = np.array(self._solution.col_value)
        self._objective_value = info.objective_function_value

    @property
    def objective_value(self) -> float:
        if self._solution_values is None:
            log_c(_NO_SOLUTION_TEXT)
            raise SolverError(_NO_SOLUTION_TEXT)
        return self._objective_value

    def get_linsolver_solution(self) -> linsolver.LinsolverSolution:
        if self._solution is None:
            log_c(_NO_SOLUTION_TEXT)
            raise SolverError(_NO_SOLUTION_TEXT)
        return self._solution

    def get_result(self, variable_name) -> np.ndarray:
        if self._solution_values is None:
            log_c(_NO_SOLUTION_TEXT)
            raise SolverError(_NO_SOLUTION_TEXT)
        variable = self._variables[variable_name]
        columns = list(variable.map)
        if columns and max(columns) >= len(self._solution_values):
            text = (
                f"Linear variable {variable_name} was declared after the last solve: "
                "solve again to read its values"
            )
            log_c(text)
            raise SolverError(text)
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


def _refuse(error_class, text):
    log_e(text)
    raise error_class(text)
