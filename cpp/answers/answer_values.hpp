// The values of a solver's answer, looked up by variable number while a
// formula streams past. Most answers give a value to nearly every variable
// from 1 up, so the values sit in a flat table indexed by the variable; a
// few numbers far beyond the answer's length (a stray huge value) go to a
// short sorted list instead, so a single large number cannot make the table
// huge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velt::answers {

class AnswerValues {
public:
    // `literals` are signed variable numbers, none 0 nor the int64 minimum.
    AnswerValues(const std::int64_t* literals, std::size_t count);

    // A variable given with both signs (the first found), or 0 when none is.
    std::uint64_t both_signs() const { return both_signs_; }

    // The first variable, in the answer's order, whose number is past `last`,
    // or 0 when none is.
    std::uint64_t first_past(std::uint64_t last) const;

    // +1 for true, -1 for false, 0 for a variable without a value.
    int value(std::uint64_t variable) const {
        if (variable < table_.size()) return table_[variable];
        return sparse_.empty() ? 0 : sparse_value(variable);
    }

private:
    int sparse_value(std::uint64_t variable) const;

    const std::int64_t* literals_;
    std::size_t count_;
    std::vector<std::int8_t> table_;
    std::vector<std::pair<std::uint64_t, std::int8_t>> sparse_;  // sorted by variable
    std::uint64_t both_signs_ = 0;
};

inline std::uint64_t variable_of(std::int64_t literal) {
    return literal < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(literal) : static_cast<std::uint64_t>(literal);
}

}  // namespace velt::answers
