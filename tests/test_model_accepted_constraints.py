"""No accepted constraint is ever missing from a build.

A constraint that could not be built is refused by the call that adds it,
in file mode as in storage mode, with the same error; the calls after it pay
nothing for it, and the builds hold exactly the constraints that were
accepted, judged by a real SAT or MaxSAT solver against their meaning. A
constraint whose clauses fail only when they are written stays in the
model: every build refuses, naming it, until its clauses can be written.
"""

import itertools

import pytest
from pysat.examples.rc2 import RC2
from pysat.formula import WCNF
from pysat.solvers import Solver

import zantor.velt_engine as ve
from vorn_encoder._exceptions import BuildError, FormulaError
from vorn_encoder.core import dumper as dumper_module
from vorn_encoder.interface.expressions import Sum, SumIt
from vorn_encoder.interface.model import Model

from helpers.stand_ins import KeepingManager

pytestmark = pytest.mark.usefixtures("workdir")

MODES = ["files", "storage"]


def new_model(mode, name="m"):
    if mode == "files":
        return Model(None, {"use_storage": False}, name)
    return Model(KeepingManager(), {}, name)


def built_lines(model, mode, wcnf=False, name="m", **build_args):
    """The built formula's lines, header left out."""
    if wcnf:
        model.build_wcnf()
    else:
        model.build_cnf(**build_args)
    if mode == "storage":
        storage = model.cnf_storage()
        text = storage.to_wcnf() if wcnf else storage.to_dimacs()
    else:
        with open(name + (".wcnf" if wcnf else ".cnf")) as file:
            text = file.read()
    return [line for line in text.splitlines() if line and line[0] not in "pc"]


def x_numbers(model, n):
    mapping = model.var_mapping().get_var_map()
    return [mapping["x[{}]".format(k)] for k in range(n)]


def assert_cnf_means(model, mode, meaning, n, **build_args):
    """Exactly the assignments of x[0..n-1] that `meaning` accepts extend to a model of the CNF."""
    clauses = [[int(v) for v in line.split()[:-1]]
               for line in built_lines(model, mode, **build_args)]
    numbers = x_numbers(model, n)
    with Solver(name="cadical153", bootstrap_with=clauses) as solver:
        for bits in itertools.product((0, 1), repeat=n):
            assumptions = [v if b else -v for v, b in zip(numbers, bits)]
            assert solver.solve(assumptions=assumptions) == bool(meaning(bits)), bits


def assert_wcnf_optimum(model, mode, hard, costs, n):
    """RC2's optimum on the WCNF is the least cost of an assignment that `hard` accepts;
    `costs(bits)` is the weight of the soft clauses the assignment violates."""
    formula = WCNF()
    for line in built_lines(model, mode, wcnf=True):
        fields = line.split()
        if fields[0] == "h":
            formula.append([int(v) for v in fields[1:-1]])
        else:
            formula.append([int(v) for v in fields[1:-1]], weight=int(fields[0]))
    with RC2(formula) as rc2:
        assert rc2.compute() is not None
        found = rc2.cost
    best = min(costs(bits) for bits in itertools.product((0, 1), repeat=n) if hard(bits))
    assert found == best


# ----------------------------------------------------------------------
# Refused where it is added, the same in both modes
# ----------------------------------------------------------------------

def inner_slip(m, x):
    # 65 * 64 combinations, in range at every corner, out of it at i=1
    i, j = m.get_indexes(["i", "j"])
    m.add_constraint(x[i * (64 - i) + 0 * j], i=range(65), j=range(64))


def unvalued_index_under_at_most(m, x):
    # always true as encoded, so the encoding keeps no reference to j
    i, j = m.get_indexes(["i", "j"])
    m.add_constraint(Sum(x[i + j]) <= 1, i=range(2))


def negated_variable_in_sum(m, x):
    i = m.get_indexes(["i"])
    m.add_constraint(Sum(~x[i], i=range(3)) >= 1)


def negated_variable_in_sequence_sum(m, x):
    m.add_constraint(SumIt([~x[0], x[1]]) >= 1)


def negated_variable_added_to_a_sum(m, x):
    m.add_constraint(x[0] + ~x[1] <= 1)


def negated_variable_in_a_sum_under_a_disjunction(m, x):
    i = m.get_indexes(["i"])
    m.add_constraint((Sum(~x[i], i=range(3)) >= 1) | x[2])


def boolean_formula_in_sum(m, x):
    i = m.get_indexes(["i"])
    m.add_constraint(Sum(x[i] | x[0], i=range(3)) >= 1)


