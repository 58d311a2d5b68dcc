"""Finds a pseudo-Boolean comparison in a place where it need not hold.

A comparison is encoded as clauses over the compared variables and encoder
auxiliaries that no other clause defines. Where the comparison must hold (under
and, or, the branches of an if-then-else, the right side of an implication) a
solution picks auxiliary values that satisfy those clauses exactly when the
comparison holds. Anywhere else (under a negation, an exclusive or, an
equivalence, the left side of an implication, the condition of an
if-then-else) it is their violation that would have to hold, and some choice of
the free auxiliaries always violates them: the formula would mean something
else than what was written.
"""

import ast

from zantor.velt_engine import bxpr as bx

PB_AUX = "_pbct_aux"

_POSITIVE, _NEGATIVE, _BOTH = 1, 2, 3

# the engine functions of expression texts that give their arguments both places
_BOTH_PLACES = ("xor_s", "eq_s")


def may_misplace_comparison(text):
    """A look at the expression text: does a comparison stand where it need not hold?

    Cheap next to a walk over the encoded formula; the walk then decides
    whether that comparison brought free auxiliaries.
    """
    if "FormulaPB(" not in text:
        return False
    try:
        tree = ast.parse(text, mode="eval").body
    except SyntaxError:
        return True
    stack = [(tree, _POSITIVE)]
    while stack:
        node, polarity = stack.pop()
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Invert):
            stack.append((node.operand, _NEGATIVE if polarity == _POSITIVE else _BOTH))
            continue
        if isinstance(node, ast.Call):
            name = _called_name(node)
            if name == "FormulaPB":
                if polarity != _POSITIVE:
                    return True
                continue
            args = list(node.args)
            if name in _BOTH_PLACES:
                places = [_BOTH] * len(args)
            elif name == "impl_s":
                places = [_NEGATIVE] + [_POSITIVE] * (len(args) - 1)
            elif name == "ite_s":
                places = [_BOTH] + [_POSITIVE] * (len(args) - 1)
            else:
                places = [_POSITIVE] * len(args)
            for arg, place in zip(args, places):
                stack.append((arg, polarity if place == _POSITIVE else
                              (_NEGATIVE if place == _NEGATIVE and polarity == _POSITIVE
                               else _BOTH)))
            stack.append((node.func, polarity))
            continue
        stack.extend((child, polarity) for child in ast.iter_child_nodes(node))
    return False


def _called_name(node):
    func = node.func
    if isinstance(func, ast.Attribute):
        return func.attr
    if isinstance(func, ast.Name):
        return func.id
    return None


def misplaced_comparison(formula):
    """True when a comparison's clauses stand where the comparison need not hold."""
    stack = [(formula, _POSITIVE)]
    while stack:
        node, polarity = stack.pop()
        if isinstance(node, bx.Variable):
            continue
        args = node.get_args() if hasattr(node, "get_args") else []
        if not args:
            continue
        if polarity != _POSITIVE:
            # below here every place is non-positive: one look at the support decides
            if any(PB_AUX in str(variable) for variable in node.support()):
                return True
            continue
        if isinstance(node, bx.Not):
            stack.append((args[0], _NEGATIVE))
        elif isinstance(node, (bx.Xor, bx.Eq)):
            stack.extend((arg, _BOTH) for arg in args)
        elif isinstance(node, bx.Impl):
            stack.append((args[0], _NEGATIVE))
            stack.extend((arg, _POSITIVE) for arg in args[1:])
        elif isinstance(node, bx.Ite):
            stack.append((args[0], _BOTH))
            stack.extend((arg, _POSITIVE) for arg in args[1:])
        else:
            stack.extend((arg, _POSITIVE) for arg in args)
    return False
