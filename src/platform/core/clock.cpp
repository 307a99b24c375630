#include "platform/core/clock.hpp"

#include <ctime>

namespace plat {
namespace {

std::int64_t read(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class SystemClock final : public Clock {
public:
    std::int64_t wallNanoseconds() const override { return read(CLOCK_REALTIME); }
    std::int64_t monotonicNanoseconds() const override { return read(CLOCK_MONOTONIC); }
};

} // namespace

const Clock& systemClock() {
    // Never destroyed: threads may read the clock while the process exits.
    static const SystemClock* clock = new SystemClock();
    return *clock;
}

} // namespace plat
