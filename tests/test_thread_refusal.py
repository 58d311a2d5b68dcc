"""A thread the system refuses ends no build: its share of the work runs on the
calling thread, and the output is the same byte for byte.

The engine spreads three loops over threads: the add-time scan of an index
over every combination, the check that no combination refuses a literal, and
the filling of the clause blocks. Each build runs in a child process, so that
a refused thread that ended the process would show as its exit status.
"""

import errno
import subprocess
import sys

import pytest

# Builds one model whose constraint takes all three loops onto 8 threads: its
# index (i - j) * (i - j) reaches below 0 by its bounds, so every one of the
# 360,000 combinations is scanned and checked, and its clauses go in blocks of
# a few hundred literals. Prints the refused starts and a digest of the output;
# with "full", the CNF's part file can take 1 MiB only, as on a full disk, and
# it prints the build's error instead.
CHILD = r"""
import hashlib, resource, signal, sys
import zantor.velt_engine as ve
from zantor.velt_engine._core import dump
from vorn_encoder.core import _compiled_dump
from vorn_encoder.interface.model import Model

after, mode, full = int(sys.argv[1]), sys.argv[2], sys.argv[3:] == ["full"]
_compiled_dump.threads = 8
_compiled_dump.block_literals = 512
side = 600
model = Model(ve.manager() if mode == "storage" else None, {"use_storage": mode == "storage"}, "m")
x = model.get_variables("x", a=side * side)
y = model.get_variables("y", a=side, b=side)
i, j = model.get_indexes(["i", "j"])
dump.refuse_thread_starts(after)
model.add_constraint(x[(i - j) * (i - j)] | ~y[i, j], i=range(side), j=range(side))
if full:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
    try:
        model.build_cnf()
    except Exception as error:
        print(dump.refuse_thread_starts(-1), type(error).__name__, error.__cause__.errno)
    sys.exit(0)
model.build_cnf()
refused = dump.refuse_thread_starts(-1)
if mode == "storage":
    output = model.cnf_storage().to_dimacs().encode()
else:
    with open("m.cnf", "rb") as file:
        output = file.read()
print(refused, len(output.splitlines()), hashlib.sha256(output).hexdigest())
"""


def build(workdir, after, mode, *fault):
    """What the child's build printed, split into words."""
    run = subprocess.run([sys.executable, "-c", CHILD, str(after), mode, *fault], cwd=workdir,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


@pytest.mark.parametrize("mode", ["files", "storage"])
def test_a_build_completes_with_the_same_bytes_whichever_thread_starts_are_refused(
        workdir, mode):
    refused, lines, expected = build(workdir, -1, mode)
    assert (refused, lines) == ("0", str(1 + 600 * 600))
    # The three loops start 4, 7 and 7 threads, in this order: none starts;
    # the first scan, the literal check and the clause blocks each refused
    # part-way through, with threads of their own already running.
    for after in (0, 1, 3, 7, 12, 15):
        refused, _, digest = build(workdir, after, mode)
        assert int(refused) > 0, after
        assert digest == expected, after


@pytest.mark.parametrize("after", [-1, 0, 3, 12])
def test_a_write_that_fails_while_threads_fill_blocks_fails_the_build_and_ends_no_host(
        workdir, after):
    refused, error, code = build(workdir, after, "files", "full")
    assert (error, int(code)) == ("BuildError", errno.EFBIG)
    assert (int(refused) > 0) == (after >= 0)

