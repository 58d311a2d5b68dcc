"""Dump jobs and the strategies that write them.

A dump job (`DumpArgs`) holds the clause templates of one encoded formula
(or of one chunk of it): clauses whose literals are texts over symbolic
index names. Running a job instantiates every template for every
combination of the index values, numbers the auxiliary variables of each
combination in a block of their own, sorts every clause by absolute value
and writes it as a clause line to a part file or adds it to an engine
clause storage.

`Dumper._dump_cnf(job)` is the one entry point of the instantiation: one
job in, clause lines (or storage clauses) and the auxiliary mapping out.
The dump strategies and the worker processes reach the instantiation only
through it, so a compiled implementation can take its place and be checked
against this one line for line.
"""

import abc
import itertools
import os
from typing import Dict, List, Optional

from vorn_encoder.core import _compiled_dump, worker_pool
from vorn_encoder.core.dump_job import LARGEST_VARIABLE, DumpArgs, WriteType
from vorn_encoder.core.vorn_logger import log_c, log_w, refuse

PBCT_AUX = "_pbct_aux"
BXPR_AUX = "_bxpr_aux"

AuxMapping = Dict[str, int]

UNSUPPORTED_WRITE_TYPE = "Unsupported write type. Check the interpret_type value"


class _AuxLiteral:
    """A parsed auxiliary name: its text, kind, index and sign."""

    __slots__ = ("text", "is_pb", "index", "sign", "prefix")

    def __init__(self, text: str, is_pb: bool, index: int, sign: int):
        self.text = text
        self.is_pb = is_pb
        self.index = index
        self.sign = sign
        self.prefix = PBCT_AUX if is_pb else BXPR_AUX


def _parse_aux(text: str) -> Optional[_AuxLiteral]:
    """Read an auxiliary name without quotes ("~" in front when negated).

    Returns None for a text that names no auxiliary variable.
    """
    name = text
    sign = 1
    if name.startswith("~"):
        name = name[1:]
        sign = -1
    if PBCT_AUX in name:
        is_pb = True
    elif BXPR_AUX in name:
        is_pb = False
    else:
        return None
    return _AuxLiteral(text, is_pb, int(name[name.rfind("_") + 1:]), sign)


def _refuse_literal(text: str, num_formula: int):
    log_w("Index is not pbct or bxpr")
    refuse(ValueError, "Literal text {!r} of formula {} is neither a variable reference "
                       "nor a quoted auxiliary name".format(text, num_formula))


def _parse_template_literal(text: str, num_formula: int):
    """Classify one literal text of a clause template.

    Returns the reference text for a variable reference or an `_AuxLiteral`
    for an auxiliary name. A text of neither form would leave no valid
    literal (0 ends a clause line), so the job is refused before it writes.
    """
    if "'" in text:
        aux = _parse_aux(text[1:-1])
        if aux is None:
            _refuse_literal(text, num_formula)
        return aux
    if "(" in text:
        return text
    _refuse_literal(text, num_formula)


class _Numbering:
    """Auxiliary numbers and keys of one job.

    Combination k owns the block init + k*(pb + bx) ... init + (k+1)*(pb + bx) - 1:
    the pseudo-Boolean auxiliaries first, then the Tseytin auxiliaries.
    """

    def __init__(self, num_formula, init_shift_variable, shift_pb_variable,
                 shift_bx_variable, mapping: AuxMapping):
        self.num_formula = num_formula
        self.init = init_shift_variable
        self.pb = shift_pb_variable
        self.bx = shift_bx_variable
        self.mapping = mapping
        self.k = 0
        self.base = init_shift_variable
        # literal of each auxiliary text already numbered in this combination
        self._numbered: Dict[str, int] = {}

    def start(self, k: int):
        self.k = k
        self.base = self.init + k * (self.pb + self.bx)
        self._numbered = {}

    def literal(self, aux: _AuxLiteral) -> int:
        value = self._numbered.get(aux.text)
        if value is not None:
            return value
        if aux.is_pb:
            number = self.base + aux.index
        else:
            number = self.base + self.pb + aux.index
            if self.k > 0 and aux.index > self.bx:
                # not remembered: the warning is due at every occurrence
                log_w("Indefinite bxpr index")
                self.mapping[self.__key(aux)] = number
                return number * aux.sign
        self.mapping[self.__key(aux)] = number
        value = number * aux.sign
        self._numbered[aux.text] = value
        return value

    def __key(self, aux: _AuxLiteral) -> str:
        return "{}[{}, {}, {}]".format(aux.prefix, aux.index, self.num_formula, self.k)


