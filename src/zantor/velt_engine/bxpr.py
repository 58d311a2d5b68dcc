"""Boolean formulas, simplification and the Tseytin transformation."""
