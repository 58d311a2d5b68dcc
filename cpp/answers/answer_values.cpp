/*
 * Holds a solver answer's signs by variable number for fast lookup during a formula scan. The
 * constructor files each literal into a flat table of signed bytes when its variable is at most
 * table_bound(count), and otherwise into a short list sorted afterwards. It also notes the first
 * variable met with both signs. value() then reads the table or binary-searches the list, and
 * first_past() rescans the caller's literals, which the object keeps by pointer.
 */
#include "answers/answer_values.hpp"

#include <algorithm>
#include <cassert>

namespace velt::answers {

namespace {

// Variables up to this bound go to the flat table: twice the answer's length
// covers any answer numbered from 1, with room for gaps.
std::uint64_t table_bound(std::size_t count) { return 2 * static_cast<std::uint64_t>(count) + (1u << 16); }

std::int8_t sign_of(std::int64_t literal) { return literal < 0 ? -1 : 1; }

}  // namespace

// The literals are kept by pointer, not copied; first_past reads them later, so the array must
// outlive this object.
AnswerValues::AnswerValues(const std::int64_t* literals, std::size_t count) : literals_(literals), count_(count) {
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) largest = std::max(largest, variable_of(literals[i]));
    const std::uint64_t bound = table_bound(count);
    // The table is sized by the largest variable given, capped at the bound, and index 0 is
    // unused. For {1, -3, 2} it has 4 entries; for {1, 10^12} the bound is 65540, so it has 65541
    // entries and 10^12 goes to the list.
    table_.assign(static_cast<std::size_t>(std::min(largest, bound)) + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t literal = literals[i];
        assert(literal != 0);
        const std::uint64_t variable = variable_of(literal);
        if (variable > bound) {
            sparse_.emplace_back(variable, sign_of(literal));
            continue;
        }
        std::int8_t& value = table_[static_cast<std::size_t>(variable)];
        // Given 5 and later -5, this finds +1, which equals -sign_of(-5); only the first such
        // variable is kept.
        if (value == -sign_of(literal) && both_signs_ == 0) both_signs_ = variable;
        value = sign_of(literal);
    }
    std::sort(sparse_.begin(), sparse_.end());
    // Sorting puts a variable's entries together, -1 before +1, so opposite signs sit side by
    // side; this pass runs only when the table found none.
    for (std::size_t i = 1; i < sparse_.size() && both_signs_ == 0; ++i)
        if (sparse_[i].first == sparse_[i - 1].first && sparse_[i].second != sparse_[i - 1].second)
            both_signs_ = sparse_[i].first;
}

std::uint64_t AnswerValues::first_past(std::uint64_t last) const {
    for (std::size_t i = 0; i < count_; ++i)
        if (variable_of(literals_[i]) > last) return variable_of(literals_[i]);
    return 0;
}

int AnswerValues::sparse_value(std::uint64_t variable) const {
    // -1 is the smallest sign, so lower_bound lands on the first entry of that variable, if any.
    const auto at = std::lower_bound(sparse_.begin(), sparse_.end(), std::make_pair(variable, std::int8_t{-1}));
    if (at == sparse_.end() || at->first != variable) return 0;
    return at->second;
}

}  // namespace velt::answers
