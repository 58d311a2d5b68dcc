"""Releasing formulas of any shape, and odd input at the API, never end the process.

Each release shape runs in its own interpreter, so a crash shows as that
case's failure (a return code), not as the end of the test run.
"""

import subprocess
import sys
import textwrap

import pytest

import zantor.velt_engine.bxpr as bx

PRELUDE = """
import random
import zantor.velt_engine.bxpr as bx
ctx = bx.Context()
a, b, c = ctx.get_var("a"), ctx.get_var("b"), ctx.get_var("c")
vs = [ctx.get_var(f"v{i}") for i in range(64)]
N = 100_000
"""

# Each builds a deep formula (10^5 levels) and releases it.
SHAPES = {
    # a subterm owned twice within one level: the reported fault
    "ite_over_a_shared_subterm": """
        f = a
        for _ in range(N):
            f = bx.ite_s(c, f, bx.or_s([b, f]))
        del f
    """,
    "the_same_subterm_twice_in_one_parent": """
        f = a
        for _ in range(N):
            f = bx.and_([f, f])
        del f
    """,
    "each_level_under_two_parents_of_different_kinds": """
        f = a
        for i in range(N):
            f = bx.and_([bx.impl_s(vs[i % 64], f), bx.xor_s([f, vs[(i + 1) % 64]])])
        del f
    """,
    "negations_and_equivalences_in_turn": """
        f = a
        for i in range(N):
            f = ~bx.and_s([f, vs[i % 64]]) if i % 2 else bx.eq_s([f, ~vs[i % 64], b])
        del f
    """,
    "deep_subterms_in_the_shared_storage_of_a_chain": """
        x, g = a, b
        kept = []
        for i in range(N):
            g = bx.ite_s(vs[i % 64], g, bx.impl_s(c, g))
            x = bx.xor_s([x, g])
            if i % 997 == 0:
                kept.append(x)
        random.Random(1).shuffle(kept)
        del x, g
        while kept:
            kept.pop()
    """,
    "a_formula_and_its_clause_form_released_in_either_order": """
        f = a
        for i in range(N):
            f = bx.ite_s(vs[i % 64], f, bx.or_s([b, f])) if i % 3 else bx.impl_s(f, vs[i % 64])
        t = f.tseytin(ctx, "_bxpr_aux")
        assert isinstance(t, bx.And)
        del f
        del t
    """,
    "links_of_several_chains_over_one_deep_formula": """
        f = a
        for _ in range(N):
            f = bx.ite_s(c, f, bx.or_s([b, f]))
        chains = [bx.and_s([f, v]) for v in vs[:3]]
        for i in range(N):
            chains[i % 3] = bx.and_s([chains[i % 3], bx.or_s([f, vs[i % 64], ctx.get_var(f"w{i}")])])
        del f
        chains.reverse()
        del chains
    """,
}


@pytest.mark.parametrize("shape", SHAPES)
def test_releasing_a_deep_formula_of_any_shape_ends_cleanly(shape):
    code = PRELUDE + textwrap.dedent(SHAPES[shape]) + "print('released')\n"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "released"


@pytest.fixture
def xy():
    ctx = bx.Context()
    return ctx, ctx.get_var("x"), ctx.get_var("y")


# (call, error class) for input that must be refused with an exception
ODD_INPUT = [
    (lambda ctx, x, y: bx.and_s(None), TypeError),
    (lambda ctx, x, y: bx.or_s(x), TypeError),
    (lambda ctx, x, y: bx.xor_s("xy"), TypeError),
    (lambda ctx, x, y: bx.eq_s([x, [y]]), TypeError),
    (lambda ctx, x, y: bx.and_s([x, 1]), TypeError),
    (lambda ctx, x, y: bx.xor_s([x, None]), ValueError),
    (lambda ctx, x, y: bx.eq_s([None]), ValueError),
    (lambda ctx, x, y: bx.and_([None]), ValueError),
    (lambda ctx, x, y: bx.impl_s(None, x), TypeError),
    (lambda ctx, x, y: bx.ite_s(x, y, None), TypeError),
    (lambda ctx, x, y: ctx.get_var(None), TypeError),
    (lambda ctx, x, y: ctx.get_var(""), ValueError),
    (lambda ctx, x, y: ctx.get_var("\udcff"), TypeError),
    (lambda ctx, x, y: bx.xor_s([x, y]).tseytin(None, "p"), TypeError),
    (lambda ctx, x, y: bx.xor_s([x, y]).tseytin(ctx, None), TypeError),
    (lambda ctx, x, y: bx.And(), TypeError),
    (lambda ctx, x, y: bx.Variable(), TypeError),
    (lambda ctx, x, y: bx.Args(), TypeError),
    (lambda ctx, x, y: bx.and_s([x, y]).args[2], IndexError),
    (lambda ctx, x, y: bx.and_s([x, y]).args[-3], IndexError),
]


@pytest.mark.parametrize("call, error", ODD_INPUT)
def test_odd_input_is_refused_with_an_exception(xy, call, error):
    with pytest.raises(error):
        call(*xy)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize(
    "use",
    [
        lambda f, ctx: str(f),
        lambda f, ctx: f.args,
        lambda f, ctx: f.support(),
        lambda f, ctx: f.tseytin(ctx, "p"),
        lambda f, ctx: ~f,
        lambda f, ctx: bx.and_s([f]),
        lambda f, ctx: bx.xor_s([f, f]),
        lambda f, ctx: bx.ite_s(f, f, f),
    ],
)
def test_an_object_made_without_a_constructor_is_refused(xy, use):
    ctx, _, _ = xy
    hollow = bx.Xor.__new__(bx.Xor)
    with pytest.raises(TypeError):
        use(hollow, ctx)


def test_the_arguments_iterator_outlives_its_formula_and_later_links(xy):
    ctx, x, y = xy
    f = bx.xor_s([x, y])
    for k in range(100):
        f = bx.xor_s([f, ctx.get_var(f"k{k}")])
    it = iter(f.args)
    first = next(it)
    for k in range(100, 5000):  # moves the chain to larger storage
        f = bx.xor_s([f, ctx.get_var(f"k{k}")])
    del f
    rest = list(it)
    assert [str(v) for v in [first] + rest] == ["x", "y"] + [f"k{k}" for k in range(100)]
