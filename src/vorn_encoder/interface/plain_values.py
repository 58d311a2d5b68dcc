"""What may enter an expression text from outside: plain names and integer sequences.

Expression texts are evaluated, so a name or a value sequence that is pasted
into one must read back as exactly that name or sequence: a name that is a
keyword or no identifier would break the text (or make it run something), and
a sequence is written by its text form, which must evaluate back to it.
"""

import keyword
import operator
import unicodedata


def is_plain_name(name) -> bool:
    """A name that reads back as itself: an identifier, no keyword, in normal form.

    The host's parser folds identifiers to their NFKC form, so a name that
    changes under it would be looked up under another name.
    """
    return (isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)
            and unicodedata.normalize("NFKC", name) == name)


def unplain_name_message(kind, name) -> str:
    """The refusal of a `kind` name ("Variable", "Index") that `is_plain_name` turns down."""
    return (kind + " name " + repr(name) + " cannot stand in an expression text: it must be "
            "an identifier that is not a keyword")


def integer_sequence(name, values):
    """`values` as a sequence whose text form evaluates back to it.

    A range and a list or tuple of plain integers stay as they are; any other
    finite sequence of integers (numpy arrays and integers among them) becomes
    a list of plain integers. Raises TypeError for anything else.
    """
    if isinstance(values, range):
        return values
    if (isinstance(values, (str, bytes, dict)) or not hasattr(values, "__len__")
            or not hasattr(values, "__iter__")):
        raise TypeError(
            "Values of index '" + str(name) + "' must be a sequence of integers, got "
            + type(values).__name__ + " (is '" + str(name) + "' a misspelt keyword?)")
    if type(values) in (list, tuple) and all(type(v) is int for v in values):
        return values
    result = []
    for value in values:
        try:
            result.append(operator.index(value))
        except TypeError:
            raise TypeError(
                "Values of index '" + str(name) + "' must be integers, got "
                + repr(value) + " of type " + type(value).__name__) from None
    return result
