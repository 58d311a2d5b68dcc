// The auxiliary mapping of a dump job as arithmetic: one block of numbers
// per combination, the same entries in the same order in every block. Its
// keys and numbers are formed only when something walks it.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/int128.hpp"

namespace velt::dump {

struct AuxEntry {
    bool pbct = false;
    std::int64_t index = 0;
    std::int64_t offset = 0;  // number minus the combination's block start
};

// The entries of one combination, first occurrence first, with the range of
// their offsets: the largest number of a numbering and whether every
// number fits are then known without walking a long sum's entries.
class AuxOrder {
public:
    void push_back(const AuxEntry& e) {
        if (entries_.empty() || e.offset < low_) low_ = e.offset;
        if (entries_.empty() || e.offset > high_) high_ = e.offset;
        entries_.push_back(e);
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const AuxEntry& operator[](std::size_t i) const { return entries_[i]; }
    std::vector<AuxEntry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<AuxEntry>::const_iterator end() const { return entries_.end(); }
    // Smallest and largest offset; only for an order with entries.
    std::int64_t low() const { return low_; }
    std::int64_t high() const { return high_; }

private:
    std::vector<AuxEntry> entries_;
    std::int64_t low_ = 0, high_ = 0;
};

struct AuxBlocks {
    AuxOrder order;  // entries of one combination, first occurrence first
    std::int64_t combinations = 0;
    std::int64_t num_formula = 0;
    std::int64_t init = 1;  // first number of combination 0
    std::int64_t step = 0;  // numbers per combination (pb + bx)

    std::int64_t count() const { return combinations * static_cast<std::int64_t>(order.size()); }

    // The smallest number; only for blocks with entries. The block start is
    // linear in the combination: its smallest value is at one end.
    std::int64_t lowest() const {
        const std::int64_t last = init + (combinations - 1) * step;
        return (init < last ? init : last) + order.low();
    }

    // Calls f(key, key size, number) in the order the evaluator builds the
    // mapping: "_pbct_aux[" index ", " formula ", " combination "]".
    template <class F>
    void for_each(F&& f) const {
        char key[96];
        for (std::int64_t k = 0; k < combinations; ++k) {
            const std::int64_t base = init + k * step;
            for (const AuxEntry& e : order) {
                char* p = key;
                const char* prefix = e.pbct ? "_pbct_aux[" : "_bxpr_aux[";
                for (const char* c = prefix; *c; ++c) *p++ = *c;
                p = std::to_chars(p, key + sizeof key, e.index).ptr;
                *p++ = ',';
                *p++ = ' ';
                p = std::to_chars(p, key + sizeof key, num_formula).ptr;
                *p++ = ',';
                *p++ = ' ';
                p = std::to_chars(p, key + sizeof key, k).ptr;
                *p++ = ']';
                f(key, static_cast<std::size_t>(p - key), base + e.offset);
            }
        }
    }
};

// Blocks described from outside the engine; refused (std::invalid_argument)
// when a key or a number would not fit.
inline AuxBlocks checked_aux_blocks(const AuxOrder& order, std::int64_t combinations, std::int64_t num_formula,
                                    std::int64_t init, std::int64_t step) {
    constexpr i128 limit = std::numeric_limits<std::int64_t>::max();
    if (combinations < 0) throw std::invalid_argument("auxiliary blocks: negative number of combinations");
    AuxBlocks blocks;
    blocks.combinations = combinations;
    blocks.num_formula = num_formula;
    blocks.init = init;
    blocks.step = step;
    if (combinations == 0) return blocks;
    const i128 last = i128(init) + i128(combinations - 1) * step;
    if (last > limit || -last > limit || i128(combinations) * i128(order.size()) > limit)
        throw std::invalid_argument("auxiliary blocks: a number does not fit in 64 bits");
    // a number is a block start plus an offset: the extremes of both bound them all
    if (!order.empty())
        for (i128 base : {i128(init), last})
            for (i128 number : {base + order.low(), base + order.high()})
                if (number > limit || -number > limit)
                    throw std::invalid_argument("auxiliary blocks: a number does not fit in 64 bits");
    blocks.order = order;
    return blocks;
}

}  // namespace velt::dump
