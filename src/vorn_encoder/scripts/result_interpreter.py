"""Command-line program that turns variable numbers back into variable names.

SAT mode (the default) reads a solver's answer and writes the assignment as a
JSON object from variable name to 1 or 0, or the line "UNSATISFIABLE".
CNF mode (-c) rewrites every clause line of a CNF file with names, "~" marking
a negated variable, and with -s also writes how often each variable occurs.

The program stands on its own: besides the standard library it loads only
the package's reader of solver answers, and meets the rest of the package
through files (the mapping file a build saved, a solver's output, a CNF file).
An input it cannot read whole fails with exit status 1 and leaves every
output file as it was: outputs are written to a temporary file and moved
into place only once complete. A solver's answer is refused only when it is
visibly cut or contradictory (see `vorn_encoder._solving.answer`); the
values it gives are written, and a name without a value is left out (a
program need not give a value to a variable that occurs in no clause). Only
the answer's own lines (result, costs and values) need to be ASCII, the
solver's comments may be in any encoding.

    python -m vorn_encoder.scripts.result_interpreter INPUT MAPPING OUTPUT [-c] [-s STAT]
"""

import argparse
import collections
import json
import os
import pickle
import re
import sys
import tempfile
from stat import S_ISREG

from vorn_encoder._solving.answer import read_answer

AUX_PREFIXES = ("_bxpr_aux", "_pbct_aux")

_INTEGER = re.compile(r"[+-]?[0-9]+")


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


def _open_mapping(path):
    try:
        return open(path, "rb")
    except FileNotFoundError:
        # A formula stands without its mapping when it was built without
        # one, or when its build ended between putting the two in place.
        raise FileNotFoundError(
            f"Mapping file '{path}' does not exist: its formula stands without a mapping file "
            "(built without one, or its build ended before the mapping file was in place); "
            "build the model again with dump_mapping=True to get both"
        ) from None


def _load_mapping(path):
    with _open_mapping(path) as file:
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
# Output files


def _same_file(a, b):
    """Whether two paths name one file, also through symbolic or hard links."""
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist (yet)
        return False


def _refuse_writing_over_what_is_read(args):
    written = [("output file", args.output_file)]
    if args.cnf and args.stat is not None:
        written.append(("statistics file", args.stat))
    read = [("input file", args.input_file), ("mapping file", args.mapper)]
    for what, path in written:
        for other, other_path in read + written[: written.index((what, path))]:
            if _same_file(path, other_path):
                raise ValueError(f"The {what} '{path}' is the {other} '{other_path}': it is not written over")


def _is_special(path):
    try:
        return not S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        return False


class _WholeFile:
    """A text file that appears at its path only once it is complete.

    Lines go to a temporary file beside the target; `commit` moves it into
    place in one step, and a failure before that leaves the target as it was.
    A path that is a symbolic link has its target replaced, as writing
    through the link would. What is no regular file (a terminal, a pipe such
    as /dev/stdout) cannot be replaced and is written to directly.
    """

    def __init__(self, path):
        self._temporary = None
        if _is_special(path):
            self.file = open(path, "w")
            return
        self._path = os.path.realpath(path)
        folder = os.path.dirname(self._path)
        try:
            fd, self._temporary = tempfile.mkstemp(
                dir=folder, prefix="." + os.path.basename(self._path) + ".", suffix=".tmp"
            )
        except OSError as error:
            # The user never named the hidden temporary file: name the folder
            # at fault, as the user wrote it when the path leads there directly.
            given = os.path.dirname(path) or os.curdir
            shown = given if os.path.realpath(given) == folder else folder
            raise type(error)(error.errno, error.strerror, shown) from None
        self.file = os.fdopen(fd, "w")

    def commit(self):
        if self._temporary is None:
            self.file.close()
            return
        try:
            self.file.close()
            os.chmod(self._temporary, self._mode())
            os.replace(self._temporary, self._path)
        except BaseException:
            self.discard()
            raise

    def discard(self):
        self.file.close()
        if self._temporary is None:
            return
        try:
            os.remove(self._temporary)
        except FileNotFoundError:
            pass

    def _mode(self):
        # An existing file keeps its permissions; a new one gets those open() would give it.
        try:
            return os.stat(self._path).st_mode & 0o7777
        except FileNotFoundError:
            umask = os.umask(0)
            os.umask(umask)
            return 0o666 & ~umask

    def __enter__(self):
        return self.file

    def __exit__(self, error_type, error, trace):
        if error_type is None:
            self.commit()
        else:
            self.discard()
        return False


