// A task on a thread of its own while the caller goes on with other work;
// `join` waits for it and rethrows what it threw.
#pragma once

#include <exception>
#include <thread>
#include <utility>

namespace velt::dump {

class Background {
public:
    template <class F>
    explicit Background(F&& f)
        : thread_([this, task = std::forward<F>(f)]() mutable {
              try {
                  task();
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // a task never outlives its owner, even when the caller leaves by an exception
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }

    void join() {
        thread_.join();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::exception_ptr error_;
    std::thread thread_;  // last: the task starts once error_ exists
};

}  // namespace velt::dump
