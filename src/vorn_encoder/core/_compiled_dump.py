"""Compiled execution of dump jobs.

`try_dump(job)` runs a dump job in the engine's compiled instantiation and
returns its auxiliary mapping, or returns None, having written nothing, when
the job holds anything the compiled path does not reproduce exactly; the
caller then runs the job through the evaluator. The result never depends on
which path ran: the same clause lines, storage clauses, mapping and warnings.
A job in which some combination refuses a reference is declined too: the
evaluator, the one authority on errors, writes what comes before the error
and raises it.

`try_dump_all(jobs)` does the same for the jobs of a parallel dump, in the
calling process with each job spread over threads instead of a worker
process, when every job is taken.

On more than one thread the combinations go in blocks that free threads fill
and the calling engine thread hands over strictly in order, so the output is
the serial output byte for byte.

The mapping a compiled job returns is an `AuxBlocks`: the job's auxiliary
numbering as arithmetic, a read-only mapping whose keys and numbers are
formed only when it is read (`materialise()` gives the dictionary the
evaluator builds, key order included). Several jobs' mappings come back as a
`MappingChain`, merged in order when read.

Taken: write types `WriteType.All` and `WriteType.Part`; value sequences that
are ranges, lists or tuples of integers; literal texts that are variable
references with +, -, * and parentheses over the index names, or quoted
auxiliary names; families that are template variables; a file opened with
"w" or "a" or an engine clause storage. Everything else, and every job while
debug logging is on (the template variables' per-call lines), is declined.
"""

import codecs
import keyword
import locale
import logging
import os
import pickle
from collections.abc import Mapping
from typing import Optional, Sequence

import zantor.velt_engine as _ve
from zantor.velt_engine._core import dump as _native

from vorn_encoder.core.dump_job import LARGEST_VARIABLE, DumpArgs, WriteType
from vorn_encoder.core.family import family_record

_package_logger = logging.getLogger("vorn_encoder")

# Solvers read variable numbers as 32-bit integers and the engine storage
# keeps them so: a job that may write a larger one is the evaluator's, which
# refuses it.
_NUMBER_LIMIT = LARGEST_VARIABLE
_INT64 = 1 << 63
_LONGEST_RANGE = 1 << 27

# Threads a large job is spread over; 1 keeps everything in the calling thread.
threads = os.cpu_count() or 1
# Literals per block of combinations that a thread fills and hands over.
block_literals = 1 << 16
_AUX_PREFIXES = {"_pbct_aux[": True, "_bxpr_aux[": False}


