// Encoder clauses straight to the formula container's clause templates.
//
// A constraint that is one pseudo-Boolean comparison is encoded as a plain
// conjunction of clauses. Built as a formula (clauses_to_formula), then
// transformed (a formula in clause form comes back as it is), walked for its
// variables and turned into clause templates, it costs a million engine nodes
// for a long sum. This computes the same outcome from the clause numbers:
// the clauses that the simplifying constructors keep, in their order, their
// literals and the names the model checks. No literal text is formed: the
// templates hold the variables, an encoder auxiliary by its number.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/clause_templates.hpp"
#include "bridge/number_table.hpp"
#include "bridge/support_names.hpp"
#include "pbct/clause_database.hpp"

namespace velt::bridge {

// Names of variable numbers known before the clauses were encoded. The
// names are viewed, not copied: they must outlive the object.
class KnownNames {
public:
    explicit KnownNames(const std::vector<std::pair<pb::lit_t, std::string_view>>& entries);
    std::optional<std::string_view> find(pb::lit_t number) const { return names_.get(number); }

private:
    NumberTable<std::optional<std::string_view>> names_;
};

// What clauses_to_formula makes of the clauses.
enum class Truth { Clauses, False, True };

struct TemplatesOfClauses {
    Truth truth = Truth::Clauses;
    std::size_t fresh = 0;        // variables named fresh_prefix + "_" + k
    ClauseTemplates templates;    // of variables; empty templates of texts unless truth is Clauses
    SupportNames support;         // support_names of the formula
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
                                        const KnownNames& known,
                                        const std::string& fresh_prefix, std::size_t first_fresh,
                                        const NameFilter& filter);

}  // namespace velt::bridge
