"""Template variables declared as a model declares them."""

from vorn_encoder.interface.variables import Variable


def numbered_families(shapes, first=1):
    """Families numbered one after another from `first`: ({name: Variable}, the next free number)."""
    result = {}
    for name, dims in shapes:
        result[name] = Variable(name, dims, first)
        count = 1
        for size in dims.values():
            count *= size
        first += count
    return result, first
