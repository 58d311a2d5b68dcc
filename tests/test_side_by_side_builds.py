"""File-mode models side by side in one working directory.

Processes and threads build different models (with a target, with soft
constraints, with many part files, with parallel dumps through the compiled
threads and through the process pool) at the same time in one directory;
every output must be byte for byte the output of a build alone, which is
itself checked against a SAT or MaxSAT solver. A run killed by SIGKILL
leaves no worker process and blocks no later build, which removes the files
it left; a SIGTERM during a build leaves no file.
"""

import contextlib
import itertools
import os
import pickle
import signal
import subprocess
import sys
import time

import pytest
from pysat.examples.rc2 import RC2
from pysat.formula import WCNF
from pysat.solvers import Solver

import side_by_side_models as models

SCRIPT = os.path.abspath(models.__file__)
KINDS = ["target", "soft", "queued"]


def outputs(directory, name, files):
    """Each output file of the build `name` by what follows the name, with its bytes."""
    result = {}
    for file in files:
        assert file.startswith(name)
        with open(os.path.join(directory, file), "rb") as f:
            result[file[len(name):]] = f.read()
    return result


@pytest.fixture(scope="module")
def alone(tmp_path_factory):
    """The outputs of every kind built alone in a directory of its own."""
    result = {}
    cwd = os.getcwd()
    for kind in KINDS + ["long"]:
        directory = tmp_path_factory.mktemp(kind)
        os.chdir(directory)
        try:
            result[kind] = outputs(directory, kind, models.build(kind, kind))
        finally:
            os.chdir(cwd)
        assert sorted(os.listdir(directory)) == sorted(kind + s for s in result[kind])
    return result


def clauses_of(text):
    lines = text.decode("ascii").splitlines()
    return lines[0].split(), [[int(v) for v in line.split()] for line in lines[1:]]


def solve(cnf):
    header, clauses = clauses_of(cnf)
    assert int(header[3]) == len(clauses)
    with Solver(name="cadical153", bootstrap_with=[c[:-1] for c in clauses]) as solver:
        return set(v for v in solver.get_model() if v > 0) if solver.solve() else None


def values(mapping_bytes, true_numbers, family):
    mapping = pickle.loads(mapping_bytes)
    return {name: mapping[name] in true_numbers for name in mapping if name.startswith(family)}


# ----------------------------------------------------------------------
# the outputs built alone are true
# ----------------------------------------------------------------------


def test_the_target_cnfs_built_alone_find_the_knapsack_optimum(alone):
    out = alone["target"]
    n = len(models.VALUES)
    optimum = max(sum(v for v, b in zip(models.VALUES, bits) if b)
                  for bits in itertools.product([0, 1], repeat=n)
                  if sum(w for w, b in zip(models.WEIGHTS, bits) if b) <= models.CAPACITY)
    assert min(models.TARGET_BORDERS) < optimum < max(models.TARGET_BORDERS)
    for border in models.TARGET_BORDERS:
        model = solve(out["_b{}.cnf".format(border)])
        assert (model is not None) == (border <= optimum)
        if model is not None:
            x = values(out["_b{}_mapping.pckl".format(border)], model, "x[")
            taken = [k for k in range(len(models.VALUES)) if x["x[{}]".format(k)]]
            assert sum(models.WEIGHTS[k] for k in taken) <= models.CAPACITY
            assert sum(models.VALUES[k] for k in taken) >= border


def test_the_wcnf_built_alone_has_the_least_cost_found_by_enumeration(alone):
    lines = alone["soft"][".wcnf"].decode("ascii").splitlines()[1:]
    wcnf = WCNF()
    for line in lines:
        fields = line.split()
        if fields[0] == "h":
            wcnf.append([int(v) for v in fields[1:-1]])
        else:
            wcnf.append([int(v) for v in fields[1:-1]], weight=int(fields[0]))
    best = None
    for bits in itertools.product([0, 1], repeat=12):
        x = {(i, j): bits[i * 4 + j] for i in range(3) for j in range(4)}
        if any(x[i, j] and x[i, j + 1] for i in range(3) for j in range(3)):
            continue
        if any(sum(x[i, j] for i in range(3)) > 2 for j in range(4)):
            continue
        cost = sum(4 * (1 - v) for v in x.values()) + sum(2 * (1 - x[k, k]) for k in range(3))
        best = cost if best is None else min(best, cost)
    with RC2(wcnf) as rc2:
        assert rc2.compute() is not None
        assert rc2.cost == best == models.SOFT_OPTIMUM


def test_the_queued_cnf_built_alone_holds_its_constraints(alone):
    out = alone["queued"]
    model = solve(out[".cnf"])
    x = values(out["_mapping.pckl"], model, "x[")
    x = [x["x[{}]".format(k)] for k in range(30)]
    assert all(x[k] or x[k + 1] or not x[k + 2] for k in range(0, 28, 2)) and sum(x) >= 5


# ----------------------------------------------------------------------
# side by side
# ----------------------------------------------------------------------


