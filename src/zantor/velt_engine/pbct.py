"""Pseudo-Boolean constraints and their adder encoding into clauses."""
