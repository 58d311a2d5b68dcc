"""The check of a formula's references when it is added: the elements at
constant indexes that the engine lets pass are the ones the full parse
passes."""

import pytest
import zantor.velt_engine.bxpr as bx

from vorn_encoder.interface.instantiation_check import check_references, support_references
from vorn_encoder.interface.variables import Variable

FAMILIES = {"x": Variable("x", {"a": 12}, 1), "y": Variable("y", {"a": 3, "b": 2}, 13),
            "z": Variable("z", {}, 19)}

TEXTS = [
    "x(0)", "x(11)", "x(12)", "x(7)", "x(07)", "x(00)", "x(-1)", "x(+1)", "x( 3)", "x(3 )",
    "x(1_0)", "x(3,)", "x()", "x(3)(1)", "x(i)", "x(i + 1)", "x(k)", "x(2 * i)", "x(1.0)",
    "x(\u0663)", "y(2,1)", "y(3,1)", "y(2)", "y(2,1,0)", "y(0,i)", "y(i,0)", "z()", "z(0)",
    "w(1)", "x", "_bxpr_aux_3", "my_bxpr_aux(1)", "x[1]", "x(1),x(2)", "(x)(1)", "y(2,,1)", "y( 2,1)",
]


def outcome(texts, foralls):
    try:
        check_references(texts, foralls, FAMILIES)
    except Exception as error:  # the class and message are the behaviour
        return type(error), str(error)
    return None


def engine_references(texts):
    """The references of a formula over variables of these names that the engine hands back."""
    context = bx.Context()
    formula = bx.and_s([bx.or_s([context.get_var(text), context.get_var("_pbct_aux_0")])
                        for text in texts])
    count, references = support_references(formula, "_bxpr_aux", FAMILIES)
    assert count == sum("_bxpr_aux" in text for text in texts)
    return references


@pytest.mark.parametrize("foralls", [{}, {"i": range(0, 12)}, {"i": [3, 9]}, {"i": []}])
@pytest.mark.parametrize("text", TEXTS)
def test_engine_passes_only_what_the_full_parse_passes(text, foralls):
    references = engine_references([text])
    assert references in ([], [text]) or text.startswith("_")
    assert outcome(references, foralls) == outcome([text] if references else [], foralls)
    if not references and not text.startswith("_"):
        assert outcome([text], foralls) is None


def test_constant_elements_pass_without_a_look_from_python():
    assert engine_references(["x(0)", "x(11)", "y(2,1)", "x(07)", "x(12)", "y(0,i)"]) == [
        "x(07)", "x(12)", "y(0,i)"]


def test_first_failing_reference_is_reported_after_quick_ones():
    texts = engine_references(["x(1)", "y(2,1)", "x(12)", "x(i)"])
    assert outcome(texts, {}) == (
        IndexError, "Index value 12 is out of range for index 'a' of variable 'x' (0 to 11) "
        "in x(12) at ")
