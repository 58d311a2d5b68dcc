"""A handler of the host's own cuts builds short at random moments.

`host_handler_builds` runs hundreds of small file-mode builds, each under a
real interval timer set to a random moment of it; the SIGALRM handler
raises a time-out, or builds a checkpoint model of its own. Whatever the
moment: no build waits for good on the name's lock, no time-out is lost on
the way to the caller, no handler deadlocks on the package's records, the
next build writes the formula a clean build writes, and nothing is left
behind. A host that ends on SIGTERM with `sys.exit` ends by it.
"""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import host_handler_builds

SCRIPT = os.path.abspath(host_handler_builds.__file__)
BUILDS = 300


def run(folder, mode, seed, builds):
    return subprocess.Popen([sys.executable, SCRIPT, str(folder), mode, str(seed), str(builds)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("mode", ["raise", "checkpoint", "rebuild"])
def test_builds_cut_short_at_random_moments_leave_nothing_held_lost_or_behind(
        tmp_path, mode, seed):
    process = run(tmp_path, mode, seed, BUILDS)
    # the program ends itself, with the stacks, when a build hangs
    out, err = process.communicate(timeout=host_handler_builds.WAIT + 120)
    assert process.returncode == 0, err[-4000:]
    report = json.loads(out.splitlines()[-1])
    assert report["fired"] == BUILDS
    if mode == "checkpoint":
        assert report["checkpoints"] == BUILDS and report["caught"] == 0
    else:
        # every time-out reached the caller
        assert report["caught"] == BUILDS
    assert report["cnf"] and report["checkpoint_cnf"]
    assert report["left"] == []


def test_a_sigterm_handler_that_exits_ends_a_build_at_any_moment(tmp_path):
    rng = random.Random(7)
    for k in range(10):
        folder = tmp_path / str(k)
        folder.mkdir()
        process = run(folder, "exit", 0, 10 ** 6)
        assert process.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0, 0.4))
        process.send_signal(signal.SIGTERM)
        try:
            _, err = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            pytest.fail("the SIGTERM's exit was lost: the process went on building")
        assert process.returncode == 3, err[-4000:]
        # the name is free at once, and the folder as a clean build leaves it
        fresh = run(folder, "once", 0, 0)
        out, err = fresh.communicate(timeout=host_handler_builds.WAIT + 30)
        assert fresh.returncode == 0 and out.strip() == "completed", err[-4000:]
        assert sorted(os.listdir(folder)) == ["m.cnf", "m_mapping.pckl"]
