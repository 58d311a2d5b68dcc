"""The model's builder of its output formula.

Every encoded formula becomes a list of clause templates (lists of literal
texts) wrapped in dump jobs; jobs are queued and written in batches, or
written at once through the process pool; a build writes what is still
queued and assembles the CNF or WCNF file from the part files, or completes
the engine clause storage.

The temporary directory is shared with other models, threads, processes
and the files of killed runs: every file of a dump is claimed by exclusive
creation with the first free number (`claimed_files`), a build assembles
exactly the files of this container, in the order their names would have
in a directory of their own, and removes nothing else.
"""

import dataclasses
import errno
import itertools
import math
import os
import shutil

import zantor.velt_engine as ve
from zantor.velt_engine import bxpr as bx

from vorn_encoder.core import claimed_files
from vorn_encoder.core._compiled_dump import AuxBlocks, MappingChain, as_dict, ascii_compatible
from vorn_encoder.core.dumper import (
    DumpArgs,
    Many2OneDumper,
    One2ManyDumper,
    One2OneDumper,
    WriteType,
)
from vorn_encoder.interface.variables import Variable

# Block size of the part file copies.
_COPY_BLOCK = 1 << 24
# Entries from which a compiled job's auxiliary mapping stays arithmetic until
# it is read; a smaller one (a target's, say) is formed at once and merged as
# a dictionary.
_LAZY_AUX_ENTRIES = 1 << 12
# What os.sendfile raises where it cannot copy between these two files.
_NO_SENDFILE = {None, errno.EINVAL, errno.ENOSYS, errno.ENOTSOCK, errno.ENOTSUP,
                errno.EOPNOTSUPP, errno.EXDEV, errno.EBADF}


