// Encoder clauses straight to the formula container's clause templates.
//
// A constraint that is one pseudo-Boolean comparison is encoded as a plain
// conjunction of clauses. Built as a formula (clauses_to_formula), then
// transformed (a formula in clause form comes back as it is), walked for its
// variables and turned into clause templates, it costs a million engine nodes
// for a long sum. This computes the same outcome from the clause numbers:
// the clauses that the simplifying constructors keep, in their order, their
// literal texts and the names the model checks.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/clause_templates.hpp"
#include "bridge/support_names.hpp"
#include "pbct/clause_database.hpp"

namespace velt::bridge {

// What clauses_to_formula makes of the clauses.
enum class Truth { Clauses, False, True };

struct TemplatesOfClauses {
    Truth truth = Truth::Clauses;
    std::size_t fresh = 0;        // variables named fresh_prefix + "_" + k
    ClauseTemplates templates;    // empty unless truth is Clauses
    SupportNames support;         // of the formula's variables in support order
};

// The variables of the clauses in order of first appearance (see
// variables_in_order) are named by `known` where it holds them, the others
// fresh_prefix + "_" + first_fresh, first_fresh + 1, ... in that order.
// Returns what clause_templates and support_names give on
// clauses_to_formula(db, those variables): clauses in order, each without
// repeated literals, a clause with complementary literals dropped, a unit
// clause seen before dropped; an empty clause or complementary unit clauses
// make the whole False, no clause left True.
TemplatesOfClauses clauses_to_templates(const pb::ClauseDatabase& db,
                                        const std::unordered_map<pb::lit_t, std::string>& known,
                                        const std::string& fresh_prefix, std::size_t first_fresh,
                                        const std::string& counted,
                                        const std::vector<std::string>& skipped_prefixes);

}  // namespace velt::bridge
