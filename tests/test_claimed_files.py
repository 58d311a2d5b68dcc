"""Claiming files by exclusive creation, writing outputs in one move, and the
SIGTERM handler that a model installs while it writes files."""

import contextlib
import os
import pickle
import signal
import threading

import pytest

from vorn_encoder.core import claimed_files, termination
from vorn_encoder.core.held_signals import host_handlers_held, uninterrupted
from vorn_encoder.interface.expressions import Sum
from vorn_encoder.interface.model import Model


def names(n):
    return ["chunk_00000_part_{:05}.hcnf".format(n), "chunk_00001_part_{:05}.hcnf".format(n)]


# ----------------------------------------------------------------------
# claims
# ----------------------------------------------------------------------


@pytest.mark.parametrize("taken, number", [
    ([], 0),
    (["chunk_00000_part_00000.hcnf"], 1),
    # the second name of number 0 is taken: the first one, made by the attempt, goes again
    (["chunk_00001_part_00000.hcnf", "chunk_00000_part_00001.hcnf"], 2),
])
def test_a_claim_takes_the_first_number_whose_names_are_all_free(workdir, taken, number):
    for name in taken:
        (workdir / name).write_text("theirs")
    got, paths = claimed_files.claim(".", names)
    assert got == number
    assert paths == [str(workdir / name) for name in names(number)]
    assert sorted(os.listdir(workdir)) == sorted(taken + names(number))
    assert all(os.path.getsize(path) == 0 for path in paths)
    assert all((workdir / name).read_text() == "theirs" for name in taken)
    claimed_files.release(paths)
    assert sorted(os.listdir(workdir)) == sorted(taken)


def test_a_missing_directory_is_made_again_only_when_asked(workdir):
    with pytest.raises(FileNotFoundError):
        claimed_files.claim("gone", names)
    _, paths = claimed_files.claim("gone", names, make_missing_directory=True)
    assert sorted(os.listdir(workdir / "gone")) == names(0)
    claimed_files.release(paths)
    claimed_files.remove_made_directory("gone")
    assert os.listdir(workdir) == []


def test_a_release_leaves_a_file_that_took_the_name_since(workdir):
    _, (path,) = claimed_files.claim(".", lambda n: ["part_{:05}.hcnf".format(n)])
    # someone else's file under the same name (the old one held open, so
    # that the new one cannot take its inode number)
    with open(path):
        (workdir / "new").write_text("theirs")
        os.replace(workdir / "new", path)
        claimed_files.release([path])
    assert (workdir / "part_00000.hcnf").read_text() == "theirs"


# ----------------------------------------------------------------------
# outputs written in one move
# ----------------------------------------------------------------------


def test_an_output_replaces_the_earlier_file_only_once_complete(workdir):
    (workdir / "m.cnf").write_text("earlier")
    with claimed_files.replaced_on_success("m.cnf") as out:
        out.write("p cnf 1 1\n")
        assert (workdir / "m.cnf").read_text() == "earlier"
        out.write("1 0\n")
    assert os.listdir(workdir) == ["m.cnf"]
    assert (workdir / "m.cnf").read_text() == "p cnf 1 1\n1 0\n"
    with pytest.raises(RuntimeError):
        with claimed_files.replaced_on_success("m.cnf") as out:
            out.write("p cnf 2 2\n")
            raise RuntimeError("disk full")
    assert os.listdir(workdir) == ["m.cnf"]
    assert (workdir / "m.cnf").read_text() == "p cnf 1 1\n1 0\n"


def test_an_output_gets_the_mode_a_new_file_gets(workdir):
    old = os.umask(0o027)
    try:
        with claimed_files.replaced_on_success("m.cnf") as out:
            out.write("x")
        with open("plain", "w") as out:
            out.write("x")
    finally:
        os.umask(old)
    assert os.stat("m.cnf").st_mode == os.stat("plain").st_mode


