"""Pseudo-Boolean constraints and their adder encoding into clauses."""

from ._core import pbct as _pbct

AuxVarManager = _pbct.AuxVarManager
ClauseLimitError = _pbct.ClauseLimitError
Comparator_type = _pbct.Comparator_type
PBConfig = _pbct.PBConfig
PBConstraint = _pbct.PBConstraint
PB_Encoder_type = _pbct.PB_Encoder_type
VectorClauseDatabase = _pbct.VectorClauseDatabase
WeightedLit = _pbct.WeightedLit
pb2cnf = _pbct.pb2cnf

__all__ = [
    "AuxVarManager",
    "ClauseLimitError",
    "Comparator_type",
    "PBConfig",
    "PBConstraint",
    "PB_Encoder_type",
    "VectorClauseDatabase",
    "WeightedLit",
    "pb2cnf",
]
