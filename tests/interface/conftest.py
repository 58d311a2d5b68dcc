"""A formula namespace assembled the way the model assembles it."""

import pytest

import zantor.velt_engine.bxpr as bx
import zantor.velt_engine.pbct as pb
from vorn_encoder.core.formulapb import FormulaPB
from vorn_encoder.core.manager import Manager
from vorn_encoder.core.pboperations import Sum
from vorn_encoder.interface.variables import Index, Variable


class FormulaNamespace:
    def __init__(self):
        self.manager = Manager()
        self.fixed = {"Sum": Sum, "FormulaPB": FormulaPB, "bx": bx, "pb": pb, "manager": self.manager}
        self.indexes = {}
        self.variables = {}
        self._next = 1

    def variable(self, name, **dims):
        self.manager.registration_generator_variables(name)
        template = Variable(name, dims, self._next)
        count = 1
        for size in dims.values():
            count *= size
        self._next += count
        self.variables[name] = template
        return template

    def index(self, name):
        self.indexes[name] = Index(name)
        return self.indexes[name]

    def evaluate(self, expression):
        names = {**self.fixed, **self.indexes, **self.manager.name2genvar}
        return eval(str(expression), names)


@pytest.fixture
def namespace():
    return FormulaNamespace()