class FormulaContainer:
    """Clause templates, dump jobs, counters and the name-to-number mapping of one model."""

    __HARD_CONSTRAINT_DUMP_NAME_TEMPLATE = "part_{:05}.hcnf"
    __SOFT_CONSTRAINT_DUMP_NAME_TEMPLATE = "part_{:05}.scnf"
    __TARGET_DUMP_NAME = "target.tcnf"
    # The target's part file on disk: numbered like the part files, so that
    # models side by side (and a file a killed run left) each have their own.
    __TARGET_DUMP_NAME_TEMPLATE = "target_{:05}.tcnf"

    def __init__(self, tmp_dir, target_variables, shift_target_variable,
                 count_clauses_for_dump, use_storage):
        self._tmp_dir = tmp_dir
        self._count_clauses_for_dump = count_clauses_for_dump
        self._target_variables = target_variables
        self._cur_init_shift_variable = shift_target_variable
        self._num_formula = 0
        self._num_clauses = 0
        self._target_num_clauses = 0
        self._cur_index_file_hard_constr = 0
        self._cur_index_file_soft_constr = 0
        self._cur_count_clauses_hard_constraints = 0
        self._cur_count_clauses_soft_constraints = 0
        self._list_hard_constraint_dump_args = []
        self._list_soft_constraint_dump_args = []
        self._use_storage = use_storage
        self._cnf_stor = self.__create_cnf_storage()
        # a declared family's display names are formed when the mapping is
        # first read; its numbers are fixed now, as its map would be
        self._mappings = [_FamilyNames.of(variable) or variable.map
                          for variable in target_variables.values()]
        self.hard_weight = 1
        self.__forget_merged()
        # the files of the dumps that succeeded (absolute path -> the name
        # the file would have in a directory of its own): what a build
        # assembles, in the order of those names
        self._files = {}
        # per name template, the number from which the next claim looks
        self._free_from = {}

    # ----------------------------------------------------------------- reading

    @property
    def mapping(self):
        # a new dictionary for every reader, as a merge on every read gives
        return dict(self.__merged_mapping())

    def __merged_mapping(self):
        """The merge of `_mappings` in order, kept up to date between reads."""
        self.__take_in_parts()
        if self._merged is None:
            merged = {}
            for part in self._mappings:
                for piece in _pieces(part):
                    merged.update(_piece_dict(piece))
            self._merged = merged
        return self._merged

    def __forget_merged(self):
        """Start the merged view of `_mappings` afresh."""
        # entries of `_mappings` taken into the view, in order
        self._parts_taken = []
        # the merged mapping, once it has been read
        self._merged = None
        # declared families still unformed, and every dictionary part merged
        self._lazy_families = []
        self._dict_parts = {}
        self._dict_parts_largest = None
        # compiled jobs' auxiliary mappings kept as arithmetic, in order
        self._blocks = []
        self._blocks_largest = None
        # set when a key may stand in two places: the largest number then
        # comes from the merged mapping itself
        self._keys_overlap = False

    def __take_in_parts(self):
        """Bring the merged view up to the entries of `_mappings`."""
        parts, taken = self._mappings, self._parts_taken
        if len(parts) < len(taken) or any(a is not b for a, b in zip(parts, taken)):
            self.__forget_merged()
            taken = self._parts_taken
        for part in parts[len(taken):]:
            taken.append(part)
            for piece in _pieces(part):
                self.__take_in_piece(piece)

    def __take_in_piece(self, part):
        if type(part) is AuxBlocks and not part:
            return  # a job without auxiliaries adds nothing
        if type(part) is AuxBlocks and len(part) >= _LAZY_AUX_ENTRIES:
            if self._merged is not None:
                self._merged.update(part.materialise())
            self.__take_in_blocks(part)
            return
        part = _piece_dict(part) if not isinstance(part, _FamilyNames) else part
        if self._merged is not None:
            self._merged.update(part.names() if isinstance(part, _FamilyNames) else part)
        if isinstance(part, _FamilyNames):
            # an auxiliary key begins with "_", a family name never does
            if (any(f.name == part.name for f in self._lazy_families)
                    or any(key in part for key in self._dict_parts)):
                self._keys_overlap = True
            self._lazy_families.append(part)
        else:
            self.__take_in_dict(part)

    def __take_in_blocks(self, blocks):
        """Take in a compiled job's mapping without forming it.

        The largest number stays the largest of the parts as long as no key
        stands in two parts with two numbers; otherwise it comes from the
        merged mapping.
        """
        if (any(_renumbers(earlier, blocks) for earlier in self._blocks)
                or _renumbered_by(self._dict_parts, blocks)):
            self._keys_overlap = True
        self._blocks.append(blocks)
        largest = blocks.largest()
        if largest is not None:
            self._blocks_largest = (largest if self._blocks_largest is None
                                    else max(self._blocks_largest, largest))

    def __take_in_dict(self, part):
        if not part:
            return
        if any(_renumbered_by(part, blocks) for blocks in self._blocks):
            self._keys_overlap = True
        if self._lazy_families and not _all_auxiliary_keys(part):
            families = {f.name: f for f in self._lazy_families}
            if any(type(key) is not str or key.partition("[")[0] in families
                   and key in families[key.partition("[")[0]] for key in part):
                self._keys_overlap = True
        merged = self._dict_parts
        common = merged.keys() & part.keys()
        renumbered = any(merged[key] != part[key] for key in common)
        merged.update(part)
        if renumbered:
            # a later dump renumbered a key: its earlier number may be gone
            self._dict_parts_largest = max(merged.values())
        elif self._dict_parts_largest is None:
            self._dict_parts_largest = max(part.values())
        else:
            self._dict_parts_largest = max(self._dict_parts_largest, max(part.values()))

    def __largest_number(self):
        """The largest number of the mapping, or None when it is empty."""
        self.__take_in_parts()
        if self._keys_overlap:
            return max(self.__merged_mapping().values(), default=None)
        numbers = [f.largest() for f in self._lazy_families]
        numbers = [n for n in numbers if n is not None]
        if self._dict_parts:
            numbers.append(self._dict_parts_largest)
        if self._blocks_largest is not None:
            numbers.append(self._blocks_largest)
        return max(numbers, default=None)

    @property
    def num_clauses(self):
        return self._num_clauses

    def cnf_storage(self):
        return self._cnf_stor

    # ----------------------------------------------------------------- adding

    def add_hard_constraint(self, template_constraint, foralls, shift_pb_variable,
                            shift_bx_variable, write_type=WriteType.All, parallel=False):
        self.__add(template_constraint, None, foralls, shift_pb_variable,
                   shift_bx_variable, write_type, parallel, soft=False)

    def add_soft_formula(self, template_constraint, weights, foralls, shift_pb_variable,
                         shift_bx_variable, write_type=WriteType.All, parallel=False):
        # the weight limit exceeds the cost of violating every soft clause,
        # and each index combination instantiates every weight once more
        self.hard_weight += sum(weights) * _combinations(foralls)
        self.__add(template_constraint, list(weights), foralls, shift_pb_variable,
                   shift_bx_variable, write_type, parallel, soft=True)

    def add_target_constraint(self, template_constraint, foralls, shift_pb_variable,
                              shift_bx_variable, write_type=WriteType.All, parallel=False):
        if parallel:
            jobs, _, count = self.__parallel_add_constraint(
                template_constraint, None, foralls, shift_pb_variable, shift_bx_variable,
                write_type)
            dumper = One2ManyDumper
        else:
            job, _, count = self.__non_parallel_add_constraint(
                template_constraint, None, foralls, shift_pb_variable, shift_bx_variable,
                write_type)
            jobs = [job]
            dumper = One2OneDumper
        self.__dump(dumper, jobs, self.__TARGET_DUMP_NAME_TEMPLATE, None,
                    self.__TARGET_DUMP_NAME)
        if self._cnf_stor is not None:
            # the storage keeps the clauses of every target it received
            self._target_num_clauses += count
        else:
            self._target_num_clauses = count

    def __add(self, template_constraint, weights, foralls, shift_pb_variable,
              shift_bx_variable, write_type, parallel, soft):
        if parallel:
            jobs, used, count = self.__parallel_add_constraint(
                template_constraint, weights, foralls, shift_pb_variable, shift_bx_variable,
                write_type)
            template, index = self.__part_name_template(soft)
            self.__dump(One2ManyDumper, jobs, template, index)
            if soft:
                self._cur_index_file_soft_constr += 1
            else:
                self._cur_index_file_hard_constr += 1
        else:
            if soft:
                if self._cur_count_clauses_soft_constraints >= self._count_clauses_for_dump:
                    self.__dump_soft_constraints()
            elif self._cur_count_clauses_hard_constraints >= self._count_clauses_for_dump:
                self.__dump_hard_constraints()
            job, used, count = self.__non_parallel_add_constraint(
                template_constraint, weights, foralls, shift_pb_variable, shift_bx_variable,
                write_type)
            if soft:
                self._list_soft_constraint_dump_args.append(job)
                self._cur_count_clauses_soft_constraints += count
            else:
                self._list_hard_constraint_dump_args.append(job)
                self._cur_count_clauses_hard_constraints += count
        self._cur_init_shift_variable += used
        self._num_clauses += count
        self._num_formula += 1

    # ----------------------------------------------------------------- jobs

    @staticmethod
    def __bx2list_clauses(bx_clauses):
        def parsing_clause(clause):
            literals = clause.get_args() if isinstance(clause, bx.Or) else [clause]
            return [_literal_text(str(literal)) for literal in literals]

        clauses = bx_clauses.get_args() if isinstance(bx_clauses, bx.And) else [bx_clauses]
        return [parsing_clause(clause) for clause in clauses]

    def __make_job(self, templates, weights, foralls, shift_pb_variable, shift_bx_variable,
                   write_type, offset):
        return DumpArgs(
            template_constraint=templates,
            weights=weights,
            foralls=dict(foralls),
            write_type=write_type,
            num_formula=self._num_formula,
            init_shift_variable=self._cur_init_shift_variable,
            shift_pb_variable=shift_pb_variable,
            shift_bx_variable=shift_bx_variable,
            offset_shift_for_formula=offset,
            eval_state={name: variable.copy()
                        for name, variable in self._target_variables.items()},
            file_path=self._tmp_dir,
            open_mode="w",
            cnf_stor=self.__create_cnf_storage(),
        )

    def __non_parallel_add_constraint(self, template_constraint, weights, foralls,
                                      shift_pb_variable, shift_bx_variable, write_type):
        templates = self.__bx2list_clauses(template_constraint)
        job = self.__make_job(templates, weights, foralls, shift_pb_variable,
                              shift_bx_variable, write_type, 0)
        n = _combinations(foralls)
        return (job, n * (shift_pb_variable + shift_bx_variable),
                n * _written_clauses(templates, weights))

    def __parallel_add_constraint(self, template_constraint, weights, foralls,
                                  shift_pb_variable, shift_bx_variable, write_type):
        templates = self.__bx2list_clauses(template_constraint)
        c = len(templates)
        chunk_size = c // os.cpu_count() + 1
        jobs = []
        for start in range(0, c, chunk_size):
            chunk = templates[start:start + chunk_size]
            chunk_weights = None if weights is None else weights[start:start + chunk_size]
            offset = start * (shift_pb_variable + shift_bx_variable)
            jobs.append(self.__make_job(chunk, chunk_weights, foralls, shift_pb_variable,
                                        shift_bx_variable, write_type, offset))
        n = _combinations(foralls)
        return (jobs, n * (shift_pb_variable + shift_bx_variable),
                n * _written_clauses(templates, weights))

    # ----------------------------------------------------------------- dumps

    def __run_dump(self, dumper, jobs, name):
        """Dump the jobs, then take their mapping and storages in."""
        # a compiled job's mapping comes back unformed, merged in order when read
        mapping = dumper.dump(jobs, name)
        self._mappings.append(mapping)
        self.__cnf_stor_merge(jobs)

    def __dump(self, dumper, jobs, template, index, own_name=None):
        """Claim the files of one dump, dump the jobs into them, keep them.

        `template` names the part file; `index` is the container's own file
        index for it (its number in a directory of its own), or None with
        `own_name` for the target. A parallel dump claims one chunk file per
        job instead. A dump that fails leaves no file.
        """
        own_name = own_name or template.format(index)
        if self._cnf_stor is not None:
            self.__run_dump(dumper, jobs, own_name)
            return
        chunks = len(jobs) if dumper is One2ManyDumper else None
        number, paths = claimed_files.claim(
            self._tmp_dir, lambda n: _file_names(template.format(n), chunks),
            self._free_from.get(template, 0), make_missing_directory=True)
        self._free_from[template] = number + 1
        try:
            self.__run_dump(dumper, jobs, template.format(number))
        except BaseException:
            claimed_files.release(paths)
            raise
        self._files.update(zip(paths, _file_names(own_name, chunks)))

    def __dump_hard_constraints(self):
        if self._cur_count_clauses_hard_constraints > 0:
            self.__flush(self._list_hard_constraint_dump_args, False)
            self._cur_index_file_hard_constr += 1
            self._list_hard_constraint_dump_args = []
            self._cur_count_clauses_hard_constraints = 0

    def __dump_soft_constraints(self):
        if self._cur_count_clauses_soft_constraints > 0:
            self.__flush(self._list_soft_constraint_dump_args, True)
            self._cur_index_file_soft_constr += 1
            self._list_soft_constraint_dump_args = []
            self._cur_count_clauses_soft_constraints = 0

    def __flush(self, queue, soft):
        # The dumper rewrites the records' paths, so it gets copies: after a
        # failed flush the queue is as it was and a later flush starts afresh
        # (in a new part file, the jobs' storages new).
        jobs = [dataclasses.replace(job) for job in queue]
        try:
            self.__dump(Many2OneDumper, jobs, *self.__part_name_template(soft))
        except BaseException:
            for job in queue:
                job.cnf_stor = self.__create_cnf_storage()
            raise

    def __part_name_template(self, soft):
        """The name template of the next hard (soft) part file and its index."""
        if soft:
            return self.__SOFT_CONSTRAINT_DUMP_NAME_TEMPLATE, self._cur_index_file_soft_constr
        return self.__HARD_CONSTRAINT_DUMP_NAME_TEMPLATE, self._cur_index_file_hard_constr

    def __create_cnf_storage(self):
        return ve.wcnf_storage() if self._use_storage else None

    def __cnf_stor_merge(self, list_dump_args):
        if self._cnf_stor is None:
            return
        for job in list_dump_args:
            if job.cnf_stor is not None:
                self._cnf_stor.merge(job.cnf_stor)

    def __own_part_files(self, extension):
        # in the order of the names the files would have alone: the order
        # of a build in a directory of its own, whatever numbers they got
        return [path for path, name in sorted(self._files.items(), key=lambda item: item[1])
                if name.endswith(extension)]

    # ----------------------------------------------------------------- builds

    def build_cnf_formula(self, name_formula):
        self.__dump_hard_constraints()
        clause_count = self._num_clauses + self._target_num_clauses
        if self._cnf_stor is not None:
            self._cnf_stor.set_model_name(name_formula)
            self._cnf_stor.set_variable_count(self.__variable_count(default=0))
            self._cnf_stor.set_clause_count(clause_count)
            return
        # written beside the output and moved over it once complete: a
        # reader never sees half a file, a failure leaves an earlier one intact
        header = "p cnf {} {}\n".format(self.__variable_count(), clause_count)
        with claimed_files.replaced_on_success(name_formula + ".cnf") as out:
            out.write(header)
            for path in self.__own_part_files(".hcnf") + self.__own_part_files(".tcnf"):
                _append_file(path, out)

    def build_wcnf_formula(self, name_formula):
        self.__dump_hard_constraints()
        self.__dump_soft_constraints()
        if self._cnf_stor is not None:
            self._cnf_stor.set_model_name(name_formula)
            self._cnf_stor.set_variable_count(self.__variable_count(default=0))
            self._cnf_stor.set_clause_count(self._num_clauses)
            self._cnf_stor.set_weight_limit(self.hard_weight)
            return
        header = "p wcnf {} {}\n".format(self.__variable_count(), self._num_clauses)
        with claimed_files.replaced_on_success(name_formula + ".wcnf") as out:
            out.write(header)
            for path in self.__own_part_files(".hcnf"):
                _append_file(path, out, line_prefix="h ")
            for path in self.__own_part_files(".scnf"):
                _append_file(path, out)

    def __variable_count(self, default=None):
        largest = self.__largest_number()
        if largest is not None:
            return largest
        if default is not None:
            return default
        raise ValueError("The formula has no variable: its name-to-number mapping is empty")

    def reset_target(self):
        # a failed target dump left no file: the target's files are these
        target_files = [path for path, name in self._files.items() if name.endswith(".tcnf")]
        claimed_files.release(target_files)
        for path in target_files:
            del self._files[path]
        if self._cnf_stor is None:
            # the target's clauses left with its files
            self._target_num_clauses = 0

    def written_files(self):
        """Paths of every part file this container created and has not removed."""
        return sorted(self._files)