def knapsack(name="m"):
    model = Model(None, {"use_storage": False}, name)
    x = model.get_variables("x", n=12)
    i = model.get_indexes(["i"])
    model.add_constraint(Sum(x[i], i=range(12)) <= 6)
    model.add_target(Sum(x[i], i=range(12)))
    return model


def test_a_reader_never_sees_half_an_output(workdir):
    """A reader reads the CNF and the mapping file of one base over and over
    while the model rebuilds them for border after border."""
    model = knapsack()
    model.build_cnf(True, 1, False, output_base="out")
    seen, done = [], threading.Event()

    def read():
        while not done.is_set():
            try:
                with open("out.cnf") as f:
                    lines = f.read().splitlines()
                seen.append(int(lines[0].split()[3]) == len(lines) - 1)
                # while a new pair is put in place the formula stands alone
                # for a moment: no mapping then, but never half of one
                with contextlib.suppress(FileNotFoundError), open("out_mapping.pckl", "rb") as f:
                    seen.append(isinstance(pickle.load(f), dict))
            except Exception:  # a file cut short: no header, a broken pickle
                seen.append(False)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for border in list(range(1, 7)) * 10:
            model.build_cnf(True, border, False, output_base="out")
    finally:
        done.set()
        reader.join()
    assert len(seen) > 10 and all(seen)


# ----------------------------------------------------------------------
# the SIGTERM handler of a build
# ----------------------------------------------------------------------


@pytest.fixture
def sigterm_during_claims(monkeypatch):
    """The SIGTERM disposition whenever a file is claimed."""
    seen = []
    claim = claimed_files.claim

    def spy(*args, **kwargs):
        seen.append(signal.getsignal(signal.SIGTERM))
        return claim(*args, **kwargs)

    monkeypatch.setattr(claimed_files, "claim", spy)
    return seen


def build_a_target():
    knapsack().build_cnf(True, 3, False)


def test_a_build_installs_its_handler_only_meanwhile(workdir, sigterm_during_claims):
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
    build_a_target()
    assert sigterm_during_claims and all(h is termination._on_sigterm
                                         for h in sigterm_during_claims)
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL


def test_a_hosts_own_handler_is_left_alone(workdir, sigterm_during_claims):
    def hosts(signum, frame):
        pass

    previous = signal.signal(signal.SIGTERM, hosts)
    try:
        build_a_target()
        # the host's handler acts, held only until a step under way ends
        assert sigterm_during_claims and all(getattr(h, "handler", None) is hosts
                                             for h in sigterm_during_claims)
        assert signal.getsignal(signal.SIGTERM) is hosts
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_a_build_in_another_thread_installs_nothing(workdir, sigterm_during_claims):
    errors = []

    def build():
        try:
            build_a_target()
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    thread = threading.Thread(target=build)
    thread.start()
    thread.join()
    assert not errors
    assert sigterm_during_claims and all(h is signal.SIG_DFL for h in sigterm_during_claims)


@pytest.fixture
def default_interrupts():
    """Python's own SIGINT handler, whatever the shell that started the tests left."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_an_interrupt_within_a_step_is_raised_once_the_step_is_done(default_interrupts):
    done = []
    # as within a model's call
    with host_handlers_held():
        with pytest.raises(KeyboardInterrupt):
            with uninterrupted():
                with uninterrupted():
                    os.kill(os.getpid(), signal.SIGINT)
                    done.append("inner")
                done.append("outer")
        # outside a step it is raised at once, as Python's own handler does
        with pytest.raises(KeyboardInterrupt):
            os.kill(os.getpid(), signal.SIGINT)
            done.append("never")
    assert done == ["inner", "outer"]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_a_step_lets_a_hosts_own_interrupt_handler_act_at_once(default_interrupts):
    seen = []
    signal.signal(signal.SIGINT, lambda signum, frame: seen.append(len(seen)))
    # as within a border search's run, outside a model's call
    with termination.files_removed_on_sigterm(), uninterrupted():
        os.kill(os.getpid(), signal.SIGINT)
        assert seen == [0]
