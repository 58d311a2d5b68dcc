"""Judges a solver's answer against the formula it answers.

An answer that gives values is checked in full against the formula file, in
the engine, which streams the file once: every variable that occurs in a
clause has a value, no variable has both signs or lies past the header, every
hard clause has a true literal; for MaxSAT, a cost line ("o") must name the
weight of the soft clauses the values leave without a true literal. A SAT
program's exit status of 10 (solution) or 20 (no solution) must agree with
the result it printed.

An answer without values (an UNSAT claim, or a decision only, such as
minisat's bare "SATISFIABLE") cannot be checked this way; only its exit
status is.
"""

from typing import Optional

import numpy as np

from zantor.velt_engine._core.answers import check_answer

from .answer import Answer

# The exit statuses by which SAT programs report their result.
_SOLUTION_STATUS = 10
_NO_SOLUTION_STATUS = 20


def refusal(answer: Answer, formula_path: str, exit_status: Optional[int]) -> Optional[str]:
    """Why `answer`, from a program that ended with `exit_status`, cannot be taken; none when it can."""
    claimed = {_SOLUTION_STATUS: True, _NO_SOLUTION_STATUS: False}.get(exit_status)
    if claimed is not None and claimed != answer.solved:
        return "it printed 's {}' but ended with exit status {}, which reports {}".format(
            answer.result, exit_status, "a solution" if claimed else "no solution"
        )
    if answer.values is None:
        return None
    literals = np.frombuffer(answer.values, dtype=np.int64)
    try:
        fault, falsified_soft_weight = check_answer(formula_path, literals)
    except ValueError as error:  # formula text the check cannot read, or a value that names no variable
        return "its values cannot be checked: {}".format(error)
    if fault:
        return "its values do not answer '{}': {}".format(formula_path, fault)
    if answer.cost is not None and answer.cost != falsified_soft_weight:
        return "its last cost line says {}, but its values leave soft clauses of weight {} unsatisfied".format(
            answer.cost, falsified_soft_weight
        )
    return None
