"""The model: declarations, formula namespace, constraints, target, soft constraints and builds."""

import builtins
import contextlib
import functools
import itertools
import logging
import numbers
import os
import re
import traceback

import zantor.velt_engine as ve
from zantor.velt_engine import bxpr as bx
from zantor.velt_engine import pbct as pb
from zantor.velt_engine._core.dump import ClauseTemplates

from .._exceptions import BuildError, FormulaError, TargetError, VariableError
from ..core import claimed_files, output_pair, termination
from ..core.held_signals import host_handlers_held, interruptible, step, uninterrupted
from ..core.dump_job import refuse_numbers_past_limit
from ..core.dumper import WriteType
from ..core.formula_container import FormulaContainer
from ..core.formulapb import FormulaPB
from ..core.manager import Manager
from ..core.pboperations import Sum as _PBSum
from ..core.variable import Variable as _CoreVariable
from ..core.vorn_logger import *  # noqa: F401,F403 (log_c, log_e, log_w, log_i, log_d)
from ..core.vorn_logger import refuse
from .call_site import call_site, outer_frame
from .comparison_places import may_misplace_comparison, misplaced_comparison
from .expressions import Expression
from .hidden_entries import hiding_use
from .instantiation_check import (AUXILIARY_PREFIXES, check_foralls, check_references,
                                 check_write_type, family_sizes, support_references,
                                 written_references)
from .leaf_list_text import read_comparison, term_references
from .plain_values import is_plain_name, unplain_name_message
from .variables import Index, Variable

_package_logger = logging.getLogger("vorn_encoder")

# The file of this module as the interpreter records it in code objects: frames
# from it belong to the model itself, not to the caller whose line we report.
_THIS_FILE = (lambda: None).__code__.co_filename


def _processor_count():
    return os.cpu_count() or 1


def _host_handlers_held(method):
    """The method is one step for every signal handler, the host's own
    included (`held_signals`): a handler acts where its long work is open
    to it, or as it returns, and what it raises leaves the model as a call
    that failed does."""
    # written here, not called through a helper: the frames of this module
    # are the model's own when it names the caller's line
    @functools.wraps(method)
    def held(self, *args, **kwargs):
        with step, host_handlers_held():
            return method(self, *args, **kwargs)
    return held


# Every model has an identity of its own, which its families hand on to the
# expressions written with them (see Expression._models).
_MODEL_IDENTITIES = itertools.count(1)


