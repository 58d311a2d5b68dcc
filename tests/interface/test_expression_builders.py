import importlib
import itertools
import pickle
import re

import pytest
from pysat.formula import CNF
from pysat.solvers import Minisat22

import zantor.velt_engine as ve
from vorn_encoder.interface.expressions import (
    And,
    AndIt,
    Equiv,
    Expression,
    IfThenElse,
    Implication,
    Or,
    OrIt,
    Sum,
    SumIt,
    Xor,
    XorIt,
)
from vorn_encoder.interface.variables import Index, Variable

i, j = Index("i"), Index("j")
x = Variable("x", {"i": 3, "j": 4}, 1)

ERROR, WARNING = ve.log_level_type.error, ve.log_level_type.warning


@pytest.mark.parametrize(
    "build, cls, text, soft",
    [
        (lambda: Sum(x[i, j], i=range(3)), Sum, "Sum(*[x(i,j).to_pb() for i in range(0, 3)])", True),
        (lambda: Sum(x[i, j], i=range(3), j=[0, 2]), Sum, "Sum(*[x(i,j).to_pb() for i in range(0, 3) for j in [0, 2]])", True),
        (lambda: Sum(x[i, j], j=(1, 2), i=range(1, 3)), Sum, "Sum(*[x(i,j).to_pb() for j in (1, 2) for i in range(1, 3)])", True),
        (lambda: Sum(x[i, j]), Sum, "Sum(*[x(i,j).to_pb() ])", True),
        (lambda: Sum(expression=2 * x[i, 0], i=range(3)), Sum, "Sum(*[2 * (x(i,0).to_pb()) for i in range(0, 3)])", True),
        (lambda: And(x[i, j]), And, "bx.and_s([x(i,j).to_bx() ])", False),
        (lambda: And(x[i, j], j=range(1, 4)), And, "bx.and_s([x(i,j).to_bx() for j in range(1, 4)])", False),
        (lambda: Or(x[i, j], j=range(4)), Or, "bx.or_s([x(i,j).to_bx() for j in range(0, 4)])", False),
        (lambda: Xor(x[i, j] | x[i, 0], j=[1]), Xor, "bx.xor_s([bx.or_s([x(i,j).to_bx(), x(i,0).to_bx()]) for j in [1]])", False),
        (lambda: SumIt([x[0, 0], 2 * x[1, 0]]), SumIt, "Sum(*[x(0,0).to_pb(), 2 * (x(1,0).to_pb())])", True),
        (lambda: SumIt((x[0, 0],)), SumIt, "Sum(*[x(0,0).to_pb()])", True),
        (lambda: AndIt([x[0, 1], x[1, 1]]), AndIt, "bx.and_s([x(0,1).to_bx(), x(1,1).to_bx()])", False),
        (lambda: OrIt([x[0, 1], x[1, 1]]), OrIt, "bx.or_s([x(0,1).to_bx(), x(1,1).to_bx()])", False),
        (lambda: XorIt([x[0, 1], x[1, 1]]), XorIt, "bx.xor_s([x(0,1).to_bx(), x(1,1).to_bx()])", False),
        (lambda: Equiv(x[0, 0], x[1, 0], x[2, 0]), Equiv, "bx.eq_s([x(0,0).to_bx(), x(1,0).to_bx(), x(2,0).to_bx()])", False),
        (lambda: Equiv(), Equiv, "bx.eq_s([])", False),
        (lambda: Equiv(x[0, 0]), Equiv, "bx.eq_s([x(0,0).to_bx()])", False),
        (lambda: Implication(x[i, 0], x[i, 1]), Implication, "bx.impl_s(x(i,0).to_bx(), x(i,1).to_bx())", False),
        (lambda: IfThenElse(x[0, 0], x[0, 1], x[0, 2]), IfThenElse, "bx.ite_s(x(0,0).to_bx(), x(0,1).to_bx(), x(0,2).to_bx())", False),
        (lambda: Sum(x[i, j], i=range(3)) <= 1, Expression,
         "FormulaPB(Sum(*[x(i,j).to_pb() for i in range(0, 3)]), pb.Comparator_type.LEQ, 1).to_bx(manager)", False),
    ],
)
def test_builders_write_their_texts(log_lines, build, cls, text, soft):
    result = build()
    assert type(result) is cls
    assert (result.expression, result.soft) == (text, soft)
    assert log_lines == []


