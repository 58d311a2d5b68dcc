"""Checks, when a formula is added, that its clauses can be instantiated over its foralls.

The clauses of a formula are written later, in one batch with the formulas
that follow it. A reference that names an index without values, or that leaves
its family for some index values, would fail only there: at another call, and
at every later one, since the batch stays queued. These checks refuse such a
formula where it is added, with a message that names the reference.
"""

import ast
import builtins
import itertools
import numbers

from ..core.dumper import UNSUPPORTED_WRITE_TYPE, WriteType

# An argument that is not affine in its indexes is evaluated for every
# combination of their values up to this many; above it, like an affine one,
# at the corners only (a failure found there is a real one).
_EXHAUSTIVE_LIMIT = 1 << 12


def check_write_type(write_type):
    """The dumpers know the members of WriteType only."""
    if not isinstance(write_type, WriteType):
        raise TypeError(UNSUPPORTED_WRITE_TYPE)


def check_foralls(foralls):
    """Every forall must give a finite sequence of integers."""
    for name, values in foralls.items():
        if (isinstance(values, (str, bytes, dict)) or not hasattr(values, "__len__")
                or not hasattr(values, "__iter__")):
            raise TypeError(
                "Values of index '" + name + "' must be a sequence of integers, got "
                + type(values).__name__ + " (is '" + name + "' a misspelt keyword?)")
        if isinstance(values, range):
            continue
        for value in values:
            if not isinstance(value, numbers.Integral):
                raise TypeError(
                    "Values of index '" + name + "' must be integers, got "
                    + repr(value) + " of type " + type(value).__name__)


def check_references(template, foralls, variables):
    """Every variable reference of the template must name existing elements.

    `template` is an engine formula whose variables are named by their
    reference texts (x(i + 1,j)); `variables` maps family names to template
    variables.
    """
    values = {name: list(seq) if not isinstance(seq, range) else seq
              for name, seq in foralls.items()}
    if any(len(seq) == 0 for seq in values.values()):
        return  # no combination: nothing is instantiated
    checked = set()
    for variable in template.support():
        text = str(variable)
        reference = _parse_reference(text)
        if reference is None or reference[0] not in variables:
            continue  # an auxiliary variable
        family = variables[reference[0]]
        arguments = reference[1]
        dimensions = list(family.indexes.items())
        if len(arguments) != len(dimensions):
            raise TypeError(
                "Variable '" + family.name + "' has " + str(len(dimensions))
                + " indexes, but " + text + " gives " + str(len(arguments)))
        for argument, (dimension, size) in zip(arguments, dimensions):
            key = (family.name, dimension, ast.dump(argument))
            if key not in checked:
                checked.add(key)
                _check_argument(argument, dimension, size, family.name, text, values,
                                variables)


def _parse_reference(text):
    try:
        node = ast.parse(text, mode="eval").body
    except SyntaxError:
        return None
    if not isinstance(node, ast.Call) or not isinstance(node.func, ast.Name) or node.keywords:
        return None
    return node.func.id, node.args


def _check_argument(argument, dimension, size, family, text, values, variables):
    names = sorted({node.id for node in ast.walk(argument) if isinstance(node, ast.Name)})
    for name in names:
        if name not in values and name not in variables and not hasattr(builtins, name):
            raise NameError(
                "Index '" + name + "' of " + text + " has no values: give them as a keyword "
                "of the call that adds the formula, for example " + name + "=range(...)")
    used = [name for name in names if name in values]
    code = compile(ast.Expression(argument), "<index of " + text + ">", "eval")
    count = 1
    for name in used:
        count *= len(values[name])
    if _affine(argument) or count > _EXHAUSTIVE_LIMIT:
        # an affine argument takes its extremes at the corners
        choices = [_ends(values[name]) for name in used]
    else:
        choices = [values[name] for name in used]
    for combination in itertools.product(*choices):
        value = eval(code, {}, dict(zip(used, combination)))
        if not isinstance(value, numbers.Integral):
            raise TypeError(
                "Index value " + repr(value) + " of " + text + " is not an integer")
        if not 0 <= value < size:
            raise IndexError(
                "Index value " + str(value) + " is out of range for index '" + dimension
                + "' of variable '" + family + "' (0 to " + str(size - 1) + ") in " + text
                + " at " + ", ".join(n + "=" + str(v) for n, v in zip(used, combination)))


def _affine(node):
    if isinstance(node, (ast.Name, ast.Constant)):
        return True
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.UAdd)):
        return _affine(node.operand)
    if isinstance(node, ast.BinOp):
        if isinstance(node.op, (ast.Add, ast.Sub)):
            return _affine(node.left) and _affine(node.right)
        if isinstance(node.op, ast.Mult):
            return ((isinstance(node.left, ast.Constant) and _affine(node.right))
                    or (isinstance(node.right, ast.Constant) and _affine(node.left)))
    return False


def _ends(seq):
    if isinstance(seq, range):
        return sorted({seq[0], seq[-1]})
    return sorted({min(seq), max(seq)})