def start(kind, count, prefix, *options):
    return subprocess.Popen([sys.executable, SCRIPT, kind, str(count), prefix, *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(processes):
    for process in processes:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0, err.decode()


def assert_every_output_is_the_one_built_alone(directory, alone, builds):
    """`builds`: (kind, name) of every build; nothing else may be left."""
    expected = set()
    for kind, name in builds:
        for suffix, data in alone[kind].items():
            with open(os.path.join(directory, name + suffix), "rb") as f:
                assert f.read() == data, name + suffix
            expected.add(name + suffix)
    left = set(os.listdir(directory)) - {"tmp"}
    assert left == expected
    assert not os.path.exists(os.path.join(directory, "tmp")) or \
        os.listdir(os.path.join(directory, "tmp")) == []


COUNT = 6


def test_processes_build_different_models_at_once_each_as_if_alone(workdir, alone):
    runs = [(kind, prefix, options) for kind in KINDS
            for prefix, options in (("c", ()), ("p", ("--pool",)))]
    processes = [start(kind, COUNT, prefix, *options) for kind, prefix, options in runs]
    finish(processes)
    assert_every_output_is_the_one_built_alone(
        workdir, alone, [(kind, prefix + kind + str(k)) for kind, prefix, _ in runs
                         for k in range(COUNT)])


@pytest.mark.parametrize("pool", [False, True])
def test_threads_build_different_models_at_once_each_as_if_alone(workdir, alone, pool):
    process = start("all", COUNT, "t", "--threads", *(("--pool",) if pool else ()))
    finish([process])
    assert_every_output_is_the_one_built_alone(
        workdir, alone, [(kind, "t" + kind + str(k)) for kind in KINDS for k in range(COUNT)])


# ----------------------------------------------------------------------
# killed and terminated runs
# ----------------------------------------------------------------------


def children(pid):
    """Processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open("/proc/{}/stat".format(entry)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
    return found


def alive(pids):
    """Those of `pids` that still run (a zombie has ended)."""
    running = []
    for pid in pids:
        with contextlib.suppress(OSError):
            with open("/proc/{}/stat".format(pid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    running.append(pid)
    return running


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise ValueError("timed out")
        time.sleep(0.05)


def chunk_files(directory):
    tmp = os.path.join(directory, "tmp")
    return [n for n in os.listdir(tmp) if n.startswith("chunk_")] if os.path.isdir(tmp) else []


@pytest.fixture
def host_in_a_pool_dump(workdir):
    """A host building the long model through the pool, caught with its workers at work.

    Whatever the test leaves running is killed afterwards.
    """
    host = start("long", 1, "k", "--pool")
    workers = []
    try:
        wait_until(lambda: len(chunk_files(workdir)) > 0 and len(children(host.pid)) > 1)
        time.sleep(0.3)
        workers += children(host.pid)
        assert len(alive(workers)) == os.cpu_count()
        yield host, workers
    finally:
        for pid in [host.pid] + alive(workers):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        host.wait()


def ended(host, workers):
    """Wait for the host to end; the number of its workers still running then.

    The workers hold the host's output pipes: while one lives, they stay open.
    """
    host.wait(timeout=60)
    with contextlib.suppress(ValueError):
        wait_until(lambda: alive(workers) == [], timeout=10)
    return len(alive(workers))


def test_a_host_killed_in_a_pool_dump_leaves_no_worker_and_blocks_no_build(
        workdir, alone, host_in_a_pool_dump):
    host, workers = host_in_a_pool_dump
    host.kill()
    assert ended(host, workers) == 0
    # the workers took their chunk files; the part file written before stays,
    # listed in the host's owner file
    wait_until(lambda: chunk_files(workdir) == [], timeout=10)
    left = sorted(os.listdir(workdir / "tmp"))
    assert left[1:] == ["part_00000.hcnf"] and left[0].endswith(".claims")
    # files no owner lists: never touched
    (workdir / "tmp" / "target.tcnf").write_text("1 0\n")
    (workdir / "tmp" / "target_00000.tcnf").write_text("-1 0\n")
    unlisted = {name: (workdir / "tmp" / name).read_bytes()
                for name in ("target.tcnf", "target_00000.tcnf")}
    builds = [(kind, kind) for kind in KINDS + ["long"]]
    for kind, name in builds:
        models.build(kind, name)
    # the first build removed what the killed host listed
    assert sorted(os.listdir(workdir / "tmp")) == sorted(unlisted)
    for name, data in unlisted.items():
        assert (workdir / "tmp" / name).read_bytes() == data
        os.remove(workdir / "tmp" / name)
    assert_every_output_is_the_one_built_alone(workdir, alone, builds)


@pytest.mark.parametrize("users_tmp", [False, True])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_sigterm_or_an_interrupt_in_a_pool_dump_leaves_no_file_and_no_worker(
        workdir, users_tmp, signum, request):
    if users_tmp:
        (workdir / "tmp").mkdir()
        (workdir / "tmp" / "notes.txt").write_text("mine")
    host, workers = request.getfixturevalue("host_in_a_pool_dump")
    host.send_signal(signum)
    assert ended(host, workers) == 0
    # the host still ends by the signal
    assert host.returncode == -signum
    if users_tmp:
        # a directory the host did not make stays, with what it held before
        assert os.listdir(workdir) == ["tmp"] and os.listdir(workdir / "tmp") == ["notes.txt"]
    else:
        assert os.listdir(workdir) == []
