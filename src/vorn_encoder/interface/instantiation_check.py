"""Checks, when a formula is added, that its clauses can be instantiated over its foralls.

The clauses of a formula are written later, in one batch with the formulas
that follow it. A reference that names an index without values, or that leaves
its family for some index values, would fail only there: at another call, and
at every later one, since the batch stays queued. These checks refuse such a
formula where it is added, with a message that names the reference.
"""

import ast
import itertools
import numbers
import os

from zantor.velt_engine._core.dump import first_index_outside as _first_index_outside
from zantor.velt_engine._core.dump import names_to_check as _names_to_check
from zantor.velt_engine._core.dump import support_names as _support_names

from ..core.dumper import UNSUPPORTED_WRITE_TYPE, WriteType
from .index_texts import index_arithmetic as _index_arithmetic
from .plain_values import integer_sequence, is_plain_name, unplain_name_message

# the prefixes of the auxiliary variables' names
AUXILIARY_PREFIXES = ("_bxpr_aux", "_pbct_aux")

# The engine's index arithmetic keeps every value within 62 bits.
_ENGINE_LIMIT = 1 << 62


def check_write_type(write_type):
    """The dumpers know the members of WriteType only."""
    if not isinstance(write_type, WriteType):
        raise TypeError(UNSUPPORTED_WRITE_TYPE)


def check_foralls(foralls, variables):
    """Every forall must name an index and give a finite sequence of integers.

    Returns the foralls with every sequence in a form whose text evaluates
    back to it (a numpy array becomes a list of integers): the dumpers write
    that text into the comprehension that instantiates the clauses.
    """
    checked = {}
    for name, values in foralls.items():
        if not is_plain_name(name):
            raise ValueError(unplain_name_message("Index", name))
        if name in variables:
            # its values would take the place of the family when instantiated
            raise ValueError(
                "Index '" + name + "' cannot be given values: the model has a variable "
                "of that name")
        checked[name] = integer_sequence(name, values)
    return checked


def support_references(template, counted, variables):
    """The template's variables, as the model counts and checks them.

    Returns how many variable names hold `counted`, and the reference texts
    (x(i + 1,j)) that `check_references` must read, in the order of the
    template's support: not the auxiliaries, nor the elements at constant
    indexes in range of the families `variables`, which exist whatever the
    foralls. One walk in the engine: a long sum has hundreds of thousands of
    variables, most of them auxiliaries.
    """
    return _support_names(template, counted, list(AUXILIARY_PREFIXES), family_sizes(variables))


def written_references(registered, variables):
    """The reference texts that `check_references` must read among `registered`,
    the names a formula's evaluation registered (a dict keyed by them).

    These are the references as the caller wrote them: the encoding may then
    drop some (x - x, a coefficient 0, x & ~x, a term no bound can reach),
    and each must still name an element. Left out, as by `support_references`:
    the auxiliaries and the elements at constant indexes in range.
    """
    return _names_to_check(registered, list(AUXILIARY_PREFIXES), family_sizes(variables))


def family_sizes(variables):
    """The index sizes of each family, for the engine's look at constant references."""
    sizes = {}
    for name, family in variables.items():
        dims = list(family.indexes.values())
        if all(type(size) is int and 0 <= size < 1 << 62 for size in dims):
            sizes[name] = dims
    return sizes


def check_references(references, foralls, variables):
    """Every variable reference must name existing elements.

    `references` are the reference texts of a formula's variables (x(i + 1,j),
    see `support_references`); `variables` maps family names to template
    variables.
    """
    values = {name: list(seq) if not isinstance(seq, range) else seq
              for name, seq in foralls.items()}
    if any(len(seq) == 0 for seq in values.values()):
        return  # no combination: nothing is instantiated
    checked = set()
    for text in references:
        reference = _parse_reference(text)
        if reference is None or reference[0] not in variables:
            # its clauses would name it by this text, which the dumpers evaluate
            raise ValueError(
                "Variable " + text + " of the formula is no element of a variable of "
                "the model")
        family = variables[reference[0]]
        arguments = reference[1]
        dimensions = list(family.indexes.items())
        if len(arguments) != len(dimensions):
            raise TypeError(
                "Variable '" + family.name + "' has " + str(len(dimensions))
                + " indexes, but " + text + " gives " + str(len(arguments)))
        for argument, (dimension, size) in zip(arguments, dimensions):
            if (type(argument) is ast.Constant and type(argument.value) is int
                    and 0 <= argument.value < size):
                continue  # an element that exists, the same for every combination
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
    if not _index_arithmetic(argument):
        # the dumpers evaluate it once per index combination
        raise ValueError(
            "Index " + ast.unparse(argument) + " of " + text + " is not an integer "
            "expression over indexes")
    names = sorted({node.id for node in ast.walk(argument) if isinstance(node, ast.Name)})
    for name in names:
        if name not in values:
            raise NameError(
                "Index '" + name + "' of " + text + " has no values: give them as a keyword "
                "of the call that adds the formula, for example " + name + "=range(...)")
    sequences = [values[name] for name in names]
    if _affine(argument):
        # an affine argument takes its extremes at the corners
        _check_combinations(argument, names, [_ends(seq) for seq in sequences], dimension, size,
                            family, text)
        return
    # any other is checked at every combination: in the engine, or here where
    # it declines (values or intermediate results past 62 bits)
    position = _first_outside(argument, names, sequences, size)
    if position is None:
        _check_combinations(argument, names, sequences, dimension, size, family, text)
    elif position >= 0:
        combination = _combination_at(position, sequences)
        value = eval(_compiled(argument, text), {"__builtins__": {}}, dict(zip(names, combination)))
        _refuse_value(value, dimension, size, family, text, names, combination)


def _check_combinations(argument, names, choices, dimension, size, family, text):
    code = _compiled(argument, text)
    for combination in itertools.product(*choices):
        value = eval(code, {"__builtins__": {}}, dict(zip(names, combination)))
        if not isinstance(value, numbers.Integral) or not 0 <= value < size:
            _refuse_value(value, dimension, size, family, text, names, combination)


def _compiled(argument, text):
    return compile(ast.Expression(argument), "<index of " + text + ">", "eval")


def _refuse_value(value, dimension, size, family, text, names, combination):
    if not isinstance(value, numbers.Integral):
        raise TypeError(
            "Index value " + repr(value) + " of " + text + " is not an integer")
    message = ("Index value " + str(value) + " is out of range for index '" + dimension
               + "' of variable '" + family + "' (0 to " + str(size - 1) + ") in " + text)
    if names:
        # the index values at which it leaves the family
        message += " at " + ", ".join(n + "=" + str(v) for n, v in zip(names, combination))
    raise IndexError(message)


def _first_outside(argument, names, sequences, size):
    """The engine's `first_index_outside`, or None where it does not take the values."""
    if not 0 <= size < _ENGINE_LIMIT or not all(_within_engine(seq) for seq in sequences):
        return None
    return _first_index_outside(ast.unparse(argument), names, sequences, size,
                                os.cpu_count() or 1)


def _within_engine(seq):
    if isinstance(seq, range):
        ends = (seq[0], seq[-1]) if len(seq) else ()
    else:
        ends = (min(seq), max(seq)) if len(seq) else ()
    return all(-_ENGINE_LIMIT < v < _ENGINE_LIMIT for v in ends)


def _combination_at(position, sequences):
    """The combination at `position` of the product of `sequences`, the last fastest."""
    combination = []
    for seq in reversed(sequences):
        position, k = divmod(position, len(seq))
        combination.append(seq[k])
    return combination[::-1]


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