class _ClauseSink:
    """Where the clauses of a job go: a text file or an engine storage."""

    __slots__ = ("out", "cnf_stor")

    def __init__(self, out, cnf_stor):
        self.out = out
        self.cnf_stor = cnf_stor

    def emit(self, literals: List[int], weight: Optional[int], num_formula: int):
        if 0 in literals:
            refuse(ValueError, "A clause of formula {} holds the literal 0, which is no "
                               "variable number".format(num_formula))
        if literals and (max(literals) > LARGEST_VARIABLE or min(literals) < -LARGEST_VARIABLE):
            beyond = next(l for l in literals if not -LARGEST_VARIABLE <= l <= LARGEST_VARIABLE)
            # the text the engine storage refuses such a literal with
            refuse(OverflowError, "literal {} does not fit in 32 bits".format(beyond))
        if self.cnf_stor is not None:
            if weight is None:
                self.cnf_stor.add_hard_clause(literals)
            else:
                self.cnf_stor.add_soft_clause(literals, weight)
            return
        body = " ".join(map(str, literals)) + " 0\n" if literals else "0\n"
        self.out.write(body if weight is None else str(weight) + " " + body)


def _weight_of(weights, c):
    return None if weights is None else weights[c]


class Dumper(abc.ABC):
    """Dump strategies: how a list of jobs reaches its files (class-level only)."""

    @classmethod
    @abc.abstractmethod
    def dump(cls, dump_args, template_dump_name) -> AuxMapping:
        pass

    @staticmethod
    def _run_pool(pool_args: List[DumpArgs]) -> AuxMapping:
        """Run the jobs in a worker process and bring their results back.

        The whole list goes to a pool of one worker per processor as one
        batch, run in record order. The submission's handle is kept: an error
        of a job, of sending a job, or a worker that died is raised here once
        the pool has shut down. In storage mode each record gets the storage
        that its job filled in the worker.
        """
        if not pool_args:
            return {}
        # jobs the compiled instantiation takes run on its threads, here
        compiled = _compiled_dump.try_dump_all(pool_args)
        if compiled is not None:
            return compiled
        files = [a.file_path for a in pool_args if a.cnf_stor is None]
        results = worker_pool.run_batch(_run_jobs_in_worker, pool_args, files)
        part_mappings = []
        for record, (mapping, cnf_stor) in zip(pool_args, results):
            part_mappings.append(mapping)
            if cnf_stor is not None:
                record.cnf_stor = cnf_stor
        return _merge(part_mappings)

    @staticmethod
    def _dump_cnf(a: DumpArgs) -> AuxMapping:
        """Run one job: write its clauses and return its auxiliary mapping."""
        # --- compiled instantiation: takes the job or declines it untouched ---
        compiled = _compiled_dump.try_dump(a)
        if compiled is not None:
            return compiled
        # --- reference instantiation below: the oracle of the compiled one ---
        mapping: AuxMapping = {}
        # the literal texts are checked before anything is opened or written
        prepared = _prepare(a.template_constraint, a.num_formula)
        if a.cnf_stor is not None:
            Dumper.__run_job(a, prepared, mapping, _ClauseSink(None, a.cnf_stor))
        else:
            with open(a.file_path, a.open_mode) as out:
                Dumper.__run_job(a, prepared, mapping, _ClauseSink(out, None))
        return mapping

    @staticmethod
    def __run_job(a: DumpArgs, prepared, mapping: AuxMapping, sink: _ClauseSink):
        if a.write_type != WriteType.All and a.write_type != WriteType.Part:
            refuse(TypeError, UNSUPPORTED_WRITE_TYPE, log=log_c)
        numbering = _Numbering(a.num_formula, a.init_shift_variable,
                               a.shift_pb_variable, a.shift_bx_variable, mapping)
        # a reference text is compiled once per job, evaluated per combination
        # and occurrence, in the order of the clauses
        code = {}
        clauses = [[item if isinstance(item, _AuxLiteral)
                    else code.get(item) or code.setdefault(item, compile(item, "<literal>", "eval"))
                    for item in clause] for clause in prepared]
        names = list(a.foralls)
        namespaces = (_namespace(a.eval_state, names, values)
                      for values in itertools.product(*a.foralls.values()))
        if a.write_type == WriteType.All:
            # the whole instantiation is evaluated before the first clause is
            # written, weight-0 clauses included: an error leaves no clause
            expansion = [[[item if isinstance(item, _AuxLiteral) else eval(item, namespace)
                           for item in clause] for clause in clauses]
                         for namespace in namespaces]
            Dumper.__print_all_formula(expansion, a.weights, a.num_formula,
                                       a.init_shift_variable, a.shift_pb_variable,
                                       a.shift_bx_variable, numbering, sink)
            return
        for k, namespace in enumerate(namespaces):
            numbering.start(k)
            for c, clause in enumerate(clauses):
                Dumper.__print_part_formula(clause, _weight_of(a.weights, c),
                                            a.num_formula, a.init_shift_variable, k,
                                            a.shift_pb_variable, a.shift_bx_variable,
                                            namespace, numbering, sink)

    @staticmethod
    def __print_all_formula(expansion, weights, num_formula, init_shift_variable,
                            shift_pb_variable, shift_bx_variable, mapping, sink):
        # `expansion` holds, per combination and clause, the evaluated
        # references and the parsed auxiliaries; `mapping` is the job's numbering
        absolute = abs  # sort key: a literal's absolute value
        for k, clauses in enumerate(expansion):
            mapping.start(k)
            for c, clause in enumerate(clauses):
                weight = _weight_of(weights, c)
                if weight == 0:
                    continue
                literals = [mapping.literal(item) if isinstance(item, _AuxLiteral) else item
                            for item in clause]
                literals.sort(key=absolute)
                sink.emit(literals, weight, num_formula)

    @staticmethod
    def __print_part_formula(clause, weight, num_formula, init_shift_variable, num_offset,
                             shift_pb_variable, shift_bx_variable, eval_state, mapping, sink):
        # `clause` holds compiled references and parsed auxiliaries of one
        # template; `mapping` is the job's numbering, already at combination
        # `num_offset`
        absolute = abs  # sort key: a literal's absolute value
        if weight == 0:
            return
        literals = [mapping.literal(item) if isinstance(item, _AuxLiteral)
                    else eval(item, eval_state)
                    for item in clause]
        literals.sort(key=absolute)
        sink.emit(literals, weight, num_formula)


