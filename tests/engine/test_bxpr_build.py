"""Building formulas: variables, simplification, text forms, arguments."""

import itertools

import pytest

import zantor.velt_engine.bxpr as bx


@pytest.fixture
def xyz(ctx):
    return ctx.get_var("x"), ctx.get_var("y"), ctx.get_var("z")


def test_a_context_gives_the_same_variable_for_the_same_name(ctx):
    a = ctx.get_var("x(i + 1,0)")
    b = ctx.get_var("x(i + 1,0)")
    assert a is b
    assert a == b and hash(a) == hash(b)
    assert ctx.get_var("y") != a
    assert {a: 1}[b] == 1
    assert len({a, b, ctx.get_var("y")}) == 2
    assert isinstance(a, bx.Variable) and isinstance(a, bx.BaseExpr)


def test_variables_of_two_contexts_are_distinct():
    assert bx.Context().get_var("x") != bx.Context().get_var("x")


def test_an_empty_variable_name_is_refused(ctx):
    with pytest.raises(ValueError, match="empty"):
        ctx.get_var("")


@pytest.mark.parametrize("name", ["x", "x(i + 1,0)", "_bxpr_aux_3", "a" * 5000])
def test_literal_texts_are_the_name_and_tilde_name(ctx, name):
    v = ctx.get_var(name)
    assert str(v) == name
    assert str(~v) == "~" + name
    assert repr(v) == name
    assert ~~v is v


def test_the_text_of_a_huge_formula_stays_short(ctx):
    vs = [ctx.get_var(f"v{i}") for i in range(200_000)]
    f = bx.and_s([bx.or_s([vs[i], ~vs[i + 1]]) for i in range(len(vs) - 1)])
    text = str(f)
    assert text.startswith("And(Or(v0, ~v1)")
    assert len(text) < 300 and text.endswith("...")


@pytest.mark.parametrize("pad", range(4))
def test_a_shortened_text_is_cut_between_characters(ctx, pad):
    # names of letters beyond ASCII take several bytes each; the cut must
    # not split one, whatever the offset
    names = ["x" * pad] if pad else []
    names += [f"\u00e4\u20ac{k}" for k in range(200)]
    text = str(bx.or_s([ctx.get_var(n) for n in names]))
    assert text.endswith("...") and len(text) < 300


def test_small_formula_texts_for_debugging(xyz):
    x, y, z = xyz
    assert str(bx.and_s([x, bx.or_s([~y, z])])) == "And(x, Or(~y, z))"
    assert str(bx.one()) == "1" and str(bx.zero()) == "0"


def test_constants_have_their_classes():
    assert isinstance(bx.one(), bx.One) and isinstance(bx.zero(), bx.Zero)
    assert isinstance(bx.one(), bx.BaseExpr)
    assert isinstance(~bx.one(), bx.Zero) and isinstance(~bx.zero(), bx.One)


def _kind(f):
    return type(f).__name__


# (builder, expected class or the variable it reduces to) for x, y
FOLDS = [
    (lambda x, y: bx.and_s([]), "One"),
    (lambda x, y: bx.or_s([]), "Zero"),
    (lambda x, y: bx.xor_s([]), "Zero"),
    (lambda x, y: bx.eq_s([]), "One"),
    (lambda x, y: bx.eq_s([x]), "One"),
    (lambda x, y: bx.and_s([x, bx.zero(), y]), "Zero"),
    (lambda x, y: bx.or_s([x, bx.one(), y]), "One"),
    (lambda x, y: bx.and_s([x, ~x]), "Zero"),
    (lambda x, y: bx.or_s([~x, y, x]), "One"),
    (lambda x, y: bx.and_s([bx.one(), x]), "x"),
    (lambda x, y: bx.or_s([bx.zero(), x, x]), "x"),
    (lambda x, y: bx.xor_s([x, bx.one()]), "~x"),
    (lambda x, y: bx.xor_s([x, x]), "Zero"),
    (lambda x, y: bx.xor_s([x, ~x]), "One"),
    (lambda x, y: bx.xor_s([bx.one(), bx.one()]), "Zero"),
    (lambda x, y: bx.eq_s([x, bx.one(), y]), "And"),
    (lambda x, y: bx.eq_s([x, bx.zero()]), "~x"),
    (lambda x, y: bx.eq_s([bx.one(), bx.zero()]), "Zero"),
    (lambda x, y: bx.eq_s([x, ~x]), "Zero"),
    (lambda x, y: bx.eq_s([x, x]), "One"),
    (lambda x, y: bx.impl_s(bx.zero(), x), "One"),
    (lambda x, y: bx.impl_s(x, bx.one()), "One"),
    (lambda x, y: bx.impl_s(bx.one(), x), "x"),
    (lambda x, y: bx.impl_s(x, bx.zero()), "~x"),
    (lambda x, y: bx.impl_s(bx.one(), bx.zero()), "Zero"),
    (lambda x, y: bx.impl_s(x, x), "One"),
    (lambda x, y: bx.ite_s(bx.one(), x, y), "x"),
    (lambda x, y: bx.ite_s(bx.zero(), x, y), "y"),
    (lambda x, y: bx.ite_s(x, bx.one(), bx.zero()), "x"),
    (lambda x, y: bx.ite_s(x, bx.zero(), bx.one()), "~x"),
    (lambda x, y: bx.ite_s(x, y, y), "y"),
    (lambda x, y: bx.ite_s(bx.one(), bx.zero(), x), "Zero"),
    (lambda x, y: bx.ite_s(bx.zero(), bx.zero(), bx.one()), "One"),
    (lambda x, y: bx.and_s([bx.and_s([x, y]), bx.and_s([y, x])]), "And(x, y)"),
    (lambda x, y: bx.or_s([bx.or_s([x, y]), ~x]), "One"),
]


