"""Model builds: CNF and WCNF files, mapping file, storage hand-over, the directory "tmp"."""

import gc
import logging
import os
import pickle
import pickletools

import pytest

import zantor.velt_engine as ve
from vorn_encoder._exceptions import BuildError
from vorn_encoder.interface.expressions import And, Sum
from vorn_encoder.interface.model import Model
from vorn_encoder.core.dumper import WriteType

LOGGER = "vorn_encoder"


class RecordingManager:
    """An engine manager that records what a build installs."""

    def __init__(self):
        self.calls = []

    def set_cnf_storage(self, storage):
        self.calls.append(("storage", storage))

    def set_witness_interpreter(self, interpreter):
        self.calls.append(("interpreter", interpreter))


def read_cnf(path):
    with open(path) as file:
        lines = file.read().splitlines()
    header = lines[0].split()
    clauses = [[int(v) for v in line.split()[:-1]] for line in lines[1:]]
    assert all(line.endswith(" 0") or line == "0" for line in lines[1:])
    return header, clauses


def target_model(use_storage, vmanager=None, name="m"):
    """Hard: at most two of x; target: the sum of x (known optimum under maximisation: 2)."""
    model = Model(vmanager, {"use_storage": use_storage}, name)
    x = model.get_variables("x", n=4)
    i = model.get_indexes(["i"])
    model.add_constraint(Sum(x[i], i=range(4)) <= 2)
    model.add_target(Sum(x[i], i=range(4)))
    return model


# ----------------------------------------------------------------------
# The directory "tmp" in file mode
# ----------------------------------------------------------------------


def test_file_mode_creates_tmp_and_removes_it_with_its_own_files_on_release(workdir):
    model = target_model(False)
    assert (workdir / "tmp").is_dir()
    model.build_cnf(False, 3, True)
    del model
    gc.collect()
    assert not (workdir / "tmp").exists()
    assert (workdir / "m.cnf").is_file()


def test_a_users_own_tmp_and_its_content_survive_the_model(workdir):
    (workdir / "tmp").mkdir()
    (workdir / "tmp" / "notes.txt").write_text("mine")
    (workdir / "tmp" / "part_00099.hcnf").write_text("1 0\n")
    model = target_model(False)
    model.build_cnf(False, 3, True)
    written = set(os.listdir(workdir / "tmp"))
    assert len(written) > 2
    del model
    gc.collect()
    assert sorted(os.listdir(workdir / "tmp")) == ["notes.txt", "part_00099.hcnf"]
    assert (workdir / "tmp" / "notes.txt").read_text() == "mine"


def test_a_tmp_holding_a_users_file_stays_when_the_model_made_it(workdir):
    model = target_model(False)
    (workdir / "tmp" / "later.txt").write_text("mine")
    model.build_cnf(False, 3, True)
    del model
    gc.collect()
    assert os.listdir(workdir / "tmp") == ["later.txt"]


def test_a_model_that_replaces_another_keeps_tmp_until_the_last_one_is_released(workdir):
    # `model = Model(...)` in a loop: the new model exists before the old one is released
    model = None
    for border in (3, 2):
        model = target_model(False)
        model.build_cnf(False, border, True)
        assert read_cnf(workdir / "m.cnf")[0][3] != "0"
    assert (workdir / "tmp").is_dir()
    del model
    gc.collect()
    assert not (workdir / "tmp").exists()


def test_storage_mode_touches_no_directory(workdir):
    model = target_model(True, RecordingManager())
    model.build_cnf(False, 3, True)
    del model
    gc.collect()
    assert os.listdir(workdir) == []


# ----------------------------------------------------------------------
# CNF builds in file mode
# ----------------------------------------------------------------------


def test_each_border_gets_its_own_files_with_the_hard_part_and_only_its_target(workdir):
    model = target_model(False)
    (workdir / "search").mkdir()
    built = {}
    for border in (1, 3):
        base = os.path.join("search", "cnf_for_border=" + str(border))
        assert model.build_cnf(True, border, True, output_base=base) is True
        assert os.path.isfile(base + "_mapping.pckl")
        built[border] = read_cnf(base + ".cnf")
    (header1, clauses1), (header3, clauses3) = built[1], built[3]
    for header, clauses in built.values():
        assert header[:2] == ["p", "cnf"] and int(header[3]) == len(clauses)
    hard = os.listdir(workdir / "tmp")
    assert hard and not any(name.endswith(".tcnf") for name in hard)
    common = 0
    while clauses1[common] == clauses3[common]:
        common += 1
    assert common > 0 and clauses1 != clauses3
    assert not (workdir / "m.cnf").exists()


