// An encoded formula as the formula container's clause templates.
//
// A conjunction gives one clause per argument, any other formula one clause;
// a disjunction gives one literal text per argument, anything else one. A
// literal's text is its formula text: a variable reference such as x(i + 1,j)
// keeps it with "-" for every "~" (-x(i + 1,j)), an auxiliary name is quoted
// ('_bxpr_aux_3', '~_pbct_aux_0'). A long sum brings a million clauses over a
// few ten thousand literals, so each distinct literal is held once and the
// clauses hold positions in the list of distinct literals.
//
// Templates made from encoder clauses hold no texts: each distinct literal is
// a variable and a sign, and an encoder auxiliary is only its number. Its text
// is formed when someone reads it (`text`); the compiled dump reads the
// variables instead and parses no text for an auxiliary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bxpr/node.hpp"

namespace velt::bridge {

// The name of encoder auxiliary k: prefix + "_" + k.
std::string auxiliary_name(const std::string& prefix, std::int64_t k);

// The variables of encoder clauses, in order of first appearance: a name
// known to the caller, or an encoder auxiliary named
// auxiliary_name(auxiliary_prefix, its number). A long sum has a few hundred
// thousand of them, most auxiliaries: one number each.
class ClauseVariables {
public:
    explicit ClauseVariables(std::string auxiliary_prefix) : auxiliary_prefix_(std::move(auxiliary_prefix)) {}

    void add_known(std::string_view name);
    void add_auxiliary(std::int64_t number);

    std::size_t size() const { return entries_.size(); }
    bool is_auxiliary(std::size_t v) const { return entries_[v] >= 0; }
    std::int64_t auxiliary(std::size_t v) const { return entries_[v]; }
    const std::string& known_name(std::size_t v) const { return known_[static_cast<std::size_t>(~entries_[v])]; }
    const std::string& auxiliary_prefix() const { return auxiliary_prefix_; }
    std::string name(std::size_t v) const;

private:
    std::string auxiliary_prefix_;
    std::vector<std::string> known_;
    std::vector<std::int64_t> entries_;  // an auxiliary's number, or ~ the position of its name in known_
};

class ClauseTemplates {
public:
    std::vector<std::uint32_t> literals;  // distinct literal of each literal, clause after clause
    std::vector<std::size_t> ends;        // end of each clause in `literals`

    // A distinct literal of templates of variables: which variable, which sign.
    struct Origin {
        std::uint32_t variable = 0;
        bool negated = false;
    };

    // Templates whose distinct literals are texts.
    ClauseTemplates() = default;
    // Templates whose distinct literals are signs of `variables`.
    explicit ClauseTemplates(std::shared_ptr<const ClauseVariables> variables);

    std::size_t distinct() const { return variables_ ? origins_.size() : texts_.size(); }
    // The text of distinct literal k: the one reading of a literal as text.
    std::string text(std::size_t k) const;
    // The variables the literals are signs of; null for templates of texts.
    const ClauseVariables* variables() const { return variables_.get(); }
    const Origin& origin(std::size_t k) const { return origins_[k]; }

    // Each adds a distinct literal and returns its position.
    std::uint32_t add_text(std::string text);
    std::uint32_t add_origin(Origin origin);

private:
    friend ClauseTemplates select_clauses(const ClauseTemplates& t, const std::vector<std::size_t>& clauses);

    std::uint32_t next_position() const;

    std::vector<std::string> texts_;
    std::vector<Origin> origins_;
    std::shared_ptr<const ClauseVariables> variables_;
};

ClauseTemplates clause_templates(const bx::Node& formula);

// The clauses at the given positions, in that order, with the distinct
// literals they use (first occurrence first), in the same form: a chunk of a
// formula written in parallel.
ClauseTemplates select_clauses(const ClauseTemplates& t, const std::vector<std::size_t>& clauses);

// The literal text of one clause argument, as the container writes it.
std::string literal_text(const bx::Node& literal);

// The same for the variable `name`, negated or not.
std::string literal_text(const std::string& name, bool negated);

}  // namespace velt::bridge
