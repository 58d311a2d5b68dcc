"""A build's formula file and mapping file are one pair, however the build ends.

Two models built under one name tell their files apart (`pair_models`): a
formula by its header, a mapping by its family and largest number. After a
build that was killed, interrupted, terminated, that met a full disk or ran
beside another build of the name, what stands must be the earlier pair, the
new pair or a formula without a mapping, each file whole; and the next build
leaves the pair alone in the folder, nothing of the killed one beside it.
"""

import builtins
import errno
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import pair_models
from vorn_encoder._exceptions import BuildError
from vorn_encoder.core import claimed_files

SCRIPT = os.path.abspath(pair_models.__file__)
MODULE = "vorn_encoder.scripts.result_interpreter"


def start(name, kind, *options):
    return subprocess.Popen([sys.executable, SCRIPT, name, kind, *options],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def build_in_a_process(name, kind, *options):
    """Build `kind` under `name` to the end; the seconds its build took."""
    process = start(name, kind, *options)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, err
    return float(out.split()[-1])


def pair_state(name, wcnf=False):
    """(the formula's kind, the mapping's kind), None for a missing file;
    an assertion fails for a file that is not whole."""
    formula = pair_models.formula_kind(name + (".wcnf" if wcnf else ".cnf"), wcnf)
    return formula, pair_models.mapping_kind(name + "_mapping.pckl")


def assert_one_pair(state, old, new):
    """The earlier pair, the new pair, or a formula alone."""
    formula, mapping = state
    assert formula in (old, new)
    assert mapping in (formula, None), "the formula of one build beside the mapping of another"


def left_beside(directory, name):
    """What stands in `directory` apart from the pair of `name` and the part folder."""
    own = {name + ".cnf", name + ".wcnf", name + "_mapping.pckl", "tmp"}
    return sorted(set(os.listdir(directory)) - own)


# ----------------------------------------------------------------------
# killed builds
# ----------------------------------------------------------------------

KILLS = 12


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGINT, signal.SIGTERM],
                         ids=["sigkill", "sigint", "sigterm"])
def test_a_build_stopped_at_any_moment_leaves_one_pair(workdir, signum):
    rng = random.Random(signum)
    took = build_in_a_process("m", "x")
    state = pair_state("m")
    assert state == ("x", "x")
    for _ in range(KILLS):
        old = state[0]
        new = "y" if old == "x" else "x"
        process = start("m", new)
        assert process.stdout.readline() == "building\n"
        # from the build's start to a little past its end, where a build
        # that fails to keep the pair is caught between its two files
        time.sleep(rng.uniform(0, 1.5 * took))
        process.send_signal(signum)
        process.communicate(timeout=60)
        state = pair_state("m")
        assert_one_pair(state, old, new)
    build_in_a_process("m", "y")
    assert pair_state("m") == ("y", "y")
    # the siblings and the lock of the stopped builds are gone
    assert left_beside(workdir, "m") == []


@pytest.mark.parametrize("read, options", [("m.cnf", ["-c"]), ("answer.txt", [])],
                         ids=["cnf", "sat"])
def test_the_interpreter_names_a_formula_that_stands_without_its_mapping(workdir, read, options):
    pair_models.model_of("m", "small").build_cnf(False)
    (workdir / "answer.txt").write_text("s SATISFIABLE\nv 1 -2 3 0\n")
    result = subprocess.run([sys.executable, "-m", MODULE, read, "m_mapping.pckl", "out.txt",
                             *options], capture_output=True, text=True)
    assert result.returncode == 1
    assert ("Mapping file 'm_mapping.pckl' does not exist: its formula stands without a "
            "mapping file") in result.stderr
    assert not os.path.exists("out.txt")


# ----------------------------------------------------------------------
# builds of one name at the same time
# ----------------------------------------------------------------------

ROUNDS = 4


@pytest.mark.parametrize("wcnf", [False, True], ids=["cnf", "wcnf"])
def test_two_builds_of_one_name_at_once_leave_the_pair_of_one_of_them(workdir, wcnf):
    # One writes a small formula and a large mapping, the other a large
    # formula and a small mapping: unserialised, the first formula and the
    # last mapping to be put in place are of different builds.
    options = ("--wait",) + (("--wcnf",) if wcnf else ())
    for _ in range(ROUNDS):
        processes = [start("m", kind, *options) for kind in ("names", "clauses")]
        for process in processes:
            assert process.stdout.readline() == "ready\n"
        for process in processes:
            process.stdin.write("go\n")
            process.stdin.flush()
        for process in processes:
            _, err = process.communicate(timeout=120)
            assert process.returncode == 0, err
        formula, mapping = pair_state("m", wcnf)
        assert formula in ("names", "clauses") and mapping == formula
        assert left_beside(workdir, "m") == []


