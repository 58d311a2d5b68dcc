"""velt engine: Boolean formulas, pseudo-Boolean encoding, clause storage."""

from ._logging import log_encoder, log_level_type
from . import bxpr, pbct
from ._core import manager, var_mapping, wcnf_storage, witness_interpreter

__all__ = [
    "bxpr",
    "pbct",
    "log_encoder",
    "log_level_type",
    "manager",
    "var_mapping",
    "wcnf_storage",
    "witness_interpreter",
]
