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
