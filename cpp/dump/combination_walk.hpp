// The combinations of a job's index values in the order the dump writes
// them: the last slot varies fastest, like an odometer. A walk can start at
// any combination number, so each thread takes a contiguous share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velt::dump {

class CombinationWalk {
public:
    // Every value sequence must be non-empty and `k` below the product of
    // their lengths.
    CombinationWalk(const std::vector<std::vector<std::int64_t>>& values, std::int64_t k)
        : values_(values), pos_(values.size()), vals_(values.size()) {
        for (std::size_t s = values.size(); s-- > 0;) {
            const auto len = static_cast<std::int64_t>(values[s].size());
            pos_[s] = static_cast<std::size_t>(k % len);
            k /= len;
            vals_[s] = values[s][pos_[s]];
        }
    }

    // The index value of every slot at the current combination.
    const std::int64_t* values() const { return vals_.data(); }

    void next() {
        for (std::size_t s = values_.size(); s-- > 0;) {
            if (++pos_[s] < values_[s].size()) {
                vals_[s] = values_[s][pos_[s]];
                return;
            }
            pos_[s] = 0;
            vals_[s] = values_[s][0];
        }
    }

private:
    const std::vector<std::vector<std::int64_t>>& values_;
    std::vector<std::size_t> pos_;
    std::vector<std::int64_t> vals_;
};

}  // namespace velt::dump
