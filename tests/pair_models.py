"""Models built under one name whose files tell which model they belong to.

Imported by the tests, and run as a program by them:

    python pair_models.py NAME KIND [--wcnf] [--wait]

builds the model KIND under NAME in the working directory, with its mapping
file. It prints "building" right before the build and "built SECONDS" after
it; with --wait it first prints "ready" and waits for a line on its standard
input, so that several processes start their builds at once.

Every kind declares one family of its own and knows the header its formula
must have: a formula file names its model by its header, a mapping file by
its family and its largest number.
"""

import pickle
import sys
import time

import zantor.velt_engine as ve
from vorn_encoder import Model, WriteType


class Kind:
    def __init__(self, family, size, repeats, chain):
        self.family = family
        self.size = size
        # `chain`: one clause per neighbour pair; else one clause, `repeats` times
        self.repeats = repeats
        self.chain = chain
        self.clauses = size - 1 if chain else repeats

    def clause_count(self, wcnf=False):
        # a WCNF holds one soft clause besides the hard ones
        return self.clauses + 1 if wcnf else self.clauses

    def header(self, wcnf=False):
        return ["p", "wcnf" if wcnf else "cnf", str(self.size), str(self.clause_count(wcnf))]


WIDE = 400_000
KINDS = {
    # many names and many clauses: both files take a while to write
    "x": Kind("x", WIDE, 1, chain=True),
    "y": Kind("y", WIDE + 1, 1, chain=True),
    # many names and one clause; few names and many clauses
    "names": Kind("u", WIDE, 1, chain=False),
    "clauses": Kind("w", 10, WIDE, chain=False),
    # quick to build
    "small": Kind("s", 3, 1, chain=True),
}


def model_of(name, kind, wcnf=False, use_storage=False):
    """The model `kind` under `name`, in file mode unless told, ready to build."""
    spec = KINDS[kind]
    model = Model(ve.manager() if use_storage else None, {"use_storage": use_storage}, name)
    v = model.get_variables(spec.family, n=spec.size)
    i, r = model.get_indexes(["i", "r"])
    if spec.chain:
        constraint, foralls = v[i] | ~v[i + 1], {"i": range(spec.size - 1)}
    else:
        constraint, foralls = v[0] | ~v[1], {"r": range(spec.repeats)}
    model.add_constraint(constraint, WriteType.All, **foralls)
    if wcnf:
        model.add_soft_constraint(v[0], weight=1)
    return model


def build(model, wcnf=False):
    if wcnf:
        model.build_wcnf(True)
    else:
        model.build_cnf(True)


def formula_kind(path, wcnf=False):
    """The kind whose formula the file holds whole, or None when there is no
    file; an assertion fails for a file that is no kind's whole formula."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    header = data[:data.find(b"\n")].decode().split()
    found = [k for k, spec in KINDS.items() if header == spec.header(wcnf)]
    assert len(found) == 1, header
    assert data.endswith(b" 0\n"), "the formula is cut short"
    assert data.count(b"\n") - 1 == KINDS[found[0]].clause_count(wcnf), "the formula is cut short"
    return found[0]


def mapping_kind(path):
    """The kind whose whole mapping the file holds, or None when there is no file."""
    try:
        with open(path, "rb") as f:
            mapping = pickle.load(f)
    except FileNotFoundError:
        return None
    # one build's mapping names one family: its first and last names tell it
    names = list(mapping)
    families = {names[0].split("[")[0], names[-1].split("[")[0]}
    found = [k for k, spec in KINDS.items()
             if families == {spec.family} and len(mapping) == spec.size
             and max(mapping.values()) == spec.size]
    assert len(found) == 1, sorted(families)
    return found[0]


def main(argv):
    name, kind = argv[0], argv[1]
    wcnf = "--wcnf" in argv[2:]
    model = model_of(name, kind, wcnf)
    if "--wait" in argv[2:]:
        print("ready", flush=True)
        sys.stdin.readline()
    print("building", flush=True)
    start = time.perf_counter()
    build(model, wcnf)
    print("built", time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
