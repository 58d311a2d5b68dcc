// Conjunctive normal form by the Tseytin transformation.
#pragma once

#include <string>

#include "bxpr/expr.hpp"

namespace velt::bx {

// Returns an equisatisfiable formula that is Zero, One, one clause or a
// conjunction of clauses. Every model of the input extends to a model of the
// result, and every model of the result restricted to the input's variables
// is a model of the input. A formula already in that form is returned as it
// is. New variables come from `ctx`, named prefix + "_" + 0, 1, ... in order
// of first appearance in the result. Throws std::invalid_argument when such a
// name is already a variable of the input.
NodePtr tseytin(const NodePtr& f, Context& ctx, const std::string& prefix);

}  // namespace velt::bx