REFUSED_HARD = [
    # (the refused call, its error, the start of its message)
    (inner_slip, IndexError, "Index value 63 is out of range for index 'n' of variable 'x' "
                             "(0 to 2) in x(i * (64 - i) + 0 * j) at i=1, j=0"),
    (unvalued_index_under_at_most, NameError, "Index 'j' of x(i + j) has no values"),
    (negated_variable_in_sum, FormulaError, "A negated variable cannot stand in a "
                                            "pseudo-Boolean sum: ~x is 1 - x, so write -1 * x"),
    (negated_variable_in_sequence_sum, FormulaError, "A negated variable cannot stand"),
    (negated_variable_added_to_a_sum, FormulaError, "A negated variable cannot stand"),
    (negated_variable_in_a_sum_under_a_disjunction, FormulaError, "A negated variable cannot stand"),
    (boolean_formula_in_sum, FormulaError, "A Boolean formula cannot stand in a pseudo-Boolean sum"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("refused, error, message", REFUSED_HARD,
                         ids=[case[0].__name__ for case in REFUSED_HARD])
def test_a_constraint_that_cannot_be_built_is_refused_where_it_is_added(
        mode, refused, error, message):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    m.add_constraint(x[0] | x[1])
    with pytest.raises(error) as info:
        refused(m, x)
    assert str(info.value).startswith(message), str(info.value)
    # the next call pays nothing for it, and every build holds the others
    m.add_constraint(~x[0] | ~x[2])
    meaning = lambda b: (b[0] or b[1]) and not (b[0] and b[2])  # noqa: E731
    assert_cnf_means(m, mode, meaning, 3)
    if mode == "files":
        assert_cnf_means(m, mode, meaning, 3)  # and again


@pytest.mark.parametrize("mode", MODES)
def test_a_family_past_32_bit_numbers_is_refused_where_it_is_declared(mode):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    with pytest.raises(OverflowError, match=r"^Variable named y would take the numbers 4 to "
                                            r"2147483648, past 2147483647, the largest"):
        m.get_variables("y", n=(1 << 31) - 3)
    y = m.get_variables("y", n=2)  # neither the name nor a number was taken
    m.add_constraint(x[0] | x[1])
    m.add_constraint(~x[0] | ~x[2])
    m.add_constraint(y[1])
    assert_cnf_means(m, mode, lambda b: (b[0] or b[1]) and not (b[0] and b[2]), 3)
    assert m.var_mapping().get_var_map()["y[1]"] == 5


@pytest.mark.parametrize("mode", MODES)
def test_a_target_with_a_negated_variable_is_refused_where_it_is_added(mode):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    i = m.get_indexes(["i"])
    m.add_constraint(x[0] | x[1])
    with pytest.raises(FormulaError, match="^A negated variable cannot stand"):
        m.add_target(Sum(~x[i], i=range(3)))
    m.add_target(Sum(-1 * x[i], i=range(3)))  # the same target, less a constant 3
    assert_cnf_means(m, mode, lambda b: (b[0] or b[1]) and -sum(b) >= -1, 3,
                     border=-1, minimization=False)


def test_the_advice_for_a_negated_variable_in_a_sum_gives_the_same_constraint():
    advised = new_model("storage")
    x = advised.get_variables("x", n=3)
    i = advised.get_indexes(["i"])
    advised.add_constraint(Sum(-1 * x[i], i=range(3)) >= 1 - 3)
    assert_cnf_means(advised, "storage", lambda b: sum(1 - v for v in b) >= 1, 3)


def weight_past_64_bits(m, x):
    m.add_soft_constraint(x[2], weight=(1 << 63) - 1)


def weights_past_64_bits_together(m, x):
    m.add_soft_constraint(x[1] + x[2], weight=1 << 62)


def weight_past_64_bits_over_combinations(m, x):
    i = m.get_indexes(["i"])
    m.add_soft_constraint(x[i], weight=1 << 62, i=range(1, 3))


def soft_inner_slip(m, x):
    i, j = m.get_indexes(["i", "j"])
    m.add_soft_constraint(x[i * (64 - i) + 0 * j], weight=4, i=range(65), j=range(64))


def soft_negated_variable_in_sum(m, x):
    i = m.get_indexes(["i"])
    m.add_soft_constraint(Sum(~x[i], i=range(3)), weight=4)


REFUSED_SOFT = [
    (weight_past_64_bits, OverflowError,
     "The weight limit of the soft constraints (1 plus every weight of every index combination) "
     "would be 9223372036854775810, which does not fit in 64 bits"),
    (weights_past_64_bits_together, OverflowError, "The weight limit of the soft constraints "
     "(1 plus every weight of every index combination) would be 9223372036854775811"),
    (weight_past_64_bits_over_combinations, OverflowError, "The weight limit of the soft "
     "constraints (1 plus every weight of every index combination) would be 9223372036854775811"),
    (soft_inner_slip, IndexError, "Index value 63 is out of range"),
    (soft_negated_variable_in_sum, FormulaError, "A negated variable cannot stand"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("refused, error, message", REFUSED_SOFT,
                         ids=[case[0].__name__ for case in REFUSED_SOFT])
def test_a_soft_constraint_that_cannot_be_built_is_refused_where_it_is_added(
        mode, refused, error, message):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    m.add_constraint(~x[0] | ~x[1])
    m.add_soft_constraint(x[0], weight=2)
    with pytest.raises(error) as info:
        refused(m, x)
    assert str(info.value).startswith(message), str(info.value)
    m.add_soft_constraint(x[1], weight=3)
    # maximising: a soft clause costs its weight when its variable is false
    assert_wcnf_optimum(m, mode, lambda b: not (b[0] and b[1]),
                        lambda b: 2 * (1 - b[0]) + 3 * (1 - b[1]), 3)


# ----------------------------------------------------------------------
# Every reference as written, also where the encoding drops it
# ----------------------------------------------------------------------

def out_of_range(value, text, at=""):
    return ("Index value " + str(value) + " is out of range for index 'n' of variable 'x' "
            "(0 to 2) in " + text + at)


DROPPED_HARD = [
    # (the constraint over x of size 3 and the index i, its foralls, the refusal)
    (lambda x, i: SumIt([2 * x[0], x[7]]) <= 1, {}, out_of_range(7, "x(7)")),
    (lambda x, i: SumIt([x[0], x[1], 0 * x[9]]) <= 1, {}, out_of_range(9, "x(9)")),
    (lambda x, i: x[0] + x[1] + x[i + 10] - x[i + 10] <= 1, {"i": range(3)},
     out_of_range(10, "x(i + 10)", " at i=0")),
    (lambda x, i: x[0] | (x[9] & ~x[9]), {}, out_of_range(9, "x(9)")),
    (lambda x, i: x[0] | ~x[0] | x[i], {"i": range(2, 5)}, out_of_range(4, "x(i)", " at i=4")),
    (lambda x, i: Sum(x[i], i=range(2, 6)) <= 4, {}, out_of_range(3, "x(3)")),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", range(len(DROPPED_HARD)))
def test_a_reference_the_encoding_drops_is_refused_where_it_is_written(mode, case):
    constraint, foralls, message = DROPPED_HARD[case]
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    i = m.get_indexes(["i"])
    m.add_constraint(x[0] | x[1])
    with pytest.raises(IndexError) as info:
        m.add_constraint(constraint(x, i), **foralls)
    assert str(info.value) == message
    m.add_constraint(~x[0] | ~x[2])
    assert_cnf_means(m, mode, lambda b: (b[0] or b[1]) and not (b[0] and b[2]), 3)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("soft, message", [
    (lambda x: x[9] - x[9], out_of_range(9, "x(9)")),
    (lambda x: x[0] + 0 * x[9], out_of_range(9, "x(9)")),
], ids=["x9-x9", "x0+0*x9"])
def test_a_soft_constraint_with_a_reference_to_no_element_is_refused_where_it_is_added(
        mode, soft, message):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    m.add_constraint(~x[0] | ~x[1])
    m.add_soft_constraint(x[0], weight=2)
    with pytest.raises(IndexError) as info:
        m.add_soft_constraint(soft(x), weight=5)
    assert str(info.value) == message
    m.add_soft_constraint(x[1], weight=3)
    assert_wcnf_optimum(m, mode, lambda b: not (b[0] and b[1]),
                        lambda b: 2 * (1 - b[0]) + 3 * (1 - b[1]), 3)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("target, message", [
    (lambda x, i: 2 * x[7] + x[0], out_of_range(7, "x(7)")),
    (lambda x, i: Sum(x[i + 3], i=range(3)), out_of_range(3, "x(3)")),
    (lambda x, i: SumIt([x[0], 0 * x[5]]), out_of_range(5, "x(5)")),
    (lambda x, i: x[i], "Index 'i' of x(i) has no values"),
], ids=["2*x7+x0", "sum-x(i+3)", "x0+0*x5", "free-index"])
def test_a_target_with_a_reference_to_no_element_is_refused_where_it_is_added(
        mode, target, message):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    i = m.get_indexes(["i"])
    m.add_constraint(x[0] | x[1])
    with pytest.raises((IndexError, NameError)) as info:
        m.add_target(target(x, i))
    assert str(info.value).startswith(message), str(info.value)
    assert not m.use_target  # nothing stored, the model undecided
    m.add_target(Sum(x[i], i=range(3)))
    assert_cnf_means(m, mode, lambda b: (b[0] or b[1]) and sum(b) <= 1, 3,
                     border=1, minimization=True)


@pytest.mark.parametrize("mode", MODES)
def test_a_refused_target_leaves_the_target_before_it(mode):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    m.add_constraint(x[0] | x[1])
    m.add_target(x[0] + x[1] + x[2])
    with pytest.raises(IndexError):
        m.add_target(x[0] + x[3])
    assert_cnf_means(m, mode, lambda b: (b[0] or b[1]) and sum(b) >= 2, 3,
                     border=2, minimization=False)


# ----------------------------------------------------------------------
# Clauses that fail only when they are written
# ----------------------------------------------------------------------

@pytest.fixture
def failing_writes(monkeypatch):
    """Writing the clauses of the formulas numbered in the returned set fails (a full disk)."""
    failing = set()
    write = dumper_module.Dumper._dump_cnf

    def dump_cnf(a):
        if a.num_formula in failing:
            raise OSError(28, "No space left on device")
        return write(a)

    monkeypatch.setattr(dumper_module.Dumper, "_dump_cnf", staticmethod(dump_cnf))
    return failing


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("threshold", [1, 100], ids=["flushed-when-adding", "queued-to-the-build"])
def test_a_constraint_whose_clauses_cannot_be_written_keeps_every_build_refusing(
        failing_writes, mode, threshold):
    m = Model(None if mode == "files" else KeepingManager(),
              {"use_storage": mode == "storage", "min_clauses_for_parallel": threshold}, "m")
    x = m.get_variables("x", n=3)
    m.add_constraint(x[0] | x[1])
    failing_writes.add(1)
    m.add_constraint(~x[1] | ~x[2])  # the second formula: its clauses cannot be written
    m.add_constraint(~x[0] | x[2])  # accepted: a failing flush on the way is not its fault
    for _ in range(2):
        with pytest.raises(BuildError) as info:
            m.build_cnf()
        message = str(info.value)
        assert "the constraint added at " + __file__ in message, message
        assert "m.add_constraint(~x[1] | ~x[2])" in message and "No space left" in message
        assert isinstance(info.value.__cause__, OSError)
    failing_writes.clear()
    assert_cnf_means(m, mode, lambda b: (b[0] or b[1]) and not (b[1] and b[2])
                     and (not b[0] or b[2]), 3)


@pytest.mark.parametrize("mode", MODES)
def test_a_soft_constraint_whose_clauses_cannot_be_written_keeps_every_build_refusing(
        failing_writes, mode):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    m.add_constraint(~x[0] | ~x[1])
    m.add_soft_constraint(x[0], weight=2)
    failing_writes.add(2)
    m.add_soft_constraint(x[1], weight=3)
    m.add_soft_constraint(x[2], weight=1)
    for _ in range(2):
        with pytest.raises(BuildError, match=r"the soft constraint added at .*weight=3\)"):
            m.build_wcnf()
    failing_writes.clear()
    assert_wcnf_optimum(m, mode, lambda b: not (b[0] and b[1]),
                        lambda b: 2 * (1 - b[0]) + 3 * (1 - b[1]) + (1 - b[2]), 3)


@pytest.mark.parametrize("mode", MODES)
def test_a_model_with_a_target_builds_its_border_once_the_failed_clauses_are_written(
        failing_writes, mode):
    m = new_model(mode)
    x = m.get_variables("x", n=3)
    i = m.get_indexes(["i"])
    m.add_constraint(x[0] | x[1])
    failing_writes.add(1)
    m.add_constraint(x[1] | x[2])
    m.add_target(Sum(x[i], i=range(3)))
    for _ in range(2):
        # refused before the target reaches the storage, which takes one border only
        with pytest.raises(BuildError, match=r"m.add_constraint\(x\[1\] \| x\[2\]\)"):
            m.build_cnf(border=1, minimization=True)
    failing_writes.clear()
    assert_cnf_means(m, mode, lambda b: (b[0] or b[1]) and (b[1] or b[2]) and sum(b) <= 1, 3,
                     border=1, minimization=True)
