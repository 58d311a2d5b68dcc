import pickle

import pytest

from vorn_encoder.interface.expressions import VariableProxy
from vorn_encoder.interface.variables import Index, Variable

i, j, k = Index("i"), Index("j"), Index("k")


@pytest.fixture
def x():
    return Variable("x", {"i": 3, "j": 4}, 1)


@pytest.mark.parametrize(
    "index, text",
    [
        (i, "i"),
        (Index("i", "i + 7"), "i + 7"),
        (Index("i", ""), ""),
        (i + 1, "i + 1"),
        (i - 1, "i - 1"),
        (2 * i, "2 * i"),
        (i + -1, "i + -1"),
        (i - -1, "i - -1"),
        (-2 * i, "-2 * i"),
        (i + j, "i + j"),
        (i - j, "i - j"),
        # chains build on the current text, grouped where precedence needs it
        ((i + 1) + 2, "i + 1 + 2"),
        ((i - 1) - 2, "i - 1 - 2"),
        (2 * (i + 1), "2 * (i + 1)"),
        (3 * (2 * i), "3 * 2 * i"),
        ((2 * i) + 1, "2 * i + 1"),
        (i - (j + 1), "i - (j + 1)"),
        (i - 2 * j, "i - 2 * j"),
        (i + (j - 1), "i + j - 1"),
        (i.__rmul__(j + 1), "(j + 1) * i"),  # (j + 1) * i: an index on the left
    ],
)
def test_index_arithmetic_gives_the_text_of_its_expression(index, text):
    assert str(index) == text
    assert f"{index}" == text


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: (i + 1) + 2, 6),
        (lambda: 2 * (i + 1), 8),
        (lambda: i - (j + 1), 0),
        (lambda: 3 * (i - 2 * j) + 1, -2),
        (lambda: j.__rmul__(i + 1), 8),  # (i + 1) * j
    ],
)
def test_index_texts_evaluate_to_the_value_their_arithmetic_means(build, expected):
    assert eval(str(build()), {"i": 3, "j": 2}) == expected


def test_index_arithmetic_keeps_the_name_and_leaves_the_operand_alone():
    shifted = i + 1
    assert (shifted.name, i.name, str(i)) == ("i", "i", "i")
    assert ((2 * shifted) - 1).name == "i"


@pytest.mark.parametrize(
    "build, text, values",
    [
        # an integer on either side: "for" clauses bind names to integers in
        # evaluated texts, so j + i and i * j meet int + Index and Index * int
        (lambda: 1 + i, "1 + i", {"i": 3}),
        (lambda: 5 - i, "5 - i", {"i": 3}),
        (lambda: 5 - (i + 1), "5 - (i + 1)", {"i": 3}),
        (lambda: 1 - (2 * i), "1 - 2 * i", {"i": 3}),
        (lambda: i * 2, "i * 2", {"i": 3}),
        (lambda: (i + 1) * 2, "(i + 1) * 2", {"i": 3}),
        (lambda: i * j, "i * j", {"i": 3, "j": 2}),
        (lambda: (2 + i) + 1, "2 + i + 1", {"i": 3}),
    ],
)
def test_index_arithmetic_takes_an_integer_on_either_side(build, text, values):
    index = build()
    assert (type(index), index.name, str(index)) == (Index, "i", text)
    assert eval(text, {}, values) == eval(text.replace("i", str(values["i"])), {},
                                          {k: v for k, v in values.items() if k != "i"})


def test_an_index_has_no_negation():
    with pytest.raises(TypeError):
        -i


