"""Names that stand in expression texts: variable and index names.

The model evaluates expression texts, so a name must read back as that same
name there: an identifier that is no keyword of Python.
"""

import keyword


def is_plain_name(name):
    return isinstance(name, str) and name.isidentifier() and not keyword.iskeyword(name)