@pytest.mark.parametrize("build, expected", FOLDS)
def test_constant_folding_table(xyz, build, expected):
    x, y, _ = xyz
    f = build(x, y)
    if expected in ("One", "Zero", "And"):
        assert _kind(f) == expected
    else:
        assert str(f) == expected


def test_constants_decide_whatever_else_the_list_holds(xyz):
    x, y, z = xyz
    big = [bx.or_s([x, y]) for _ in range(1000)]
    assert isinstance(bx.and_s(big + [bx.zero()]), bx.Zero)
    assert isinstance(bx.or_s([bx.and_s([x, z])] * 3 + [bx.one()]), bx.One)


@pytest.mark.parametrize("n", [0, 1, 2, 5])
def test_and_keeps_every_element_in_order(xyz, n):
    x, y, z = xyz
    pool = [x, ~x, bx.one(), bx.zero(), bx.or_s([y, z]), x]
    items = [pool[i % len(pool)] for i in range(n)]
    f = bx.and_(items)
    assert isinstance(f, bx.And)
    assert len(f.args) == n
    assert list(f.args) == items
    assert f.get_args() == items
    assert [f.args[i] for i in range(n)] == items


def test_and_of_nested_conjunctions_is_not_flattened(xyz):
    x, y, z = xyz
    inner = bx.and_s([x, y])
    f = bx.and_([inner, z])
    assert len(f.args) == 2 and f.args[0] is inner


def test_args_are_in_order_and_index_like_a_sequence(xyz):
    x, y, z = xyz
    f = bx.or_s([z, ~x, y])
    assert isinstance(f, bx.Or)
    assert [str(a) for a in f.args] == ["z", "~x", "y"]
    assert str(f.args[-1]) == "y"
    with pytest.raises(IndexError):
        f.args[3]
    assert [str(a) for a in f.get_args()] == ["z", "~x", "y"]
    assert len(x.args) == 0 and x.get_args() == []


def test_nested_conjunctions_and_disjunctions_are_flattened(xyz):
    x, y, z = xyz
    f = bx.and_s([bx.and_s([x, y]), bx.and_([z, bx.one(), x])])
    assert [str(a) for a in f.args] == ["x", "y", "z"]
    g = bx.or_s([x, bx.or_s([y, bx.or_s([z, x])])])
    assert [str(a) for a in g.args] == ["x", "y", "z"]


@pytest.mark.parametrize(
    "build, cls",
    [
        (lambda x, y, z: bx.xor_s([x, y, z]), bx.Xor),
        (lambda x, y, z: bx.eq_s([x, y, z]), bx.Eq),
        (lambda x, y, z: bx.impl_s(x, y), bx.Impl),
        (lambda x, y, z: bx.ite_s(x, y, z), bx.Ite),
        (lambda x, y, z: ~bx.and_s([x, y]), bx.Not),
        (lambda x, y, z: ~x, bx.Not),
    ],
)
def test_operators_have_their_own_classes(xyz, build, cls):
    f = build(*xyz)
    assert isinstance(f, cls) and isinstance(f, bx.BaseExpr)


def test_support_is_the_set_of_variables(ctx, xyz):
    x, y, z = xyz
    ctx.get_var("unused")
    f = bx.and_s([bx.xor_s([x, ~y]), bx.impl_s(~x, bx.ite_s(y, x, ~x))])
    assert f.support() == {x, y}
    assert bx.one().support() == set()
    assert (~z).support() == {z}


def test_wrong_arguments_raise_type_errors(xyz):
    x, _, _ = xyz
    with pytest.raises(TypeError):
        bx.and_s([x, 1])
    with pytest.raises(ValueError, match="None"):
        bx.or_s([x, None])
    with pytest.raises(ValueError, match="None"):
        bx.and_([x, None])
    with pytest.raises(TypeError):
        bx.ite_s(x, None, x)
    with pytest.raises(TypeError):
        bx.impl_s(x, "y")
    assert (x == 1) is False


def test_deep_formulas_build_print_and_free_without_recursion(ctx):
    vs = [ctx.get_var(f"d{i}") for i in range(50)]
    f = vs[0]
    for i in range(300_000):
        f = bx.impl_s(f, vs[i % 49 + 1]) if i % 2 else bx.ite_s(vs[i % 50], f, ~vs[(i + 7) % 50])
    assert len(str(f)) < 300
    assert f.support() == set(vs)
    del f


def test_simplification_is_deterministic(xyz):
    x, y, z = xyz
    def build():
        return bx.and_s([bx.or_s([z, ~x]), bx.xor_s([y, x, z]), bx.eq_s([x, ~z, y])])
    assert str(build()) == str(build())
    for perm in itertools.permutations([x, y, z]):
        assert [str(a) for a in bx.or_s(list(perm)).args] == [str(v) for v in perm]
