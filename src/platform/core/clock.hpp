#pragma once
// Clocks: wall time since 1970 and monotonic time (media time and uptime both
// run on CLOCK_MONOTONIC). Code that reads time takes a Clock so tests can
// inject a ManualClock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace plat {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since 1970-01-01 00:00 UTC.
    virtual std::int64_t wallNanoseconds() const = 0;
    // Nanoseconds on CLOCK_MONOTONIC.
    virtual std::int64_t monotonicNanoseconds() const = 0;

    // Seconds since 1970.
    double wallSeconds() const { return static_cast<double>(wallNanoseconds()) / 1e9; }
    // Media time: seconds on the monotonic clock, for animations.
    double mediaTime() const { return static_cast<double>(monotonicNanoseconds()) / 1e9; }
    // Seconds since boot, for deadlines and intervals.
    double uptime() const { return static_cast<double>(monotonicNanoseconds()) / 1e9; }
};

// The real clocks.
const Clock& systemClock();

// A clock that moves only when told; safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t wallNs = 1'700'000'000'000'000'000, std::int64_t monotonicNs = 1'000'000'000'000)
        : wall_(wallNs), mono_(monotonicNs) {}
    std::int64_t wallNanoseconds() const override { return wall_.load(); }
    std::int64_t monotonicNanoseconds() const override { return mono_.load(); }

    void setWallNanoseconds(std::int64_t ns) { wall_.store(ns); }
    void setMonotonicNanoseconds(std::int64_t ns) { mono_.store(ns); }
    // Moves both clocks forward together.
    void advance(std::chrono::nanoseconds d) {
        wall_.fetch_add(d.count());
        mono_.fetch_add(d.count());
    }

private:
    std::atomic<std::int64_t> wall_;
    std::atomic<std::int64_t> mono_;
};

} // namespace plat
