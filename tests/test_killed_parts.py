"""Part files of killed builds: a later build removes them, and nothing else.

`killed_parts` builds a file-mode model with one part file per formula in a
process of its own; here it is killed by SIGKILL at random moments, or
while it waits with its part files written, and a build in a fresh process
follows in the same folder. Each process lists its files in its owner file
in "tmp" ("owner_PID_NNNNN.claims"), locked while it runs.
"""

import gc
import os
import random
import select
import signal
import subprocess
import sys
import time

import pytest

from vorn_encoder import Model
from vorn_encoder.core import claimed_files, termination

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "killed_parts.py")
WAIT = 60
# 1.5 * 10^6 clauses in 30 part files: a kill lands mid-write often
SIZE, PARTS = 50000, 30
ROUNDS, BATCH = 24, 3


class Program:
    """`killed_parts` in `folder`, read line by line with a time limit."""

    def __init__(self, folder, *args):
        self.process = subprocess.Popen(
            [sys.executable, SCRIPT, *map(str, args)], cwd=folder, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.buffer = b""

    def line(self):
        out = self.process.stdout.fileno()
        deadline = time.monotonic() + WAIT
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            assert left > 0 and select.select([out], [], [], left)[0], "no line in time"
            chunk = os.read(out, 65536)
            assert chunk, self.process.stderr.read().decode()
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode().split()

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=WAIT)

    def finish(self):
        self.process.stdin.write(b"go\n")
        _, err = self.process.communicate(timeout=WAIT)
        assert self.process.returncode == 0, err.decode()


