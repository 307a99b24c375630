#pragma once
// Sleeping behind an interface so that code which waits between attempts can
// be driven by a test without real time passing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/core/clock.hpp"

namespace plat {

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Blocks the calling thread for d; zero or negative durations return at once.
    virtual void sleepFor(std::chrono::nanoseconds d) = 0;
    // As above, but a stop request ends the sleep early. False when the
    // token was stopped (before or during the sleep), true when d passed.
    // The default sleeps whole and then looks at the token.
    virtual bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop);
};

// The real sleeper (nanosleep; an interrupted sleep continues with the time
// that remains). Safe to use from any thread.
Sleeper& systemSleeper();

// A sleeper for tests: records every requested sleep, moves the given clock
// forward by it (when there is one) and returns at once. Safe to use from any
// thread.
class ManualSleeper final : public Sleeper {
  public:
    explicit ManualSleeper(ManualClock* clock = nullptr) : clock_(clock) {}

    void sleepFor(std::chrono::nanoseconds d) override;
    // Records d and returns at once; false when the token is stopped.
    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override;

    // Every sleep requested so far, in order.
    std::vector<std::chrono::nanoseconds> sleeps() const;
    std::size_t count() const;
    // Waits until at least n sleeps were requested; false when timeout passes first.
    bool waitForSleeps(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    ManualClock* clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::chrono::nanoseconds> sleeps_;
};

} // namespace plat
