// Encoder clauses as one Boolean formula, built in a single pass.
//
// The pseudo-Boolean encoder leaves millions of clauses over signed variable
// numbers. The caller names each distinct variable once (names depend on the
// order in which numbers are first seen), then hands the formulas of those
// variables back; the conjunction of clauses is then built here with the same
// simplifying constructors as the formula module's and_s and or_s, so the
// result is exactly the one a clause-by-clause construction gives.
#pragma once

#include <vector>

#include "bxpr/node.hpp"
#include "pbct/clause_database.hpp"

namespace velt::bridge {

// The distinct variable numbers of the clauses (absolute values), in order of
// first appearance in either sign: clauses in order, literals in order.
std::vector<pb::lit_t> variables_in_order(const pb::ClauseDatabase& db);

// and_s of one or_s per clause, in clause order, where the literal n stands
// for variables[i] and -n for its negation, i being the position of n in
// variables_in_order(db). Throws std::invalid_argument when `variables` does
// not hold exactly one formula per variable.
bx::NodePtr clauses_to_formula(const pb::ClauseDatabase& db, const std::vector<bx::NodePtr>& variables);

}  // namespace velt::bridge
