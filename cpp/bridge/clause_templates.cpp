// Clause templates of an encoded formula (see clause_templates.hpp).
#include "bridge/clause_templates.hpp"

#include <limits>
#include <stdexcept>
#include "bxpr/expr.hpp"
#include "bxpr/ptr_map.hpp"

namespace velt::bridge {

namespace {

// A text holding '(' is a variable reference, and each '~' in it becomes '-'; for example
// "~x(1,2)" becomes "-x(1,2)". Anything else is wrapped in single quotes whole, so "~aux_3"
// becomes "'~aux_3'".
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

// For example, prefix "aux" and k = 3 give "aux_3".
std::string auxiliary_name(const std::string& prefix, std::int64_t k) { return prefix + "_" + std::to_string(k); }

void ClauseVariables::add_known(std::string_view name) {
    // A known name is stored as the bitwise complement of its index in known_: the first is ~0 =
    // -1, the second -2. Non-negative entries are auxiliary numbers.
    entries_.push_back(~static_cast<std::int64_t>(known_.size()));
    known_.emplace_back(name);
}

void ClauseVariables::add_auxiliary(std::int64_t number) {
    // A negative number would read back as a known name's index.
    if (number < 0) throw std::invalid_argument("clause variables: a negative auxiliary number");
    entries_.push_back(number);
}

std::string ClauseVariables::name(std::size_t v) const {
    if (v >= size()) throw std::out_of_range("clause variables: no variable " + std::to_string(v));
    // Entries hold no name text for auxiliaries: their names are built from the prefix and number
    // on each call.
    return is_auxiliary(v) ? auxiliary_name(auxiliary_prefix_, auxiliary(v)) : known_name(v);
}

ClauseTemplates::ClauseTemplates(std::shared_ptr<const ClauseVariables> variables)
    : variables_(std::move(variables)) {
    // With variables, the templates keep origins; the default-constructed kind keeps texts
    // instead.
    if (!variables_) throw std::invalid_argument("clause templates: no variables for their literals");
}

std::string ClauseTemplates::text(std::size_t k) const {
    // Texts mode looks k up in texts_; otherwise the text is built from its origin. at() throws
    // for an unknown k.
    if (!variables_) return texts_.at(k);
    const Origin& o = origins_.at(k);
    return literal_text(variables_->name(o.variable), o.negated);
}

std::uint32_t ClauseTemplates::next_position() const {
    const std::size_t n = distinct();
    // uint32 max is never handed out as a position, so select_clauses can use it to mark a literal
    // not yet placed.
    if (n >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("clause templates: more distinct literals than 32 bits count");
    return static_cast<std::uint32_t>(n);
}

std::uint32_t ClauseTemplates::add_text(std::string text) {
    if (variables_) throw std::logic_error("clause templates: a text among literals of variables");
    const std::uint32_t at = next_position();
    texts_.push_back(std::move(text));
    return at;
}

std::uint32_t ClauseTemplates::add_origin(Origin origin) {
    if (!variables_) throw std::logic_error("clause templates: a variable among literals of texts");
    if (origin.variable >= variables_->size())
        throw std::out_of_range("clause templates: no variable " + std::to_string(origin.variable));
    const std::uint32_t at = next_position();
    origins_.push_back(origin);
    return at;
}

ClauseTemplates clause_templates(const bx::Node& formula) {
    ClauseTemplates out;
    // a literal is keyed by its variable and sign, anything else by its node
    bx::PtrHashMap<std::uint32_t> positive, negative, other;
    auto position_of = [&](const bx::Node& arg) {
        // Literals are keyed by their variable node, in separate tables per sign, so x and ~x get
        // different positions while two nodes for the same literal share one. Other arguments are
        // keyed by node identity.
        auto& table = !bx::is_literal(arg) ? other : bx::literal_negated(arg) ? negative : positive;
        const bx::Node* key = bx::is_literal(arg) ? bx::literal_var(arg) : &arg;
        // insert keeps an existing entry; a new one takes the count of literals so far. For
        // example, (x|~y)&(~y|z) gives x 0, ~y 1, z 2, literals [0,1,1,2] and ends [2,4].
        const auto [position, added] = table.insert(key, static_cast<std::uint32_t>(out.distinct()));
        if (added) out.add_text(literal_text(arg));
        return *position;
    };
    auto add_clause = [&](const bx::Node& clause) {
        if (clause.kind() == bx::Kind::Or) {
            // An Or contributes each argument as a literal; anything else is a one-literal clause.
            for (const auto& arg : clause.args()) out.literals.push_back(position_of(*arg));
        } else {
            out.literals.push_back(position_of(clause));
        }
        // `ends` holds cumulative end offsets: clause c spans literals from ends[c-1], or 0 for c
        // = 0, up to ends[c].
        out.ends.push_back(out.literals.size());
    };
    // A formula that is not an And is taken as a single clause.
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
    // The result keeps the source's mode: with variables it copies origins, without them texts.
    if (t.variables_) out = ClauseTemplates(t.variables_);
    constexpr std::uint32_t kUnplaced = std::numeric_limits<std::uint32_t>::max();
    // Maps each source position to its new one, so positions are renumbered in first-use order.
    // For example, selecting clause 1 of (x|~y)&(~y|z) gives ~y 0 and z 1, literals [0,1] and ends
    // [2].
    std::vector<std::uint32_t> placed(t.distinct(), kUnplaced);
    out.ends.reserve(clauses.size());
    for (std::size_t c : clauses) {
        // Clause indices may repeat or come in any order; a repeated clause reuses its positions.
        if (c >= t.ends.size()) throw std::out_of_range("clause templates: no clause " + std::to_string(c));
        for (std::size_t p = c == 0 ? 0 : t.ends[c - 1]; p < t.ends[c]; ++p) {
            const std::uint32_t k = t.literals[p];
            std::uint32_t& at = placed[k];
            if (at == kUnplaced) at = t.variables_ ? out.add_origin(t.origins_[k]) : out.add_text(t.texts_[k]);
            out.literals.push_back(at);
        }
        out.ends.push_back(out.literals.size());
    }
    return out;
}

}  // namespace velt::bridge