def test_sum_it_sets_its_unused_target_mark():
    assert SumIt([x[0, 0]]).ability_use_for_target is True
    assert not hasattr(Sum(x[0, 0]), "ability_use_for_target")


@pytest.mark.parametrize(
    "cls, text",
    [(SumIt, "Sum(*[])"), (AndIt, "bx.and_s([])"), (OrIt, "bx.or_s([])"), (XorIt, "bx.xor_s([])")],
)
@pytest.mark.parametrize("empty", [[], (), ""])
def test_an_empty_sequence_is_warned_about_and_written(log_lines, cls, text, empty):
    result = cls(empty)
    assert result.expression == text
    assert log_lines == [("The input sequence has zero length", WARNING)]
    if cls is SumIt:
        assert result.ability_use_for_target is True


@pytest.mark.parametrize(
    "cls, logged",
    [(SumIt, True), (AndIt, False), (OrIt, False), (XorIt, False)],
)
@pytest.mark.parametrize("make", [lambda: (e for e in [x[0, 0]]), lambda: iter([x[0, 0]]), lambda: {1: 2}, lambda: None])
def test_a_sequence_form_refuses_a_non_sequence_without_reading_it(log_lines, cls, logged, make):
    argument = make()
    message = "Use an iterable sequence as " + cls.__name__ + " input argument"
    with pytest.raises(TypeError) as info:
        cls(argument)
    assert info.value.args == (message,)
    assert log_lines == ([(message, ERROR)] if logged else [])
    if hasattr(argument, "__next__"):
        assert next(argument).expression == "x(0,0)"  # not advanced


ELEMENTS = "Variable 'expressions' must contain only objects of type 'Expression'"


@pytest.mark.parametrize(
    "build",
    [
        lambda: SumIt([x[0, 0], 3]),
        lambda: AndIt([x[0, 0], 3]),
        lambda: OrIt((3,)),
        lambda: XorIt("ab"),
        lambda: Equiv(x[0, 0], True),
    ],
)
def test_a_non_expression_element_is_logged_and_raised(log_lines, build):
    with pytest.raises(TypeError) as info:
        build()
    assert info.value.args == (ELEMENTS,)
    assert log_lines == [(ELEMENTS, ERROR)]


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: Sum(3, i=range(2)), "Type 'Expression' is expected for variable 'expression'"),
        (lambda: And(None), "Type 'Expression' is expected for variable 'expression'"),
        (lambda: Or("x(0,0)"), "Type 'Expression' is expected for variable 'expression'"),
        (lambda: Xor([x[0, 0]]), "Type 'Expression' is expected for variable 'expression'"),
        (lambda: Implication(x[0, 0], 1), "Type 'Expression' is expected for variables 'if_expr' and 'then_expr'"),
        (lambda: Implication(1, x[0, 0]), "Type 'Expression' is expected for variables 'if_expr' and 'then_expr'"),
        (lambda: IfThenElse(1, x[0, 0], x[0, 1]), "Type 'Expression' is expected for variables 'if_expr', 'then_expr' and 'else_expr'"),
        (lambda: IfThenElse(x[0, 0], x[0, 1], 1), "Type 'Expression' is expected for variables 'if_expr', 'then_expr' and 'else_expr'"),
    ],
)
def test_a_refused_operand_is_logged_and_raised(log_lines, build, message):
    with pytest.raises(TypeError) as info:
        build()
    assert info.value.args == (message,)
    assert log_lines == [(message, ERROR)]


