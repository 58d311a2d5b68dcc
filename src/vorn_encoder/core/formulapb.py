"""A pseudo-Boolean term compared with a bound, encoded by the engine."""

import itertools
import logging

import zantor.velt_engine.bxpr as bx
import zantor.velt_engine.pbct as pb

from vorn_encoder.core.vorn_logger import *  # noqa: F401,F403
from vorn_encoder.core.vorn_logger import log_d

_package_logger = logging.getLogger("vorn_encoder")


class FormulaPB:
    def __init__(self, expression, comparator, *border):
        self.expression = expression
        self.comparator = comparator
        self.border = border

    def to_bx(self, manager):
        debug = _package_logger.isEnabledFor(logging.DEBUG)
        if debug:
            log_d("FormulaPB before to_bx: " + repr(self.expression))
        literals = self.expression.to_pb()
        constraint = pb.PBConstraint(literals, self.comparator, *self.border)
        config = manager.pb_config
        database = pb.VectorClauseDatabase(config)
        pb.pb2cnf(config).encode2(constraint, database, manager.pb_var_manager)
        clauses = database.get_clauses()

        # Signed numbers in order of first appearance (one C-level pass); the
        # manager is asked once per number in that order, which is what names
        # the encoder's auxiliaries _pbct_aux_0, _pbct_aux_1, ... Each clause
        # is then mapped through the table at C speed.
        table = {}
        get_pb_var = manager.get_pb_var
        for number in dict.fromkeys(itertools.chain.from_iterable(clauses)):
            if number > 0:
                if number not in table:
                    table[number] = get_pb_var(number)
            else:
                variable = table.get(-number)
                if variable is None:
                    variable = table[-number] = get_pb_var(-number)
                table[number] = ~variable
        lookup = table.__getitem__
        or_s = bx.or_s
        disjunctions = [or_s(list(map(lookup, clause))) for clause in clauses]
        formula = bx.and_s(disjunctions)
        if debug:
            log_d("Bx formula from FormulaPB: " + str(formula))
        return formula

    def to_maxsat(self, manager, minimization):
        if _package_logger.isEnabledFor(logging.DEBUG):
            log_d("FormulaPB before to_maxsat: " + repr(self.expression))
        weights = []
        literals = []
        # a soft unit clause per leaf; the solver minimises the falsified
        # weight, so a positive coefficient is cheap when x is false when
        # minimising and when x is true when maximising
        minimising = bool(minimization)
        for number, coefficient in self.expression.to_maxsat():
            weights.append(abs(coefficient))
            x = manager.get_pb_var(number)
            if (coefficient > 0) == minimising:
                literals.append(~x)
            else:
                literals.append(x)
        return bx.and_(literals), weights