def _pieces(part):
    """The mappings a part of `_mappings` merges, in order."""
    if type(part) is MappingChain:
        return [piece for p in part.parts for piece in _pieces(p)]
    return [part]


def _piece_dict(piece):
    return piece.names() if isinstance(piece, _FamilyNames) else as_dict(piece)


def _renumbers(earlier, later):
    """Whether a key of `earlier` gets another number in `later` (both AuxBlocks)."""
    if earlier.num_formula != later.num_formula:
        return False
    common = min(earlier.combinations, later.combinations)
    if common <= 0:
        return False
    offsets = {(pbct, index): offset for pbct, index, offset in earlier.entries}
    for pbct, index, offset in later.entries:
        first = offsets.get((pbct, index))
        # combination k numbers a key init + k * step + offset in each
        if first is not None and (earlier.init + first != later.init + offset
                                  or common > 1 and earlier.step != later.step):
            return True
    return False


def _renumbered_by(part, blocks):
    """Whether a key of the dictionary `part` stands in `blocks` with another number."""
    for key in part:
        if type(key) is str and key[:1] == "_":
            number = blocks.number_of(key)
            if number is not None and number != part[key]:
                return True
    return False


def _literal_text(text):
    # a reference keeps its text with "-" for negation; an auxiliary name
    # is quoted so that the dumper's evaluation leaves it a text
    if "(" in text:
        return text.replace("~", "-")
    return "'" + text + "'"


