import logging
import re
import subprocess
import sys

import pytest

import zantor.velt_engine as ve
from vorn_encoder import _exceptions
from vorn_encoder.core import vorn_logger
from vorn_encoder.version import vorn_version


def test_version_text():
    assert vorn_version == "0.2.1.1023"


@pytest.mark.parametrize(
    "name, doc",
    [
        ("VariableError", "The variable cannot be created"),
        ("TargetError", "Target entry error"),
        ("FormulaError", None),
        ("BuildError", None),
        ("SolverError", None),
    ],
)
def test_error_classes_are_plain_exceptions_with_the_given_message(name, doc):
    cls = getattr(_exceptions, name)
    assert cls.__bases__ == (Exception,)
    assert cls.__doc__ == doc
    assert str(cls("exactly this {} %s")) == "exactly this {} %s"


@pytest.mark.parametrize(
    "func, level",
    [
        (vorn_logger.log_c, ve.log_level_type.critical),
        (vorn_logger.log_e, ve.log_level_type.error),
        (vorn_logger.log_w, ve.log_level_type.warning),
        (vorn_logger.log_i, ve.log_level_type.info),
        (vorn_logger.log_d, ve.log_level_type.debug),
    ],
)
@pytest.mark.parametrize("text", ["", "braces {} and percent %s %d"])
def test_logging_functions_hand_the_text_unchanged_to_the_engine(log_lines, func, level, text):
    assert func(text) is None
    assert log_lines == [(text, level)]


def test_engine_entry_reaches_the_package_logger(caplog):
    with caplog.at_level(logging.DEBUG, logger="vorn_encoder"):
        vorn_logger.log_d("traced %s {x}")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("vorn_encoder", logging.DEBUG, "traced %s {x}")
    ]


def test_root_logging_is_configured_once_at_warning():
    code = (
        "import logging, vorn_encoder, importlib\n"
        "import vorn_encoder.core.vorn_logger as vl\n"
        "root = logging.getLogger()\n"
        "assert root.level == logging.WARNING, root.level\n"
        "assert len(root.handlers) == 1\n"
        "logging.getLogger('vorn_encoder').warning('seen')\n"
    )
    run = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    # time, logger name, level and message, as the one handler formats them
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} vorn_encoder WARNING: seen\n",
                        run.stderr), run.stderr
