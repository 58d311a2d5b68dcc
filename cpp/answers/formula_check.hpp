// Judging a solver's answer against the formula it answers, in one pass over
// the formula file. The answer's values go into a table by variable; the file
// then streams past in large blocks, and every clause is settled as its 0 is
// read: a hard clause needs a true literal, a soft clause without one adds
// its weight. Nothing of the formula is kept, so the check costs one read of
// the file and a table lookup per literal, whatever the formula's size.
//
// Text read: "p cnf V C" or "p wcnf V C [TOP]" header, "c" comment lines,
// clauses of literals closed by 0 (one clause may span lines, one line may
// hold several). In a weighted file a clause begins with "h" (hard) or its
// weight, and with a TOP a weight >= TOP is hard. A weighted file may have no
// header at all; its variables are then not bounded by a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/int128.hpp"

namespace velt::answers {

struct AnswerVerdict {
    // Empty when the answer is acceptable, else the first fault found, e.g.
    // "variable 3 has both signs".
    std::string refusal;
    // The summed weight of the soft clauses without a true literal; only
    // meaningful when the answer is acceptable (0 when it is refused).
    u128 falsified_soft_weight = 0;
};

// Text that is not a formula; the message names the file and the line.
class FormulaTextError : public std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Checks the answer `literals` (signed variable numbers, `count` of them)
// against the formula in the file `formula_path`:
// - no variable has both signs (the same literal twice is harmless);
// - with a header, no value names a variable past its variable count;
// - every variable that occurs in a clause has a value;
// - every hard clause has a true literal;
// and sums the weights of the soft clauses without a true literal.
// Throws std::invalid_argument for a literal that names no variable (0 or
// the int64 minimum), std::system_error when the file cannot be opened or
// read, FormulaTextError for malformed text.
AnswerVerdict check_answer(const std::string& formula_path, const std::int64_t* literals, std::size_t count);

}  // namespace velt::answers
