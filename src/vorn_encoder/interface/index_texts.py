"""What an index text may hold, read from its syntax tree."""

import ast


def index_arithmetic(node):
    """Integers and index names under +, -, * and unary minus: all an index text holds."""
    if isinstance(node, ast.Name):
        return True
    if isinstance(node, ast.Constant):
        return isinstance(node.value, int)
    if isinstance(node, ast.UnaryOp):
        return isinstance(node.op, (ast.USub, ast.UAdd)) and index_arithmetic(node.operand)
    if isinstance(node, ast.BinOp):
        return (isinstance(node.op, (ast.Add, ast.Sub, ast.Mult))
                and index_arithmetic(node.left) and index_arithmetic(node.right))
    return False
