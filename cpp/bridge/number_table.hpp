// Values keyed by clause variable numbers (positive 32-bit). Encoder numbers
// are dense (one source counts up from 1), so the values sit in a table
// indexed by the number; a number far beyond the expected count of entries
// moves them all to a hash map instead of sizing the table by the largest
// number.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pbct/clause_database.hpp"

namespace velt::bridge {

template <class T>
class NumberTable {
public:
    // `absent` stands for a number without a value (T compares equal to it).
    NumberTable(std::size_t expected, T absent)
        : dense_limit_(2 * std::uint64_t{expected} + 65536), absent_(std::move(absent)) {}

    // The value of a positive number, `absent` until set.
    T& operator[](pb::lit_t number) {
        const auto v = static_cast<std::size_t>(number);
        if (dense_ && v <= dense_limit_) {
            if (v >= table_.size()) table_.resize(std::max(v + 1, 2 * table_.size()), absent_);
            return table_[v];
        }
        if (dense_) {
            for (std::size_t i = 0; i < table_.size(); ++i)
                if (!(table_[i] == absent_)) sparse_.emplace(static_cast<pb::lit_t>(i), std::move(table_[i]));
            table_ = {};
            dense_ = false;
        }
        return sparse_.try_emplace(number, absent_).first->second;
    }

    // The value of a number, `absent` when it has none.
    const T& get(pb::lit_t number) const {
        if (dense_) {
            const auto v = static_cast<std::size_t>(number);
            return number > 0 && v < table_.size() ? table_[v] : absent_;
        }
        const auto it = sparse_.find(number);
        return it == sparse_.end() ? absent_ : it->second;
    }

private:
    std::uint64_t dense_limit_;
    T absent_;
    bool dense_ = true;
    std::vector<T> table_;
    std::unordered_map<pb::lit_t, T> sparse_;
};

}  // namespace velt::bridge