class AuxBlocks(Mapping):
    """The auxiliary mapping of a compiled job, formed when it is read.

    Combination k owns the numbers from init + k * step; every combination
    holds the same `entries` (is pseudo-Boolean, index, offset in the block)
    in the same order, keyed "_pbct_aux[index, formula, k]" (or "_bxpr_aux").
    The entries stay in the engine (`AuxOrder`): a long sum has a few hundred
    thousand.
    Iteration, `materialise()` and pickling give the evaluator's dictionary
    with its key order; a single look-up and `largest()` are arithmetic.
    """

    __slots__ = ("entries", "combinations", "num_formula", "init", "step", "_offsets")

    def __init__(self, entries, combinations, num_formula, init, step):
        """`entries`: an `AuxOrder`, or (is pseudo-Boolean, index, offset) tuples."""
        self.entries = entries if type(entries) is _native.AuxOrder else _native.AuxOrder(list(entries))
        self.combinations = combinations
        self.num_formula = num_formula
        self.init = init
        self.step = step
        self._offsets = None

    def materialise(self) -> dict:
        """A new dictionary of every key and number, in the evaluator's order."""
        return _native.aux_mapping_of(self.entries, self.combinations, self.num_formula,
                                      self.init, self.step)

    def largest(self) -> Optional[int]:
        """The largest number, or None when there is no entry."""
        if self.entries.high is None or self.combinations <= 0:
            return None
        # the block start is linear in k: its largest value is at one end
        base = max(self.init, self.init + (self.combinations - 1) * self.step)
        return base + self.entries.high

    def __len__(self):
        return len(self.entries) * max(self.combinations, 0)

    def __iter__(self):
        return iter(self.materialise())

    def __getitem__(self, key):
        number = self.number_of(key)
        if number is None:
            raise KeyError(key)
        return number

    def __contains__(self, key):
        return self.number_of(key) is not None

    def number_of(self, key) -> Optional[int]:
        """The number of `key`, or None when the mapping does not hold it."""
        if type(key) is not str or not key.endswith("]"):
            return None
        pbct = _AUX_PREFIXES.get(key[:10])
        if pbct is None:
            return None
        texts = key[10:-1].split(", ")
        if len(texts) != 3 or not all(_decimal(t) for t in texts):
            return None
        index, formula, k = map(int, texts)
        if formula != self.num_formula or not 0 <= k < self.combinations:
            return None
        if self._offsets is None:
            self._offsets = {(p, i): offset for p, i, offset in self.entries.entries()}
        offset = self._offsets.get((pbct, index))
        return None if offset is None else self.init + k * self.step + offset

    def __reduce__(self):
        # a worker's result travels as the dictionary: the receiver merges dictionaries
        return dict, (self.materialise(),)

    def __repr__(self):
        return repr(self.materialise())


class MappingChain(Mapping):
    """Mappings merged in order when read: a later one wins on an equal key."""

    __slots__ = ("parts",)

    def __init__(self, parts):
        self.parts = list(parts)

    def materialise(self) -> dict:
        merged = {}
        for part in self.parts:
            merged.update(as_dict(part))
        return merged

    def __len__(self):
        return len(self.materialise())

    def __iter__(self):
        return iter(self.materialise())

    def __getitem__(self, key):
        for part in reversed(self.parts):
            if key in part:
                return part[key]
        raise KeyError(key)

    def __contains__(self, key):
        return any(key in part for part in self.parts)

    def __reduce__(self):
        return dict, (self.materialise(),)

    def __repr__(self):
        return repr(self.materialise())


def as_dict(mapping):
    """The dictionary a mapping part stands for (itself when it is one)."""
    if type(mapping) is AuxBlocks or type(mapping) is MappingChain:
        return mapping.materialise()
    return mapping


def _decimal(text):
    # the text to_chars gives for an integer, and nothing else
    digits = text[1:] if text[:1] == "-" else text
    return (digits.isdigit() and digits.isascii()
            and (digits == "0" or digits[0] != "0") and text != "-0")


def _is_int(value) -> bool:
    return type(value) is int


def _value_sequence(values):
    """The sequence as the engine takes it, or None when it is not plain integers."""
    if type(values) is range:
        # the engine lists a range's values; a longer one is left to the evaluator
        if (all(abs(v) < _INT64 >> 1 for v in (values.start, values.stop, values.step))
                and len(values) <= _LONGEST_RANGE):
            return values
        return None
    if type(values) not in (list, tuple):
        return None
    for v in values:
        if type(v) is not int or not -(_INT64 >> 1) < v < _INT64 >> 1:
            return None
    return values


def _families(eval_state, index_names):
    families = []
    for name, value in eval_state.items():
        record = family_record(value) if type(name) is str and name not in index_names else None
        # the compiled arithmetic keeps its numbers within 62 bits
        if (record is None or not 0 < record.first < _INT64 >> 1
                or not all(n < _INT64 >> 1 for n in record.sizes + record.strides)):
            continue
        families.append((name, record.first, list(record.sizes), list(record.strides)))
    return families


