"""The error classes of the package. The message is given where they are raised."""


class VariableError(Exception):
    """The variable cannot be created"""


class TargetError(Exception):
    """Target entry error"""


class FormulaError(Exception):
    pass


class BuildError(Exception):
    pass


class SolverError(Exception):
    pass
