"""The engine's linear solver: LP and MIP models solved by HiGHS.

`LinearSolver` keeps one HiGHS instance and offers the few calls a linear
modeller needs: columns with borders and integrality, rows, objective sense
and costs, a start solution, a run and the results. Every call the solver
refuses raises `ValueError` with a message that says what was wrong, instead
of returning a status that is easy to overlook.
"""

import enum
import math

import highspy
import numpy as np

# A border at or beyond this value leaves that side of a column or row free.
kLinsolverInf = highspy.kHighsInf


def _mirror(name, members):
    # Integer enumerations with the solver's own member names and values, so
    # that arrays of them are plain integer arrays for the array library.
    return enum.IntEnum(name, {key: int(value) for key, value in members.items()})


LinsolverVarType = _mirror("LinsolverVarType", highspy.HighsVarType.__members__)
ObjSense = _mirror("ObjSense", highspy.ObjSense.__members__)
LinsolverModelStatus = _mirror("LinsolverModelStatus", highspy.HighsModelStatus.__members__)

# The solution record: `col_value`, `row_value`, their duals, `value_valid`
# and `dual_valid`.
LinsolverSolution = highspy.HighsSolution

_ERROR = highspy.HighsStatus.kError
_FEASIBLE = int(highspy.SolutionStatus.kSolutionStatusFeasible)


