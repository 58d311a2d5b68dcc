// Pseudo-Boolean constraints as the encoder receives them: weighted literals,
// a comparator and a bound, plus the encoder's configuration and the source of
// fresh variable numbers it draws its auxiliaries from.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace velt::pb {

// A literal is a signed variable number: n for the variable n, -n for its
// negation. 0 is no literal (it ends a clause line in DIMACS). 32 bits, as
// in DIMACS solvers and the clause storage, which take no larger number.
using lit_t = std::int32_t;
using coef_t = std::int64_t;

struct WeightedLit {
    lit_t lit;
    coef_t coef;

    // Refuses 0 and the one number whose negation does not exist.
    WeightedLit(lit_t literal, coef_t coefficient);
};

enum class Comparator { LEQ, GEQ, BOTH };

enum class EncoderType { ADDER };

// sum(coef * lit) <= bound (LEQ), >= bound (GEQ) or == bound (BOTH: the one
// bound is both the lower and the upper bound).
struct PBConstraint {
    std::vector<WeightedLit> literals;
    Comparator comparator;
    coef_t bound;
};

struct PBConfig {
    EncoderType pb_encoder = EncoderType::ADDER;
    // Without a limit set by the user, nothing is refused.
    std::int64_t max_clauses_per_constraint = std::numeric_limits<std::int64_t>::max();
};

// Hands out consecutive variable numbers, starting at `first`.
class AuxVarManager {
public:
    explicit AuxVarManager(lit_t first);
    lit_t get_variable();
    // The number the next call returns.
    lit_t peek() const { return next_; }

private:
    lit_t next_;
};

}  // namespace velt::pb
