"""The check of a formula's references when it is added: the elements at
constant indexes that the engine lets pass are the ones the full parse
passes, and the engine's scan of every index combination finds the first
one outside as the host's evaluation does."""

import itertools
import random

import pytest
import zantor.velt_engine.bxpr as bx
from zantor.velt_engine._core.dump import first_index_outside

from vorn_encoder.interface.instantiation_check import (check_references, support_references,
                                                        written_references)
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
    # the registry's names as written pass the same filter
    written = dict.fromkeys(list(texts) + ["_pbct_aux_0"])
    assert written_references(written, FAMILIES) == references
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
        "in x(12)")


# ----------------------------------------------------------------------
# Every combination of the index values, scanned in the engine
# ----------------------------------------------------------------------


def random_index_text(rng, names, depth=0):
    if depth >= 3 or rng.random() < 0.3:
        return rng.choice(names + [str(rng.randint(0, 9))])
    left, right = (random_index_text(rng, names, depth + 1) for _ in range(2))
    return rng.choice(["{} + {}", "{} - {}", "{} * {}", "({}) * ({})", "-({}) + {}"]).format(left, right)


def first_outside_by_python(text, names, values, size):
    code = compile(text, "<index>", "eval")
    for position, combination in enumerate(itertools.product(*values)):
        if not 0 <= eval(code, {}, dict(zip(names, combination))) < size:
            return position
    return -1


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("seed", range(30))
def test_the_engine_finds_the_first_combination_outside_as_the_host_does(seed, threads):
    rng = random.Random(seed)
    names = ["i", "j", "k"][:rng.randint(1, 3)]
    values = [rng.choice([range(rng.randint(0, 6)), range(-3, 40, rng.randint(1, 4)),
                          [rng.randint(-5, 20) for _ in range(rng.randint(1, 5))]])
              for _ in names]
    text = random_index_text(rng, names)
    size = rng.randint(1, 60)
    found = first_index_outside(text, names, values, size, threads)
    assert found == first_outside_by_python(text, names, values, size), text


@pytest.mark.parametrize("threads", [1, 3, 8])
@pytest.mark.parametrize("first", [0, 1, 123_456, 999_999, 1_000_000])
def test_a_scan_over_many_combinations_on_threads_reports_the_first_one_outside(threads, first):
    # t = i * 1000 + j is the position of (i, j) in product order; the value
    # (first - 1 - t) * (t + 1) is negative exactly from t = first on
    text = "({0} - 1 - (i * 1000 + j)) * (i * 1000 + j + 1)".format(first)
    found = first_index_outside(text, ["i", "j"], [range(1000), range(1000)], 1 << 61, threads)
    assert found == (first if first < 1_000_000 else -1)


@pytest.mark.parametrize("text", ["i ** 2", "i // 2", "abs(i)", "i * 4611686018427387904", "j"])
def test_the_engine_declines_what_it_cannot_evaluate_exactly(text):
    assert first_index_outside(text, ["i"], [range(4)], 10, 2) is None
