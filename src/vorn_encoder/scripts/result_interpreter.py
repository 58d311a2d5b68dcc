"""Command-line program that turns variable numbers back into variable names.

SAT mode (the default) reads a solver's answer and writes the assignment as a
JSON object from variable name to 1 or 0, or the line "UNSATISFIABLE".
CNF mode (-c) rewrites every clause line of a CNF file with names, "~" marking
a negated variable, and with -s also writes how often each variable occurs.

The program stands on its own: it uses the standard library only and meets
the rest of the package through files (the mapping file a build saved, a
solver's output, a CNF file).

    python -m vorn_encoder.scripts.result_interpreter INPUT MAPPING OUTPUT [-c] [-s STAT]
"""

import argparse
import collections
import json
import os
import pickle
import re
import sys

AUX_PREFIXES = ("_bxpr_aux", "_pbct_aux")

# Result lines of a solver's answer that come with values: a SAT solver's
# "s SATISFIABLE" and a MaxSAT solver's "s OPTIMUM FOUND".
_SOLVED_LINES = ("s SATISFIABLE", "s OPTIMUM FOUND")

_INTEGER = re.compile(r"[+-]?[0-9]+")
_BITS = re.compile(r"[01]+")


def create_vorn_encoder():
    parser = argparse.ArgumentParser()
    parser.add_argument("input_file", help="Path to interpreted file")
    parser.add_argument("mapper", help="Path to file with substitutions")
    parser.add_argument(
        "output_file",
        help="Path to output file in text format for cnf and json format for sat",
    )
    parser.add_argument("-c", "--cnf", action="store_true", help="Use cnf interpreter")
    parser.add_argument("-s", "--stat", help="Path to statistics file (use only with -c)")
    return parser


# ---------------------------------------------------------------------------
# Mapping file


class _RefusedMapping(pickle.UnpicklingError):
    pass


class _MappingUnpickler(pickle.Unpickler):
    """Reads a pickle that may hold plain data only.

    A mapping file is a dictionary from text to integer, which pickles
    without a single global; a pickle that names a global (or a persistent
    id) is asking to run code, so it is refused before anything is called.
    """

    def __init__(self, file, path):
        super().__init__(file)
        self._path = path

    def find_class(self, module, name):
        raise _RefusedMapping(
            f"Mapping file '{self._path}' is refused: it asks to load '{module}.{name}', "
            "but a mapping file holds only a dictionary from variable name to variable number"
        )

    def persistent_load(self, pid):
        raise _RefusedMapping(
            f"Mapping file '{self._path}' is refused: it refers to an outside object, "
            "but a mapping file holds only a dictionary from variable name to variable number"
        )


def _load_mapping(path):
    with open(path, "rb") as file:
        try:
            name2key = _MappingUnpickler(file, path).load()
        except _RefusedMapping:
            raise
        except Exception as err:
            # A damaged pickle fails in many ways; name the file it came from.
            raise pickle.UnpicklingError(
                f"Mapping file '{path}' cannot be read: {type(err).__name__}: {err}"
            ) from err
    if not isinstance(name2key, dict) or not all(
        type(name) is str and type(key) is int and key > 0 for name, key in name2key.items()
    ):
        raise ValueError(
            f"Mapping file '{path}' does not hold a dictionary from variable name "
            "to variable number (a positive integer)"
        )
    return name2key


def _invert(name2key):
    # A number shared by two names shows the later one.
    return {key: name for name, key in name2key.items()}


# ---------------------------------------------------------------------------
# Reading numbers


def _literal(token, where):
    if _INTEGER.fullmatch(token) is None:
        raise ValueError(f"{where}: '{token}' is not an integer literal")
    return int(token)


def _name_of(key2name, number, where):
    try:
        return key2name[number]
    except KeyError:
        raise LookupError(f"{where}: variable {number} is not in the mapping file") from None


def _is_auxiliary(name):
    return name.startswith(AUX_PREFIXES)


def _json_text(obj):
    # Sorted by code point, one member per line, non-ASCII as \u escapes.
    return json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=True) + "\n"


# ---------------------------------------------------------------------------
# SAT mode


