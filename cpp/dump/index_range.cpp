// The scan splits the combinations into one contiguous share per thread;
// each share stops once a share before it has found a combination outside,
// and the first one found in the first such share is the answer, so the
// result does not depend on the thread count.
#include "dump/index_range.hpp"

#include <algorithm>
#include <atomic>

#include "common/int128.hpp"
#include "common/thread_shares.hpp"
#include "dump/combination_walk.hpp"

namespace velt::dump {

namespace {

// Combinations per thread below which another thread does not pay.
constexpr std::int64_t kShare = std::int64_t(1) << 16;

}  // namespace

std::optional<std::int64_t> first_outside(const IndexProgram& program,
                                          const std::vector<std::vector<std::int64_t>>& values, std::int64_t size,
                                          int threads) {
    i128 combinations = 1;
    std::vector<std::int64_t> lo(values.size()), hi(values.size());
    for (std::size_t s = 0; s < values.size(); ++s) {
        const auto& v = values[s];
        if (v.empty()) return -1;  // no combination: nothing to check
        combinations *= static_cast<i128>(v.size());
        if (combinations > kValueLimit) return std::nullopt;
        for (std::int64_t x : v)
            if (x <= -kValueLimit || x >= kValueLimit) return std::nullopt;
        lo[s] = *std::min_element(v.begin(), v.end());
        hi[s] = *std::max_element(v.begin(), v.end());
    }
    const auto range = program.bounds(lo.data(), hi.data());
    if (!range) return std::nullopt;
    if (range->first >= 0 && range->second < size) return -1;  // inside wherever the values lie

    const auto n = static_cast<std::int64_t>(combinations);
    std::atomic<std::int64_t> found{n};
    auto scan = [&](std::int64_t begin, std::int64_t end) {
        CombinationWalk walk(values, begin);
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int64_t v = program.eval(walk.values());
            if (v < 0 || v >= size) {
                // keep the earliest: a later share may find one first
                std::int64_t seen = found.load();
                while (k < seen && !found.compare_exchange_weak(seen, k)) {
                }
                return;
            }
            if ((k & 0xfff) == 0 && found.load(std::memory_order_relaxed) < begin) return;
            walk.next();
        }
    };
    const auto t = static_cast<int>(std::clamp<std::int64_t>(n / kShare, 1, std::max(threads, 1)));
    run_shares(t, [&](int i) { scan(n * i / t, n * (i + 1) / t); });
    const std::int64_t first = found.load();
    return first == n ? -1 : first;
}

}  // namespace velt::dump
