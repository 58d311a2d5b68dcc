"""Chains of and_s, or_s and xor_s built link by link.

`f = bx.xor_s([f, g])` in a loop must give, at every link, the formula that
the same arguments give at once, and leave the earlier links as they were.
"""

import random

import pytest

import zantor.velt_engine.bxpr as bx

BUILDERS = {"and_s": (bx.and_s, bx.And), "or_s": (bx.or_s, bx.Or), "xor_s": (bx.xor_s, bx.Xor)}


def same_formula(a, b):
    """Same class and the same argument nodes in the same order; a negated
    operator is compared through its operand."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (bx.Variable, bx.One, bx.Zero)):
        return a == b
    if isinstance(a, bx.Not) and not isinstance(a.args[0], bx.Variable):
        return same_formula(a.args[0], b.args[0])
    return a.get_args() == b.get_args()


def clause_texts(f, ctx):
    result = f.tseytin(ctx, "_bxpr_aux")
    items = result.get_args() if isinstance(result, bx.And) else [result]
    return [str(c) if not isinstance(c, bx.Or) else [str(x) for x in c.get_args()] for c in items]


def continues_chain(f, cls):
    """Whether the builder of `cls` walks `f` as the arguments it was built from."""
    if isinstance(f, cls):
        return True
    return cls is bx.Xor and isinstance(f, bx.Not) and isinstance(f.args[0], bx.Xor)


@pytest.fixture
def ctx():
    return bx.Context()


def linked(build, vs):
    """The chain build([build([vs[0], vs[1]]), vs[2]]), ..., one link per argument."""
    f = vs[0]
    for v in vs[1:]:
        f = build([f, v])
    return f


@pytest.mark.parametrize("name", BUILDERS)
def test_a_long_chain_of_new_variables_is_the_formula_built_at_once(ctx, name):
    build, cls = BUILDERS[name]
    vs = [ctx.get_var(f"x{i}") for i in range(20_000)]
    f = linked(build, vs)
    whole = build(vs)
    assert isinstance(f, cls) and same_formula(f, whole)
    assert list(f.args) == vs and f.support() == set(vs)


def leaf_pool(ctx, rng, cls):
    vs = [ctx.get_var(f"v{i}") for i in range(12)]
    pool = vs + [~v for v in vs] + [bx.one(), bx.zero()]
    for _ in range(6):
        a, b, c = rng.sample(vs, 3)
        pool.append(bx.ite_s(a, b, ~c))
        # nested nodes of the chain's own kind are flattened into it
        pool.append({bx.And: bx.and_s, bx.Or: bx.or_s, bx.Xor: bx.xor_s}[cls]([a, ~b]))
    pool.append(~bx.xor_s(vs[:3]))
    return pool


@pytest.mark.parametrize("seed", range(30))
@pytest.mark.parametrize("name", BUILDERS)
def test_links_grown_from_any_earlier_link_match_their_arguments_given_at_once(ctx, name, seed):
    # Mostly the newest link is extended (a chain), sometimes an older one or
    # the same one twice (branches), across the sizes where shared storage
    # fills up and moves.
    build, cls = BUILDERS[name]
    rng = random.Random(seed)
    pool = leaf_pool(ctx, rng, cls)
    # every link: (formula, the arguments it stands for when walked, its args as made)
    first = rng.choice(pool)
    links = [(first, [first], first.get_args())]
    for _ in range(250):
        j = len(links) - 1 if rng.random() < 0.8 else rng.randrange(len(links))
        f, seq, _ = links[j]
        items = [rng.choice(pool) for _ in range(rng.choice([1, 1, 1, 2, 3]))]
        link = build([f] + items)
        seq = (seq if continues_chain(f, cls) else [f]) + items
        at_once = build(seq)
        assert same_formula(link, at_once), (j, len(seq))
        links.append((link, seq, link.get_args()))
    for link, seq, args in links:
        assert link.get_args() == args  # later links left earlier ones alone
    for link, seq, _ in rng.sample(links, 5):
        assert link.support() == build(seq).support()
        assert clause_texts(link, ctx) == clause_texts(build(seq), ctx)
    rng.shuffle(links)
    del link, f, first
    while links:
        links.pop()


@pytest.mark.parametrize("name", BUILDERS)
def test_extending_a_link_with_what_it_holds_gives_the_same_arguments(ctx, name):
    build, cls = BUILDERS[name]
    vs = [ctx.get_var(f"y{i}") for i in range(40)]
    f = linked(build, vs)
    w = ctx.get_var("w")
    again = build([f, f]) if cls is not bx.Xor else build([f, w, ~w, bx.one()])
    assert isinstance(again, cls) and again.get_args() == vs
    neutral = bx.one() if cls is bx.And else bx.zero()
    assert build([f, neutral]).get_args() == vs


def test_a_link_cancelling_an_earlier_argument_drops_it_in_place(ctx):
    vs = [ctx.get_var(f"z{i}") for i in range(50)]
    f = linked(bx.xor_s, vs)
    g = bx.xor_s([f, ~vs[10]])  # z10 ^ ~z10 = 1
    assert isinstance(g, bx.Not) and g.args[0].get_args() == vs[:10] + vs[11:]
    h = bx.xor_s([g, vs[10]])
    assert isinstance(h, bx.Not) and h.args[0].get_args() == vs[:10] + vs[11:] + [vs[10]]
    assert isinstance(bx.xor_s([f, f]), bx.Zero)
    assert f.get_args() == vs