def test_a_redundant_target_after_a_real_one_leaves_a_true_header(workdir):
    model = target_model(False)
    model.build_cnf(False, 1, True, output_base="tight")
    model.build_cnf(False, 4, True, output_base="loose")
    header_t, clauses_t = read_cnf("tight.cnf")
    header_l, clauses_l = read_cnf("loose.cnf")
    assert int(header_l[3]) == len(clauses_l) < len(clauses_t) == int(header_t[3])


def test_a_build_that_failed_after_its_target_leaves_no_target_to_the_next_border(workdir):
    model = target_model(False)
    with pytest.raises(FileNotFoundError):
        model.build_cnf(False, 1, True, output_base=os.path.join("missing", "tight"))
    model.build_cnf(False, 4, True, output_base="loose")  # redundant: no target clause
    header, clauses = read_cnf("loose.cnf")
    assert int(header[3]) == len(clauses)
    # the same border on a model that never failed writes the same clauses
    target_model(False, name="fresh").build_cnf(False, 4, True, output_base="fresh")
    fresh_header, fresh_clauses = read_cnf("fresh.cnf")
    assert (fresh_header[3], fresh_clauses) == (header[3], clauses)
    assert [p for p in os.listdir("tmp") if p.endswith(".tcnf")] == []


def test_a_model_without_target_ignores_border_and_direction(workdir):
    model = Model(None, {"use_storage": False}, "plain")
    x = model.get_variables("x", n=2)
    model.add_constraint(x[0] | x[1])
    assert model.build_cnf(False, 5, None) is True
    assert read_cnf("plain.cnf") == (["p", "cnf", "2", "1"], [[1, 2]])


def test_the_mapping_file_is_one_pickled_dictionary_at_the_highest_protocol(workdir):
    model = target_model(False)
    model.build_cnf(False, 2, True)
    assert not os.path.exists("m_mapping.pckl")
    model.build_cnf(True, 2, True)
    data = open("m_mapping.pckl", "rb").read()
    protocol = next(arg for op, arg, _ in pickletools.genops(data) if op.name == "PROTO")
    assert protocol == pickle.HIGHEST_PROTOCOL
    mapping = pickle.loads(data)
    assert type(mapping) is dict
    assert [mapping["x[" + str(k) + "]"] for k in range(4)] == [1, 2, 3, 4]
    header, clauses = read_cnf("m.cnf")
    used = {abs(v) for clause in clauses for v in clause}
    assert used <= set(mapping.values())
    assert max(mapping.values()) == int(header[2])
    assert all(name.startswith(("x[", "_pbct_aux[", "_bxpr_aux[")) for name in mapping)


def test_a_file_mode_build_hands_nothing_to_the_engine_manager(workdir):
    vmanager = RecordingManager()
    model = target_model(False, vmanager)
    model.build_cnf(True, 2, True)
    assert vmanager.calls == []


def test_a_wcnf_build_writes_the_file_named_by_the_model(workdir):
    model = Model(None, {"use_storage": False}, "soft")
    x = model.get_variables("x", n=3)
    model.add_constraint(x[0] | x[1])
    model.add_soft_constraint(x[0] + 2 * x[1] + 3 * x[2], minimization=True)
    assert model.build_wcnf(True) is True
    lines = open("soft.wcnf").read().splitlines()
    assert lines[0] == "p wcnf 3 4"
    assert lines[1] == "h 1 2 0"
    assert sorted(lines[2:]) == ["1 -1 0", "2 -2 0", "3 -3 0"]
    assert pickle.load(open("soft_mapping.pckl", "rb")) == {"x[0]": 1, "x[1]": 2, "x[2]": 3}


# ----------------------------------------------------------------------
# Storage mode: hand-over to the engine manager
# ----------------------------------------------------------------------


def test_a_storage_build_installs_the_storage_and_a_new_interpreter(workdir):
    vmanager = RecordingManager()
    model = target_model(True, vmanager)
    assert model.build_cnf(True, 2, True) is True
    storage = model.cnf_storage()
    assert storage is not None
    kinds = [kind for kind, _ in vmanager.calls]
    assert kinds == ["storage", "interpreter"]
    assert vmanager.calls[0][1] is storage
    assert isinstance(vmanager.calls[1][1], ve.witness_interpreter)
    assert os.listdir(workdir) == ["m_mapping.pckl"]


