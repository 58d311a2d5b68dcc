// Shares of one piece of work run on threads of their own.
//
// The system may refuse a thread (std::thread throws std::system_error, for
// example at the process's thread limit, or std::bad_alloc for its state). A
// share whose thread cannot start runs on the calling thread instead: slower,
// not wrong. Every thread that
// did start is joined before `run_shares` returns or throws, so no joinable
// std::thread is ever destroyed, which would end the whole process.
#pragma once

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace velt {

// Test hook: from now on `after` more thread starts succeed and every one
// after them is refused as the system would refuse it; a negative `after`
// refuses none (the default). Returns how many starts were refused since the
// previous call. Set by tests only, through the bindings.
long refuse_thread_starts(long after);

namespace detail {

// Whether the test hook refuses this thread start.
bool thread_start_refused();

}  // namespace detail

// Runs share(0), ..., share(shares - 1): share 0 on the calling thread, every
// other one on a thread of its own, or on the calling thread after share 0
// when its thread cannot start. Each share must end even while the shares
// after it have not started, since they may run one after another on the
// calling thread. An exception of a share is rethrown, the first in share
// order, once every share has ended.
template <class Share>
void run_shares(int shares, Share&& share) {
    if (shares <= 0) return;
    const auto n = static_cast<std::size_t>(shares);
    std::vector<std::exception_ptr> errors(n);
    auto run = [&share, &errors](int i) noexcept {
        try {
            share(i);
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    std::vector<int> here;  // shares the calling thread runs
    pool.reserve(n - 1);    // no reallocation below: a start is the only thing that throws
    here.reserve(n);
    here.push_back(0);
    for (int i = 1; i < shares; ++i) {
        try {
            if (detail::thread_start_refused())
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            pool.emplace_back(run, i);
        } catch (...) {
            here.push_back(i);  // no thread started: nothing to join
        }
    }
    for (int i : here) run(i);
    for (auto& thread : pool) thread.join();
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
}

}  // namespace velt