def _write_whole(path, text):
    with _WholeFile(path) as file:
        file.write(text)


# ---------------------------------------------------------------------------
# SAT mode


def _interpret_answer(output, key2name):
    """The text to write for one solver answer (the bytes of the answer file)."""
    answer = read_answer(output)
    if not answer.solved:
        return "UNSATISFIABLE\n"
    if answer.values is None:
        raise ValueError("The solver's answer reports a solution but gives no 'v' line with its values")
    values = {}
    for literal in answer.values:
        name = _name_of(key2name, abs(literal), "value line")
        if not _is_auxiliary(name):
            values[name] = 1 if literal > 0 else 0
    return _json_text(values)


def _run_sat(args, key2name):
    # Read as bytes: only the answer's own lines need to be readable, not the
    # comments a solver prints around them (a path in any encoding).
    with open(args.input_file, "rb") as input_file:
        output = input_file.read()
    _write_whole(args.output_file, _interpret_answer(output, key2name))


# ---------------------------------------------------------------------------
# CNF mode


def _header_clause_count(line, where):
    """The clause count of a "p cnf" header; other header lines are refused."""
    fields = line.split()
    if fields[:2] == ["p", "wcnf"]:
        raise ValueError(f"{where}: this is a WCNF file; CNF mode reads CNF files only")
    if len(fields) != 4 or fields[:2] != ["p", "cnf"] or not all(_INTEGER.fullmatch(f) for f in fields[2:]):
        raise ValueError(f"{where}: '{line.strip()}' is not a header of the form 'p cnf VARIABLES CLAUSES'")
    return int(fields[3])


def _write_named_clauses(input_file, output_file, path, key2name, stat):
    promised = None
    clauses = 0
    open_clause = False
    for row, line in enumerate(input_file, start=1):
        where = f"line {row} of '{path}'"
        if line[:1] in ("#", "c"):
            continue
        if line[:1] == "p":
            if promised is not None:
                raise ValueError(f"{where}: a second header line")
            promised = _header_clause_count(line, where)
            continue
        names = []
        for token in line.split():
            literal = _literal(token, where)
            open_clause = literal != 0
            if literal == 0:
                clauses += 1
                continue
            name = _name_of(key2name, abs(literal), where)
            names.append(name if literal > 0 else "~" + name)
            if stat is not None and not _is_auxiliary(name):
                stat[name] += 1
        output_file.write(" ".join(names) + "\n")
    if open_clause:
        raise ValueError(f"The last clause of '{path}' does not end with its closing 0: the file is cut short")
    if promised is not None and clauses != promised:
        raise ValueError(f"'{path}' holds {clauses} clauses where its header promises {promised}")


def _run_cnf(args, key2name, stat):
    with open(args.input_file) as input_file, _WholeFile(args.output_file) as output_file:
        _write_named_clauses(input_file, output_file, args.input_file, key2name, stat)
    if stat is not None:
        _write_whole(args.stat, _json_text(dict(stat)))


def _main(argv=None):
    args = create_vorn_encoder().parse_args(argv)
    _refuse_writing_over_what_is_read(args)
    key2name = _invert(_load_mapping(args.mapper))
    stat = None if args.stat is None else collections.Counter()
    if args.cnf:
        _run_cnf(args, key2name, stat)
    else:
        _run_sat(args, key2name)
    return 0


if __name__ == "__main__":
    sys.exit(_main())
