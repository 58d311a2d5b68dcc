"""Finds where an expression text needs a namespace entry that a declared name hides.

A family or an index may take the name of an entry of the formula namespace
(`bx`, `Sum`, `manager`, a built-in such as `range`); the text of a
constraint is then evaluated with the declared name in its place. Where the
text uses that name as a family reference (a call over index values) or as an
index, all is well. Where it needs the hidden entry (an attribute of `bx`, the
call `Sum(*[...])`, `manager` handed to an encoder, `range(...)` of a "for"
clause), the evaluation would fail in a confusing way or, worse, call the
family instead.
"""

import ast

from .index_texts import index_arithmetic as _index_arithmetic


def hiding_use(text, families, indexes):
    """The first name of `families` or `indexes` that `text` uses in place of the entry it hides.

    None when there is none, and for a text that does not parse (its
    evaluation reports that). A name bound by a "for" clause is that
    clause's own where the clause binds it.
    """
    names = families | indexes
    if not any(name in text for name in names):
        return None
    try:
        tree = ast.parse(text, mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    # (node, its parent, the parent's parent, names bound by enclosing "for" clauses)
    stack = [(tree.body, tree, None, frozenset())]
    while stack:
        node, parent, grandparent, bound = stack.pop()
        if isinstance(node, (ast.ListComp, ast.SetComp, ast.GeneratorExp, ast.DictComp)):
            inner = bound
            for k, clause in enumerate(node.generators):
                # the first sequence is read outside the comprehension
                stack.append((clause.iter, clause, node, bound if k == 0 else inner))
                inner = inner | {n.id for n in ast.walk(clause.target) if isinstance(n, ast.Name)}
                stack.extend((condition, clause, node, inner) for condition in clause.ifs)
            for part in ("elt", "key", "value"):
                if hasattr(node, part):
                    stack.append((getattr(node, part), node, parent, inner))
            continue
        if isinstance(node, ast.Name):
            if node.id in names and node.id not in bound:
                if node.id in families:
                    if not _family_reference(node, parent, grandparent):
                        return node.id
                elif _needs_entry(node, parent):
                    return node.id
            continue
        stack.extend((child, node, parent, bound) for child in ast.iter_child_nodes(node))
    return None


def _family_reference(node, parent, grandparent):
    """A call of the family over index values, as the family's own references are written."""
    return (isinstance(parent, ast.Call) and parent.func is node and not parent.keywords
            and all(_index_arithmetic(arg) for arg in parent.args)
            # range(0, 3) of a "for" clause looks like a reference; it is the sequence
            and not (isinstance(grandparent, ast.comprehension) and grandparent.iter is parent))


def _needs_entry(node, parent):
    """An index name where a namespace entry must stand: bx.or_s, Sum(...), to_bx(manager)."""
    if isinstance(parent, ast.Attribute):
        return True
    if isinstance(parent, ast.Call):
        if parent.func is node:
            return True
        # the only calls that take a name as an argument are the encoders'
        return isinstance(parent.func, ast.Attribute)
    return isinstance(parent, ast.comprehension) and parent.iter is node
