import logging

import pytest

import zantor.velt_engine as ve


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
