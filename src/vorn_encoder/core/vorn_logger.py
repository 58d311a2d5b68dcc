"""The package's five logging functions, all over the engine's logging entry."""

import logging

import zantor.velt_engine as ve

logging.basicConfig(
    level=logging.WARNING,
    format="%(asctime)s %(name)s %(levelname)s: %(message)s",
)


def log_c(msg):
    ve.log_encoder(msg, ve.log_level_type.critical)


def log_e(msg):
    ve.log_encoder(msg, ve.log_level_type.error)


def log_w(msg):
    ve.log_encoder(msg, ve.log_level_type.warning)


def log_i(msg):
    ve.log_encoder(msg, ve.log_level_type.info)


def log_d(msg):
    ve.log_encoder(msg, ve.log_level_type.debug)


def refuse(error_class, msg, log=log_e):
    """Log `msg` with `log` (error level unless told), then raise it as `error_class`.

    Refused input is always logged with the text it is raised with; one helper
    keeps the two from drifting apart.
    """
    log(msg)
    raise error_class(msg)
