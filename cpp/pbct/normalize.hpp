// Normal form of a pseudo-Boolean sum: every variable once, with a positive
// coefficient on one of its two literals, plus a constant.
#pragma once

#include <vector>

#include "common/int128.hpp"
#include "pbct/constraint.hpp"

namespace velt::pb {

// Coefficients and constants are 128-bit: a sum of 64-bit coefficients
// cannot overflow them.
struct Term {
    lit_t lit;
    i128 coef;  // > 0
};

// sum(input) == offset + sum(terms), for every assignment.
struct NormalSum {
    std::vector<Term> terms;
    i128 offset = 0;
};

// Repeated variables are merged (x and its negation included, using
// ~x == 1 - x), zero coefficients dropped, and a negative coefficient moved
// onto the opposite literal. Terms keep the order of first occurrence.
NormalSum normalize(const std::vector<WeightedLit>& input);

}  // namespace velt::pb
