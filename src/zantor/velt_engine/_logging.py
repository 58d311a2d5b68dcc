"""The engine's logging entry: hands messages to the host's standard logging."""

import enum
import logging

# One named logger for everything the encoder reports, so users can filter it
# the usual way (logging.getLogger("vorn_encoder").setLevel(...)).
LOGGER_NAME = "vorn_encoder"
_logger = logging.getLogger(LOGGER_NAME)


class log_level_type(enum.IntEnum):
    critical = logging.CRITICAL
    error = logging.ERROR
    warning = logging.WARNING
    info = logging.INFO
    debug = logging.DEBUG


def log_encoder(message, level):
    """Log `message` at `level` (a `log_level_type`) under the package logger."""
    numeric = int(level)
    # isEnabledFor is cached by the logging module: cheap when the level is off.
    if _logger.isEnabledFor(numeric):
        _logger.log(numeric, "%s", message)
