/*
 * Checks a family's shape once at construction so that FamilyNames::for_each can step its odometer
 * without overflow checks. The element count and the largest number are computed in 128 bits, and
 * either one above INT64_MAX is refused. The largest number is first plus the sum of (size - 1) *
 * stride. Example: sizes {2, 3}, strides {3, 1} and first 10 give count 6 and largest number 10 +
 * 3 + 2 = 15.
 */
#include "names/family_names.hpp"

#include <limits>
#include <stdexcept>

#include "common/int128.hpp"

namespace velt::names {

FamilyNames::FamilyNames(std::string name, std::vector<std::int64_t> sizes, std::vector<std::int64_t> strides,
                         std::int64_t first)
    : name_(std::move(name)), sizes_(std::move(sizes)), strides_(std::move(strides)), first_(first) {
    constexpr i128 limit = std::numeric_limits<std::int64_t>::max();
    if (strides_.size() != sizes_.size())
        throw std::invalid_argument("family names: one stride per index is needed");
    i128 count = 1;
    i128 last = first_;
    for (std::size_t d = 0; d < sizes_.size(); ++d) {
        if (sizes_[d] < 0) throw std::invalid_argument("family names: a size is negative");
        // A zero size empties the family, so the sizes and strides after it are not checked.
        if (sizes_[d] == 0) {
            count = 0;
            break;
        }
        if (strides_[d] < 0) throw std::invalid_argument("family names: a stride is negative");
        count *= sizes_[d];
        last += i128(sizes_[d] - 1) * strides_[d];
        if (count > limit || last > limit)
            throw std::overflow_error("family names: a number does not fit in 64 bits");
    }
    count_ = static_cast<std::int64_t>(count);
}

}  // namespace velt::names
