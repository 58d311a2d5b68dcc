"""The engine clause storage: counts, text forms, merging and pickling."""

import pickle
import random

import pytest

import zantor.velt_engine as ve


def make_storage(hard=(), soft=(), name=None, variables=None, clauses=None, weight=None):
    s = ve.wcnf_storage()
    for clause in hard:
        s.add_hard_clause(list(clause))
    for clause, w in soft:
        s.add_soft_clause(list(clause), w)
    if name is not None:
        s.set_model_name(name)
    if variables is not None:
        s.set_variable_count(variables)
    if clauses is not None:
        s.set_clause_count(clauses)
    if weight is not None:
        s.set_weight_limit(weight)
    return s


def snapshot(s):
    return (
        s.get_model_name(),
        s.get_variable_count(),
        s.get_clause_count(),
        s.get_weight_limit(),
        s.get_hard_clauses(),
        s.get_soft_clauses(),
        s.get_soft_weights(),
    )


def test_a_new_storage_is_empty_and_unset():
    s = ve.wcnf_storage()
    assert (s.num_hard_clauses(), s.num_soft_clauses(), s.max_variable()) == (0, 0, 0)
    assert snapshot(s) == ("", None, None, None, [], [], [])
    assert s.to_dimacs() == "p cnf 0 0\n"


def test_clauses_keep_their_order_literals_and_weights():
    s = make_storage(hard=[[-3, 5], [1], []], soft=[([-3, 5], 7), ([2], 0)])
    assert s.get_hard_clauses() == [[-3, 5], [1], []]
    assert s.get_soft_clauses() == [[-3, 5], [2]]
    assert s.get_soft_weights() == [7, 0]
    assert (s.num_hard_clauses(), s.num_soft_clauses(), s.max_variable()) == (3, 2, 5)


def test_the_completing_values_are_kept():
    s = make_storage(name="model", variables=12, clauses=4, weight=9)
    assert snapshot(s)[:4] == ("model", 12, 4, 9)


def test_dimacs_text_has_the_header_and_one_line_per_clause():
    s = make_storage(hard=[[-3, 5], [1, -2, 4]], variables=6, clauses=2)
    assert s.to_dimacs() == "p cnf 6 2\n-3 5 0\n1 -2 4 0\n"


def test_wcnf_text_marks_hard_lines_and_leads_soft_lines_with_their_weight():
    s = make_storage(hard=[[1, -2]], soft=[([-3, 5], 7), ([4], 2)], variables=5, clauses=3, weight=10)
    assert s.to_wcnf() == "p wcnf 5 3\nh 1 -2 0\n7 -3 5 0\n2 4 0\n"


def test_the_header_never_understates_the_formula():
    # A stale or missing count must not produce a file that solvers reject.
    s = make_storage(hard=[[1, -9], [2]], variables=3, clauses=1)
    assert s.to_dimacs().splitlines()[0] == "p cnf 9 2"


def test_dimacs_text_refuses_a_storage_with_soft_clauses():
    with pytest.raises(ValueError, match="soft clauses; write it as WCNF"):
        make_storage(soft=[([1], 1)]).to_dimacs()


def test_writing_files_matches_the_text_forms(tmp_path):
    s = make_storage(hard=[[1, -2]], soft=[([3], 4)])
    s.write_wcnf(str(tmp_path / "f.wcnf"))
    assert (tmp_path / "f.wcnf").read_text() == s.to_wcnf()
    h = make_storage(hard=[[1, -2], [2]])
    h.write_dimacs(str(tmp_path / "f.cnf"))
    assert (tmp_path / "f.cnf").read_text() == h.to_dimacs()
    with pytest.raises(RuntimeError, match="cannot open"):
        h.write_dimacs(str(tmp_path / "missing" / "f.cnf"))


def test_merge_appends_hard_to_hard_and_soft_to_soft_in_order():
    a = make_storage(hard=[[1]], soft=[([2], 3)], name="a", variables=2)
    b = make_storage(hard=[[-1, 4], [5]], soft=[([6], 1)], name="b", variables=9)
    a.merge(b)
    assert a.get_hard_clauses() == [[1], [-1, 4], [5]]
    assert a.get_soft_clauses() == [[2], [6]] and a.get_soft_weights() == [3, 1]
    assert (a.get_model_name(), a.get_variable_count(), a.max_variable()) == ("a", 2, 6)
    assert b.get_hard_clauses() == [[-1, 4], [5]]  # the source is left alone


