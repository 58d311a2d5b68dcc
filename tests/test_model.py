"""Model frame: construction, declarations, namespace, hard constraints, target and soft modes.

The hand-over to the formula container is observed through a recording stand-in,
so these tests see exactly what the model passes on; the builds and the truth of
the encodings are tested with the real container in test_model_builds.py and
test_model_truth.py.
"""

import inspect
import logging

import pytest

import zantor.velt_engine as ve
from zantor.velt_engine import bxpr as bx
from vorn_encoder._exceptions import BuildError, FormulaError, TargetError, VariableError
from vorn_encoder.core.dumper import WriteType
from vorn_encoder.core.manager import Manager
from vorn_encoder.interface import model as model_module
from vorn_encoder.interface.expressions import And, Expression, Sum
from vorn_encoder.interface.model import Model
from vorn_encoder.interface.variables import Index, Variable

LOGGER = "vorn_encoder"


class RecordingContainer:
    """Stands in for the formula container and records what the model hands over."""

    made = []

    def __init__(self, tmp_dir, target_variables, shift_target_variable,
                 count_clauses_for_dump, use_storage):
        self.args = (tmp_dir, target_variables, shift_target_variable,
                     count_clauses_for_dump, use_storage)
        self.calls = []
        RecordingContainer.made.append(self)

    def add_hard_constraint(self, *args, label=None):
        # the label only names the formula in a later error
        self.calls.append(("hard",) + args)

    def add_target_constraint(self, *args):
        self.calls.append(("target",) + args)

    def add_soft_formula(self, *args, label=None):
        self.calls.append(("soft",) + args)

    def cnf_storage(self):
        return None

    def close_mapping(self):
        pass


@pytest.fixture
def recording(monkeypatch):
    RecordingContainer.made = []
    monkeypatch.setattr(model_module, "FormulaContainer", RecordingContainer)
    return RecordingContainer


@pytest.fixture
def model():
    return Model(None, {}, "m")


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# ----------------------------------------------------------------------
# Construction and declarations
# ----------------------------------------------------------------------


def test_a_fresh_model_holds_the_fields_of_its_settings():
    vmanager = object()
    model = Model(vmanager, {"other": 5}, "name")
    assert model.get_name() == "name"
    assert model._velt_manager is vmanager
    assert model._temporary_dir == "tmp"
    assert model._min_clauses_for_parallel == 1
    assert model._use_storage is True
    assert model._formula_container is None
    assert model._is_wcnf is None and not model.use_target
    assert model._shift_target_variable == 1
    assert isinstance(model._manager, Manager)
    assert list(model._formulas_dir) == ["Sum", "FormulaPB", "bx", "pb", "manager"]
    assert model._formulas_dir["manager"] is model._manager
    assert model._formulas_dir["bx"] is bx
    assert model.cnf_storage() is None and model.var_mapping() is None


def test_settings_are_taken_from_params(recording):
    model = Model(None, {"min_clauses_for_parallel": 7, "use_storage": True}, "m")
    model.add_constraint(model.get_variables("x", n=1)[0])
    assert recording.made[0].args[3:] == (7, True)


