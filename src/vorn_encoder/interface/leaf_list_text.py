"""A comparison, or a term, over one list of leaves, read from its text without the host's compiler.

A sum is written as one list of leaves, spelt out (SumIt, a long chain of
additions) or as a comprehension (Sum over indexes):

    FormulaPB(Sum(*[3 * (x(0).to_pb()), x(1,2).to_pb(), -1 * (x(4).to_pb())]),
              pb.Comparator_type.LEQ, 5)
    FormulaPB(Sum(*[x(i,2).to_pb() for i in range(0, 70000)]), pb.Comparator_type.GEQ, 1)

The host compiles a spelt-out list at several microseconds a leaf, and
evaluates a comprehension through a variable object per leaf: more than all
the rest of the model's work on the comparison. This reader takes these two
forms alone, with integers written as the host writes them, and makes the
same leaves, names and numbers in the same order as evaluating the text in
the same namespace would; it leaves every other text to the host.
"""

import itertools
import keyword
import re

from vorn_encoder.core.variable import GeneratorVariable, reference_leaves

# an integer as the host writes it: no sign on zero, no leading zeros, ASCII digits
_INT = r"(?:0|-?[1-9][0-9]*)"
_NAME = r"[A-Za-z_][A-Za-z0-9_]*"
_TERM_HEAD = "Sum(*["
_TERM_TAIL = "])"
_HEAD = "FormulaPB(" + _TERM_HEAD
_TAIL_RE = re.compile(r"\]\), pb\.Comparator_type\.(LEQ|GEQ|BOTH), (" + _INT + r")\)")
_ENTRIES = frozenset(("FormulaPB", "Sum", "pb"))
_TERM_ENTRIES = frozenset(("Sum",))

# A spelt-out list: one item with the separator before it (none before the
# first). Groups: the whole, the coefficient (empty when there is none), the
# reference text and its family name, for the weighted form and the plain one.
_REFERENCE = r"(" + _NAME + r")\((?:" + _INT + r"(?:," + _INT + r")*)?\)"
_ITEM_RE = re.compile(
    r"((?:\A|, )(?:(" + _INT + r") \* \((" + _REFERENCE + r")\.to_pb\(\)\)"
    r"|(" + _REFERENCE + r")\.to_pb\(\)))"
)


# A comprehension: one leaf over "for" clauses. Groups: the coefficient and
# the parenthesis closing after it (both or neither), the family name, the
# values (integers or names of the clauses), the clauses.
def _clause(group):
    # groups: the name, range's start, stop and step, a listed sequence
    return (" for " + group(_NAME) + r" in (?:range\(" + group(_INT) + ", " + group(_INT)
            + "(?:, " + group(_INT) + r")?\)|\[" + group("(?:" + _INT + "(?:, " + _INT + ")*)?")
            + r"\])")


_CLAUSE_RE = re.compile(_clause(lambda pattern: "(" + pattern + ")"))
_VALUE = r"(?:" + _INT + r"|" + _NAME + r")"
_COMPREHENSION_RE = re.compile(
    r"(?:(" + _INT + r") \* \()?(" + _NAME + r")\((" + _VALUE + r"(?:," + _VALUE
    + r")*)?\)\.to_pb\(\)(\)?)((?:" + _clause(lambda pattern: "(?:" + pattern + ")") + r")+)"
)


def read_comparison(text, namespace):
    """The value of `text` evaluated in `namespace`, or None for a text not of that form.

    None comes before anything is called, so the caller may then evaluate
    the text itself.
    """
    if not text.startswith(_HEAD):
        return None
    end = text.rfind("]")
    tail = _TAIL_RE.fullmatch(text, end) if end >= 0 else None
    if tail is None:
        return None
    body = text[len(_HEAD):end]
    read = _read(body, namespace, _ENTRIES)
    if read is None:
        return None
    # the order of evaluation: the callees, the list, the call of Sum, the comparator
    formula_pb = namespace["FormulaPB"]
    sum_of = namespace["Sum"]
    manager, references, coefficients = read
    leaves = reference_leaves(manager, references, coefficients) if references else []
    term = sum_of(*leaves)
    comparator = getattr(namespace["pb"].Comparator_type, tail.group(1))
    return formula_pb(term, comparator, int(tail.group(2)))


def term_references(text, namespace):
    """The reference texts of the term `text` (Sum(*[...])) over `namespace`, in the
    order evaluating it would register them, or None for a text not of that form.

    Nothing is called or registered: a target's references are checked when it
    is added, and its term is evaluated only by the builds.
    """
    if not text.startswith(_TERM_HEAD) or not text.endswith(_TERM_TAIL):
        return None
    read = _read(text[len(_TERM_HEAD):-len(_TERM_TAIL)], namespace, _TERM_ENTRIES)
    return None if read is None else read[1]


def _read(body, namespace, entries):
    """(manager, reference texts, coefficients) of a list of leaves whose text is
    `body`, evaluated in `namespace` with its `entries`, or None."""
    read = _listed(body) or _comprehended(body, namespace)
    if read is None:
        return None
    names, references, coefficients = read
    managers = set()
    for name in names:
        template = namespace.get(name)
        if type(template) is not GeneratorVariable or keyword.iskeyword(name):
            return None
        managers.add(template.manager)
    if len(managers) > 1 or not namespace.keys() >= entries:
        return None
    return (managers.pop() if managers else None), references, coefficients


def _listed(body):
    """(family names, reference texts, coefficients) of a spelt-out list, or None."""
    if body.startswith(", "):
        return None
    items = _ITEM_RE.findall(body)
    # matches that do not overlap and add up to the body's length cover it
    # whole, so it is a list of items and nothing else
    if sum(len(item[0]) for item in items) != len(body):
        return None
    names = {item[3] or item[5] for item in items}
    references = [item[2] or item[4] for item in items]
    coefficients = [int(item[1]) if item[1] else 1 for item in items]
    return names, references, coefficients


def _comprehended(body, namespace):
    """(family names, reference texts, coefficients) of a comprehension, or None."""
    whole = _COMPREHENSION_RE.fullmatch(body)
    if whole is None:
        return None
    coefficient, name, values, closing, clauses = whole.groups()
    if bool(coefficient) != bool(closing) or "range" in namespace:
        return None
    loops = []
    sequences = []
    for variable, start, stop, step, listed in _CLAUSE_RE.findall(clauses):
        # a name the host would read otherwise inside the comprehension
        if variable in loops or variable in (name, "range") or keyword.iskeyword(variable):
            return None
        if start:
            if step == "0":
                return None  # the host refuses it
            sequences.append(range(int(start), int(stop), int(step) if step else 1))
        else:
            sequences.append([int(v) for v in listed.split(", ")] if listed else [])
        loops.append(variable)
    # the reference text with the clauses' values in place of their names
    pieces = []
    for value in values.split(",") if values else ():
        if value in loops:
            pieces.append("{" + str(loops.index(value)) + "}")
        elif value[-1].isdigit():
            pieces.append(value)
        else:
            return None  # a name the clauses do not bind
    pattern = name + "(" + ",".join(pieces) + ")"
    if len(sequences) == 1:
        references = list(map(pattern.format, sequences[0]))
    else:
        references = [pattern.format(*combination) for combination in itertools.product(*sequences)]
    return {name}, references, [int(coefficient) if coefficient else 1] * len(references)
