"""Judges a solver's answer against the formula it answers.

An answer that gives values is checked in full against the formula file, in
the engine, which streams the file once: every variable that occurs in a
clause has a value, no variable has both signs or lies past the header, every
hard clause has a true literal; for MaxSAT, a cost line ("o") must name the
weight of the soft clauses the values leave without a true literal.

Every answer must come with an exit status that solver programs report a
result with: 10 (a solution) or 20 (no solution), as SAT programs do (cadical,
picosat, minisat, cryptominisat5), 30 (an optimum, the MaxSAT evaluations'
status), each agreeing with the result printed, or 0, with which a program
that reports by its output alone ends (rc2.py, for every result). Any other
status (1, an error; 139, a shell's report of a crash) says the program
failed, whatever it printed.

An answer without values (an UNSAT claim, or a decision only, such as
minisat's bare "SATISFIABLE") cannot be checked this way; only its exit
status is.
"""

from typing import Optional

import numpy as np

from zantor.velt_engine._core.answers import check_answer

from .answer import Answer

# The exit statuses that report a result, and whether that result is a solution
# (none: the status says nothing of it).
_RESULT_STATUSES = {0: None, 10: True, 20: False, 30: True}


def refusal(answer: Answer, formula_path: str, exit_status: Optional[int]) -> Optional[str]:
    """Why `answer`, from a program that ended with `exit_status`, cannot be taken; none when it can."""
    if exit_status not in _RESULT_STATUSES:
        return "it printed 's {}' but ended with exit status {}, which reports no result: it failed".format(
            answer.result, exit_status
        )
    claimed = _RESULT_STATUSES[exit_status]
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