def test_builders_are_expressions_with_the_operators_of_the_base():
    total = SumIt([x[0, 0], x[1, 0]]) + Sum(x[i, 0], i=range(2))
    assert type(total) is Expression
    assert total.expression == "Sum(*[x(0,0).to_pb(), x(1,0).to_pb()]) + Sum(*[x(i,0).to_pb() for i in range(0, 2)])"
    assert (~And(x[0, 0])).expression == "~(bx.and_s([x(0,0).to_bx() ]))"


# -- docstrings ------------------------------------------------------------------


def exported(package):
    module = importlib.import_module(package)
    return [(module, name) for name in module.__all__]


@pytest.mark.parametrize(
    "module, name", exported("vorn_encoder") + exported("vorn_encoder.linear_parser"),
    ids=lambda value: value if isinstance(value, str) else value.__name__,
)
def test_every_exported_name_has_a_docstring_of_its_own(module, name):
    value = getattr(module, name)
    if isinstance(value, (int, float)):
        # a number carries its type's docstring: the package's names it
        assert f"`{name}`" in module.__doc__
        return
    # a class or a constant object must not pass on the docstring of its type
    own = vars(value).get("__doc__") if isinstance(value, type) or not callable(value) else value.__doc__
    assert own and own.strip()
    # a data class's generated signature is no description
    assert not own.startswith(name + "(")


# What each builder's docstring example means, over x with i = 4 and j = 3.
MEANINGS = {
    "Sum": lambda X: all(sum(X[i][j] for i in range(4)) <= 1 for j in range(3)),
    "And": lambda X: all(X[i][0] for i in range(3)),
    "Or": lambda X: all(any(X[i]) for i in range(4)),
    "Xor": lambda X: sum(X[0]) % 2 == 1,
    "Equiv": lambda X: X[0][0] == X[1][0] == X[2][0],
    "Implication": lambda X: all(X[i][1] or not X[i][0] for i in range(3)),
    "IfThenElse": lambda X: X[0][1] if X[0][0] else X[0][2],
    "SumIt": lambda X: X[0][0] + 2 * X[1][0] >= 2,
    "AndIt": lambda X: X[0][0] and not X[1][0],
    "OrIt": lambda X: X[0][1] or X[1][1],
    "XorIt": lambda X: (X[0][0] + X[1][0] + X[2][0]) % 2 == 1,
    "One": lambda X: X[0][1] or not X[0][0],
    "Zero": lambda X: not X[0][0],
    "pow_expression": lambda X: X[0][0] + 2 * X[1][0] + 4 * X[2][0] <= 5,
}


@pytest.mark.parametrize("name", sorted(MEANINGS))
def test_a_builders_docstring_example_means_what_it_says(tmp_path, monkeypatch, name):
    import vorn_encoder

    example = re.search(r"Example: (.*?)(  #.*)?$", getattr(vorn_encoder, name).__doc__, re.M).group(1)
    monkeypatch.chdir(tmp_path)
    model = vorn_encoder.Model(None, {"use_storage": False}, "example")
    x = model.get_variables("x", i=4, j=3)
    i, j = model.get_indexes(["i", "j"])
    exec(example, {name: getattr(vorn_encoder, name) for name in vorn_encoder.__all__} | {"model": model, "x": x, "i": i, "j": j})
    model.build_cnf(dump_mapping=True)

    numbers = {key: value for key, value in pickle.loads((tmp_path / "example_mapping.pckl").read_bytes()).items() if key.startswith("x[")}
    with Minisat22(bootstrap_with=CNF(from_file="example.cnf").clauses) as solver:
        for bits in itertools.product((False, True), repeat=12):
            X = [bits[3 * a:3 * a + 3] for a in range(4)]
            assumptions = [numbers[f"x[{a}, {b}]"] * (1 if X[a][b] else -1) for a in range(4) for b in range(3)]
            assert solver.solve(assumptions=assumptions) == bool(MEANINGS[name](X)), X
