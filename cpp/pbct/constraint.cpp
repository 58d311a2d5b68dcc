// Checks made when a constraint's parts are built, so that the encoder can
// negate every literal and never hands out a number twice.
#include "pbct/constraint.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace velt::pb {

WeightedLit::WeightedLit(lit_t literal, coef_t coefficient) : lit(literal), coef(coefficient) {
    if (literal == 0) throw std::invalid_argument("a weighted literal needs a nonzero variable number");
    if (literal == std::numeric_limits<lit_t>::min())
        throw std::overflow_error("literal " + std::to_string(literal) + " has no negation in 32 bits");
}

AuxVarManager::AuxVarManager(lit_t first) : next_(first) {
    if (first < 1)
        throw std::invalid_argument("variable numbers start at 1 or above, got " + std::to_string(first));
}

lit_t AuxVarManager::get_variable() {
    if (next_ == std::numeric_limits<lit_t>::max())
        throw std::overflow_error("the source of variable numbers is exhausted");
    return next_++;
}

}  // namespace velt::pb
