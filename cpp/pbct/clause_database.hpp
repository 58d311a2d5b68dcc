// Clauses kept as DIMACS keeps them: the literals of each clause followed by
// a 0, in one flat buffer of 32-bit literals. That is 4 bytes per literal and
// 4 per clause, which for the adder's clauses of three and four literals is
// half of what 64-bit literals with an end offset per clause take. Clauses
// are read in order, which is how every reader walks them.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "pbct/constraint.hpp"

namespace velt::pb {

namespace detail {

// A growable array of a trivially copyable type that grows with realloc: a
// large block is remapped rather than copied, so growing never holds the old
// and the new block at once (a std::vector briefly holds both, 3 times the
// data at the last doubling).
template <class T>
class GrowableArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowableArray() = default;
    GrowableArray(const GrowableArray& other) { append(other.data(), other.size()); }
    GrowableArray(GrowableArray&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
        other.size_ = other.capacity_ = 0;
    }
    GrowableArray& operator=(GrowableArray other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }

    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

    void append(const T* values, std::size_t n) {
        if (n > capacity_ - size_) grow(n);
        if (n != 0) std::memcpy(data_.get() + size_, values, n * sizeof(T));
        size_ += n;
    }
    void push_back(T value) {
        if (size_ == capacity_) grow(1);
        data_.get()[size_++] = value;
    }
    void shrink_to(std::size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() {
        data_.reset();
        size_ = capacity_ = 0;
    }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };

    void grow(std::size_t extra) {
        std::size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
        if (capacity < size_ + extra) capacity = size_ + extra;
        if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* grown = std::realloc(data_.get(), capacity * sizeof(T));
        if (grown == nullptr) throw std::bad_alloc();
        data_.release();
        data_.reset(static_cast<T*>(grown));
        capacity_ = capacity;
    }

    std::unique_ptr<T, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace detail

class ClauseDatabase {
public:
    struct ClauseView {
        const lit_t* lits;
        std::size_t size;
        const lit_t* begin() const { return lits; }
        const lit_t* end() const { return lits + size; }
    };

    // Walks the clauses in the order they were added.
    class const_iterator {
    public:
        explicit const_iterator(const lit_t* at) : at_(at), end_(at) {}
        const_iterator(const lit_t* at, const lit_t* stop) : at_(at), end_(find_end(at, stop)), stop_(stop) {}
        ClauseView operator*() const { return {at_, static_cast<std::size_t>(end_ - at_)}; }
        const_iterator& operator++() {
            at_ = end_ + 1;  // past the 0
            end_ = find_end(at_, stop_);
            return *this;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

    private:
        static const lit_t* find_end(const lit_t* at, const lit_t* stop) {
            while (at != stop && *at != 0) ++at;
            return at;
        }
        const lit_t* at_;
        const lit_t* end_;
        const lit_t* stop_ = nullptr;
    };

    // Where the database stood, for taking back what came after.
    struct Mark {
        std::size_t clauses;
        std::size_t buffer;
    };

    // Every literal must be nonzero: a 0 ends the clause.
    void add_clause(const lit_t* lits, std::size_t size) {
        assert(std::find(lits, lits + size, 0) == lits + size);
        buffer_.append(lits, size);
        buffer_.push_back(0);
        ++clauses_;
    }
    void add_clause(const std::vector<lit_t>& lits) { add_clause(lits.data(), lits.size()); }

    std::size_t size() const { return clauses_; }
    std::size_t literal_count() const { return buffer_.size() - clauses_; }
    const_iterator begin() const { return {buffer_.data(), buffer_.data() + buffer_.size()}; }
    const_iterator end() const { return const_iterator(buffer_.data() + buffer_.size()); }

    Mark mark() const { return {clauses_, buffer_.size()}; }
    // Drops every clause added after `mark` was taken.
    void truncate(const Mark& mark) {
        if (mark.clauses >= clauses_) return;
        buffer_.shrink_to(mark.buffer);
        clauses_ = mark.clauses;
    }
    void clear() {
        buffer_.clear();
        clauses_ = 0;
    }

private:
    detail::GrowableArray<lit_t> buffer_;
    std::size_t clauses_ = 0;
};

}  // namespace velt::pb
