// Normal form of a pseudo-Boolean sum: every variable once, with a positive
// coefficient on one of its two literals, plus a constant.
#pragma once

#include <vector>

#include "pbct/constraint.hpp"

namespace velt::pb {

// 128-bit arithmetic: a sum of 64-bit coefficients cannot overflow it.
using wide_t = __int128;

struct Term {
    lit_t lit;
    wide_t coef;  // > 0
};

// sum(input) == offset + sum(terms), for every assignment.
struct NormalSum {
    std::vector<Term> terms;
    wide_t offset = 0;
};

// Repeated variables are merged (x and its negation included, using
// ~x == 1 - x), zero coefficients dropped, and a negative coefficient moved
// onto the opposite literal. Terms keep the order of first occurrence.
NormalSum normalize(const std::vector<WeightedLit>& input);

}  // namespace velt::pb
