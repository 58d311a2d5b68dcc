"""Variable templates of the formula namespace and the core variables they register."""

from vorn_encoder.core.pboperations import PBVariable


class GeneratorVariable:
    def __init__(self, name, manager):
        self.name = name
        self.manager = manager

    def __call__(self, *items):
        # the same reference text the template variable writes: x(i + 1,0)
        name = self.name + "(" + ",".join(map(str, items)) + ")"
        return Variable(self.manager, self.manager.register_variable(name), name)


class Variable:
    __slots__ = ("manager", "pb_var", "name")

    def __init__(self, manager, pb_var, name):
        self.manager = manager
        self.pb_var = pb_var
        self.name = name

    @property
    def bx_var(self):
        # made when a formula first needs it
        return self.manager.bx_var(self.pb_var)

    def to_bx(self):
        return self.bx_var

    def to_pb(self):
        return PBVariable(self.pb_var, self.name)


def reference_leaves(manager, references, coefficients):
    """`c * template(*values).to_pb()` for each reference text that a template call
    of `manager` forms and its coefficient c, in order, without the Variable in
    between: the names are registered as those calls would register them."""
    numbers = manager.register_variables(references)
    return list(map(PBVariable, numbers, references, coefficients))


class Index:
    def __init__(self, name, range_start, range_end, range_step=1):
        self.name = name
        self.range_start = range_start
        self.range_end = range_end
        self.range_step = range_step