@pytest.mark.parametrize(
    "items, text",
    [
        ((i, j), "x(i,j)"),
        ((i, j + 1), "x(i,j + 1)"),
        ((i, 0), "x(i,0)"),
        ((2 * (i + 1), -1), "x(2 * (i + 1),-1)"),
        ([i, j], "x(i,j)"),
        ((i,), "x(i)"),
        (i, "x(i)"),
        (3, "x(3)"),
        ("ij", "x(i,j)"),
        ((), "x()"),
        ((k, i, j), "x(k,i,j)"),  # the count is checked only when called
    ],
)
def test_indexing_gives_the_reference_text_of_the_element(x, items, text):
    proxy = x[items]
    assert type(proxy) is VariableProxy
    assert (proxy.expression, proxy.name, str(proxy), repr(proxy)) == (text,) * 4
    assert proxy.soft is True


@pytest.mark.parametrize(
    "sizes, shifts",
    [({"i": 3, "j": 4, "k": 5}, [1, 3, 12]), ({"i": 7}, [1]), ({}, []), ({"i": 0, "j": 2}, [1, 0])],
)
def test_strides_are_running_products_of_the_sizes(sizes, shifts):
    assert Variable("y", sizes, 5).shifts == shifts


@pytest.mark.parametrize(
    "values, number",
    [((0, 0), 1), ((1, 0), 2), ((2, 0), 3), ((0, 1), 4), ((2, 3), 12), ((True, 0), 2), ((0, False), 1)],
)
def test_calling_gives_the_element_number_first_index_fastest(x, values, number):
    assert x(*values) == number


def test_the_map_lists_every_element_last_index_fastest(x):
    m = x.map
    assert list(m.items())[:5] == [("x[0, 0]", 1), ("x[0, 1]", 4), ("x[0, 2]", 7), ("x[0, 3]", 10), ("x[1, 0]", 2)]
    assert m["x[2, 3]"] == 12
    assert sorted(m.values()) == list(range(1, 13))
    # every display name agrees with the element number of the same values
    for key, number in m.items():
        assert x(*eval(key[1:])) == number


def test_a_family_without_indexes_is_one_element():
    z = Variable("z", {}, 9)
    assert z.shifts == [] and z() == 9 and z[()].expression == "z()"
    assert z.map == {"z[]": 9}


def test_a_family_with_a_size_zero_has_no_element():
    assert Variable("z", {"i": 0, "j": 3}, 1).map == {}


@pytest.mark.parametrize("values", [(0,), (0, 0, 0), (1.0, 0), (0, "1"), (None, 0), (3, 1.5)])
def test_a_wrong_count_or_a_non_integer_value_is_a_type_error(x, values):
    with pytest.raises(TypeError):
        x(*values)


@pytest.mark.parametrize(
    "values, index, value",
    [((3, 0), "i", 3), ((0, 4), "j", 4), ((-1, 0), "i", -1), ((0, -4), "j", -4)],
)
def test_an_index_value_outside_the_family_names_family_and_value(x, values, index, value):
    with pytest.raises(IndexError) as info:
        x(*values)
    message = str(info.value)
    assert "'x'" in message and f"'{index}'" in message and str(value) in message


def test_a_call_hands_its_values_to_the_debug_log(x, debug_lines):
    x(2, 3)
    y = Variable("y", {"i": 3}, 13)
    y(2)
    with pytest.raises(TypeError):
        x(1.0, 0)
    assert debug_lines == [
        "x template variable called with (2, 3)",
        "y template variable called with (2,)",
        "x template variable called with (1.0, 0)",
    ]


def test_a_copy_is_equal_and_independent(x):
    c = x.copy()
    assert (c.name, c.st_shift, c.shifts, c.indexes) == (x.name, x.st_shift, x.shifts, x.indexes)
    assert c.indexes is not x.indexes and c.shifts is not x.shifts
    assert list(c.indexes) == ["i", "j"]


def test_templates_survive_pickling_for_worker_processes(x):
    back = pickle.loads(pickle.dumps(x.copy()))
    assert back(2, 3) == 12 and back.map == x.map
    assert str(pickle.loads(pickle.dumps(2 * (i + 1)))) == "2 * (i + 1)"


def test_no_debug_text_is_formed_when_debug_is_off(x, lines_without_debug):
    assert x(1, 1) == 5
    assert lines_without_debug == []
