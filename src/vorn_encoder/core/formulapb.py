"""A pseudo-Boolean term compared with a bound, encoded by the engine."""

import logging

import zantor.velt_engine.bxpr as bx
import zantor.velt_engine.pbct as pb
from zantor.velt_engine._core.dump import clauses_to_templates as _clauses_to_templates

from vorn_encoder.core.pboperations import leaf_columns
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
        database = self.__encoded(manager)
        # The manager is asked once per variable number, in order of first
        # appearance over the clauses (either sign), which is what names the
        # encoder's auxiliaries _pbct_aux_0, _pbct_aux_1, ... The engine then
        # builds and_s of one or_s per clause in one call, without handing
        # millions of clauses to Python.
        variables = manager.get_pb_vars(database.get_variables())
        formula = database.to_bx(variables)
        if debug:
            log_d("Bx formula from FormulaPB: " + str(formula))
        return formula

    def to_clause_templates(self, manager, counted, skipped_prefixes, families):
        """What `to_bx` gives, taken as the container's clause templates, without the formula.

        The formula of a comparison is a conjunction of clauses, which the
        Tseytin transformation leaves as it is. Returns (None, or False or
        True when that formula is a constant; its clause templates;
        `support_names` of it with `counted`, `skipped_prefixes` and `families`). The
        manager counts the encoder's auxiliaries as `to_bx` names them.
        """
        database = self.__encoded(manager)
        truth, fresh, templates, containing, names = _clauses_to_templates(
            database, manager.pb2name, manager.PB_AUX, manager.cnt_pbvar, counted,
            skipped_prefixes, families)
        manager.count_pb_aux(fresh)
        return truth, templates, containing, names

    def __encoded(self, manager):
        # The leaves go to the engine as two columns, without an engine object
        # each; the debug log shows them as flattened by to_pb, so it takes that way.
        columns = None
        if len(self.border) == 1 and not _package_logger.isEnabledFor(logging.DEBUG):
            columns = leaf_columns(self.expression)
        if columns is None:
            constraint = pb.PBConstraint(self.expression.to_pb(), self.comparator, *self.border)
        else:
            constraint = pb.PBConstraint.from_columns(*columns, self.comparator, *self.border)
        config = manager.pb_config
        database = pb.VectorClauseDatabase(config)
        pb.pb2cnf(config).encode2(constraint, database, manager.pb_var_manager)
        return database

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
