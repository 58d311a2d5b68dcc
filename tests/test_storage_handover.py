"""What a storage-mode build hands the engine manager: the clause storage and
a witness interpreter whose mapping is the model's name-to-number mapping.

The names are checked against the families' numbering rule (the first index
varies fastest, families numbered one after another from 1) and the
interpreter against a SAT solver's model of the stored clauses."""

import pickle

import pytest
from pysat.solvers import Cadical153

import zantor.velt_engine as ve
from vorn_encoder.core import _compiled_dump, family, name_mapping
from vorn_encoder.interface.expressions import Sum
from vorn_encoder.interface.model import Model

AUX = ["_bxpr_aux", "_pbct_aux"]
ROWS, COLS, YS = 3, 4, 5

pytestmark = pytest.mark.usefixtures("workdir")


def rule_numbers():
    """Every declared element by display name, numbered by the families' rule;
    y[3] and y[4] occur in no formula."""
    numbers = {}
    for i in range(ROWS):
        for j in range(COLS):
            numbers["x[{}, {}]".format(i, j)] = 1 + i + ROWS * j
    for k in range(YS):
        numbers["y[{}]".format(k)] = 1 + ROWS * COLS + k
    return numbers


def declare(model):
    x = model.get_variables("x", r=ROWS, c=COLS)
    y = model.get_variables("y", n=YS)
    i, j = model.get_indexes(["i", "j"])
    # an adder per row (pseudo-Boolean auxiliaries), a Tseytin formula per row
    model.add_constraint(Sum(x[i, j], j=range(COLS)) <= 1, i=range(ROWS))
    model.add_constraint((x[i, 0] & y[i]) | (x[i, 1] ^ y[i + 1]), i=range(2))
    return x, y, i, j


def meaning(v):
    return (all(sum(v["x[{}, {}]".format(i, j)] for j in range(COLS)) <= 1 for i in range(ROWS))
            and all((v["x[{}, 0]".format(i)] and v["y[{}]".format(i)])
                    or (v["x[{}, 1]".format(i)] != v["y[{}]".format(i + 1)]) for i in range(2)))


def cnf_once(model):
    declare(model)
    assert model.build_cnf(True) is True


def cnf_twice(model):
    x, y, i, j = declare(model)
    assert model.build_cnf(True) is True
    model.add_constraint(Sum(x[i, 3], i=range(ROWS)) + y[2] >= 2)
    assert model.build_cnf(True) is True


def wcnf_twice(model):
    x, y, i, j = declare(model)
    model.add_soft_constraint(Sum(x[i, 2], i=range(ROWS)), 2, False)
    assert model.build_wcnf(True) is True
    model.add_soft_constraint(Sum(x[i, j], j=range(3, COLS)) + y[i], 1, False, i=range(ROWS))
    assert model.build_wcnf(True) is True


BUILDS = {"a CNF build": cnf_once, "a CNF built again after another formula": cnf_twice,
          "a WCNF built again after another soft formula": wcnf_twice}


@pytest.mark.parametrize("builds", BUILDS.values(), ids=BUILDS.keys())
def test_the_installed_interpreter_reads_every_declared_name_back_by_its_number(builds):
    vmanager = ve.manager()
    model = Model(vmanager, {}, "m")
    builds(model)
    storage = vmanager.get_cnf_storage()
    assert storage is model.cnf_storage()
    interpreter = vmanager.get_witness_interpreter()
    assert interpreter.get_auxiliary_vars() == AUX

    # the mapping of the last build, as the mapping file holds it
    with open("m_mapping.pckl", "rb") as file:
        written = pickle.load(file)
    mapping = interpreter.get_var_mapping().get_var_map()
    assert list(mapping.items()) == list(written.items())
    declared = {name: n for name, n in mapping.items() if not name.startswith("_")}
    assert declared == rule_numbers()
    assert {name[:9] for name in mapping if name.startswith("_")} == set(AUX)

    with Cadical153(bootstrap_with=storage.get_hard_clauses()) as solver:
        assert solver.solve()
        true = {lit for lit in solver.get_model() if lit > 0}
    # numbers the solver left out (the unused y[3], y[4]) are given false
    literals = [n if n in true else -n for n in range(1, storage.get_variable_count() + 1)]
    values = interpreter.interpret(literals)
    assert values == {name: number in true for name, number in rule_numbers().items()}
    assert meaning(values)


def test_a_storage_build_forms_no_dictionary_of_the_names_or_auxiliaries(monkeypatch):
    def refuse(*args):
        raise AssertionError("a dictionary of the mapping was formed")

    vmanager = ve.manager()
    model = Model(vmanager, {}, "m")
    declare(model)
    with monkeypatch.context() as patched:
        patched.setattr(family, "family_names", refuse)
        patched.setattr(name_mapping.NameMapping, "merged", refuse)
        patched.setattr(_compiled_dump.AuxBlocks, "materialise", refuse)
        assert model.build_cnf() is True
    values = vmanager.get_witness_interpreter().interpret(range(1, ROWS * COLS + YS + 1))
    assert values == dict.fromkeys(rule_numbers(), True)
    # read afterwards, the mapping is the same as the interpreter's
    assert (list(model.var_mapping().get_var_map().items())
            == list(model._formula_container.mapping.items()))