def test_families_take_consecutive_blocks_first_index_fastest(model, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        x = model.get_variables("x", i=3, j=4)
        y = model.get_variables("y", k=2)
        z = model.get_variables("z")
        w = model.get_variables("w", n=0)
        v = model.get_variables("v", n=1)
    assert isinstance(x, Variable)
    assert (x.st_shift, y.st_shift, z.st_shift, w.st_shift, v.st_shift) == (1, 13, 15, 16, 16)
    assert x(2, 3) == 12 and y(1) == 14
    assert model._variables == {"x": x, "y": y, "z": z, "w": w, "v": v}
    assert model._used_vars == set(model._manager.name2genvar) == {"x", "y", "z", "w", "v"}
    assert (logging.INFO, "new variable: x[{'i': 3, 'j': 4}]") in records(caplog)
    assert (logging.INFO, "new variable: z[{}]") in records(caplog)
    assert model.get_variables("u").st_shift == 17


def test_a_name_of_another_alphabet_is_a_valid_variable_name(model):
    assert model.get_variables("переменная", i=2).st_shift == 1


def test_a_refused_declaration_changes_nothing(model):
    model.get_variables("x", i=3)
    with pytest.raises(VariableError):
        model.get_variables("x", i=5)
    with pytest.raises(ValueError):
        model.get_variables("y", i=2, j=-1)
    assert list(model._variables) == ["x"] and model._variables["x"].indexes == {"i": 3}
    assert model.get_variables("y", i=2).st_shift == 4  # y is free and no number was taken


@pytest.mark.parametrize("size", ["3", 2.5, 2.0, None])
def test_a_dimension_size_that_is_not_an_integer_is_refused_and_changes_nothing(model, size):
    model.get_variables("x", i=3)
    with pytest.raises(TypeError, match="Dimension j of variable y must have an integer size"):
        model.get_variables("y", i=2, j=size)
    assert list(model._variables) == ["x"]
    assert model.get_variables("y", i=2, j=2).st_shift == 4  # y is free and no number was taken
    assert model.get_variables("z").st_shift == 8


def test_get_indexes_returns_one_index_or_a_list_in_order(model):
    i = model.get_indexes(["i"])
    assert isinstance(i, Index) and i.name == "i" and str(i) == "i"
    j, k = model.get_indexes(("j", "k"))
    assert (j.name, k.name) == ("j", "k")
    a, b = model.get_indexes("ab")
    assert (a.name, b.name) == ("a", "b")
    assert list(model._indexes) == ["i", "j", "k", "a", "b"]
    assert model.get_variables("i").st_shift == 1  # index names reserve no variable name


def test_an_index_declared_twice_is_replaced(model):
    first = model.get_indexes(["i"])
    second = model.get_indexes(["i"])
    assert model._indexes["i"] is second and first is not second


def test_a_longer_name_holding_an_auxiliary_prefix_is_a_valid_index(model):
    assert model.get_indexes(["_bxpr_aux1"]).name == "_bxpr_aux1"


def test_get_indexes_stops_at_the_refused_name_and_keeps_the_earlier_ones(model):
    model.get_variables("x", n=2)
    with pytest.raises(VariableError, match="Index named x is already in use"):
        model.get_indexes(["i", "x", "j"])
    assert list(model._indexes) == ["i"]


# ----------------------------------------------------------------------
# The formula namespace
# ----------------------------------------------------------------------


def test_the_namespace_is_merged_anew_and_leaves_its_sources_unchanged(model, recording):
    x = model.get_variables("x", n=3)
    i = model.get_indexes(["i"])
    base = dict(model._formulas_dir)
    model.add_constraint(x[i], i=range(3))
    model.add_constraint(x[i + 1], i=range(2))
    assert model._formulas_dir == base
    assert "__builtins__" not in model._formulas_dir
    assert "__builtins__" not in model._indexes
    assert "__builtins__" not in model._manager.name2genvar
    assert [str(call[1]) for call in recording.made[0].calls] == ["x(i)", "x(i + 1)"]


def test_a_variable_named_like_an_index_hides_it_in_later_evaluations(model, recording):
    model.get_indexes(["i"])
    i = model.get_variables("i", n=2)
    model.add_constraint(i[0])
    assert str(recording.made[0].calls[0][1]) == "i(0)"


def test_a_variable_named_bx_hides_the_engine_module(model, recording):
    model.get_variables("bx", n=2)
    x = model.get_variables("x", n=2)
    with pytest.raises(FormulaError, match="needs 'bx' of the formula namespace, but the "
                       "variable bx of this model hides it"):
        model.add_constraint(x[0] | x[1])


# ----------------------------------------------------------------------
# Hard constraints and what is handed to the container
# ----------------------------------------------------------------------


def test_the_first_formula_creates_the_container_with_the_next_free_number(model, recording):
    x = model.get_variables("x", i=3, j=4)
    model.get_variables("y", k=2)
    model.add_constraint(x[0, 0])
    model.add_constraint(x[1, 0])
    assert len(recording.made) == 1
    container = recording.made[0]
    assert container.args == ("tmp", model._variables, 15, 1, True)
    assert container.args[1] is model._variables
    assert model._formula_container is container


def test_a_hard_constraint_is_handed_over_with_foralls_counts_and_write_type(model, recording):
    x = model.get_variables("x", i=3, j=4)
    i, j = model.get_indexes("ij")
    model.add_constraint(Sum(x[i, j], j=range(4)) <= 1, write_type=WriteType.Part, i=range(3))
    kind, template, foralls, shift_pb, shift_bx, write_type, parallel = \
        recording.made[0].calls[0]
    assert kind == "hard"
    assert foralls == {"i": range(3)}
    assert write_type is WriteType.Part and parallel is False
    # the adder's auxiliaries are counted per formula and named from 0; a
    # comparison comes as clause templates, its literals' texts
    texts = {text for clause in template for text in clause}
    aux = {text.strip("'~") for text in texts if "_pbct_aux" in text}
    assert shift_pb > 0 and len(aux) <= shift_pb and "'_pbct_aux_0'" in texts
    assert shift_bx == sum(1 for text in texts if "_bxpr_aux" in text) == 0
    assert model._manager.cnt_pbvar == 0 and model._manager.name2pb == {}


def test_boolean_structure_is_tseytin_transformed_with_its_own_auxiliaries(model, recording):
    x = model.get_variables("x", n=4)
    model.add_constraint((x[0] & x[1]) | (x[2] & x[3]))
    _, template, _, shift_pb, shift_bx, _, _ = recording.made[0].calls[0]
    names = {str(v) for v in template.support()}
    assert shift_pb == 0
    assert shift_bx == sum(1 for name in names if "_bxpr_aux" in name) > 0
    assert {"x(0)", "x(1)", "x(2)", "x(3)"} <= names


def test_debug_log_shows_the_text_the_foralls_and_the_building_line(model, recording, caplog):
    x = model.get_variables("x", n=3)
    i = model.get_indexes(["i"])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        model.add_constraint(x[i], i=range(3))
    messages = [m for level, m in records(caplog) if level == logging.DEBUG]
    start = messages.index("x(i)")
    assert messages[start:start + 3] == [
        "x(i)", "{'i': range(0, 3)}", "Building template restriction"]
    assert "Enumerating utility variables" in messages


def _line():
    return inspect.currentframe().f_back.f_lineno


def test_a_contradiction_names_the_callers_source_line_and_empties_the_manager(
        model, recording, caplog):
    x = model.get_variables("x", n=2)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(FormulaError) as info:
            line = _line() + 1
            model.add_constraint(x[0] + x[1] >= 3)
    expected = ("Contradiction was detected in formula "
                "model.add_constraint(x[0] + x[1] >= 3), line " + str(line))
    assert str(info.value) == expected
    assert (logging.ERROR, expected) in records(caplog)
    assert model._manager.cnt_pbvar == 0 and model._manager.name2pb == {}
    assert recording.made[0].calls == []
    model.add_constraint(x[0])
    assert len(recording.made[0].calls) == 1


def test_a_redundant_constraint_is_dropped_with_a_warning_naming_the_line(
        model, recording, caplog):
    x = model.get_variables("x", n=2)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        line = _line() + 1
        model.add_constraint(x[0] + x[1] <= 2)
    assert (logging.WARNING, "Redundant constraint was detected in formula "
            "model.add_constraint(x[0] + x[1] <= 2), line " + str(line)) in records(caplog)
    assert recording.made[0].calls == []


def test_a_line_without_source_text_leaves_the_text_empty(model, recording):
    x = model.get_variables("x", n=2)
    code = compile("model.add_constraint(x[0] + x[1] >= 3)", "<typed>", "exec")
    with pytest.raises(FormulaError) as info:
        exec(code, {"model": model, "x": x})
    assert str(info.value) == "Contradiction was detected in formula , line 1"


@pytest.mark.parametrize(
    "clauses, min_clauses, parallel, expected",
    [
        (7, 1, True, False),    # 7 // 8 == 0
        (16, 1, True, True),
        (16, 3, True, False),   # 16 // 8 == 2 < 3
        (24, 3, True, True),
        (16, 1, False, False),
        (1, 0, True, False),    # a single clause is no conjunction
    ],
)
def test_the_parallel_decision_needs_a_request_a_conjunction_and_enough_clauses(
        monkeypatch, recording, clauses, min_clauses, parallel, expected):
    monkeypatch.setattr(model_module, "_processor_count", lambda: 8)
    model = Model(None, {"min_clauses_for_parallel": min_clauses}, "m")
    x = model.get_variables("x", n=clauses + 1)
    i = model.get_indexes(["i"])
    # a conjunction of `clauses` binary clauses, already in clause form
    if clauses == 1:
        model.add_constraint(~x[0] | x[1], parallel=parallel)
    else:
        model.add_constraint(And(~x[i] | x[i + 1], i=range(clauses)), parallel=parallel)
    template = recording.made[0].calls[0][1]
    if clauses > 1:
        assert isinstance(template, bx.And) and len(template.args) == clauses
    assert recording.made[0].calls[0][-1] is expected


def test_a_name_error_of_the_first_constraint_passes_and_leaves_a_container(model, recording):
    with pytest.raises(NameError):
        model.add_constraint(Expression("y(0).to_bx()", False))
    assert len(recording.made) == 1


# ----------------------------------------------------------------------
# Target and soft constraints
# ----------------------------------------------------------------------


def test_a_target_is_stored_unencoded_and_replaced_with_a_warning(model, recording, caplog):
    x = model.get_variables("x", n=3)
    first = x[0] + x[1]
    second = Sum(x[Index("i")], i=range(3))
    model.add_target(first, WriteType.Part, True)
    assert model.use_target and model._template_target is first
    assert (model._target_write_type, model._target_parallel) == (WriteType.Part, True)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        model.add_target(second)
    assert (logging.WARNING, "Target already used") in records(caplog)
    assert model._template_target is second
    assert (model._target_write_type, model._target_parallel) == (WriteType.All, False)
    assert recording.made[0].calls == []


def test_a_refused_target_leaves_the_model_undecided_with_a_container(model, recording):
    x = model.get_variables("x", n=3)
    with pytest.raises(TargetError):
        model.add_target(x[0] + x[1] <= 1)
    assert len(recording.made) == 1
    model.add_constraint(x[2])  # still undecided: hard constraints are taken


@pytest.mark.parametrize(
    "setup, refused",
    [
        ("target", lambda m, x: m.add_soft_constraint(x[0])),
        ("target", lambda m, x: m.add_target(x[0] <= 1)),
        ("target", lambda m, x: m.add_constraint(x[0])),
        ("soft", lambda m, x: m.add_target(x[0] + x[1])),
        ("soft", lambda m, x: m.add_soft_constraint(x[0] & x[1])),
        ("soft", lambda m, x: m.add_constraint(x[0])),
    ],
)
def test_a_refusal_leaves_the_mode_and_the_stored_target_as_they_were(
        model, recording, setup, refused):
    x = model.get_variables("x", n=2)
    target = x[0] + x[1]
    if setup == "target":
        model.add_target(target)
    else:
        model.add_soft_constraint(target)
    calls = list(recording.made[0].calls)
    with pytest.raises((FormulaError, TargetError)):
        refused(model, x)
    assert model._template_target is (target if setup == "target" else None)
    assert recording.made[0].calls == calls
    assert model.use_target is (setup == "target")
    mode = "Soft constraint" if setup == "soft" else "Target"
    with pytest.raises(TargetError, match=f"^{mode} has already been defined$"):
        model.add_constraint(x[0])


@pytest.mark.parametrize("minimization, negated", [(False, False), (True, True)])
def test_a_soft_constraint_gives_one_weighted_literal_per_term(
        model, recording, minimization, negated):
    x = model.get_variables("x", n=2)
    i = model.get_indexes(["i"])
    model.add_soft_constraint(x[0] + x[1], 3, minimization, i=range(0, 4))
    kind, template, weights, foralls, shift_pb, shift_bx, write_type, parallel = \
        recording.made[0].calls[0]
    assert kind == "soft" and (shift_pb, shift_bx) == (0, 0)
    assert weights == [3, 3]
    assert foralls == {"i": range(0, 4)}
    assert write_type is WriteType.All and parallel is False
    prefix = "~" if negated else ""
    assert [str(a) for a in template.get_args()] == [prefix + "x(0)", prefix + "x(1)"]
    assert not model.use_target
    with pytest.raises(TargetError, match="^Soft constraint has already been defined$"):
        model.add_constraint(x[0])  # the model is in soft mode
    assert model._manager.name2pb == {}


def test_a_parallel_soft_constraint_needs_only_enough_terms(monkeypatch, recording):
    monkeypatch.setattr(model_module, "_processor_count", lambda: 2)
    model = Model(None, {}, "m")
    x = model.get_variables("x", n=4)
    model.add_soft_constraint(x[0], parallel=True)
    model.add_soft_constraint(x[0] + x[1], parallel=True)
    assert [call[-1] for call in recording.made[0].calls] == [False, True]


# ----------------------------------------------------------------------
# Every refusal of the model, with its message and log level
# ----------------------------------------------------------------------


def _declared(model):
    x = model.get_variables("x", n=3)
    return x


def _with_target(model):
    x = _declared(model)
    model.add_constraint(x[0])
    model.add_target(x[1] + x[2])
    return x


def _with_soft(model):
    x = _declared(model)
    model.add_soft_constraint(x[1] + x[2])
    return x


FAILURES = [
    # construction and declarations
    ("empty variable name", None, lambda m, x: m.get_variables(""), ValueError,
     "Variable must have a non-empty name containing only letters", logging.ERROR),
    ("variable name with digit", None, lambda m, x: m.get_variables("x1"), ValueError,
     "Variable must have a non-empty name containing only letters", logging.ERROR),
    ("variable name with underscore", None, lambda m, x: m.get_variables("x_y"), ValueError,
     "Variable must have a non-empty name containing only letters", logging.ERROR),
    ("variable declared twice", _declared, lambda m, x: m.get_variables("x", n=1),
     VariableError, "Variable named x is already in use", logging.ERROR),
    ("empty index list", None, lambda m, x: m.get_indexes([]), ValueError,
     "The indexes parameter must contain a non-empty sequence of index names", logging.ERROR),
    ("reserved index _bxpr_aux", None, lambda m, x: m.get_indexes(["_bxpr_aux"]),
     VariableError, "Names '_bxpr_aux' and '_pbct_aux' are reserved. Change the name to a "
     "valid one", logging.ERROR),
    ("reserved index _pbct_aux", None, lambda m, x: m.get_indexes(["_pbct_aux"]),
     VariableError, "Names '_bxpr_aux' and '_pbct_aux' are reserved. Change the name to a "
     "valid one", logging.ERROR),
    ("index named like a variable", _declared, lambda m, x: m.get_indexes(["x"]),
     VariableError, "Index named x is already in use", logging.ERROR),
    ("variable after the first formula", _with_target, lambda m, x: m.get_variables("y", n=1),
     VariableError, "Variable named y cannot be declared after the first formula was added; "
     "declare every variable before adding formulas", logging.ERROR),
    ("negative dimension", None, lambda m, x: m.get_variables("y", a=2, b=-1), ValueError,
     "Dimension b of variable y must have a non-negative size, got -1", logging.ERROR),
    # hard constraints
    ("constraint not an expression", _with_target, lambda m, x: m.add_constraint("x(0)"),
     TypeError, "Variable 'constraint' must contain only objects of type 'Expression'",
     logging.ERROR),
    ("constraint after a target", _with_target, lambda m, x: m.add_constraint(x[0]),
     TargetError, "Target has already been defined", logging.ERROR),
    ("constraint after a soft constraint", _with_soft, lambda m, x: m.add_constraint(x[0]),
     TargetError, "Soft constraint has already been defined", logging.ERROR),
    # target and soft constraints
    ("target after a soft constraint", _with_soft, lambda m, x: m.add_target(x[0] + x[1]),
     FormulaError, "Current model already works with WCNF", logging.CRITICAL),
    ("target with a border", _declared, lambda m, x: m.add_target(x[0] + x[1] <= 1),
     TargetError, "Target is not a pseudo-boolean function without border", logging.CRITICAL),
    ("Boolean target", _declared, lambda m, x: m.add_target(x[0] & x[1]),
     TargetError, "Target is not a pseudo-boolean function without border", logging.CRITICAL),
    ("soft constraint after a target", _with_target,
     lambda m, x: m.add_soft_constraint(x[0]), FormulaError,
     "Current model already works with CNF", logging.CRITICAL),
    ("Boolean soft constraint", _declared, lambda m, x: m.add_soft_constraint(x[0] | x[1]),
     FormulaError, "Input constraint cannot be converted to a soft constraints",
     logging.CRITICAL),
    # builds
    ("CNF build of a soft model", _with_soft, lambda m, x: m.build_cnf(), BuildError,
     "This expression is defined for WCNF format", logging.ERROR),
    ("CNF build of a target without border", _with_target, lambda m, x: m.build_cnf(),
     BuildError, "Border or minimization arguments are not defined, but target is set",
     logging.ERROR),
    ("CNF build of a target without direction", _with_target,
     lambda m, x: m.build_cnf(False, 1), BuildError,
     "Border or minimization arguments are not defined, but target is set", logging.ERROR),
    ("CNF build of an empty model", None, lambda m, x: m.build_cnf(), BuildError,
     "The model doesn't contain any constraints", logging.ERROR),
    ("WCNF build of an undecided model", _declared, lambda m, x: m.build_wcnf(), BuildError,
     "This expression is defined for CNF format", logging.CRITICAL),
    ("WCNF build of a target model", _with_target, lambda m, x: m.build_wcnf(), BuildError,
     "This expression is defined for CNF format", logging.CRITICAL),
    ("contradictory target", _with_target, lambda m, x: m.build_cnf(False, 3, False),
     FormulaError, "Contradiction was detected in target", logging.ERROR),
    ("storage build without engine manager", _with_target,
     lambda m, x: m.build_cnf(False, 1, True), BuildError,
     "Velt manager is not set or empty", logging.ERROR),
]


@pytest.mark.parametrize(
    "setup, action, error, message, level",
    [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_every_refusal_is_logged_at_its_level_and_raised_with_the_same_text(
        workdir, caplog, setup, action, error, message, level):
    model = Model(None, {}, "m")
    x = setup(model) if setup else None
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(error) as info:
            action(model, x)
    assert str(info.value) == message
    assert (level, message) in records(caplog)


WARNINGS = [
    ("second target", _with_target, lambda m, x: m.add_target(x[0] + x[1]),
     "Target already used"),
    ("redundant target", _with_target, lambda m, x: m.build_cnf(False, 0, False),
     "Redundant constraint was detected in target"),
]


@pytest.mark.parametrize(
    "setup, action, message", [row[1:] for row in WARNINGS], ids=[row[0] for row in WARNINGS])
def test_doubtful_input_is_logged_as_a_warning_and_processed(
        workdir, caplog, setup, action, message):
    model = Model(None, {"use_storage": False}, "m")
    x = setup(model)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        action(model, x)
    assert (logging.WARNING, message) in records(caplog)


def test_an_empty_mapping_is_logged_and_the_build_returns_false(workdir, caplog):
    vmanager = ve.manager()
    model = Model(vmanager, {}, "m")
    model.get_variables("x", n=0)
    model.add_constraint(Expression("bx.or_s([bx.one(), bx.zero()])", False))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert model.build_cnf() is False
    assert (logging.ERROR, "Variable mapping is empty") in records(caplog)
