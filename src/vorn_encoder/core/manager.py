"""Per-model name registry: variable names, pseudo-Boolean numbers and engine variables.

Everything but the variable templates lives for one formula only: the model
calls `reset` after each formula.
"""

import zantor.velt_engine.bxpr as bx
import zantor.velt_engine.pbct as pb

from vorn_encoder.core.held_signals import uninterrupted
from vorn_encoder.core.variable import GeneratorVariable

# The engine's number source hands out numbers below the largest 32-bit one.
_NUMBERS_END = 2**31 - 1
_EXHAUSTED = "the source of variable numbers is exhausted"


class Manager:
    # the names of the encoder's auxiliaries: PB_AUX + "_" + k
    PB_AUX = "_pbct_aux"

    def __init__(self):
        self._new_engine_objects()
        self.name2genvar = {}
        self.name2pb = {}
        self.pb2bx = {}
        self.pb2name = {}
        self.cnt_pbvar = 0

    def _new_engine_objects(self):
        self.bx_context = bx.Context()
        self.pb_config = pb.PBConfig()
        self.pb_config.pb_encoder = pb.PB_Encoder_type.ADDER
        self.pb_config.max_clauses_per_constraint = 1000000
        # The formula's variables and the encoder's auxiliaries take their
        # numbers from one sequence, so the two never collide. A name takes
        # the next number here, without an engine call; the encoder draws
        # from `pb_var_manager`, which continues the sequence.
        self._next_number = 1
        self._engine_source = None

    @property
    def pb_var_manager(self):
        """The engine's number source, continuing after every number handed out so far.

        What it hands out is taken: the next name registered gets the number
        after its last one.
        """
        source = self._engine_source
        if source is None:
            source = self._engine_source = pb.AuxVarManager(self._next_number)
        return source

    def registration_generator_variables(self, name):
        if name not in self.name2genvar:
            self.name2genvar[name] = GeneratorVariable(name, self)

    def register_variable(self, name):
        """The number of the variable `name`, registered at its first request.

        Its engine variable is made when first asked for (`bx_var`): a
        comparison taken straight to clause templates needs none, and a long
        sum names tens of thousands.
        """
        number = self.name2pb.get(name)
        return number if number is not None else self.register_variables((name,))[0]

    def register_variables(self, names):
        """`register_variable` of each name in order: their numbers."""
        name2pb = self.name2pb
        pb2name = self.pb2name
        numbers = []
        append = numbers.append
        number = self._next_free_number()
        try:
            for name in names:
                known = name2pb.get(name)
                if known is not None:
                    append(known)
                    continue
                if number >= _NUMBERS_END:
                    raise OverflowError(_EXHAUSTED)
                name2pb[name] = number
                pb2name[number] = name
                append(number)
                number += 1
        finally:
            self._next_number = number
        return numbers

    def _next_free_number(self):
        source = self._engine_source
        if source is not None:
            # the encoder may have drawn auxiliaries since: continue after them
            self._next_number = source.next
            self._engine_source = None
        return self._next_number

    def bx_var(self, number):
        """The engine variable of a registered number."""
        bx_var = self.pb2bx.get(number)
        if bx_var is None:
            bx_var = self.pb2bx[number] = self.bx_context.get_var(self.pb2name[number])
        return bx_var

    def add_variable(self, name):
        number = self.register_variable(name)
        return self.bx_var(number), number

    def get_pb_var(self, pb_var, prefix=PB_AUX):
        return self.get_pb_vars([pb_var], prefix)[0]

    def get_pb_vars(self, pb_vars, prefix=PB_AUX):
        """The engine variable of each number; a number not yet named is an
        encoder auxiliary, named in order of first request. The engine
        variables are made in one engine call."""
        named = self.pb2name
        fresh = list(dict.fromkeys(n for n in pb_vars if n not in named))
        names = [prefix + "_" + str(k) for k in range(self.cnt_pbvar, self.cnt_pbvar + len(fresh))]
        self.cnt_pbvar += len(fresh)
        self.name2pb.update(zip(names, fresh))
        named.update(zip(fresh, names))
        known = self.pb2bx
        missing = list(dict.fromkeys(n for n in pb_vars if n not in known))
        known.update(zip(missing, self.bx_context.get_vars([named[n] for n in missing])))
        return [known[n] for n in pb_vars]

    def count_pb_aux(self, count):
        """Counts `count` encoder auxiliaries named past the last one by the engine."""
        self.cnt_pbvar += count

    def reset(self):
        # One step: a signal handler that raises must not leave the names of
        # one formula beside the numbers of the next, or no context at all.
        with uninterrupted():
            self.name2pb.clear()
            self.pb2bx.clear()
            self.pb2name.clear()
            self.cnt_pbvar = 0
            # the templates in name2genvar keep referring to this manager
            self._new_engine_objects()
