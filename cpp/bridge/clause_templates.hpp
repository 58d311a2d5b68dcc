// An encoded formula as the formula container's clause templates.
//
// A conjunction gives one clause per argument, any other formula one clause;
// a disjunction gives one literal text per argument, anything else one. A
// literal's text is its formula text: a variable reference such as x(i + 1,j)
// keeps it with "-" for every "~" (-x(i + 1,j)), an auxiliary name is quoted
// ('_bxpr_aux_3', '~_pbct_aux_0'). A long sum brings a million clauses over a
// few ten thousand literals, so each distinct literal gets its text once and
// the clauses hold positions in the list of texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bxpr/node.hpp"

namespace velt::bridge {

struct ClauseTemplates {
    std::vector<std::string> texts;   // distinct literal texts, first occurrence first
    std::vector<std::uint32_t> literals;  // position in `texts` of each literal, clause after clause
    std::vector<std::size_t> ends;    // end of each clause in `literals`
    // Templates made from encoder clauses also say which variable each text
    // names and with which sign (empty for any other templates): a reader
    // that parses the texts then parses one text per variable, since the
    // other sign's text is that one negated.
    struct Origin {
        std::uint32_t variable = 0;
        bool negated = false;
    };
    std::vector<Origin> origins;  // one per text, or none
};

ClauseTemplates clause_templates(const bx::Node& formula);

// The clauses at the given positions, in that order, with the texts they use
// (first occurrence first): a chunk of a formula written in parallel.
ClauseTemplates select_clauses(const ClauseTemplates& t, const std::vector<std::size_t>& clauses);

// The literal text of one clause argument, as the container writes it.
std::string literal_text(const bx::Node& literal);

// The same for the variable `name`, negated or not.
std::string literal_text(const std::string& name, bool negated);

}  // namespace velt::bridge
