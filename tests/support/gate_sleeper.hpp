#pragma once
// A sleeper that records every sleep and holds it until the test releases it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "platform/core/sleeper.hpp"

namespace cantovela::testing {

class GateSleeper final : public plat::Sleeper {
  public:
    using plat::Sleeper::sleepFor;
    void sleepFor(std::chrono::nanoseconds d) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(d);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || released_ > 0; });
        if (!open_) --released_;
    }

    // Lets n waiting or future sleeps return.
    void release(std::size_t n = 1) {
        {
            std::lock_guard lock(mutex_);
            released_ += n;
        }
        changed_.notify_all();
    }
    // Lets every sleep return from now on.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool waitForSleeps(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
    }
    std::vector<std::chrono::nanoseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::nanoseconds> sleeps_;
    std::size_t released_ = 0;
    bool open_ = false;
};

} // namespace cantovela::testing