def test_threads_building_one_name_at_once_are_serialised(workdir):
    models = [pair_models.model_of("m", kind) for kind in ("names", "clauses", "names")]
    barrier = threading.Barrier(len(models))
    errors = []

    def build(model):
        barrier.wait()
        try:
            model.build_cnf(True)
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=build, args=(model,)) for model in models]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    formula, mapping = pair_state("m")
    assert formula in ("names", "clauses") and mapping == formula
    assert left_beside(workdir, "m") == []


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
def test_a_build_waiting_for_the_lock_ends_at_a_signal_and_leaves_the_lock_alone(
        workdir, signum):
    with open("m_build.lock", "w") as held:
        # another build of the name holds the lock
        fcntl.flock(held.fileno(), fcntl.LOCK_EX)
        process = subprocess.Popen(
            [sys.executable, "-c", "import signal, sys; sys.path.insert(0, {!r}); "
             "signal.signal(signal.SIGINT, signal.default_int_handler); "
             "import pair_models; pair_models.main(['m', 'small'])".format(
                 os.path.dirname(SCRIPT))],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert process.stdout.readline() == "building\n"
        time.sleep(1.0)  # a build of the small model takes milliseconds: it waits now
        assert process.poll() is None
        process.send_signal(signum)
        _, err = process.communicate(timeout=30)
        assert process.returncode == -signum, err
        if signum == signal.SIGINT:
            assert "KeyboardInterrupt" in err
        # the lock file is the other build's: still there, still the same
        assert os.path.samestat(os.fstat(held.fileno()), os.stat("m_build.lock"))
    assert left_beside(workdir, "m") == ["m_build.lock"]


# ----------------------------------------------------------------------
# what a killed build left
# ----------------------------------------------------------------------

LEFT_BY_A_KILL = ["m.cnf.00000.tmp", "m.cnf.00003.tmp", "m.wcnf.00001.tmp",
                  "m_mapping.pckl.00000.tmp", "m_mapping.pckl.123456.tmp", "m_build.lock"]
# not siblings of this name's files: never touched
NOT_OURS = ["m.cnf.tmp", "m.cnf.0000.tmp", "m.cnf.00000.tmp.keep", "mm.cnf.00000.tmp",
            "m_mapping.pckl.00000.tmpx", "n_mapping.pckl.00000.tmp", "m.lp.00000.tmp"]


@pytest.mark.parametrize("use_storage, dump_mapping, wcnf", [
    (False, True, False),
    (False, True, True),
    (False, False, False),
    (True, True, False),
], ids=["cnf", "wcnf", "cnf_without_mapping", "storage_with_mapping"])
def test_the_next_build_of_the_name_removes_what_a_killed_one_left(
        workdir, use_storage, dump_mapping, wcnf):
    for name in LEFT_BY_A_KILL + NOT_OURS:
        (workdir / name).write_text("left\n")
    model = pair_models.model_of("m", "small", wcnf, use_storage)
    if wcnf:
        model.build_wcnf(dump_mapping)
    else:
        model.build_cnf(dump_mapping)
    assert left_beside(workdir, "m") == sorted(NOT_OURS)
    for name in NOT_OURS:
        assert (workdir / name).read_text() == "left\n"


def test_a_storage_build_without_the_mapping_file_touches_no_file(workdir):
    for name in LEFT_BY_A_KILL:
        (workdir / name).write_text("left\n")
    assert pair_models.model_of("m", "small", use_storage=True).build_cnf(False)
    assert sorted(os.listdir(workdir)) == sorted(LEFT_BY_A_KILL)


# ----------------------------------------------------------------------
# what stands at the lock file's place
# ----------------------------------------------------------------------


def _link_to_a_file(lock, outside):
    (outside / "theirs.txt").write_text("theirs\n")
    lock.symlink_to(outside / "theirs.txt")


def _dangling_link(lock, outside):
    lock.symlink_to(outside / "made_by_the_build")


def _folder(lock, outside):
    lock.mkdir()
    (lock / "inside.txt").write_text("inside\n")


def _fifo(lock, outside):
    os.mkfifo(lock)


# Built in a process of its own: a build that loops on its lock is ended by the
# timeout, not left spinning in the test's process.
_BUILD_BESIDE_THE_LOCK = """
import sys
sys.path.insert(0, {tests!r})
import pair_models as p
from vorn_encoder._exceptions import BuildError
try:
    p.build(p.model_of("m", "small"))
    print("built")
except BuildError as error:
    print("BuildError", error)
"""


def _what_stands(folder):
    """Every entry under `folder` with its kind and, for a file, its text."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                found[path] = "link to " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = f.read()
            else:
                found[path] = oct(os.lstat(path).st_mode)
    return found


@pytest.mark.parametrize("make", [_link_to_a_file, _dangling_link, _folder, _fifo],
                         ids=["link_to_a_file", "dangling_link", "folder", "fifo"])
def test_a_lock_path_that_is_not_a_regular_file_is_refused_and_never_followed(
        tmp_path, make):
    work, outside = tmp_path / "work", tmp_path / "outside"
    work.mkdir()
    outside.mkdir()
    lock = work / "m_build.lock"
    make(lock, outside)
    before = _what_stands(tmp_path)
    code = _BUILD_BESIDE_THE_LOCK.format(tests=os.path.dirname(SCRIPT))
    result = subprocess.run([sys.executable, "-c", code], cwd=work, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("BuildError The lock file of the build, " + str(lock)
                                    + ", is not a regular file"), result.stdout
    # nothing made or changed through the link, the lock path as it was,
    # and nothing of the refused build beside it
    assert _what_stands(tmp_path) == before


# ----------------------------------------------------------------------
# a full disk
# ----------------------------------------------------------------------


class _FullDisk:
    """An open file whose writes fail as on a full file system."""

    def __init__(self, file):
        self._file = file

    def write(self, data):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def __getattr__(self, name):
        return getattr(self._file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return self._file.__exit__(*exc)


@pytest.fixture
def full_disk_for(monkeypatch):
    """full_disk_for(name): writes through siblings of the file `name` fail."""
    real_open = builtins.open

    def full_disk_for(name):
        sibling = re.compile(re.escape(name) + r"\.[0-9]{5,}\.tmp")

        def opening(path, *args, **kwargs):
            file = real_open(path, *args, **kwargs)
            if isinstance(path, str) and sibling.fullmatch(os.path.basename(path)):
                return _FullDisk(file)
            return file

        monkeypatch.setattr(builtins, "open", opening)

    return full_disk_for


@pytest.mark.parametrize("wcnf", [False, True], ids=["cnf", "wcnf"])
@pytest.mark.parametrize("full_at", ["formula", "mapping"])
def test_a_full_disk_passes_the_hosts_error_through_and_leaves_the_earlier_pair(
        workdir, full_disk_for, wcnf, full_at):
    formula_name = "m.wcnf" if wcnf else "m.cnf"
    pair_models.build(pair_models.model_of("m", "names", wcnf), wcnf)
    earlier = {name: (workdir / name).read_bytes() for name in (formula_name, "m_mapping.pckl")}
    full_disk_for(formula_name if full_at == "formula" else "m_mapping.pckl")
    with pytest.raises(OSError) as raised:
        pair_models.build(pair_models.model_of("m", "clauses", wcnf), wcnf)
    # the host's own error, as a caller that catches OSError expects it
    assert not isinstance(raised.value, BuildError) and raised.value.errno == errno.ENOSPC
    for name, data in earlier.items():
        assert (workdir / name).read_bytes() == data
    assert left_beside(workdir, "m") == []


@pytest.mark.parametrize("failing", [errno.ENOSPC, errno.EACCES], ids=["full", "refused"])
def test_a_sibling_that_cannot_be_created_passes_the_hosts_error_through(
        workdir, monkeypatch, failing):
    pair_models.build(pair_models.model_of("m", "names"))
    earlier = {name: (workdir / name).read_bytes() for name in ("m.cnf", "m_mapping.pckl")}
    create = claimed_files._create

    def creating(path):
        if os.path.basename(path).startswith("m_mapping.pckl."):
            raise OSError(failing, os.strerror(failing), path)
        create(path)

    monkeypatch.setattr(claimed_files, "_create", creating)
    with pytest.raises(OSError) as raised:
        pair_models.build(pair_models.model_of("m", "clauses"))
    assert not isinstance(raised.value, BuildError) and raised.value.errno == failing
    for name, data in earlier.items():
        assert (workdir / name).read_bytes() == data
    # the formula's sibling and the lock went with the failed build
    assert left_beside(workdir, "m") == []


@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare")
def test_a_real_full_file_system_leaves_the_earlier_pair(tmp_path):
    """A small file system of its own, in a mount namespace of its own where
    the machine lets us make one: the new mapping (400000 names) does not
    fit beside the earlier pair."""
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=1m tmpfs " + str(tmp_path)],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a file system here: " + probe.stderr.decode().strip())
    code = _REAL_FULL_DISK.format(tests=os.path.dirname(SCRIPT))
    result = subprocess.run(["unshare", "--mount", "--propagation", "private",
                             sys.executable, "-c", code], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "OSError ENOSPC",
        "state ('clauses', 'clauses')",
        "left []",
    ]


# Run in a mount namespace of its own: the small file system goes with it.
_REAL_FULL_DISK = """
import errno, os, subprocess, sys
sys.path.insert(0, {tests!r})
import pair_models as p
os.mkdir("out")
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=5m", "tmpfs", "out"], check=True)
p.build(p.model_of("out/m", "clauses"))
try:
    p.build(p.model_of("out/m", "names"))
except OSError as error:
    print(type(error).__name__, errno.errorcode[error.errno])
print("state", (p.formula_kind("out/m.cnf"), p.mapping_kind("out/m_mapping.pckl")))
print("left", sorted(set(os.listdir("out")) - {{"m.cnf", "m_mapping.pckl"}}))
"""
