// Whether an index expression stays inside its index's range at every
// combination of the index values: the check that a constraint names only
// existing elements, made when the constraint is added. Every combination
// is evaluated, so it holds for expressions that are not affine too
// (i * i - j), and it is cheap enough for millions of combinations.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dump/index_program.hpp"

namespace velt::dump {

// The position, in product order (the last slot varies fastest), of the
// first combination of `values` (one sequence per slot of `program`) at
// which `program` leaves [0, size); -1 when it stays inside at every one.
// nullopt when an intermediate value may leave +-kValueLimit: the caller
// then evaluates the combinations itself.
std::optional<std::int64_t> first_outside(const IndexProgram& program,
                                          const std::vector<std::vector<std::int64_t>>& values, std::int64_t size,
                                          int threads);

}  // namespace velt::dump