def _prepare(template_constraint, num_formula):
    """The clause templates with each literal text classified (each distinct text once)."""
    classified = {}
    prepared = []
    for clause in template_constraint:
        items = []
        for text in clause:
            item = classified.get(text)
            if item is None:
                item = classified[text] = _parse_template_literal(text, num_formula)
            items.append(item)
        prepared.append(items)
    return prepared


def _namespace(eval_state, names, values):
    """The namespace of one combination: the job's, with its index values bound."""
    namespace = dict(eval_state)
    namespace.update(zip(names, values))
    return namespace


def _run_jobs_in_worker(pool_args: List[DumpArgs]):
    # each storage travels back with its mapping: the worker filled its own copy
    return [(Dumper._dump_cnf(a), a.cnf_stor) for a in pool_args]


def _merge(mappings) -> AuxMapping:
    if any(type(mapping) is not dict for mapping in mappings):
        # a compiled job's mapping stays unformed until it is read: keep the
        # parts and merge them in the same order then (a later key wins)
        return mappings[0] if len(mappings) == 1 else _compiled_dump.MappingChain(mappings)
    merged: AuxMapping = {}
    for mapping in mappings:
        merged.update(mapping)
    return merged


class One2ManyDumper(Dumper):
    """One file per job ("chunk_{:05}_{}"), the jobs run in a worker process."""

    PARALLEL_NAME_TEMPLATE = "chunk_{:05}_{}"

    @classmethod
    def dump(cls, list_dump_args, template_dump_name) -> AuxMapping:
        pool_args = []
        for idx, a in enumerate(list_dump_args):
            a.file_path = os.path.join(
                a.file_path, cls.PARALLEL_NAME_TEMPLATE.format(idx, template_dump_name))
            pool_args.append(a)
        return cls._run_pool(pool_args)


def _dump_in_process(cls, list_dump_args, template_dump_name, open_mode) -> AuxMapping:
    mappings = []
    for a in list_dump_args:
        a.file_path = os.path.join(a.file_path, template_dump_name)
        a.open_mode = open_mode
        mappings.append(cls._dump_cnf(a))
    return _merge(mappings)


class Many2OneDumper(Dumper):
    """All jobs in the calling process, appended to one file in list order."""

    @classmethod
    def dump(cls, list_dump_args, template_dump_name) -> AuxMapping:
        return _dump_in_process(cls, list_dump_args, template_dump_name, "a")


class One2OneDumper(Dumper):
    """One job in the calling process, written to a file that it truncates."""

    @classmethod
    def dump(cls, list_dump_args, template_dump_name) -> AuxMapping:
        return _dump_in_process(cls, list_dump_args, template_dump_name, "w")