def test_a_storage_build_works_with_the_real_engine_manager(workdir):
    vmanager = ve.manager()
    model = target_model(True, vmanager)
    assert model.build_cnf(False, 2, True) is True
    assert isinstance(model.var_mapping(), ve.var_mapping)


def test_a_second_storage_build_with_a_target_is_refused(workdir, caplog):
    vmanager = RecordingManager()
    model = target_model(True, vmanager)
    model.build_cnf(False, 2, True)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(BuildError, match="already holds the target") as info:
            model.build_cnf(False, 3, True)
    assert (logging.ERROR, str(info.value)) in [
        (r.levelno, r.getMessage()) for r in caplog.records]
    assert len(vmanager.calls) == 2


def test_a_storage_model_whose_first_target_failed_can_still_be_built(workdir):
    from vorn_encoder._exceptions import FormulaError
    model = target_model(True, RecordingManager())
    with pytest.raises(FormulaError):
        model.build_cnf(False, 5, False)
    assert model.build_cnf(False, 2, True) is True


def test_without_engine_manager_the_storage_and_mapping_are_complete_before_the_refusal(workdir):
    model = target_model(True, None)
    with pytest.raises(BuildError, match="Velt manager is not set or empty"):
        model.build_cnf(True, 2, True)
    assert os.path.isfile("m_mapping.pckl")
    storage = model.cnf_storage()
    assert storage.get_model_name() == "m"
    assert storage.get_clause_count() == storage.num_hard_clauses() > 0
    assert storage.get_variable_count() == max(pickle.load(open("m_mapping.pckl", "rb")).values())


def test_an_interpreter_whose_tables_fail_is_not_installed(workdir, monkeypatch):
    class FailingInterpreter:
        def set_var_mapping(self, mapping):
            self.mapping = mapping

        def set_auxiliary_vars(self, prefixes):
            self.prefixes = prefixes

        def build_mapping_tables(self, flag):
            made.append(self)
            return False

    made = []
    monkeypatch.setattr(ve, "witness_interpreter", FailingInterpreter)
    vmanager = RecordingManager()
    model = target_model(True, vmanager)
    assert model.build_cnf(False, 2, True) is False
    assert [kind for kind, _ in vmanager.calls] == ["storage"]
    assert made[0].prefixes == ["_bxpr_aux", "_pbct_aux"]
    assert isinstance(made[0].mapping, ve.var_mapping)


def test_a_wcnf_storage_build_hands_over_like_a_cnf_build(workdir):
    vmanager = RecordingManager()
    model = Model(vmanager, {}, "soft")
    x = model.get_variables("x", n=2)
    model.add_soft_constraint(x[0] + x[1])
    assert model.build_wcnf() is True
    assert [kind for kind, _ in vmanager.calls] == ["storage", "interpreter"]
    assert os.listdir(workdir) == []


def parallel_model(parallel):
    model = Model(None, {"use_storage": False}, "par" if parallel else "seq")
    x = model.get_variables("x", n=21)
    i = model.get_indexes(["i"])
    model.add_constraint(And(~x[i] | x[i + 1], i=range(20)), parallel=parallel)
    model.add_constraint(x[i] | x[i + 1], i=range(0, 20, 2))
    model.add_target(Sum(x[i], i=range(21)), parallel=parallel)
    return model


def test_parallel_writing_gives_the_clauses_of_the_serial_build_and_leaves_no_file(workdir):
    assert os.cpu_count() and 20 // os.cpu_count() >= 1
    results = {}
    for parallel in (False, True):
        model = parallel_model(parallel)
        model.build_cnf(True, 12, True)
        if parallel:
            assert any(name.startswith("chunk_") for name in os.listdir("tmp"))
        del model
        gc.collect()
        assert not os.path.exists("tmp")
        name = "par" if parallel else "seq"
        header, clauses = read_cnf(name + ".cnf")
        mapping = pickle.load(open(name + "_mapping.pckl", "rb"))
        results[parallel] = (header, sorted(clauses), mapping)
    assert results[True] == results[False]


def test_a_model_that_made_tmp_and_wrote_nothing_removes_it(workdir):
    model = Model(None, {"use_storage": False}, "m")
    assert (workdir / "tmp").is_dir()
    del model
    gc.collect()
    assert os.listdir(workdir) == []


