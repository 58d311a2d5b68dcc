// Hash map from node addresses to small values, for the walks over formulas
// with millions of nodes: open addressing with linear probing, one flat
// array, no allocation per entry. Only lookups depend on addresses; no caller
// iterates over it, so results never depend on where nodes were allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velt::bx {

template <class Value>
class PtrHashMap {
public:
    Value* find(const void* key) {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) return &s.value;
            if (s.key == nullptr) return nullptr;
        }
    }

    // Inserts `key` with `value` unless present; returns the stored value and
    // whether it was inserted.
    std::pair<Value*, bool> insert(const void* key, Value value) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        std::size_t tomb = kNone;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) return {&s.value, false};
            if (s.key == tombstone() && tomb == kNone) tomb = i;
            if (s.key == nullptr) {
                if (tomb != kNone) {
                    slots_[tomb] = {key, value};
                    return {&slots_[tomb].value, true};
                }
                s = {key, value};
                ++used_;
                return {&s.value, true};
            }
        }
    }

    void erase(const void* key) {
        if (slots_.empty()) return;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.key == key) {
                s.key = tombstone();  // still counted in used_ until the next growth
                return;
            }
            if (s.key == nullptr) return;
        }
    }

private:
    struct Slot {
        const void* key;
        Value value;
    };
    static constexpr std::size_t kNone = ~std::size_t{0};
    static const void* tombstone() { return reinterpret_cast<const void*>(std::uintptr_t{1}); }

    std::size_t home(const void* key) const {
        // Fibonacci hashing of the address; allocation alignment leaves the
        // low bits empty.
        auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
        return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        std::size_t cap = old.empty() ? 64 : old.size() * 2;
        slots_.assign(cap, Slot{nullptr, Value{}});
        mask_ = cap - 1;
        shift_ = 64;
        for (std::size_t c = cap; c > 1; c >>= 1) --shift_;
        used_ = 0;
        for (const Slot& s : old)
            if (s.key != nullptr && s.key != tombstone()) {
                for (std::size_t i = home(s.key);; i = (i + 1) & mask_)
                    if (slots_[i].key == nullptr) {
                        slots_[i] = s;
                        break;
                    }
                ++used_;
            }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t used_ = 0;  // occupied slots, tombstones included
};

}  // namespace velt::bx
