// Clause templates of an encoded formula (see clause_templates.hpp).
#include "bridge/clause_templates.hpp"

#include <limits>
#include <stdexcept>
#include "bxpr/expr.hpp"
#include "bxpr/ptr_map.hpp"

namespace velt::bridge {

namespace {

std::string template_text(std::string text) {
    if (text.find('(') != std::string::npos) {
        // a variable reference: the dumper reads "-" as its negation
        for (char& c : text)
            if (c == '~') c = '-';
        return text;
    }
    // an auxiliary name stays a text when the dumper evaluates the clause
    return "'" + text + "'";
}

}  // namespace

std::string literal_text(const bx::Node& literal) { return template_text(bx::to_text(literal)); }

std::string literal_text(const std::string& name, bool negated) {
    return template_text(negated ? "~" + name : name);
}

ClauseTemplates clause_templates(const bx::Node& formula) {
    ClauseTemplates out;
    // a literal is keyed by its variable and sign, anything else by its node
    bx::PtrHashMap<std::uint32_t> positive, negative, other;
    auto position_of = [&](const bx::Node& arg) {
        auto& table = !bx::is_literal(arg) ? other : bx::literal_negated(arg) ? negative : positive;
        const bx::Node* key = bx::is_literal(arg) ? bx::literal_var(arg) : &arg;
        const auto [position, added] = table.insert(key, static_cast<std::uint32_t>(out.texts.size()));
        if (added) {
            if (out.texts.size() == std::numeric_limits<std::uint32_t>::max())
                throw std::length_error("clause templates: more distinct literals than 32 bits count");
            out.texts.push_back(literal_text(arg));
        }
        return *position;
    };
    auto add_clause = [&](const bx::Node& clause) {
        if (clause.kind() == bx::Kind::Or) {
            for (const auto& arg : clause.args()) out.literals.push_back(position_of(*arg));
        } else {
            out.literals.push_back(position_of(clause));
        }
        out.ends.push_back(out.literals.size());
    };
    if (formula.kind() == bx::Kind::And) {
        out.ends.reserve(formula.args().size());
        for (const auto& clause : formula.args()) add_clause(*clause);
    } else {
        add_clause(formula);
    }
    return out;
}

ClauseTemplates select_clauses(const ClauseTemplates& t, const std::vector<std::size_t>& clauses) {
    ClauseTemplates out;
    constexpr std::uint32_t kUnplaced = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> placed(t.texts.size(), kUnplaced);
    out.ends.reserve(clauses.size());
    for (std::size_t c : clauses) {
        if (c >= t.ends.size()) throw std::out_of_range("clause templates: no clause " + std::to_string(c));
        for (std::size_t p = c == 0 ? 0 : t.ends[c - 1]; p < t.ends[c]; ++p) {
            std::uint32_t& at = placed[t.literals[p]];
            if (at == kUnplaced) {
                at = static_cast<std::uint32_t>(out.texts.size());
                out.texts.push_back(t.texts[t.literals[p]]);
            }
            out.literals.push_back(at);
        }
        out.ends.push_back(out.literals.size());
    }
    return out;
}

}  // namespace velt::bridge