def _file_names(name, chunks):
    """The files of a dump named `name`: itself, or (a number) its chunk files."""
    if chunks is None:
        return [name]
    return [One2ManyDumper.PARALLEL_NAME_TEMPLATE.format(idx, name) for idx in range(chunks)]


def _combinations(foralls):
    return math.prod(len(values) for values in foralls.values())


def _written_clauses(templates, weights):
    # a soft clause of weight 0 costs nothing to violate: it is not written
    if weights is None:
        return len(templates)
    return sum(1 for weight in weights if weight != 0)


try:
    from zantor.velt_engine._core.dump import family_names as _native_names
except ImportError:  # an engine built before the names were formed natively
    _native_names = None

_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1


def _fits_64_bits(*numbers):
    return all(n is None or _INT64_MIN <= n <= _INT64_MAX for n in numbers)


class _FamilyNames:
    """The display names of a declared family with their numbers, formed on demand.

    Holds what the family's `map` is made of (name, sizes, strides, first
    number) as it was when the container was created, and gives the same
    dictionary, key order included, without listing it to learn its largest
    number.
    """

    __slots__ = ("name", "sizes", "shifts", "st_shift")

    def __init__(self, name, sizes, shifts, st_shift):
        self.name = name
        self.sizes = sizes
        self.shifts = shifts
        self.st_shift = st_shift

    @classmethod
    def of(cls, variable):
        """The family of a template variable, or None for anything it cannot stand for."""
        if type(variable) is not Variable or type(variable.indexes) is not dict:
            return None
        name, st_shift = variable.name, variable.st_shift
        sizes, shifts = list(variable.indexes.values()), variable.shifts
        if (type(name) is not str or not name.isalpha() or type(st_shift) is not int
                or not all(type(size) is int and size >= 0 for size in sizes)
                or type(shifts) is not list):
            return None
        strides, stride = [], 1
        for size in sizes:
            strides.append(stride)
            stride *= size
        if shifts != strides or not all(type(shift) is int for shift in shifts):
            return None
        return cls(name, sizes, list(shifts), st_shift)

    def largest(self):
        """The largest number of the family, or None when it has no element."""
        if 0 in self.sizes:
            return None
        # strides are positive: the last element in key order has it
        return self.st_shift + sum((size - 1) * shift
                                   for size, shift in zip(self.sizes, self.shifts))

    def __contains__(self, key):
        if type(key) is not str or not key.startswith(self.name + "[") or not key.endswith("]"):
            return False
        inner = key[len(self.name) + 1:-1]
        texts = inner.split(", ") if self.sizes else ([] if inner == "" else None)
        if texts is None or len(texts) != len(self.sizes):
            return False
        for text, size in zip(texts, self.sizes):
            if not (text.isdigit() and text.isascii()) or str(int(text)) != text:
                return False
            if int(text) >= size:
                return False
        return True

    def names(self):
        """The dictionary the family's `map` gives: keys in product order, last index fastest."""
        name, sizes, shifts, st_shift = self.name, self.sizes, self.shifts, self.st_shift
        if (_native_names is not None and name.isascii()
                and _fits_64_bits(st_shift, self.largest(), math.prod(sizes), *sizes)):
            # formed in the engine: the keys' texts written in one buffer
            return _native_names(name, sizes, shifts, st_shift)
        if not sizes:
            return {name + "[]": st_shift}
        if 0 in sizes:
            return {}
        # the names and numbers of all indexes but the last, then the last one appended
        prefixes, bases = [name + "["], [st_shift]
        for size, shift in zip(sizes[:-1], shifts[:-1]):
            texts = [str(v) + ", " for v in range(size)]
            steps = [v * shift for v in range(size)]
            prefixes = [p + t for p in prefixes for t in texts]
            bases = [b + s for b in bases for s in steps]
        last, step = sizes[-1], shifts[-1]
        suffixes = [str(v) + "]" for v in range(last)]
        keys = [p + s for p in prefixes for s in suffixes]
        numbers = itertools.chain.from_iterable(range(b, b + last * step, step) for b in bases)
        return dict(zip(keys, numbers))