def test_merging_a_storage_into_itself_doubles_it():
    s = make_storage(hard=[[1, 2]], soft=[([3], 5)])
    s.merge(s)
    assert s.get_hard_clauses() == [[1, 2], [1, 2]]
    assert s.get_soft_clauses() == [[3], [3]] and s.get_soft_weights() == [5, 5]


@pytest.mark.parametrize(
    "storage",
    [
        ve.wcnf_storage(),
        make_storage(hard=[[]], name=""),
        make_storage(hard=[[-3, 5], [1]], soft=[([2, -7], 0), ([4], 2**62)], name="mödel ✓", variables=7,
                     clauses=4, weight=2**62 + 1),
    ],
    ids=["empty", "empty clause", "everything set"],
)
def test_pickling_round_trips_everything(storage):
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        copy = pickle.loads(pickle.dumps(storage, protocol=protocol))
        assert isinstance(copy, ve.wcnf_storage)
        assert snapshot(copy) == snapshot(storage)
        assert copy.to_wcnf() == storage.to_wcnf()


def test_a_big_storage_pickles_compactly():
    rng = random.Random(3)
    s = ve.wcnf_storage()
    n = 200_000
    for _ in range(n):
        s.add_hard_clause([rng.randint(-(2**31) + 1, 2**31 - 1) or 1 for _ in range(3)])
    s.add_soft_clause([1, 2], 5)
    data = pickle.dumps(s, protocol=pickle.HIGHEST_PROTOCOL)
    assert len(data) < n * 4 * 4 + 1000  # about one int32 per literal and terminator
    copy = pickle.loads(data)
    assert copy.num_hard_clauses() == n and copy.to_wcnf() == s.to_wcnf()


GOOD_STATE = make_storage(hard=[[1, 2]], soft=[([3], 4)]).__getstate__()


@pytest.mark.parametrize(
    "state",
    [b"", b"garbage", GOOD_STATE[:-3], GOOD_STATE + b"\0", GOOD_STATE.replace(b"VWCNFST1", b"VWCNFST9")],
    ids=["empty", "foreign", "truncated", "trailing bytes", "other version"],
)
def test_a_damaged_state_is_refused(state):
    blank = ve.wcnf_storage.__new__(ve.wcnf_storage)
    with pytest.raises(ValueError, match="not a valid wcnf_storage state"):
        blank.__setstate__(state)


def _state_with_name(raw):
    # The name's bytes are spliced into a real state, so only the name is foreign.
    placeholder = "Q" * len(raw)
    state = make_storage(hard=[[1]], name=placeholder).__getstate__()
    return state.replace(placeholder.encode(), raw, 1)


@pytest.mark.parametrize(
    "raw",
    [
        "mödel ✓".encode(), "😀".encode(), "\U0010ffff".encode(), b"plain",
        b"\xff", b"caf\xe9", b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
        b"\xe2\x82", b"\xf0\x9f\x98", b"\x80", b"ok\xc2",
    ],
    ids=["accents", "four bytes", "last code point", "ascii",
         "invalid byte", "latin-1", "overlong 2", "overlong 3", "surrogate", "above U+10FFFF",
         "cut 3", "cut 4", "lone continuation", "cut at the end"],
)
def test_an_unpickled_model_name_must_be_text_the_host_can_read(raw):
    # Judged by the host's own decoder: what it cannot read back is refused.
    try:
        expected = raw.decode("utf-8")
    except UnicodeDecodeError:
        expected = None
    blank = ve.wcnf_storage.__new__(ve.wcnf_storage)
    if expected is None:
        with pytest.raises(ValueError, match="the model name is not UTF-8 text"):
            blank.__setstate__(_state_with_name(raw))
    else:
        blank.__setstate__(_state_with_name(raw))
        assert blank.get_model_name() == expected and blank.get_hard_clauses() == [[1]]
        assert repr(blank).startswith("wcnf_storage(name=")


class _ListChanger:
    """An integer whose __index__ changes the clause list it sits in."""

    def __init__(self, value, change):
        self.value, self.change, self.clause = value, change, None

    def __index__(self):
        self.change(self.clause)
        # fresh allocations land where the list's old item array was
        [bytearray(64) for _ in range(50)]
        return self.value


