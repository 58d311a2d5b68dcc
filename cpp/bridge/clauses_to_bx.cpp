// Encoder clauses as one Boolean formula (see clauses_to_bx.hpp).
#include "bridge/clauses_to_bx.hpp"
#include "bridge/clauses_to_templates.hpp"
#include "bridge/number_table.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "bxpr/expr.hpp"

namespace velt::bridge {

namespace {

using pb::lit_t;

[[noreturn]] void no_negation(lit_t literal) {
    throw std::overflow_error("literal " + std::to_string(literal) + " has no negation in 32 bits");
}

inline lit_t variable_of(lit_t literal) {
    if (literal == std::numeric_limits<lit_t>::min()) no_negation(literal);
    return literal < 0 ? -literal : literal;
}

// Position of each variable number in order of first appearance, given as
// the numbers are seen.
class FirstAppearance {
public:
    static constexpr std::size_t kUnseen = ~std::size_t{0};

    explicit FirstAppearance(std::size_t literal_count) : slots_(literal_count, kUnseen) {}

    explicit FirstAppearance(const pb::ClauseDatabase& db) : FirstAppearance(db.literal_count()) {
        for (const pb::ClauseDatabase::ClauseView clause : db)
            for (lit_t l : clause) see(variable_of(l));
    }

    // The variable's position, the next one when it is seen first.
    std::size_t see(lit_t variable) {
        std::size_t& slot = slots_[variable];
        if (slot == kUnseen) {
            slot = order_.size();
            order_.push_back(variable);
        }
        return slot;
    }

    const std::vector<lit_t>& order() const { return order_; }
    // Only for numbers seen.
    std::size_t position(lit_t variable) const { return slots_.get(variable); }

private:
    NumberTable<std::size_t> slots_;
    std::vector<lit_t> order_;
};

}  // namespace

std::vector<lit_t> variables_in_order(const pb::ClauseDatabase& db) {
    return FirstAppearance(db).order();
}

bx::NodePtr clauses_to_formula(const pb::ClauseDatabase& db, const std::vector<bx::NodePtr>& variables) {
    const FirstAppearance first(db);
    if (variables.size() != first.order().size())
        throw std::invalid_argument("the clauses have " + std::to_string(first.order().size()) +
                                    " variables, but " + std::to_string(variables.size()) +
                                    " formulas were given for them");
    for (const auto& v : variables)
        if (!v) throw std::invalid_argument("a formula for a clause variable is None");

    // Negations made once per variable and held for the whole build, as a
    // caller holding ~x in a table would: every clause shares them.
    std::vector<bx::NodePtr> negated(variables.size());
    std::vector<bx::NodePtr> disjunctions;
    disjunctions.reserve(db.size());
    std::vector<bx::NodePtr> literals;  // reused by every clause
    for (const pb::ClauseDatabase::ClauseView clause : db) {
        literals.clear();
        for (lit_t l : clause) {
            const std::size_t i = first.position(variable_of(l));
            if (l > 0) {
                literals.push_back(variables[i]);
            } else {
                if (!negated[i]) negated[i] = bx::negate(variables[i]);
                literals.push_back(negated[i]);
            }
        }
        disjunctions.push_back(bx::or_s(literals));
    }
    return bx::and_s(disjunctions);
}

KnownNames::KnownNames(const std::vector<std::pair<lit_t, std::string_view>>& entries)
    : names_(entries.size(), std::nullopt) {
    for (const auto& [number, name] : entries)
        if (number > 0) names_[number] = name;  // else no variable of a clause
}

TemplatesOfClauses clauses_to_templates(const pb::ClauseDatabase& db, const KnownNames& known,
                                        const std::string& fresh_prefix, std::size_t first_fresh,
                                        const NameFilter& filter) {
    TemplatesOfClauses out;
    // One pass: each variable is named when first seen, in any clause, also
    // one that is dropped or comes after the whole turned false, so the fresh
    // names are those of the order of first appearance.
    FirstAppearance first(db.literal_count());
    auto variables = std::make_shared<ClauseVariables>(fresh_prefix);
    ClauseVariables& named = *variables;
    const FreshNames fresh_names(fresh_prefix, filter);

    constexpr std::uint32_t kUnplaced = std::numeric_limits<std::uint32_t>::max();
    enum : std::uint8_t { kNoUnit, kPositiveUnit, kNegativeUnit };
    struct Seen {
        // or_s of a clause: a literal already in it is dropped, its
        // complement makes the clause true. (clause number + 1) * 2 + sign
        // of the variable's last literal, so nothing is cleared between clauses.
        std::uint64_t mark = 0;
        // and_s of the clauses: a true clause vanishes; a unit clause is the
        // literal itself, dropped when repeated, false with its complement.
        std::uint8_t unit = kNoUnit;
        bool in_support = false;
        std::uint32_t distinct[2] = {kUnplaced, kUnplaced};  // by sign
    };
    std::vector<Seen> seen;
    auto see = [&](lit_t v) {
        const std::size_t i = first.see(v);
        if (i < seen.size()) return i;
        if (i == kUnplaced) throw std::length_error("clause templates: more variables than 32 bits count");
        if (const auto name = known.find(v)) {
            named.add_known(*name);
        } else {
            if (first_fresh + out.fresh > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))
                throw std::overflow_error("clause templates: an auxiliary number does not fit in 64 bits");
            named.add_auxiliary(static_cast<std::int64_t>(first_fresh + out.fresh));
            ++out.fresh;
        }
        seen.emplace_back();
        return i;
    };

