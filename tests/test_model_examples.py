"""The example models run end to end and print their known optima by variable name."""

import os
import shutil
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def run_example(name, cwd):
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, name)], cwd=cwd,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


@pytest.mark.skipif(shutil.which("cadical") is None, reason="cadical is not installed")
def test_the_knapsack_example_finds_the_best_value_border_by_border(tmp_path):
    out = run_example("knapsack_borders.py", tmp_path)
    # 41 is the best value of the example's items (tent, stove, rope, camera)
    assert "best border: packed value >= 41" in out
    assert "packed: value 41, weight 23 of 23" in out
    assert "take[0] = 1" in out and "take[6] = 0" in out
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(shutil.which("rc2.py") is None, reason="rc2.py is not installed")
def test_the_timetable_example_finds_the_cheapest_timetable(tmp_path):
    out = run_example("soft_timetable.py", tmp_path)
    assert "optimum cost: 4" in out
    assert sum(line.startswith("  at[") for line in out.splitlines()) == 5
    assert os.listdir(tmp_path) == []