# ----------------------------------------------------------------------
# A constraint the formula output could never instantiate is refused at once
# ----------------------------------------------------------------------

def slip_model(use_storage):
    model = Model(ve.manager(), {"use_storage": use_storage}, "slip")
    x = model.get_variables("x", n=3, m=2)
    i, j = model.get_indexes(["i", "j"])
    return model, x, i, j


SLIPS = [
    # (constraint over x, i, j; its foralls; the error; words of its message)
    (lambda x, i, j: x[i, j] | x[i, 0], {"i": range(3)}, NameError, ["'j'", "no values"]),
    (lambda x, i, j: x[i + 1, 0] | x[i, 1], {"i": range(3)}, IndexError, ["3", "'x'"]),
    (lambda x, i, j: ~x[i - j, j], {"i": range(2), "j": range(2)}, IndexError, ["-1", "'x'"]),
    (lambda x, i, j: x[2 * i, 1], {"i": range(3)}, IndexError, ["4"]),
    (lambda x, i, j: x[i, 0], {"i": [0, 1.0]}, TypeError, ["'i'", "integers"]),
    (lambda x, i, j: x[i, 0], {"i": 3}, TypeError, ["'i'", "sequence"]),
    # a misspelt keyword becomes an index whose values are not a sequence
    (lambda x, i, j: x[i, 0], {"i": range(3), "write_typ": WriteType.Part}, TypeError,
     ["'write_typ'", "sequence"]),
]


@pytest.mark.parametrize("use_storage", [False, True])
@pytest.mark.parametrize("make, foralls, error, words", SLIPS)
def test_a_constraint_that_cannot_be_instantiated_is_refused_where_it_is_added(
        workdir, use_storage, make, foralls, error, words):
    model, x, i, j = slip_model(use_storage)
    model.add_constraint(x[0, 0] | x[1, 1])
    with pytest.raises(error) as refused:
        model.add_constraint(make(x, i, j), **foralls)
    assert all(word in str(refused.value) for word in words), str(refused.value)
    # the model stays usable: later constraints and the build are not poisoned
    model.add_constraint(~x[2, 0], i=range(2))
    model.build_cnf(dump_mapping=True)
    with open("slip_mapping.pckl", "rb") as file:
        mapping = pickle.load(file)
    if use_storage:
        clauses = model.cnf_storage().get_hard_clauses()
    else:
        clauses = read_cnf("slip.cnf")[1]
    assert sorted(map(sorted, clauses)) == sorted(
        [sorted([mapping["x[0, 0]"], mapping["x[1, 1]"]])] + [[-mapping["x[2, 0]"]]] * 2)


def test_a_refused_soft_constraint_and_target_name_the_index_without_values(workdir):
    model, x, i, j = slip_model(False)
    with pytest.raises(NameError, match="'j'"):
        model.add_soft_constraint(x[i, j], 2, True, i=range(3))
    model.add_soft_constraint(x[i, 1], 2, True, i=range(3))
    model.build_wcnf()
    target_model_, x, i, j = slip_model(False)
    target_model_.add_constraint(x[0, 0])
    # refused where it is added: the builds would refuse it one after another
    with pytest.raises(NameError, match="'i'"):
        target_model_.add_target(x[i, 0] + x[0, 1])
    target_model_.add_target(x[1, 0] + x[0, 1])
    target_model_.build_cnf(False, 1, True)


@pytest.mark.parametrize("use_storage", [False, True])
@pytest.mark.parametrize("soft", [False, True])
def test_a_write_type_that_is_not_one_is_refused_before_it_is_queued(workdir, use_storage, soft):
    model, x, i, j = slip_model(use_storage)
    add = model.add_soft_constraint if soft else model.add_constraint
    add(x[i, 0], write_type=WriteType.Part, i=range(2))
    with pytest.raises(TypeError, match="Unsupported write type"):
        add(x[i, 1], write_type="All", i=range(2))
    add(x[2, 1], write_type=WriteType.All)
    if soft:
        model.build_wcnf()
    else:
        model.build_cnf()
    if use_storage:
        count = model.cnf_storage().num_hard_clauses() + model.cnf_storage().num_soft_clauses()
    else:
        with open("slip.wcnf" if soft else "slip.cnf") as file:
            count = int(file.readline().split()[3])
    assert count == 3