def _all_auxiliary_keys(part):
    """Whether every key is a text beginning with "_", which no family name does.

    The keys lie between the smallest and the largest in text order, so the
    two ends tell it without a loop in Python.
    """
    try:
        return min(part)[:1] == "_" and max(part)[:1] == "_"
    except TypeError:
        return False


def _append_file(path, out, line_prefix=""):
    """Append a part file to the open text file `out`, every line behind
    `line_prefix`: the bytes a text-mode copy line by line would give.

    Part files are ours: ASCII clause lines, each ending in "\n", so their
    bytes are their text wherever the output's encoding is ASCII-compatible
    and a line ends in "\n"; elsewhere the copy goes through text.
    """
    if os.linesep != "\n" or not ascii_compatible(out.encoding):
        with open(path) as part:
            if line_prefix:
                out.writelines(line_prefix + line for line in part)
            else:
                shutil.copyfileobj(part, out)
        return
    out.flush()
    target = out.buffer
    with open(path, "rb") as part:
        if not line_prefix:
            _copy_bytes(part, target)
            return
        prefix = line_prefix.encode("ascii")
        at_line_start = True
        while True:
            block = part.read(_COPY_BLOCK)
            if not block:
                break
            if at_line_start:
                target.write(prefix)
            at_line_start = block.endswith(b"\n")
            if at_line_start:
                block = block[:-1].replace(b"\n", b"\n" + prefix) + b"\n"
            else:
                block = block.replace(b"\n", b"\n" + prefix)
            target.write(block)


def _copy_bytes(part, target):
    """Copy the binary file `part` to the binary writer `target`, in the kernel where it can."""
    target.flush()
    offset = 0
    try:
        in_fd, out_fd = part.fileno(), target.fileno()
        while True:
            sent = os.sendfile(out_fd, in_fd, offset, _COPY_BLOCK)
            if sent == 0:
                return
            offset += sent
    except (AttributeError, OSError) as error:
        # a file system or platform without it: copy through a buffer,
        # unless it failed after writing or for a reason a buffer shares
        if offset or getattr(error, "errno", None) not in _NO_SENDFILE:
            raise
    part.seek(0)
    shutil.copyfileobj(part, target, _COPY_BLOCK)

