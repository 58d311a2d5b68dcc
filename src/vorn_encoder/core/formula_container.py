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

A dump is taken in as one step (`held_signals`): its part file joins the
formula together with its mapping, its storage, the counts and the queue
it empties. A signal handler that raises at any other moment (the host's
time-out among them) leaves the container as before the dump, and the next
build writes the same formula.
"""

import dataclasses
import errno
import math
import os
import shutil

import zantor.velt_engine as ve
from zantor.velt_engine._core.dump import ClauseTemplates
from zantor.velt_engine._core.dump import clause_templates as _clause_templates

from vorn_encoder._exceptions import BuildError, TargetError
from vorn_encoder.core import claimed_files
from vorn_encoder.core._compiled_dump import ascii_compatible
from vorn_encoder.core.dump_job import refuse_numbers_past_limit
from vorn_encoder.core.dumper import (
    DumpArgs,
    Many2OneDumper,
    One2ManyDumper,
    One2OneDumper,
    WriteType,
)
from vorn_encoder.core.held_signals import interruptible, uninterrupted
from vorn_encoder.core.name_mapping import NameMapping
from vorn_encoder.core.vorn_logger import log_e, refuse

# The weight limit of a WCNF is a 64-bit integer, in the file as in the storage.
LARGEST_WEIGHT_LIMIT = (1 << 63) - 1

# Block size of the part file copies.
_COPY_BLOCK = 1 << 24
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
        # the declared families' display names, fixed now, formed when read;
        # every dump's auxiliary mapping is added to it
        self._names = NameMapping(target_variables.values())
        self.hard_weight = 1
        # set by the first target: a later formula would take its numbers
        self._has_target = False
        # the files this container claimed and holds (absolute path -> the
        # name the file would have in a directory of its own); the model's
        # release removes them
        self._files = {}
        # those of them that a dump taken in wrote: what a build assembles,
        # in the order of their names
        self._formula_files = set()
        # per name template, the number from which the next claim looks
        self._free_from = {}
        # what names each queued formula in an error (by formula number)
        self._labels = {}

    # ----------------------------------------------------------------- reading

    @property
    def mapping(self):
        """The name-to-number mapping: kept up to date between reads, so a
        reader must not change it."""
        return self._names.merged()

    def mapping_is_empty(self):
        return self._names.empty()

    def fill_var_mapping(self, var_mapping):
        """Give the mapping to an engine variable mapping (`ve.var_mapping`)
        as the parts it is merged from: the engine forms only what it reads."""
        var_mapping.set_var_map_parts(self._names.engine_parts())

    def write_mapping(self, path, open_output=claimed_files.replaced_on_success):
        """Write the mapping file: the mapping pickled at the host's highest protocol.

        `open_output(path, mode)` opens the file (see `build_cnf_formula`).
        """
        self._names.write(path, open_output)

    def close_mapping(self):
        """Close what the mapping files keep open between builds."""
        self._names.close()

    @property
    def num_clauses(self):
        return self._num_clauses

    def cnf_storage(self):
        return self._cnf_stor

    # ----------------------------------------------------------------- adding

    def add_hard_constraint(self, template_constraint, foralls, shift_pb_variable,
                            shift_bx_variable, write_type=WriteType.All, parallel=False,
                            label=None):
        """`label` names the formula in an error met when its queued clauses are written."""
        self.__refuse_after_target()
        self.__refuse_numbers_past_limit(foralls, shift_pb_variable, shift_bx_variable)
        self.__add(template_constraint, None, foralls, shift_pb_variable,
                   shift_bx_variable, write_type, parallel, soft=False, label=label)

    def add_soft_formula(self, template_constraint, weights, foralls, shift_pb_variable,
                         shift_bx_variable, write_type=WriteType.All, parallel=False,
                         label=None):
        self.__refuse_after_target()
        self.__refuse_numbers_past_limit(foralls, shift_pb_variable, shift_bx_variable)
        weights = list(weights)
        # the weight limit exceeds the cost of violating every soft clause,
        # and each index combination instantiates every weight once more
        weight_limit = self.hard_weight + sum(weights) * _combinations(foralls)
        if weight_limit > LARGEST_WEIGHT_LIMIT:
            refuse(OverflowError,
                   "The weight limit of the soft constraints (1 plus every weight of every "
                   "index combination) would be " + str(weight_limit) + ", which does not fit "
                   "in 64 bits: use smaller weights")
        # counted once the formula is taken (a parallel dump may fail first)
        self.__add(template_constraint, weights, foralls, shift_pb_variable,
                   shift_bx_variable, write_type, parallel, soft=True, label=label,
                   on_taken=lambda: setattr(self, "hard_weight", weight_limit))

    def add_target_constraint(self, template_constraint, foralls, shift_pb_variable,
                              shift_bx_variable, write_type=WriteType.All, parallel=False):
        self.__refuse_numbers_past_limit(foralls, shift_pb_variable, shift_bx_variable)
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
        self._has_target = True

        def count_target():
            if self._cnf_stor is not None:
                # the storage keeps the clauses of every target it received
                self._target_num_clauses += count
            else:
                self._target_num_clauses = count

        self.__dump(dumper, jobs, self.__TARGET_DUMP_NAME_TEMPLATE, None,
                    self.__TARGET_DUMP_NAME, target=True, on_taken=count_target)

    def __refuse_after_target(self):
        # a target takes the formula number and the first auxiliary number of
        # the next formula, and takes them again at every build
        if self._has_target:
            raise TargetError("A formula cannot be added after a target: it would "
                              "take the target's auxiliary numbers")

    def __refuse_numbers_past_limit(self, foralls, shift_pb_variable, shift_bx_variable):
        # checked before anything is queued or written: the numbers a formula
        # takes are known when it is added
        refuse_numbers_past_limit(
            "The auxiliary variables of the formula", self._cur_init_shift_variable,
            _combinations(foralls) * (shift_pb_variable + shift_bx_variable))

    def __add(self, template_constraint, weights, foralls, shift_pb_variable,
              shift_bx_variable, write_type, parallel, soft, label=None, on_taken=None):
        """Queue the formula, or dump it at once (`parallel`); it is counted,
        and `on_taken` runs, in the same step as it is taken."""
        if parallel:
            jobs, used, count = self.__parallel_add_constraint(
                template_constraint, weights, foralls, shift_pb_variable, shift_bx_variable,
                write_type)

            def count_formula():
                if soft:
                    self._cur_index_file_soft_constr += 1
                else:
                    self._cur_index_file_hard_constr += 1
                self.__count(used, count, on_taken)

            self.__dump(One2ManyDumper, jobs, *self.__part_name_template(soft),
                        on_taken=count_formula)
            return
        if soft:
            if self._cur_count_clauses_soft_constraints >= self._count_clauses_for_dump:
                self.__dump_soft_constraints()
        elif self._cur_count_clauses_hard_constraints >= self._count_clauses_for_dump:
            self.__dump_hard_constraints()
        job, used, count = self.__non_parallel_add_constraint(
            template_constraint, weights, foralls, shift_pb_variable, shift_bx_variable,
            write_type)
        with uninterrupted():
            if label is not None:
                self._labels[job.num_formula] = label
            if soft:
                self._list_soft_constraint_dump_args.append(job)
                self._cur_count_clauses_soft_constraints += count
            else:
                self._list_hard_constraint_dump_args.append(job)
                self._cur_count_clauses_hard_constraints += count
            self.__count(used, count, on_taken)

    def __count(self, used, count, on_taken):
        self._cur_init_shift_variable += used
        self._num_clauses += count
        self._num_formula += 1
        if on_taken is not None:
            on_taken()

    # ----------------------------------------------------------------- jobs

    @staticmethod
    def __bx2list_clauses(bx_clauses):
        # one clause template per argument of a conjunction (else one), one
        # literal text per argument of a disjunction (else one); formed in the
        # engine, which makes the text of each distinct literal once; a
        # comparison's templates come formed from its clauses already
        if isinstance(bx_clauses, ClauseTemplates):
            return bx_clauses
        return _clause_templates(bx_clauses)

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

    def __take_in(self, jobs, mappings, paths, target=False):
        """Take the mappings, storages and files of a dump into the formula:
        within the step that counts it."""
        for mapping in mappings:
            # a compiled job's mapping comes back unformed, formed when it is read
            self._names.add(mapping, target)
        self.__cnf_stor_merge(jobs)
        self._formula_files.update(paths)

    def __dump(self, dumper, jobs, template, index, own_name=None, target=False,
               on_taken=None):
        """Claim the files of one dump, dump the jobs into them, take them in.

        `template` names the part file; `index` is the container's own file
        index for it (its number in a directory of its own), or None with
        `own_name` for the target. A parallel dump claims one chunk file per
        job instead. A dump that fails leaves no file; `on_taken` counts one
        that succeeds, in the step that takes it in.
        """
        own_name = own_name or template.format(index)
        chunks = len(jobs) if dumper is One2ManyDumper else None
        name, paths = self.__claim(template, own_name, chunks)
        taken = False
        try:
            with interruptible():
                mapping = dumper.dump(jobs, name or own_name)
            with uninterrupted():
                self.__take_in(jobs, [mapping], paths, target)
                if on_taken is not None:
                    on_taken()
                taken = True
        except BaseException:
            # a signal kept back to the end of the step finds the dump taken
            if not taken:
                self.__drop(paths)
            raise

    def __claim(self, template, own_name, chunks=None):
        """Claim the part file `template` with the first free number, or its
        `chunks` chunk files, and keep them under `own_name`; the part name
        the dumper is given and the paths. In storage mode nothing is
        claimed: (None, [])."""
        if self._cnf_stor is None:
            # kept from the moment they exist: whenever the build stops, the
            # model's release removes them, or `__drop` does
            with uninterrupted():
                number, paths = claimed_files.claim(
                    self._tmp_dir, lambda n: _file_names(template.format(n), chunks),
                    self._free_from.get(template, 0), make_missing_directory=True)
                self._files.update(zip(paths, _file_names(own_name, chunks)))
                self._free_from[template] = number + 1
                return template.format(number), paths
        return None, []

    def __drop(self, paths):
        """Remove part files of a dump that did not get written."""
        with uninterrupted():
            claimed_files.release(paths)
            for path in paths:
                self._files.pop(path, None)
                self._formula_files.discard(path)

    def __dump_hard_constraints(self, at_build=False):
        if self._cur_count_clauses_hard_constraints > 0:
            self.__report_unwritten(self.__flush(soft=False), at_build)

    def __dump_soft_constraints(self, at_build=False):
        if self._cur_count_clauses_soft_constraints > 0:
            self.__report_unwritten(self.__flush(soft=True), at_build)

    def __report_unwritten(self, failures, at_build):
        """A formula whose clauses could not be written stays queued, counted
        and in the model: a build that meets it refuses, and so does every
        later one until its clauses are written. A flush on the way, when a
        formula is added, only logs it: that formula is not the one at fault."""
        if not failures:
            return
        message = ("The clauses of " + "; ".join(
            self.__label(job) + " (" + type(error).__name__ + ": " + str(error) + ")"
            for job, error in failures)
            + " could not be written: "
            + ("the build refuses until they are" if at_build
               else "they stay queued, and the build writes them or refuses"))
        log_e(message)
        if at_build:
            raise BuildError(message) from failures[0][1]

    def __label(self, job):
        label = self._labels.get(job.num_formula)
        return str(label) if label is not None else "formula " + str(job.num_formula)

    def __flush(self, soft):
        """Write the queued hard (soft) jobs into one part file; the (job,
        error) of each job that could not be written, in queue order, which
        stay queued."""
        queue = (self._list_soft_constraint_dump_args if soft
                 else self._list_hard_constraint_dump_args)
        # The dumper rewrites the records' paths, so it gets copies: a job
        # that failed is queued as it was and a later flush starts afresh
        # (in a new part file, the job's storage new).
        jobs = [dataclasses.replace(job) for job in queue]
        template, index = self.__part_name_template(soft)
        own_name = template.format(index)
        name, paths = self.__claim(template, own_name)
        taken = False
        try:
            try:
                with interruptible():
                    mapping = Many2OneDumper.dump(jobs, name or own_name)
                written, mappings, failures = jobs, [mapping], []
            except OSError:
                # a write that failed: written one by one, the jobs that can be
                # are, and the others stay queued
                written, mappings, failures = self.__flush_each(queue, name or own_name, paths)
            with uninterrupted():
                self.__take_in(written, mappings, paths)
                left = [job for job, _ in failures]
                unwritten = {job.num_formula for job in left}
                for job in queue:
                    if job.num_formula not in unwritten:
                        self._labels.pop(job.num_formula, None)
                if soft:
                    self._cur_index_file_soft_constr += 1
                    self._list_soft_constraint_dump_args = left
                    self._cur_count_clauses_soft_constraints = _queued_clauses(failures)
                else:
                    self._cur_index_file_hard_constr += 1
                    self._list_hard_constraint_dump_args = left
                    self._cur_count_clauses_hard_constraints = _queued_clauses(failures)
                taken = True
        except BaseException:
            # anything else (a clause text that cannot be evaluated, the
            # host's own handler) is the caller's, the queue as it was; a
            # signal kept back to the end of the step finds the flush taken
            if not taken:
                self.__drop(paths)
                for job in queue:
                    job.cnf_stor = self.__create_cnf_storage()
            raise
        return failures

    def __flush_each(self, queue, name, paths):
        """Write the queued jobs one by one: a job that fails leaves nothing
        in the part file and takes none of the others down. The jobs written,
        their mappings, and the (job, error) of each that failed."""
        path = paths[0] if paths else None
        if path is not None:
            os.truncate(path, 0)
        written, mappings, failures = [], [], []
        for job in queue:
            job.cnf_stor = self.__create_cnf_storage()
            size = os.path.getsize(path) if path is not None else 0
            copy = dataclasses.replace(job)
            try:
                with interruptible():
                    mapping = Many2OneDumper.dump([copy], name)
            except OSError as error:
                if path is not None:
                    os.truncate(path, size)
                job.cnf_stor = self.__create_cnf_storage()
                failures.append((job, error))
            else:
                written.append(copy)
                mappings.append(mapping)
        return written, mappings, failures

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
                if name.endswith(extension) and path in self._formula_files]

    # ----------------------------------------------------------------- builds

    def write_queued_hard_constraints(self):
        """Write the queued hard formulas now, as a CNF build does first."""
        self.__dump_hard_constraints(at_build=True)

    def build_cnf_formula(self, name_formula, open_output=claimed_files.replaced_on_success):
        """Write the queued hard formulas, then the CNF file (file mode) or
        the storage's name and counts.

        `open_output(path, mode)` opens the output file: by default it
        replaces an earlier file once complete; a build that writes a
        mapping file too puts both in place together (`output_pair`).
        """
        self.__dump_hard_constraints(at_build=True)
        clause_count = self._num_clauses + self._target_num_clauses
        if self._cnf_stor is not None:
            self._cnf_stor.set_model_name(name_formula)
            self._cnf_stor.set_variable_count(self.__variable_count(default=0))
            self._cnf_stor.set_clause_count(clause_count)
            return
        # written beside the output and moved over it once complete: a
        # reader never sees half a file, a failure leaves an earlier one intact
        header = "p cnf {} {}\n".format(self.__variable_count(), clause_count)
        parts = self.__own_part_files(".hcnf") + self.__own_part_files(".tcnf")
        with open_output(name_formula + ".cnf", "w") as out, interruptible():
            out.write(header)
            for path in parts:
                _append_file(path, out)

    def build_wcnf_formula(self, name_formula, open_output=claimed_files.replaced_on_success):
        """As `build_cnf_formula`, for the WCNF file and the soft formulas too."""
        self.__dump_hard_constraints(at_build=True)
        self.__dump_soft_constraints(at_build=True)
        if self._cnf_stor is not None:
            self._cnf_stor.set_model_name(name_formula)
            self._cnf_stor.set_variable_count(self.__variable_count(default=0))
            self._cnf_stor.set_clause_count(self._num_clauses)
            self._cnf_stor.set_weight_limit(self.hard_weight)
            return
        header = "p wcnf {} {}\n".format(self.__variable_count(), self._num_clauses)
        hard, soft = self.__own_part_files(".hcnf"), self.__own_part_files(".scnf")
        with open_output(name_formula + ".wcnf", "w") as out, interruptible():
            out.write(header)
            for path in hard:
                _append_file(path, out, line_prefix="h ")
            for path in soft:
                _append_file(path, out)

    def __variable_count(self, default=None):
        largest = self._names.largest()
        if largest is not None:
            return largest
        if default is not None:
            return default
        raise ValueError("The formula has no variable: its name-to-number mapping is empty")

    def reset_target(self):
        with uninterrupted():
            # a failed target dump left no file: the target's files are these
            target_files = [path for path, name in self._files.items() if name.endswith(".tcnf")]
            self.__drop(target_files)
            # the next target takes the first free number again: the names stay few
            self._free_from.pop(self.__TARGET_DUMP_NAME_TEMPLATE, None)
            if self._cnf_stor is None:
                # the target's clauses left with its files
                self._target_num_clauses = 0

    def written_files(self):
        """Paths of every part file this container created and has not removed."""
        return sorted(self._files)


def _file_names(name, chunks):
    """The files of a dump named `name`: itself, or (a number) its chunk files."""
    if chunks is None:
        return [name]
    return [One2ManyDumper.PARALLEL_NAME_TEMPLATE.format(idx, name) for idx in range(chunks)]


def _queued_clauses(failures):
    return sum(_combinations(job.foralls) * _written_clauses(job.template_constraint, job.weights)
               for job, _ in failures)


def _combinations(foralls):
    return math.prod(len(values) for values in foralls.values())


def _written_clauses(templates, weights):
    # a soft clause of weight 0 costs nothing to violate: it is not written
    if weights is None:
        return len(templates)
    return sum(1 for weight in weights if weight != 0)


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