def _value_tokens(lines, start):
    """Every value of the "v" lines after the result line at `start`.

    Comment and other lines between value lines are passed over; a further
    result line ends the answer.
    """
    tokens = []
    found = False
    for line in lines[start + 1 :]:
        if line.rstrip() in _SOLVED_LINES:
            break
        fields = line.split()
        if fields and fields[0] == "v":
            found = True
            tokens.extend(fields[1:])
    return tokens if found else None


def _interpret_answer(text, key2name):
    """The text to write for one solver answer."""
    if not any(solved in text for solved in _SOLVED_LINES):
        return "UNSATISFIABLE\n"
    lines = text.split("\n")
    starts = [row for row, line in enumerate(lines) if line.rstrip() in _SOLVED_LINES]
    if not starts:
        raise ValueError(
            "The solver's answer names a solution but has no result line "
            "'s SATISFIABLE' or 's OPTIMUM FOUND' of its own"
        )
    tokens = _value_tokens(lines, starts[0])
    if tokens is None:
        raise ValueError("The solver's answer reports a solution but gives no 'v' line with its values")

    answer = {}
    # MaxSAT solvers may give the values as one string of 0 and 1, the first
    # character for variable 1; a lone "0" is the terminator of the literal form.
    if len(tokens) == 1 and len(tokens[0]) > 1 and _BITS.fullmatch(tokens[0]):
        for number, bit in enumerate(tokens[0], start=1):
            name = _name_of(key2name, number, "value string")
            if not _is_auxiliary(name):
                answer[name] = int(bit)
        return _json_text(answer)

    for token in tokens:
        literal = _literal(token, "value line")
        if literal == 0:
            continue
        name = _name_of(key2name, abs(literal), "value line")
        if not _is_auxiliary(name):
            answer[name] = 1 if literal > 0 else 0
    return _json_text(answer)


def _run_sat(args, key2name):
    with open(args.input_file) as input_file:
        text = input_file.read()
    # The answer is complete before the output is opened: input and output may
    # be the same file, and a refused answer leaves the output as it was.
    result = _interpret_answer(text, key2name)
    with open(args.output_file, "w") as output_file:
        output_file.write(result)


# ---------------------------------------------------------------------------
# CNF mode


def _same_file(a, b):
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    return os.path.exists(a) and os.path.exists(b) and os.path.samefile(a, b)


def _refuse_overwriting_the_input(args):
    # The CNF is read line by line while the output is written, so an output
    # (or statistics file) on the input's path would destroy what is read.
    named = [("output file", args.output_file)]
    if args.stat is not None:
        named.append(("statistics file", args.stat))
    for what, path in named:
        if _same_file(args.input_file, path):
            raise ValueError(
                f"The {what} '{path}' is the input file '{args.input_file}', "
                "which CNF mode reads while it writes"
            )
    if args.stat is not None and _same_file(args.output_file, args.stat):
        raise ValueError(f"The statistics file '{args.stat}' is the output file '{args.output_file}'")


def _run_cnf(args, key2name, stat):
    _refuse_overwriting_the_input(args)
    with open(args.input_file) as input_file, open(args.output_file, "w") as output_file:
        for row, line in enumerate(input_file, start=1):
            if line[:1] in ("#", "p", "c"):
                continue
            where = f"line {row} of '{args.input_file}'"
            names = []
            for token in line.split():
                literal = _literal(token, where)
                if literal == 0:
                    continue
                name = _name_of(key2name, abs(literal), where)
                names.append(name if literal > 0 else "~" + name)
                if stat is not None and not _is_auxiliary(name):
                    stat[name] += 1
            output_file.write(" ".join(names) + "\n")
    if stat is not None:
        with open(args.stat, "w") as stat_file:
            stat_file.write(_json_text(dict(stat)))


def _main(argv=None):
    args = create_vorn_encoder().parse_args(argv)
    key2name = _invert(_load_mapping(args.mapper))
    stat = None if args.stat is None else collections.Counter()
    if args.cnf:
        _run_cnf(args, key2name, stat)
    else:
        _run_sat(args, key2name)
    return 0


if __name__ == "__main__":
    sys.exit(_main())
