"""The check of a formula's references when it is added: the quick road for
constant elements decides as the full parse does."""

import pytest

from vorn_encoder.interface import instantiation_check
from vorn_encoder.interface.instantiation_check import check_references
from vorn_encoder.interface.variables import Variable

FAMILIES = {"x": Variable("x", {"a": 12}, 1), "y": Variable("y", {"a": 3, "b": 2}, 13),
            "z": Variable("z", {}, 19)}

TEXTS = [
    "x(0)", "x(11)", "x(12)", "x(7)", "x(07)", "x(00)", "x(-1)", "x(+1)", "x( 3)", "x(3 )",
    "x(1_0)", "x(3,)", "x()", "x(3)(1)", "x(i)", "x(i + 1)", "x(k)", "x(2 * i)", "x(1.0)",
    "x(\u0663)", "y(2,1)", "y(3,1)", "y(2)", "y(2,1,0)", "y(0,i)", "y(i,0)", "z()", "z(0)",
    "w(1)", "x", "_bxpr_aux_3", "x[1]", "x(1),x(2)", "(x)(1)", "y(2,,1)", "y( 2,1)",
]


def outcome(texts, foralls):
    try:
        check_references(texts, foralls, FAMILIES)
    except Exception as error:  # the class and message are the behaviour
        return type(error), str(error)
    return None


@pytest.mark.parametrize("foralls", [{}, {"i": range(0, 12)}, {"i": [3, 9]}, {"i": []}])
@pytest.mark.parametrize("text", TEXTS)
def test_quick_road_agrees_with_the_full_parse(monkeypatch, text, foralls):
    quick = outcome([text], foralls)
    monkeypatch.setattr(instantiation_check, "_existing_element", lambda *args: False)
    assert quick == outcome([text], foralls)


def test_first_failing_reference_is_reported_after_quick_ones():
    texts = ["x(1)", "y(2,1)", "x(12)", "x(i)"]
    assert outcome(texts, {}) == (
        IndexError, "Index value 12 is out of range for index 'a' of variable 'x' (0 to 11) "
        "in x(12) at ")
