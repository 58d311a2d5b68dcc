// Clauses kept in one flat literal buffer with an end offset per clause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pbct/constraint.hpp"

namespace velt::pb {

class ClauseDatabase {
public:
    struct ClauseView {
        const lit_t* lits;
        std::size_t size;
        const lit_t* begin() const { return lits; }
        const lit_t* end() const { return lits + size; }
    };

    void add_clause(const lit_t* lits, std::size_t size) {
        lits_.insert(lits_.end(), lits, lits + size);
        ends_.push_back(lits_.size());
    }
    void add_clause(const std::vector<lit_t>& lits) { add_clause(lits.data(), lits.size()); }

    void append(const ClauseDatabase& other) {
        const std::size_t base = lits_.size();
        lits_.insert(lits_.end(), other.lits_.begin(), other.lits_.end());
        for (std::size_t end : other.ends_) ends_.push_back(base + end);
    }

    std::size_t size() const { return ends_.size(); }
    std::size_t literal_count() const { return lits_.size(); }
    ClauseView clause(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {lits_.data() + begin, ends_[i] - begin};
    }
    // Drops every clause after the first `count`.
    void truncate(std::size_t count) {
        if (count >= ends_.size()) return;
        lits_.resize(count == 0 ? 0 : ends_[count - 1]);
        ends_.resize(count);
    }
    void clear() {
        lits_.clear();
        ends_.clear();
    }

private:
    std::vector<lit_t> lits_;
    std::vector<std::size_t> ends_;
};

}  // namespace velt::pb
