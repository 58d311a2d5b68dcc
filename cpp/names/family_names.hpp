// The display names of a declared family of variables with their numbers:
// "name[i, j, k]" for every index combination, last index fastest, number
// first + i * stride_i + j * stride_j + ...
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velt::names {

class FamilyNames {
public:
    // Refused (std::invalid_argument / std::overflow_error) when a size is
    // negative, the strides do not match the sizes, or a number or the count
    // would not fit in 64 bits.
    FamilyNames(std::string name, std::vector<std::int64_t> sizes, std::vector<std::int64_t> strides,
                std::int64_t first);

    const std::string& name() const { return name_; }
    std::int64_t count() const { return count_; }
    // The smallest number; only for a family with elements (strides are not negative).
    std::int64_t first() const { return first_; }

    // Calls f(key, key size, number) for every element in key order.
    template <class F>
    void for_each(F&& f) const {
        if (count_ == 0) return;
        const std::size_t dims = sizes_.size();
        std::string key = name_ + "[";
        // room for every index at its widest, separators and the bracket
        key.resize(key.size() + dims * 22 + 1);
        char* const buf = key.data();
        char* const end = buf + key.size();
        std::vector<std::int64_t> values(dims, 0);
        std::vector<char*> starts(dims);  // where each index's text begins
        std::int64_t number = first_;
        // the texts from index d onward, for the current values
        auto write_from = [&](std::size_t d) {
            char* p = starts[d];
            for (std::size_t k = d; k < dims; ++k) {
                starts[k] = p;
                p = std::to_chars(p, end, values[k]).ptr;
                if (k + 1 < dims) {
                    *p++ = ',';
                    *p++ = ' ';
                }
            }
            *p++ = ']';
            return p;
        };
        if (dims == 0) {
            buf[name_.size() + 1] = ']';
            f(buf, name_.size() + 2, number);
            return;
        }
        starts[0] = buf + name_.size() + 1;
        char* stop = write_from(0);
        for (std::int64_t n = 0;; ++n) {
            f(buf, static_cast<std::size_t>(stop - buf), number);
            if (n + 1 == count_) return;
            // odometer step: the last index that can still grow does, the later ones restart
            std::size_t d = dims - 1;
            while (values[d] + 1 == sizes_[d]) {
                number -= values[d] * strides_[d];
                values[d] = 0;
                --d;
            }
            ++values[d];
            number += strides_[d];
            stop = write_from(d);
        }
    }

private:
    std::string name_;
    std::vector<std::int64_t> sizes_;
    std::vector<std::int64_t> strides_;
    std::int64_t first_ = 0;
    std::int64_t count_ = 0;
};

}  // namespace velt::names
