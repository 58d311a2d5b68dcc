// The adder encoding of a pseudo-Boolean constraint into clauses.
#pragma once

#include "pbct/encoder.hpp"

namespace velt::pb {

// Clauses for lower <= sum(terms) <= upper, with auxiliaries drawn from `aux`.
void encode_adder(const BoundedSum& sum, ClauseSink& sink, AuxVarManager& aux);

}  // namespace velt::pb