def _compile(a: DumpArgs):
    if _package_logger.isEnabledFor(logging.DEBUG):
        return None
    if a.write_type is not WriteType.All and a.write_type is not WriteType.Part:
        return None
    # the engine reads the clauses: its own templates as they are, lists or
    # tuples of texts one distinct text object at a time; any other form is
    # declined
    templates = a.template_constraint
    if type(templates) not in (list, tuple, _native.ClauseTemplates):
        return None
    weights = a.weights
    storage = a.cnf_stor
    if storage is None:
        if a.open_mode not in ("w", "a") or type(a.file_path) is not str:
            return None
    elif type(storage) is not _ve.wcnf_storage:
        return None
    if weights is not None:
        if type(weights) not in (list, tuple) or len(weights) < len(templates):
            return None
        weights = list(weights[:len(templates)])
        low = 0 if storage is not None else -(_INT64 >> 1)
        if not all(_is_int(w) and low <= w < _INT64 >> 1 for w in weights):
            return None
    foralls = a.foralls
    if type(foralls) is not dict:
        return None
    names = list(foralls)
    if not all(type(n) is str and n.isidentifier() and n.isascii() and not keyword.iskeyword(n)
               for n in names):
        return None
    values = [_value_sequence(v) for v in foralls.values()]
    if any(v is None for v in values):
        return None
    if type(a.eval_state) is not dict:
        return None
    numbers = (a.num_formula, a.init_shift_variable, a.shift_pb_variable, a.shift_bx_variable)
    if not all(_is_int(v) and abs(v) < _INT64 >> 2 for v in numbers):
        return None
    job = _native.CompiledDumpJob.compile(
        templates, weights, names, values,
        _families(a.eval_state, set(names)), a.num_formula, a.init_shift_variable,
        a.shift_pb_variable, a.shift_bx_variable, a.write_type is WriteType.All, _NUMBER_LIMIT)
    if job is None or job.refuses_a_literal(threads):
        return None
    return job


def ascii_compatible(encoding) -> bool:
    """Whether ASCII text encodes to the same bytes in `encoding`."""
    try:
        return codecs.lookup(encoding).name in ("utf-8", "ascii", "latin-1", "iso8859-1",
                                                 "iso8859-15", "cp1252")
    except LookupError:
        return False


def try_dump(a: DumpArgs) -> Optional[AuxBlocks]:
    """Run the job compiled and return its mapping; None when declined."""
    job = _compile(a)
    if job is None or (a.cnf_stor is None and not ascii_compatible(_file_encoding())):
        return None
    return _run(a, job, a.cnf_stor)


def try_dump_all(jobs: Sequence[DumpArgs]) -> Optional[MappingChain]:
    """Run the jobs of a parallel dump here, in record order, each spread over
    threads; returns their merged mapping, or None, having run nothing, when
    any job is declined (then all of them go to the worker process).

    The records carry their final file paths; each job writes its own file or
    fills a copy of its storage, as the worker would: the records get their
    filled storages only once every job has succeeded.
    """
    if any(a.cnf_stor is None for a in jobs) and not ascii_compatible(_file_encoding()):
        return None
    compiled = [_compile(a) for a in jobs]
    if any(job is None for job in compiled):
        return None
    mappings = []
    filled = []
    for a, job in zip(jobs, compiled):
        storage = None if a.cnf_stor is None else pickle.loads(pickle.dumps(a.cnf_stor))
        mappings.append(_run(a, job, storage))
        filled.append(storage)
    for a, storage in zip(jobs, filled):
        if storage is not None:
            a.cnf_stor = storage
    return MappingChain(mappings)


def _file_encoding():
    # what open() takes for a text file without an encoding argument
    return locale.getpreferredencoding(False)


def _run(a: DumpArgs, job, storage) -> AuxBlocks:
    if storage is not None:
        job.append_to(storage, threads, block_literals)
    else:
        with open(a.file_path, a.open_mode) as out:
            job.write_lines(out.fileno(), threads, block_literals)
    return AuxBlocks(job.aux_order(), job.combinations(), a.num_formula,
                     a.init_shift_variable, a.shift_pb_variable + a.shift_bx_variable)