@pytest.mark.parametrize(
    "change",
    [list.clear, lambda c: c.extend(range(100, 300)), lambda c: c.__setitem__(slice(None), [9])],
    ids=["cleared", "grown", "replaced"],
)
@pytest.mark.parametrize("soft", [False, True], ids=["hard", "soft"])
def test_a_clause_is_read_as_it_was_given_even_if_an_item_changes_the_list(change, soft):
    s = ve.wcnf_storage()
    for _ in range(20):
        item = _ListChanger(3, change)
        clause = [1, item, 2, 4, 5, 6]
        item.clause = clause
        if soft:
            s.add_soft_clause(clause, 2)
        else:
            s.add_hard_clause(clause)
    clauses = s.get_soft_clauses() if soft else s.get_hard_clauses()
    assert clauses == [[1, 3, 2, 4, 5, 6]] * 20


def test_a_mapping_is_read_as_it_was_given_even_if_a_number_changes_the_dict():
    mapping = {"a": 1}
    item = _ListChanger(2, lambda d: (d.clear(), d.update({f"k{k}": k + 1 for k in range(50)})))
    mapping["b"] = item
    mapping.update({"c": 3, "d": 4})
    item.clause = mapping
    vm = ve.var_mapping()
    vm.set_var_map(mapping)
    assert vm.get_var_map() == {"a": 1, "b": 2, "c": 3, "d": 4}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.add_hard_clause([1, 0, 2]), ValueError, "must not be 0"),
        (lambda s: s.add_hard_clause([2**31]), OverflowError, "literal .* does not fit in 32 bits"),
        (lambda s: s.add_hard_clause([-(2**31)]), OverflowError, "32-bit"),
        (lambda s: s.add_hard_clause([1, "2"]), TypeError, "literal must be an integer"),
        (lambda s: s.add_hard_clause(5), TypeError, "a clause must be a list"),
        (lambda s: s.add_soft_clause([1], -1), ValueError, "weight must not be negative"),
        (lambda s: s.add_soft_clause([1], 2**64), OverflowError, "weight"),
        (lambda s: s.set_variable_count(-1), ValueError, "must not be negative"),
        (lambda s: s.set_weight_limit(2**70), OverflowError, "weight limit"),
    ],
)
def test_bad_input_is_refused_and_leaves_the_storage_unchanged(call, error, message):
    s = make_storage(hard=[[1]])
    with pytest.raises(error, match=message):
        call(s)
    assert s.get_hard_clauses() == [[1]] and s.get_soft_clauses() == []


@pytest.mark.parametrize("pad", range(3))
def test_a_long_refused_value_is_shortened_between_characters(pad):
    s = ve.wcnf_storage()
    with pytest.raises(TypeError, match="literal must be an integer, got 'x*\u00e4+\\.\\.\\.$"):
        s.add_hard_clause([1, "x" * pad + "\u00e4" * 80])


def test_tuples_are_accepted_as_clauses():
    s = ve.wcnf_storage()
    s.add_hard_clause((1, -2))
    s.add_soft_clause((3,), 4)
    assert s.get_hard_clauses() == [[1, -2]] and s.get_soft_clauses() == [[3]]


def test_integers_of_any_integral_type_are_accepted():
    # a model whose sizes are numpy integers numbers its elements with them
    np = pytest.importorskip("numpy")
    s = ve.wcnf_storage()
    s.add_hard_clause([np.int64(4), np.int32(-5)])
    s.add_soft_clause((np.int64(3),), np.int64(7))
    s.set_variable_count(np.int64(5))
    assert s.get_hard_clauses() == [[4, -5]] and s.get_soft_weights() == [7]
    assert s.get_variable_count() == 5
    mapping = ve.var_mapping()
    mapping.set_var_map({"x[0]": np.int64(4)})
    assert mapping.get_var_map() == {"x[0]": 4}
    with pytest.raises(TypeError, match="literal must be an integer"):
        s.add_hard_clause([np.float64(4.0)])


def _add_in_worker(storage):
    storage.add_hard_clause([7, -8])
    return storage


def test_a_storage_travels_to_a_worker_process_and_back():
    import multiprocessing

    s = make_storage(hard=[[1]], soft=[([2], 3)], name="job")
    with multiprocessing.Pool(1) as pool:
        back = pool.apply(_add_in_worker, (s,))
    assert back.get_hard_clauses() == [[1], [7, -8]] and back.get_soft_weights() == [3]
    assert back.get_model_name() == "job"
