#include "platform/core/sleeper.hpp"

#include <cerrno>
#include <ctime>

namespace plat {
namespace {

class SystemSleeper final : public Sleeper {
  public:
    void sleepFor(std::chrono::nanoseconds d) override {
        if (d.count() <= 0) return;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
        timespec request{};
        request.tv_sec = static_cast<time_t>(secs.count());
        request.tv_nsec = static_cast<long>((d - secs).count());
        timespec remaining{};
        while (::nanosleep(&request, &remaining) != 0 && errno == EINTR)
            request = remaining;
    }
};

} // namespace

Sleeper& systemSleeper() {
    // Never destroyed: threads may sleep while the process exits.
    static SystemSleeper* sleeper = new SystemSleeper();
    return *sleeper;
}

void ManualSleeper::sleepFor(std::chrono::nanoseconds d) {
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
        if (clock_ && d.count() > 0) clock_->advance(d);
    }
    changed_.notify_all();
}

std::vector<std::chrono::nanoseconds> ManualSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::size_t ManualSleeper::count() const {
    std::lock_guard lock(mutex_);
    return sleeps_.size();
}

bool ManualSleeper::waitForSleeps(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= n; });
}

} // namespace plat
