"""The package root: its export list, its version, and what importing it loads."""

import os
import subprocess
import sys

import vorn_encoder
from vorn_encoder.interface.expressions import Expression

EXPORTS = [
    "Model", "WriteType", "Sum", "SumIt", "And", "AndIt", "Or", "OrIt", "Xor", "XorIt",
    "Equiv", "Implication", "IfThenElse", "pow_expression", "Zero", "One", "BatchSolver", "SolverProgram",
]


def test_the_package_exports_exactly_its_eighteen_names_in_order():
    assert vorn_encoder.__all__ == EXPORTS
    namespace = {}
    exec("from vorn_encoder import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(EXPORTS)


def test_the_exported_names_are_the_objects_of_their_modules():
    from vorn_encoder import batchsolver
    from vorn_encoder.core import dumper
    from vorn_encoder.interface import expressions, model

    assert vorn_encoder.Model is model.Model
    assert vorn_encoder.WriteType is dumper.WriteType
    assert vorn_encoder.BatchSolver is batchsolver.BatchSolver
    assert vorn_encoder.SolverProgram is batchsolver.SolverProgram
    for name in EXPORTS[2:16]:
        assert getattr(vorn_encoder, name) is getattr(expressions, name)


def test_the_version_is_bound_twice():
    assert vorn_encoder.__version__ == "0.2.1.1023"
    assert vorn_encoder.vorn_version == "0.2.1.1023"


def test_the_exported_sum_builds_an_expression_not_a_pseudo_boolean_term():
    model = vorn_encoder.Model(None, {}, "m")
    x = model.get_variables("x", i=3)
    i = model.get_indexes(["i"])
    assert isinstance(vorn_encoder.Sum(x[i], i=range(3)), Expression)


def test_importing_the_package_loads_no_subpackage_of_its_own_and_writes_nothing(tmp_path):
    probe = (
        "import os, sys, vorn_encoder\n"
        "print(sorted(m for m in sys.modules if m.startswith(('vorn_encoder.linear_parser', 'vorn_encoder.scripts.'))))\n"
        "print(os.listdir('.'))\n"
    )
    run = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert run.stdout.splitlines() == ["[]", "[]"]


def test_the_exports_load_on_first_use_all_at_once():
    # The result interpreter runs inside the package and needs none of the modelling side.
    probe = (
        "import sys, vorn_encoder\n"
        "modelling = ('vorn_encoder.interface.model', 'vorn_encoder.batchsolver', 'zantor.velt_engine')\n"
        "print([m for m in modelling if m in sys.modules])\n"
        "print(vorn_encoder.__version__, 'Model' in dir(vorn_encoder))\n"
        "from vorn_encoder import SolverProgram\n"
        "print([m for m in modelling if m in sys.modules])\n"
        "print(vorn_encoder.Model.__name__, vorn_encoder.One)\n"
    )
    run = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert run.stdout.splitlines() == [
        "[]",
        "0.2.1.1023 True",
        "['vorn_encoder.interface.model', 'vorn_encoder.batchsolver', 'zantor.velt_engine']",
        "Model bx.one()",
    ]


def test_an_unknown_name_of_the_package_is_an_attribute_error():
    import pytest

    with pytest.raises(AttributeError, match="has no attribute 'Modell'"):
        vorn_encoder.Modell


def test_the_package_root_holds_the_batch_solver_and_its_private_side_lies_in_one_subpackage():
    root = os.path.dirname(vorn_encoder.__file__)
    modules = sorted(name for name in os.listdir(root) if name.endswith(".py"))
    assert modules == ["__init__.py", "_exceptions.py", "batchsolver.py", "version.py"]
    wing = sorted(name for name in os.listdir(os.path.join(root, "_solving")) if name.endswith(".py"))
    assert {"answer.py", "answer_check.py", "portfolio.py", "program_process.py"} <= set(wing)
