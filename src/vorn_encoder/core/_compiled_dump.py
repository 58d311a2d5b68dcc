"""Compiled execution of dump jobs.

`try_dump(job)` runs a dump job in the engine's compiled instantiation and
returns its auxiliary mapping, or returns None, having written nothing, when
the job holds anything the compiled path does not reproduce exactly; the
caller then runs the job through the evaluator. The result never depends on
which path ran: the same clause lines, storage clauses, mapping, warnings and
errors (a refused reference raises the template variable's own error, after
the same partial output).

`try_dump_all(jobs)` does the same for the jobs of a parallel dump, in the
calling process with each job spread over threads instead of a worker
process, when every job is taken.

On more than one thread the combinations go in blocks that free threads fill
and the calling engine thread hands over strictly in order, so the output is
the serial output byte for byte; a large auxiliary mapping is formed in this
thread while the clauses are written.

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
from typing import Optional, Sequence

from vorn_encoder.core.dumper import DumpArgs, WriteType
from vorn_encoder.interface.variables import Variable

try:
    import zantor.velt_engine as _ve
    from zantor.velt_engine._core import dump as _native
except ImportError:  # an engine built without the compiled dump
    _native = None

_package_logger = logging.getLogger("vorn_encoder")

# Numbers a file line can take; the engine storage keeps 32-bit literals.
_FILE_NUMBER_LIMIT = (1 << 62) - 1
_STORAGE_NUMBER_LIMIT = (1 << 31) - 1
_INT64 = 1 << 63
_LONGEST_RANGE = 1 << 27

# Threads a large job is spread over; 1 keeps everything in the calling thread.
threads = os.cpu_count() or 1
# Literals per block of combinations that a thread fills and hands over.
block_literals = 1 << 16
# Entries from which a mapping is formed while another thread writes the clauses.
_OVERLAPPED_MAPPING = 1 << 12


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
        if type(name) is not str or type(value) is not Variable or name in index_names:
            continue
        sizes = list(value.indexes.values()) if type(value.indexes) is dict else None
        shifts = value.shifts
        if (sizes is None or type(shifts) is not list or len(sizes) != len(shifts)
                or not _is_int(value.st_shift)
                or not all(_is_int(v) and 0 <= v < _INT64 >> 1 for v in sizes + shifts)
                or not 0 < value.st_shift < _INT64 >> 1):
            continue
        families.append((name, value.st_shift, sizes, list(shifts)))
    return families


def _compile(a: DumpArgs):
    if _native is None or _package_logger.isEnabledFor(logging.DEBUG):
        return None
    if a.write_type is not WriteType.All and a.write_type is not WriteType.Part:
        return None
    templates = a.template_constraint
    if type(templates) not in (list, tuple):
        return None
    for clause in templates:
        if type(clause) not in (list, tuple) or not all(type(t) is str for t in clause):
            return None
    weights = a.weights
    storage = a.cnf_stor
    if storage is None:
        if a.open_mode not in ("w", "a") or type(a.file_path) is not str:
            return None
        limit = _FILE_NUMBER_LIMIT
    elif type(storage) is _ve.wcnf_storage:
        limit = _STORAGE_NUMBER_LIMIT
    else:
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
    return _native.CompiledDumpJob.compile(
        [list(clause) for clause in templates], weights, names, values,
        _families(a.eval_state, set(names)), a.num_formula, a.init_shift_variable,
        a.shift_pb_variable, a.shift_bx_variable, a.write_type is WriteType.All, limit)


def _ascii_compatible(encoding) -> bool:
    try:
        return codecs.lookup(encoding).name in ("utf-8", "ascii", "latin-1", "iso8859-1",
                                                 "iso8859-15", "cp1252")
    except LookupError:
        return False


def _raise_refused(a: DumpArgs, failure):
    """Raise the template variable's own error for the refused literal."""
    k, c, p = failure
    names = list(a.foralls)
    binding = {}
    for name in reversed(names):
        values = a.foralls[name]
        k, position = divmod(k, len(values))
        binding[name] = values[position]
    namespace = dict(a.eval_state)
    namespace.update(binding)
    text = a.template_constraint[c][p]
    eval(compile(text, "<literal>", "eval"), namespace)
    raise RuntimeError("compiled dump: literal {!r} was refused but evaluates".format(text))


def try_dump(a: DumpArgs) -> Optional[dict]:
    """Run the job compiled and return its mapping; None when declined."""
    job = _compile(a)
    if job is None or (a.cnf_stor is None and not _ascii_compatible(_file_encoding())):
        return None
    return _run(a, job, a.cnf_stor)


def try_dump_all(jobs: Sequence[DumpArgs]) -> Optional[dict]:
    """Run the jobs of a parallel dump here, in record order, each spread over
    threads; returns their merged mapping, or None, having run nothing, when
    any job is declined (then all of them go to the worker process).

    The records carry their final file paths; each job writes its own file or
    fills a copy of its storage, as the worker would: the records get their
    filled storages only once every job has succeeded.
    """
    if any(a.cnf_stor is None for a in jobs) and not _ascii_compatible(_file_encoding()):
        return None
    compiled = [_compile(a) for a in jobs]
    if any(job is None for job in compiled):
        return None
    merged = {}
    filled = []
    for a, job in zip(jobs, compiled):
        storage = None if a.cnf_stor is None else pickle.loads(pickle.dumps(a.cnf_stor))
        merged.update(_run(a, job, storage))
        filled.append(storage)
    for a, storage in zip(jobs, filled):
        if storage is not None:
            a.cnf_stor = storage
    return merged


def _file_encoding():
    # what open() takes for a text file without an encoding argument
    return locale.getpreferredencoding(False)


def _run(a: DumpArgs, job, storage) -> dict:
    failure = job.first_failure(threads) if job.may_fail() else None
    if failure is None and threads > 1 and job.aux_count() >= _OVERLAPPED_MAPPING:
        # the clauses go out on the engine's threads while the mapping is formed here
        if storage is not None:
            return job.append_to_and_map(storage, threads, block_literals)
        with open(a.file_path, a.open_mode) as out:
            return job.write_lines_and_map(out.fileno(), threads, block_literals)
    # the evaluator of WriteType.All refuses before the first clause
    stop = None if failure is None or a.write_type is WriteType.All else failure
    emit = failure is None or stop is not None
    if storage is not None:
        if emit:
            job.append_to(storage, stop, threads, block_literals)
    else:
        with open(a.file_path, a.open_mode) as out:
            if emit:
                job.write_lines(out.fileno(), stop, threads, block_literals)
    if failure is not None:
        _raise_refused(a, failure)
    return job.aux_mapping()
