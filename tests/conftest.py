"""Fixtures shared by the whole suite."""

import logging
import os
import shutil

import pytest

import zantor.velt_engine as ve


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh working directory: models write their files and part folder "tmp" relative to it."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def logged(monkeypatch):
    """Texts handed to the engine's logging entry, as (level name, message)."""
    seen = []
    monkeypatch.setattr(ve, "log_encoder", lambda msg, level: seen.append((level.name, msg)))
    return seen


@pytest.fixture
def log_lines(monkeypatch):
    """Texts handed to the engine's logging entry, as (message, level)."""
    seen = []
    monkeypatch.setattr(ve, "log_encoder", lambda msg, level: seen.append((msg, level)))
    return seen


@pytest.fixture
def lines_without_debug(monkeypatch):
    """Texts handed to the engine's logging entry, with debug off."""
    seen = []
    monkeypatch.setattr(ve, "log_encoder", lambda msg, lvl: seen.append(msg))
    logger = logging.getLogger("vorn_encoder")
    old = logger.level
    logger.setLevel(logging.INFO)
    yield seen
    logger.setLevel(old)


@pytest.fixture
def debug_lines(monkeypatch):
    """Debug texts handed to the engine's logging entry, with debug on."""
    seen = []
    monkeypatch.setattr(
        ve, "log_encoder",
        lambda msg, lvl: seen.append(msg) if lvl == ve.log_level_type.debug else None)
    logger = logging.getLogger("vorn_encoder")
    old = logger.level
    logger.setLevel(logging.DEBUG)
    yield seen
    logger.setLevel(old)


# Solver programs that tests run; a test skips where its program is missing.
# A CI run must not skip them unnoticed, so there every one has to be there.
SOLVER_PROGRAMS = ("cadical", "picosat", "minisat", "cryptominisat5", "rc2.py")


def pytest_sessionstart(session):
    if os.environ.get("CI", "").lower() in ("", "0", "false"):
        return
    missing = [program for program in SOLVER_PROGRAMS if shutil.which(program) is None]
    if missing:
        raise pytest.UsageError(
            "CI runs every test, but these solver programs are not installed: "
            + ", ".join(missing) + " (the README's test command installs them)")