def build(folder, size=10, parts=3):
    """A whole build of "m" in a fresh process."""
    done = subprocess.run([sys.executable, SCRIPT, str(size), str(parts)], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr.decode()


def files(folder):
    """name -> (identity, size) of every file in `folder`."""
    found = {}
    for name in os.listdir(folder):
        status = os.lstat(os.path.join(folder, name))
        found[name] = ((status.st_dev, status.st_ino), status.st_size)
    return found


def lists(folder):
    """The (name, identity) its owner files list as held, and those let go."""
    held, let_go = set(), set()
    for name in os.listdir(folder):
        if name.endswith(".claims"):
            with open(os.path.join(folder, name)) as f:
                for line in f.read().splitlines():
                    sign, *fields = line.split(" ")
                    if sign in "+-" and len(fields) == 3:
                        entry = (fields[2], (int(fields[0]), int(fields[1])))
                        (held.add if sign == "+" else held.discard)(entry)
                        if sign == "-":
                            let_go.add(entry)
    return held, let_go


def test_a_build_removes_the_part_files_of_builds_killed_at_random_moments(workdir):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    (workdir / "whole").mkdir()
    whole = Program(workdir / "whole", SIZE, PARTS)
    assert whole.line() == ["start"]
    span = float(whole.line()[1])
    whole.finish()
    tmp = workdir / "tmp"
    mid_write = 0
    for round in range(ROUNDS):
        program = Program(workdir, SIZE, PARTS)
        assert program.line() == ["start"]
        time.sleep(rng.uniform(0, span * 1.1))
        program.kill()
        if round % BATCH < BATCH - 1:
            continue
        before = files(tmp) if tmp.exists() else {}
        held, let_go = lists(tmp) if tmp.exists() else (set(), set())
        mid_write += any(name.startswith("part_") and size for name, (_, size) in before.items())
        build(workdir)
        after = files(tmp) if tmp.exists() else {}
        where = "seed {}, round {}".format(seed, round)
        for name, (identity, size) in before.items():
            if (name, identity) in held or name.endswith(".claims"):
                assert name not in after, where
            else:
                # left only by a kill between a file's creation and its line
                # (still empty), or between its release line and its removal
                assert after.get(name) == (identity, size), where
                assert size == 0 or (name, identity) in let_go, (where, name)
        assert set(after) <= set(before), where
        # the folder as a clean build leaves it, but for those few files and
        # "tmp" itself after a kill between making it and listing that (or
        # between the owner file's removal and its own): one of microseconds
        assert sorted(set(os.listdir(workdir)) - {"tmp"}) == ["m.cnf", "whole"], where
    # most kills land while part files are written
    assert mid_write >= ROUNDS // BATCH // 2, "seed {}".format(seed)


@pytest.mark.parametrize("users_tmp", [False, True])
@pytest.mark.parametrize("forked_child", [False, True])
def test_a_build_killed_with_its_part_files_written_leaves_what_a_clean_build_leaves(
        workdir, users_tmp, forked_child):
    if users_tmp:
        (workdir / "tmp").mkdir()
        (workdir / "tmp" / "notes.txt").write_text("mine")
    flags = ["--hold"] + (["--fork"] if forked_child else [])
    program = Program(workdir, 1000, 5, *flags)
    assert program.line() == ["start"]
    child = int(program.line()[1]) if forked_child else None
    try:
        holding = program.line()
        # 4 part files: the build writes the last formula's
        assert holding[0] == "holding"
        assert len([name for name in holding if name.startswith("part_")]) == 4
        program.kill()
        # a child that outlives it keeps no lock of its
        build(workdir)
    finally:
        if child is not None:
            os.kill(child, signal.SIGKILL)
    assert sorted(os.listdir(workdir)) == ["m.cnf"] + (["tmp"] if users_tmp else [])
    if users_tmp:
        assert os.listdir(workdir / "tmp") == ["notes.txt"]


def test_a_running_build_keeps_every_file_through_another_process_sweep(workdir):
    program = Program(workdir, 1000, 5, "--hold")
    assert program.line() == ["start"]
    holding = program.line()[1:]
    before = {name: (workdir / "tmp" / name).read_bytes() for name in holding}
    build(workdir)
    build(workdir)
    assert {name: (workdir / "tmp" / name).read_bytes() for name in holding} == before
    program.finish()
    header = (workdir / "m.cnf").read_text().splitlines()[0]
    assert header == "p cnf 1001 5000"
    assert sorted(os.listdir(workdir)) == ["m.cnf"]


def test_files_no_dead_owner_lists_as_its_own_are_never_touched(workdir):
    tmp = workdir / "tmp"
    tmp.mkdir()
    (workdir / "outside.hcnf").write_text("1 0\n")
    for name in ("part_00007.hcnf", "part_00008.hcnf", "part_00009.hcnf"):
        (tmp / name).write_text("1 0\n")
    os.symlink(workdir / "outside.hcnf", tmp / "link.hcnf")

    def identity(path):
        status = os.lstat(path)
        return "{} {}".format(status.st_dev, status.st_ino)

    # a dead owner: an unlocked owner file
    (tmp / "owner_1_00000.claims").write_text("".join([
        # another file than the one it listed
        "+ {} part_00008.hcnf\n".format(identity(workdir / "outside.hcnf")),
        # a name leading elsewhere, to the very file listed
        "+ {} ../outside.hcnf\n".format(identity(workdir / "outside.hcnf")),
        # not a regular file
        "+ {} link.hcnf\n".format(identity(tmp / "link.hcnf")),
        # let go
        "+ {0} part_00009.hcnf\n- {0} part_00009.hcnf\n".format(identity(tmp / "part_00009.hcnf")),
    ]))
    build(workdir)
    assert sorted(os.listdir(tmp)) == ["link.hcnf", "part_00007.hcnf", "part_00008.hcnf",
                                      "part_00009.hcnf"]
    assert sorted(os.listdir(workdir)) == ["m.cnf", "outside.hcnf", "tmp"]


def owner_files():
    return [name for name in os.listdir("tmp") if name.endswith(".claims")]


def test_the_owner_file_goes_with_the_last_model_of_the_process(workdir):
    models = [Model(None, {"use_storage": False}, "m") for _ in range(2)]
    for model in models:
        x = model.get_variables("x", n=3)
        model.add_constraint(x[0] | x[1])
        model.build_cnf()
    del model
    (owner,) = owner_files()
    assert owner.startswith("owner_{}_".format(os.getpid()))
    del models[0]
    gc.collect()
    assert owner_files() == [owner]
    del models[0]
    gc.collect()
    assert not os.path.exists("tmp")


def test_a_sigterm_within_a_models_writes_removes_the_owner_file_too(workdir):
    pid = os.fork()
    if pid == 0:
        try:
            with termination.files_removed_on_sigterm():
                model = Model(None, {"use_storage": False}, "m")
                x = model.get_variables("x", n=3)
                model.add_constraint(x[0] | x[1])
                model.add_constraint(x[1] | x[2])
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(WAIT)
        finally:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM
    assert os.listdir(workdir) == []


def test_a_forked_child_lists_nothing_in_its_parents_owner_file(workdir):
    model = Model(None, {"use_storage": False}, "m")
    (owner,) = owner_files()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            claimed_files.claim("tmp", lambda n: ["part_{:05}.hcnf".format(n)])
            code = 0 if owner_files() == [owner] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert (workdir / "tmp" / owner).read_text() == "made\n"
    del model
    gc.collect()
    # the child's file stays: it was never listed, and so is no one's to remove
    assert os.listdir("tmp") == ["part_00000.hcnf"]
