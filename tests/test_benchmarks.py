"""Every benchmark runs at a tiny size (--smoke), so none of them can rot unnoticed."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
SCRIPTS = sorted(glob.glob(os.path.join(BENCH, "bench_*.py")))
# Benchmarks that run solver programs, with the programs they run by default.
NEEDS = {"bench_border_search.py": ["cadical"], "bench_solve.py": ["cadical"], "bench_answer_share.py": ["cadical"]}


def test_the_benchmarks_are_found():
    assert len(SCRIPTS) >= 7


@pytest.mark.parametrize("script", SCRIPTS, ids=os.path.basename)
def test_a_benchmark_runs_at_a_tiny_size_and_prints_figures(script, tmp_path):
    name = os.path.basename(script)
    missing = [p for p in NEEDS.get(name, []) if shutil.which(p) is None]
    if missing:
        pytest.skip(" ".join(missing) + " is not installed")
    run = subprocess.run([sys.executable, script, "--smoke"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert any(ch.isdigit() for ch in run.stdout), run.stdout
    assert "Traceback" not in run.stderr
    assert os.listdir(tmp_path) == [], "a benchmark left files in its working directory"