class LinearSolver:
    """One LP/MIP model and the solver that works on it."""

    __slots__ = ("_highs",)

    def __init__(self):
        # The plain core object: the public wrapper class installs callbacks
        # that hold a reference cycle and would delay the release of the model.
        self._highs = highspy._Highs()

    # -- options ---------------------------------------------------------

    def setOptionValue(self, name, value):
        if self._highs.setOptionValue(name, value) == _ERROR:
            raise ValueError(
                f"Solver option {name!r} cannot be set to {value!r}: "
                "the option is unknown or the value has the wrong type or range"
            )

    # -- columns ---------------------------------------------------------

    def addVars(self, num_vars, lower_bounds, upper_bounds):
        lower = np.asarray(lower_bounds, dtype=np.float64)
        upper = np.asarray(upper_bounds, dtype=np.float64)
        if lower.shape != (num_vars,) or upper.shape != (num_vars,):
            raise ValueError(
                f"addVars expects {num_vars} lower and upper borders, "
                f"got {lower.size} and {upper.size}"
            )
        if self._highs.addVars(num_vars, lower, upper) == _ERROR:
            raise ValueError("The solver refused the new columns: a border is not a number")

    def changeColsIntegrality(self, num_cols, cols, var_types):
        cols = np.asarray(cols, dtype=np.int32)
        types = np.asarray(var_types).astype(np.uint8)
        if cols.shape != (num_cols,) or types.shape != (num_cols,):
            raise ValueError(
                f"changeColsIntegrality expects {num_cols} columns and types, "
                f"got {cols.size} and {types.size}"
            )
        self._check_columns(cols)
        if self._highs.changeColsIntegrality(num_cols, cols, types) == _ERROR:
            raise ValueError("The solver refused the column types")

    # -- rows ------------------------------------------------------------

    def addRow(self, lower_bound, upper_bound, num_entries, cols, values):
        if len(cols) != num_entries or len(values) != num_entries:
            raise ValueError(
                f"addRow expects {num_entries} columns and coefficients, "
                f"got {len(cols)} and {len(values)}"
            )
        if len(set(cols)) != num_entries:
            cols, values = _merge_terms(cols, values)
            num_entries = len(cols)
        _check_finite("coefficient", cols, values)
        if self._highs.addRow(lower_bound, upper_bound, num_entries, cols, values) == _ERROR:
            self._check_columns(cols)
            raise ValueError(
                f"The solver refused the row with borders {lower_bound!r} and "
                f"{upper_bound!r}: a border or coefficient is not a usable number"
            )

    def getNumRow(self):
        return self._highs.getNumRow()

    def deleteRows(self, num_rows, rows):
        rows = np.asarray(rows, dtype=np.int32)
        if rows.shape != (num_rows,):
            raise ValueError(f"deleteRows expects {num_rows} rows, got {rows.size}")
        if self._highs.deleteRows(num_rows, rows) == _ERROR:
            raise ValueError("The solver refused to delete the rows: a row does not exist")

    # -- objective -------------------------------------------------------

    def changeObjectiveSense(self, sense):
        if self._highs.changeObjectiveSense(highspy.ObjSense(int(sense))) == _ERROR:
            raise ValueError(f"The solver refused the objective sense {sense!r}")

    def changeColCost(self, col, cost):
        _check_finite("cost", (col,), (cost,))
        if self._highs.changeColCost(col, cost) == _ERROR:
            self._check_columns((col,))
            raise ValueError(f"The solver refused the cost {cost!r} of column {col}")

    def changeColsCost(self, num_cols, cols, costs):
        cols = np.asarray(cols, dtype=np.int32)
        costs = np.asarray(costs, dtype=np.float64)
        if cols.shape != (num_cols,) or costs.shape != (num_cols,):
            raise ValueError(
                f"changeColsCost expects {num_cols} columns and costs, "
                f"got {cols.size} and {costs.size}"
            )
        _check_finite("cost", cols, costs)
        if self._highs.changeColsCost(num_cols, cols, costs) == _ERROR:
            self._check_columns(cols)
            raise ValueError("The solver refused the costs: a cost is not a usable number")

    # -- solving ---------------------------------------------------------

    def setSolution(self, solution):
        count, columns = len(solution.col_value), self._highs.getNumCol()
        if count != columns:
            raise ValueError(
                f"The start solution has {count} column values, "
                f"but the model has {columns} columns"
            )
        if self._highs.setSolution(solution) == _ERROR:
            raise ValueError("The solver refused the start solution")

    def run(self):
        # The worker pool is one per process and keeps the thread count of the
        # run that made it; a run asking for another count would be refused
        # without solving. Rebuild the pool for a model that sets the count.
        if self._highs.getOptionValue("threads")[1] != 0:
            highspy._Highs.resetGlobalScheduler(True)
        # A failed run shows in the model status, which the caller reads next.
        self._highs.run()

    def getSolution(self):
        solution = self._highs.getSolution()
        # The values count as a valid primal solution only when they are
        # feasible: a simplex stopped by a limit leaves an infeasible point.
        if self._highs.getInfo().primal_solution_status != _FEASIBLE:
            solution.value_valid = False
        return solution

    def getInfo(self):
        return self._highs.getInfo()

    def getModelStatus(self):
        return LinsolverModelStatus(int(self._highs.getModelStatus()))

    # -- helpers ---------------------------------------------------------

    def _check_columns(self, cols):
        count = self._highs.getNumCol()
        for col in cols:
            if not 0 <= col < count:
                raise ValueError(
                    f"Column {col} does not exist: the model has {count} columns"
                )


def _check_finite(kind, cols, values):
    # HiGHS keeps a NaN coefficient or cost without a word, and takes an
    # infinite cost for an unbounded objective.
    try:
        if all(map(math.isfinite, values)):
            return
    except OverflowError:
        pass
    for col, value in zip(cols, values):
        try:
            finite = math.isfinite(value)
        except OverflowError:
            finite = False
        if not finite:
            raise ValueError(f"The {kind} {value} of column {col} is not a finite number")


def _merge_terms(cols, values):
    """Sum the coefficients of repeated columns, keeping first occurrences'
    order; terms that cancel out are left out."""
    merged = {}
    for col, value in zip(cols, values):
        merged[col] = merged.get(col, 0) + value
    kept = [(col, value) for col, value in merged.items() if value != 0]
    return [col for col, _ in kept], [value for _, value in kept]
