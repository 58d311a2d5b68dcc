"""A comparison over one list of leaves, read from its text without the host's compiler.

A weighted sum (SumIt) and a long chain of additions are written as one list
of leaves:

    FormulaPB(Sum(*[3 * (x(0).to_pb()), x(1,2).to_pb(), -1 * (x(4).to_pb())]),
              pb.Comparator_type.LEQ, 5)

The host compiles such a text at several microseconds a leaf, more than all
the rest of the model's work on it. This reader takes that form alone, with
integers written as the host writes them, and makes the same leaves, names
and numbers in the same order as evaluating the text in the same namespace
would; it leaves every other text to the host.
"""

import keyword
import re

from vorn_encoder.core.variable import GeneratorVariable, reference_leaves

# an integer as the host writes it: no sign on zero, no leading zeros, ASCII digits
_INT = r"(?:0|-?[1-9][0-9]*)"
_REFERENCE = r"([A-Za-z_][A-Za-z0-9_]*)\((?:" + _INT + r"(?:," + _INT + r")*)?\)"
# One item with the separator before it (none before the first): groups are
# the whole, the coefficient (empty when there is none), the reference text
# and its family name, for the weighted form and the plain one.
_ITEM_RE = re.compile(
    r"((?:\A|, )(?:(" + _INT + r") \* \((" + _REFERENCE + r")\.to_pb\(\)\)"
    r"|(" + _REFERENCE + r")\.to_pb\(\)))"
)
_HEAD = "FormulaPB(Sum(*["
_TAIL_RE = re.compile(r"\]\), pb\.Comparator_type\.(LEQ|GEQ|BOTH), (" + _INT + r")\)")
_ENTRIES = frozenset(("FormulaPB", "Sum", "pb"))


def read_comparison(text, namespace):
    """The value of `text` evaluated in `namespace`, or None for a text not of that form.

    None comes before anything is called, so the caller may then evaluate
    the text itself.
    """
    if not text.startswith(_HEAD) or text.startswith(", ", len(_HEAD)):
        return None
    end = text.rfind("]")
    tail = _TAIL_RE.fullmatch(text, end) if end >= 0 else None
    if tail is None:
        return None
    body = text[len(_HEAD):end]
    items = _ITEM_RE.findall(body)
    # matches that do not overlap and add up to the body's length cover it
    # whole, so it is a list of items and nothing else
    if sum(len(item[0]) for item in items) != len(body):
        return None
    managers = set()
    for name in {item[3] or item[5] for item in items}:
        template = namespace.get(name)
        if type(template) is not GeneratorVariable or keyword.iskeyword(name):
            return None
        managers.add(template.manager)
    if len(managers) > 1 or not namespace.keys() >= _ENTRIES:
        return None
    # the order of evaluation: the callees, the list, the call of Sum, the comparator
    formula_pb = namespace["FormulaPB"]
    sum_of = namespace["Sum"]
    leaves = []
    if items:
        references = [item[2] or item[4] for item in items]
        coefficients = [int(item[1]) if item[1] else 1 for item in items]
        leaves = reference_leaves(managers.pop(), references, coefficients)
    term = sum_of(*leaves)
    comparator = getattr(namespace["pb"].Comparator_type, tail.group(1))
    return formula_pb(term, comparator, int(tail.group(2)))
