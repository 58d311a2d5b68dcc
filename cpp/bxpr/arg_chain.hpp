// Argument storage shared along a chain of nodes.
//
// `f = xor_s([f, g])` in a loop would copy and re-index every earlier
// argument at every link, which is quadratic in the chain's length. Instead
// the links share one storage: each link's arguments are a prefix of it, and
// the link whose arguments reach its end (the tip) is extended by appending
// in place. A storage has a fixed capacity and never moves its items, so the
// view of every node on it stays valid; when it is full, the next link moves
// to a storage of twice the size. The tip's storage also keeps an index of
// the arguments by key, so that a new argument is checked against the
// earlier ones in constant time.
//
// Like the nodes themselves, not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bxpr/node.hpp"
#include "bxpr/ptr_map.hpp"

namespace velt::bx {

// Key node -> what the builder records for the argument with that key.
using KeyIndex = PtrHashMap<std::uint64_t>;

class ChainRef;

class ArgChain : public ChainItems {
public:
    explicit ArgChain(std::size_t capacity) : ChainItems(capacity), capacity_(static_cast<std::uint32_t>(capacity)) {}
    // A storage holding `prefix`, with room for at least `room` more items.
    static ChainRef make(ArgSpan prefix, std::size_t room);

    std::size_t size() const { return used_; }
    std::size_t capacity() const { return capacity_; }
    void append(NodePtr a) { items_[used_++] = std::move(a); }  // requires size() < capacity()

    // The key index of all items, or null when not (or no longer) kept here.
    KeyIndex* index() const { return index_.get(); }
    void set_index(std::unique_ptr<KeyIndex> index) { index_ = std::move(index); }
    std::unique_ptr<KeyIndex> take_index() { return std::move(index_); }

private:
    friend class ChainRef;
    friend class Node;

    std::uint32_t refs_ = 0;  // nodes and references holding the storage
    std::uint32_t used_ = 0;
    std::uint32_t capacity_;
    std::unique_ptr<KeyIndex> index_;
};

// A counted reference to a storage; the last one frees it.
class ChainRef {
public:
    ChainRef() = default;
    // Takes a new storage over, or adds a reference to a held one.
    explicit ChainRef(ArgChain* c) : c_(c) {
        if (c_) ++c_->refs_;
    }
    ChainRef(const ChainRef& o) : ChainRef(o.c_) {}
    ChainRef(ChainRef&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    ChainRef& operator=(ChainRef o) noexcept {
        std::swap(c_, o.c_);
        return *this;
    }
    ~ChainRef() {
        if (c_ && --c_->refs_ == 0) std::unique_ptr<ArgChain> last(c_);
    }

    ArgChain* get() const { return c_; }
    ArgChain* operator->() const { return c_; }
    explicit operator bool() const { return c_ != nullptr; }

private:
    ArgChain* c_ = nullptr;
};

// The arguments of a new node: the first `size` items of a storage.
class ChainSlice {
public:
    ChainSlice(ChainRef chain, std::size_t size) : chain_(std::move(chain)), size_(size) {}
    ArgChain* chain() const { return chain_.get(); }
    std::size_t size() const { return size_; }

private:
    ChainRef chain_;
    std::size_t size_;
};

}  // namespace velt::bx