    out.templates = ClauseTemplates(variables);
    ClauseTemplates& t = out.templates;
    t.literals.reserve(db.literal_count());
    t.ends.reserve(db.size());
    std::vector<std::size_t> kept;  // variable * 2 + sign, reused by every clause
    std::uint64_t number = 0;
    for (const pb::ClauseDatabase::ClauseView clause : db) {
        ++number;
        kept.clear();
        bool holds = false;
        for (lit_t l : clause) {
            const std::size_t i = see(variable_of(l));
            if (holds || out.truth == Truth::False) continue;
            const std::uint64_t sign = l < 0 ? 1 : 0;
            if (seen[i].mark >> 1 == number) {
                if ((seen[i].mark & 1) == sign) continue;
                holds = true;
                continue;
            }
            seen[i].mark = number << 1 | sign;
            kept.push_back(i << 1 | sign);
        }
        if (holds || out.truth == Truth::False) continue;
        if (kept.empty()) {
            out.truth = Truth::False;
            continue;
        }
        if (kept.size() == 1) {
            Seen& s = seen[kept[0] >> 1];
            const std::uint8_t want = (kept[0] & 1) ? kNegativeUnit : kPositiveUnit;
            if (s.unit == want) continue;
            if (s.unit != kNoUnit) {
                out.truth = Truth::False;
                continue;
            }
            s.unit = want;
        }
        for (std::size_t literal : kept) {
            const std::size_t i = literal >> 1;
            Seen& s = seen[i];
            if (!s.in_support) {
                s.in_support = true;
                if (named.is_auxiliary(i)) out.support.take(fresh_names, named.auxiliary(i), filter);
                else out.support.take(named.known_name(i), filter);
            }
            std::uint32_t& distinct = s.distinct[literal & 1];
            if (distinct == kUnplaced) distinct = t.add_origin({static_cast<std::uint32_t>(i), (literal & 1) != 0});
            t.literals.push_back(distinct);
        }
        t.ends.push_back(t.literals.size());
    }
    if (out.truth == Truth::Clauses && t.ends.empty()) out.truth = Truth::True;
    if (out.truth != Truth::Clauses) {
        // Zero and One have no variables and no clauses
        out.templates = ClauseTemplates{};
        out.support = SupportNames{};
    }
    return out;
}

}  // namespace velt::bridge
