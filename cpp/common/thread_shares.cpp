// The test hook of thread_shares.hpp: one counter, read once per thread start.
#include "common/thread_shares.hpp"

#include <atomic>

namespace velt {

namespace {

std::atomic<long> starts_left{-1};  // negative: no start is refused
std::atomic<long> starts_refused{0};

}  // namespace

long refuse_thread_starts(long after) {
    starts_left.store(after < 0 ? -1 : after);
    return starts_refused.exchange(0);
}

namespace detail {

bool thread_start_refused() {
    long left = starts_left.load(std::memory_order_relaxed);
    while (left > 0)
        if (starts_left.compare_exchange_weak(left, left - 1)) return false;
    if (left < 0) return false;
    starts_refused.fetch_add(1);
    return true;
}

}  // namespace detail

}  // namespace velt