class Model:
    """Main class of pseudo-boolean model"""

    __MAPPING_TEMPLATE = "{}_mapping.pckl"
    __EXPRESSION_FORMULA_RE = re.compile(r"(.*),\sline\s(\d+),(.*)\n(.*)")
    __BXPR_AUX, __PBCT_AUX = AUXILIARY_PREFIXES
    __TO_BX = ".to_bx(manager)"

    @_host_handlers_held
    def __init__(self, vmanager, params, name):
        """Initializes an instance of model.

        :param vmanager: the engine manager (ve.manager) that receives the clause
            storage and the witness interpreter of every build in storage mode
        :param params: settings: "min_clauses_for_parallel" (default 1) and
            "use_storage" (default True; False writes CNF/WCNF files)
        :param name: the model name, base name of the output and mapping files
        """
        self._identity = next(_MODEL_IDENTITIES)
        self._velt_manager = vmanager
        self._model_name = name
        self._temporary_dir = "tmp"
        self._min_clauses_for_parallel = 1
        if "min_clauses_for_parallel" in params:
            self._min_clauses_for_parallel = params["min_clauses_for_parallel"]
        self._use_storage = True
        if "use_storage" in params:
            self._use_storage = params["use_storage"]

        # Remember where "tmp" is: on release we remove only what this model
        # wrote, and the directory only if this process made it.
        self._temporary_dir_path = os.path.abspath(self._temporary_dir)
        if not self._use_storage:
            # other models, threads and processes may make it at the same time
            with uninterrupted():
                claimed_files.make_directory(self._temporary_dir)
                _take_temporary_dir(self._temporary_dir_path, self._identity)
                claimed_files.take_directory(self._temporary_dir_path)
                self._holds_temporary_dir = True
            self.__sweep_temporary_dir()

        self._formula_container = None
        self._used_vars = set()
        self._manager = Manager()
        self._variables = {}
        self._indexes = {}
        self._formulas_dir = {
            "Sum": _PBSum,
            "FormulaPB": FormulaPB,
            "bx": bx,
            "pb": pb,
            "manager": self._manager,
        }
        self._shift_target_variable = 1
        self._is_wcnf = None
        self._template_target = None
        self._target_write_type = None
        self._target_parallel = None
        # Set once a target's clauses went into the clause storage: the storage
        # only grows, so it can hold one border's target only.
        self._target_in_storage = False

    def __del__(self):
        container = getattr(self, "_formula_container", None)
        if container is not None:
            container.close_mapping()
        self.__release_temporary_dir()

    def get_name(self):
        return self._model_name

    # ------------------------------------------------------------------
    # Declarations
    # ------------------------------------------------------------------

    def get_variables(self, name, **dims):
        """Provides variables for writing expressions.

        :param name: the family name, letters only
        :param dims: each dimension as a keyword: its name and its size
        :return: the template variable of the family
        """
        if not name or not name.isalpha():
            refuse(ValueError, "Variable must have a non-empty name containing only letters")
        if not is_plain_name(name):
            # letters only, yet a keyword (lambda, None) or a name the host's
            # parser reads as another one (the micro sign as the Greek mu)
            refuse(ValueError, unplain_name_message("Variable", name))
        if name in self._used_vars:
            refuse(VariableError, "Variable named " + name + " is already in use")
        if self._formula_container is not None:
            # The container took the next free number and the families' maps
            # when it was made: a later family would collide with auxiliaries.
            refuse(VariableError,
                   "Variable named " + name + " cannot be declared after the first formula "
                   "was added; declare every variable before adding formulas")
        for dim_name, size in dims.items():
            if not isinstance(size, numbers.Integral):
                # checked before anything is registered: a float would shift
                # every later number, a text fail half-way through
                refuse(TypeError, "Dimension " + dim_name + " of variable " + name
                       + " must have an integer size, got " + repr(size))
            if size < 0:
                refuse(ValueError, "Dimension " + dim_name + " of variable " + name
                       + " must have a non-negative size, got " + str(size))

        count = 1
        for size in dims.values():
            count *= size
        # refused where it is declared: a clause over it could not be written
        refuse_numbers_past_limit("Variable named " + name, self._shift_target_variable, count)

        self._used_vars.add(name)
        self._manager.registration_generator_variables(name)
        variable = Variable(name, dims, self._shift_target_variable, self._identity)
        self._variables[name] = variable
        self._shift_target_variable += count
        log_i("new variable: " + name + "[" + str(dims) + "]")
        return variable

    def get_indexes(self, indexes):
        """Provides indexes for writing expressions.

        :param indexes: a sequence of index names
        :return: the Index for a single name, else the list of them in order
        """
        if len(indexes) == 0:
            refuse(ValueError,
                   "The indexes parameter must contain a non-empty sequence of index names")
        result = []
        for index_name in indexes:
            if index_name == self.__BXPR_AUX or index_name == self.__PBCT_AUX:
                refuse(VariableError, "Names '" + self.__BXPR_AUX + "' and '" + self.__PBCT_AUX
                       + "' are reserved. Change the name to a valid one")
            if not is_plain_name(index_name):
                # the name is pasted into expression texts, which are evaluated
                refuse(ValueError, unplain_name_message("Index", index_name))
            if index_name in self._used_vars:
                refuse(VariableError, "Index named " + index_name + " is already in use")
            index = Index(index_name)
            self._indexes[index_name] = index
            result.append(index)
        return result if len(result) > 1 else result[0]

    # ------------------------------------------------------------------
    # Hard constraints
    # ------------------------------------------------------------------

    @_host_handlers_held
    def add_constraint(self, constraint, write_type=WriteType.All, parallel=False, **foralls):
        """Adds hard constraint to the model.

        :param constraint: an Expression, a Boolean formula over the model's variables
        :param write_type: how the clause template is instantiated (WriteType)
        :param parallel: ask for writing the clauses through the process pool
        :param foralls: each free index as a keyword with its sequence of values
        """
        if not isinstance(constraint, Expression):
            refuse(TypeError,
                   "Variable 'constraint' must contain only objects of type 'Expression'")
        if self._is_wcnf is not None:
            if self._is_wcnf:
                refuse(TargetError, "Soft constraint has already been defined")
            refuse(TargetError, "Target has already been defined")
        log_d(str(constraint))
        log_d(str(foralls))
        log_d("Building template restriction")
        self.__refuse_foreign(constraint)
        self.__refuse_misplaced(constraint)
        self.__refuse_unless(check_write_type, write_type, log=log_c)
        foralls = self.__refuse_unless(check_foralls, foralls, self._variables)
        with self.__writing_files():
            self.__write_hard_constrain(constraint, write_type, parallel, foralls)

    def __write_hard_constrain(self, constraint, write_type, parallel, foralls):
        self.__init_formula_container()
        try:
            self.__encode_hard_constraint(constraint, write_type, parallel, foralls,
                                          call_site("constraint", _THIS_FILE))
        finally:
            # also after a failure: the next formula starts from an empty registry
            self._manager.reset()

    def __encode_hard_constraint(self, constraint, write_type, parallel, foralls, label):
        text = str(constraint)
        with interruptible():
            encoded = self.__encoded_comparison(constraint, text)
            if encoded is None:
                encoded = self.__encoded_formula(text)
        template, shift_pb_variable, shift_bx_variable, truth = encoded

        if truth is False:
            source, line = self.__calling_line()
            refuse(FormulaError,
                   "Contradiction was detected in formula " + source + ", line " + line)
        self.__check_written_references(foralls)
        if truth is True:
            source, line = self.__calling_line()
            log_w("Redundant constraint was detected in formula " + source + ", line " + line)
            return
        self._formula_container.add_hard_constraint(
            template, foralls, shift_pb_variable, shift_bx_variable, write_type,
            self.__parallel_decision(parallel, template), label=label)

    def __encoded_formula(self, text, hard=True, log=log_d):
        """(template, pseudo-Boolean and Tseytin auxiliaries, truth).

        The truth is False or True for a template that is a constant, else None.
        """
        formula = self.__evaluate(text)
        if hard:
            if isinstance(formula, _CoreVariable):
                formula = formula.to_bx()
            if (self._manager.cnt_pbvar and may_misplace_comparison(text)
                    and misplaced_comparison(formula)):
                refuse(FormulaError,
                       "A pseudo-Boolean comparison can be used only where it must hold (under "
                       "and, or, the branches of IfThenElse, the right side of Implication), "
                       "not under a negation, Xor, Equiv, the left side of Implication or the "
                       "condition of IfThenElse: negate the comparison itself instead "
                       "(S <= k - 1 for ~(S >= k))")
        template = formula.tseytin(self._manager.bx_context, self.__BXPR_AUX)
        log("Enumerating utility variables")
        shift_pb_variable = self._manager.cnt_pbvar
        shift_bx_variable, _ = support_references(template, self.__BXPR_AUX, self._variables)
        truth = (False if isinstance(template, bx.Zero)
                 else True if isinstance(template, bx.One) else None)
        return template, shift_pb_variable, shift_bx_variable, truth

    def __encoded_comparison(self, constraint, text, log=log_d):
        """`__encoded_formula` of a constraint that is one comparison, its clauses taken as
        clause templates straight from the encoder; None for any other constraint.

        The comparison's formula is a conjunction of clauses, which needs no
        Tseytin auxiliaries and no check of its places: the engine forms the
        same templates, names and counts from the encoder's clauses without
        building a formula node per clause. The debug log shows that formula,
        so it is built then.
        """
        if (not constraint._comparison or not text.endswith(self.__TO_BX)
                or _package_logger.isEnabledFor(logging.DEBUG)):
            return None
        self.__refuse_hiding(text)
        text = text[:-len(self.__TO_BX)]
        namespace = self.__namespace()
        # a long list of leaves is read without compiling its text
        comparison = read_comparison(text, namespace)
        if comparison is None:
            comparison = eval(text, namespace)
        if type(comparison) is not FormulaPB:
            self._manager.reset()  # not the comparison it was made as: the usual road
            return None
        truth, templates, shift_bx_variable, _ = comparison.to_clause_templates(
            self._manager, self.__BXPR_AUX, list(AUXILIARY_PREFIXES),
            family_sizes(self._variables))
        log("Enumerating utility variables")
        return templates, self._manager.cnt_pbvar, shift_bx_variable, truth

    # ------------------------------------------------------------------
    # Target and soft constraints
    # ------------------------------------------------------------------

    @property
    def use_target(self):
        """Is the target set in the model"""
        return self._is_wcnf is not None and not self._is_wcnf

    @_host_handlers_held
    def add_target(self, target, write_type=WriteType.All, parallel=False):
        """Adds target to the model.

        :param target: a pseudo-Boolean term without border (a soft Expression)
        :param write_type: how the target's clause template is instantiated
        :param parallel: ask for writing the target's clauses through the process pool
        """
        if self._is_wcnf:
            refuse(FormulaError, "Current model already works with WCNF", log=log_c)
        self.__init_formula_container()
        if not target.soft:
            refuse(TargetError, "Target is not a pseudo-boolean function without border", log=log_c)
        # refused now rather than at every build: the target is encoded there
        self.__refuse_foreign(target)
        self.__refuse_misplaced(target)
        self.__refuse_unless(check_write_type, write_type, log=log_c)
        self.__refuse_hiding(str(target))
        self.__check_target_references(target)
        if self.use_target:
            log_w("Target already used")
        self.__reset_target()
        self._template_target = target
        self._target_write_type = write_type
        self._target_parallel = parallel
        self._is_wcnf = False

    def __reset_target(self):
        if self.use_target:
            self._template_target = None
            self._target_write_type = None
            self._target_parallel = None

    @_host_handlers_held
    def add_soft_constraint(self, constraint, weight=1, minimization=False,
                            write_type=WriteType.All, parallel=False, **foralls):
        """Adds soft constraint to the model.

        :param constraint: a pseudo-Boolean term without border (a soft Expression)
        :param weight: the integer factor of every term's coefficient
        :param minimization: True for a minimisation task, False for a maximisation
        :param write_type: how the clause template is instantiated (WriteType)
        :param parallel: ask for writing the clauses through the process pool
        :param foralls: each free index as a keyword with its sequence of values
        """
        if self.use_target:
            refuse(FormulaError, "Current model already works with CNF", log=log_c)
        self.__init_formula_container()
        if not constraint.soft:
            refuse(FormulaError, "Input constraint cannot be converted to a soft constraints",
                   log=log_c)
        self.__refuse_foreign(constraint)
        self.__refuse_misplaced(constraint)
        self.__refuse_unless(check_write_type, write_type, log=log_c)
        foralls = self.__refuse_unless(check_foralls, foralls, self._variables)
        soft_expression = (weight * constraint).maxsat(minimization)
        log_d("Building soft constraint")
        try:
            with interruptible():
                template, weights = self.__evaluate(str(soft_expression))
            self.__check_written_references(foralls)
            parallel_decision = bool(parallel) and (
                len(template.args) // _processor_count() >= self._min_clauses_for_parallel)
            with self.__writing_files():
                self._formula_container.add_soft_formula(
                    template, weights, foralls, 0, 0, write_type, parallel_decision,
                    label=call_site("soft constraint", _THIS_FILE))
        finally:
            self._manager.reset()
        self._is_wcnf = True

    # ------------------------------------------------------------------
    # Builds
    # ------------------------------------------------------------------

    @_host_handlers_held
    def build_cnf(self, dump_mapping=False, border=None, minimization=None, output_base=None):
        """Creation CNF

        :param dump_mapping: also write the name-to-number mapping file
        :param border: the border of the target for this build (target mode only)
        :param minimization: True: target <= border; False: target >= border
        :param output_base: base name of the output files (default: the model name);
            the CNF is output_base + ".cnf", the mapping output_base + "_mapping.pckl"
        :return: in storage mode whether the witness interpreter was installed;
            in file mode True once the files are written
        """
        if self._is_wcnf:
            refuse(BuildError, "This expression is defined for WCNF format")
        if self.use_target:
            if border is None or minimization is None:
                refuse(BuildError,
                       "Border or minimization arguments are not defined, but target is set")
            if self._target_in_storage:
                refuse(BuildError,
                       "The clause storage already holds the target for an earlier border; "
                       "a model in storage mode with a target can be built once only "
                       "(use file mode to build it for several borders)")
        with self.__writing_files(dump_mapping):
            self.__sweep_temporary_dir()
            if self.use_target:
                # the queued hard clauses first: should they fail to be
                # written, the storage holds no target yet and the next build
                # tries again
                self._formula_container.write_queued_hard_constraints()
                self.__write_target(border, minimization)
            if self._formula_container is None:
                refuse(BuildError, "The model doesn't contain any constraints")
            base = self._model_name if output_base is None else output_base
            try:
                # the name's lock is given up as this block ends, in one call
                # of the core, however the build ends
                with output_pair.name_lock(base) as lock, \
                        self.__output_files(base, lock) as files:
                    self._formula_container.build_cnf_formula(base, files.open_formula)
                    self.__dump_mapping(dump_mapping, base, files)
            finally:
                if self.use_target:
                    # the target's part files belong to this border alone, also
                    # when the build failed: the next border must not take them
                    self._formula_container.reset_target()
        return self.__hand_over()

    @_host_handlers_held
    def build_wcnf(self, dump_mapping=False):
        """Creation WCNF

        :param dump_mapping: also write the name-to-number mapping file
        :return: in storage mode whether the witness interpreter was installed;
            in file mode True once the files are written
        """
        if not self._is_wcnf:
            refuse(BuildError, "This expression is defined for CNF format", log=log_c)
        with self.__writing_files(dump_mapping), \
                output_pair.name_lock(self._model_name) as lock, \
                self.__output_files(self._model_name, lock) as files:
            self.__sweep_temporary_dir()
            self._formula_container.build_wcnf_formula(self._model_name, files.open_formula)
            self.__dump_mapping(dump_mapping, self._model_name, files)
        return self.__hand_over()

    def cnf_storage(self):
        if self._formula_container is None:
            return None
        return self._formula_container.cnf_storage()

    def var_mapping(self):
        if self._formula_container is None:
            return None
        # the container's mapping, without forming its dictionary
        if self._formula_container.mapping_is_empty():
            return None
        result = ve.var_mapping()
        self._formula_container.fill_var_mapping(result)
        return result

    def __refuse_unless(self, check, *args, log=log_e):
        # A formula that could not be instantiated is refused here rather than
        # when its queued clauses are written, at a later call.
        try:
            return check(*args)
        except Exception as error:
            log(str(error))
            self._manager.reset()
            raise

    def __check_written_references(self, foralls):
        """Refuse the formula just evaluated unless every reference it was written
        with names an element at every combination of `foralls`.

        The references are the ones the evaluation registered, not the ones the
        encoding kept: a reference the encoding drops must name an element too.
        """
        self.__refuse_unless(check_references,
                             written_references(self._manager.name2pb, self._variables),
                             foralls, self._variables)

    def __check_target_references(self, target):
        """Refuse a target with a reference that names no element.

        The target is encoded only by the builds, each of which would refuse
        it; here its references are only read, nothing is encoded.
        """
        text = str(target)
        namespace = self.__namespace()
        # a long list of leaves is read without evaluating it
        references = term_references(text, namespace)
        if references is not None:
            self.__refuse_unless(check_references,
                                 written_references(dict.fromkeys(references), self._variables),
                                 {}, self._variables)
            return
        try:
            with interruptible():
                eval(text, namespace)
            self.__check_written_references({})
        finally:
            self._manager.reset()

    def __refuse_foreign(self, expression):
        # By its text alone an expression of another model would bind to this
        # model's family of the same name.
        if not expression._models <= {self._identity}:
            refuse(ValueError, "The expression uses variables of another model: "
                   "write it with the variables that this model handed out")

    @staticmethod
    def __refuse_misplaced(expression):
        # a Boolean formula where a pseudo-Boolean term is expected fails deep
        # in the evaluation; the expression knows where it stands
        if expression._misplaced is not None:
            refuse(FormulaError, expression._misplaced)

    def __evaluate(self, text):
        self.__refuse_hiding(text)
        return eval(text, self.__namespace())

    def __refuse_hiding(self, text):
        """Refuse a text that needs a namespace entry which a declared name hides.

        Hiding is allowed, and a text that does not need the hidden entry
        evaluates as usual; one that does would fail in a confusing way, or
        call a family where it meant the entry.
        """
        # a variable declared under an index's name hides that index too
        families = self._manager.name2genvar.keys() & (_HIDEABLE | self._indexes.keys())
        indexes = (self._indexes.keys() - self._manager.name2genvar.keys()) & _HIDEABLE
        if not families and not indexes:
            return
        name = hiding_use(text, families, indexes)
        if name is not None:
            kind = "variable" if name in families else "index"
            refuse(FormulaError, "The expression text needs '" + name + "' of the formula "
                   "namespace, but the " + kind + " " + name + " of this model hides it: "
                   "rename the " + kind)

    def __write_target(self, border, minimization):
        self.__init_formula_container()
        if minimization:
            constraint = self._template_target <= border
        else:
            constraint = self._template_target >= border
        log_i("Building target")
        try:
            self.__encode_target(constraint)
        finally:
            self._manager.reset()

    def __encode_target(self, constraint):
        text = str(constraint)
        with interruptible():
            encoded = self.__encoded_comparison(constraint, text, log=log_i)
            if encoded is None:
                encoded = self.__encoded_formula(text, hard=False, log=log_i)
        template, shift_pb_variable, shift_bx_variable, truth = encoded

        if truth is False:
            refuse(FormulaError, "Contradiction was detected in target")
        if truth is True:
            log_w("Redundant constraint was detected in target")
            return
        self.__check_written_references({})
        self._formula_container.add_target_constraint(
            template, {}, shift_pb_variable, shift_bx_variable, self._target_write_type,
            self.__parallel_decision(self._target_parallel, template))
        if self._formula_container.cnf_storage() is not None:
            self._target_in_storage = True

    def __dump_mapping(self, dump_mapping, base, files):
        # Written right after the container's build: the mapping then holds
        # the auxiliaries numbered by this build, the target's included.
        if dump_mapping:
            self._formula_container.write_mapping(self.__MAPPING_TEMPLATE.format(base),
                                                  files.open_mapping)

    def __output_files(self, base, lock):
        """The formula file and mapping file of a build under `base`, put in
        place together once both are written (none in storage mode without
        the mapping file: then nothing is opened, and nothing locked);
        `lock` is the name's lock of the enclosing block."""
        return output_pair.written_as_one_pair(base, self.__MAPPING_TEMPLATE.format(base), lock)

    def __hand_over(self):
        storage = self._formula_container.cnf_storage()
        if storage is None:
            return True
        if self._velt_manager is None:
            refuse(BuildError, "Velt manager is not set or empty")
        self._velt_manager.set_cnf_storage(storage)
        mapping = self.var_mapping()
        if mapping is None:
            log_e("Variable mapping is empty")
            return False
        interpreter = ve.witness_interpreter()
        interpreter.set_var_mapping(mapping)
        interpreter.set_auxiliary_vars(list(AUXILIARY_PREFIXES))
        built = interpreter.build_mapping_tables(True)
        if built:
            self._velt_manager.set_witness_interpreter(interpreter)
        return built

    # ------------------------------------------------------------------
    # Helpers
    # ------------------------------------------------------------------

    def __writing_files(self, dump_mapping=False):
        """A SIGTERM meanwhile removes the files written so far, then ends the
        process; it lets a step under way finish first."""
        if self._use_storage and not dump_mapping:
            return contextlib.nullcontext()
        return termination.files_removed_on_sigterm()

    def __sweep_temporary_dir(self):
        # what killed builds left there: they can neither remove it nor be
        # asked; long work that a signal may cut short, each removal listed first
        if not self._use_storage:
            with interruptible():
                claimed_files.sweep_directory(self._temporary_dir_path)

    def __init_formula_container(self):
        if self._formula_container is None:
            self._formula_container = FormulaContainer(
                self._temporary_dir, self._variables, self._shift_target_variable,
                self._min_clauses_for_parallel, bool(self._use_storage))

    def __namespace(self):
        # A fresh union for every evaluation: later groups win, no source changes.
        namespace = dict(self._formulas_dir)
        namespace.update(self._indexes)
        namespace.update(self._manager.name2genvar)
        return namespace

    def __parallel_decision(self, parallel, template):
        if not parallel:
            return False
        if isinstance(template, ClauseTemplates):
            # as the formula they stand for: a conjunction has two clauses or more
            clauses = len(template) if len(template) > 1 else 0
        elif isinstance(template, bx.And):
            clauses = len(template.args)
        else:
            return False
        return bool(clauses) and clauses // _processor_count() >= self._min_clauses_for_parallel

    @classmethod
    def __calling_line(cls):
        """Source text and line number of the caller's line outside this module."""
        frame = outer_frame(_THIS_FILE)
        if frame is None:
            return "", ""
        # one entry only: the whole stack would read the source of every frame
        entry = traceback.extract_stack(frame, limit=1)
        match = cls.__EXPRESSION_FORMULA_RE.match(entry.format()[0])
        if match is None:
            return (entry[0].line or "").strip(), str(entry[0].lineno)
        return match.group(4).strip(), match.group(2).strip()

    def __release_temporary_dir(self):
        """Remove the part files this model wrote, and "tmp" once empty if this process made it."""
        if not getattr(self, "_holds_temporary_dir", False):
            return
        # An error here reaches the host's hook for errors that cannot be raised.
        container = getattr(self, "_formula_container", None)
        if container is not None:
            claimed_files.release(container.written_files())
        if _release_temporary_dir(self._temporary_dir_path, self._identity):
            claimed_files.leave_directory(self._temporary_dir_path)


# Entries of the formula namespace that a declared name can hide: its base
# entries and the host's built-in names.
_HIDEABLE = frozenset(("Sum", "FormulaPB", "bx", "pb", "manager")) | frozenset(dir(builtins))


# The file-mode models alive in this process, as (temporary directory, model
# identity). The directory is shared: a model made while another holds it
# finds it there, so it may go only with the last of them. Each change is one
# operation of a built-in set, with no lock: a handler of the host's own may
# make or drop a model between any two calls of the thread it interrupts. A
# forked child holds none of its parent's.
_TEMPORARY_DIR_USERS = set()


def _forget_temporary_dir_users():
    _TEMPORARY_DIR_USERS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_temporary_dir_users)


def _take_temporary_dir(directory, identity):
    _TEMPORARY_DIR_USERS.add((directory, identity))


def _release_temporary_dir(directory, identity):
    """Whether this was the last model of the process to hold the directory."""
    if (directory, identity) not in _TEMPORARY_DIR_USERS:
        return False
    _TEMPORARY_DIR_USERS.discard((directory, identity))
    return all(held != directory for held, _ in list(_TEMPORARY_DIR_USERS))
