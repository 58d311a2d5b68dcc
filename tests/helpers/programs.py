"""Running the command-line result interpreter and solver programs as a user would."""

import os
import shutil
import subprocess
import sys

import pytest

INTERPRETER = "vorn_encoder.scripts.result_interpreter"


def interpret(*args, cwd=None):
    """Runs the result interpreter on the command line; it must succeed."""
    result = subprocess.run([sys.executable, "-m", INTERPRETER, *args], cwd=cwd,
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result


def solve(argv, formula, answer, cwd=None):
    """Runs a solver program and saves its standard output, as a border search does."""
    output = subprocess.run([*argv, formula], cwd=cwd, capture_output=True, text=True,
                            timeout=60).stdout
    with open(os.path.join(cwd or ".", answer), "w") as file:
        file.write(output)
    return output


def installed(name):
    """The path of an installed program; the test is skipped where it is missing."""
    path = shutil.which(name)
    if path is None:
        pytest.skip("{} is not installed".format(name))
    return path
