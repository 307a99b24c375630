#include "platform/core/sleeper.hpp"

#include <cerrno>
#include <condition_variable>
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

    bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
        if (stop.stop_requested()) return false;
        if (d.count() <= 0) return true;
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        // Steady clock: a change of the wall clock neither shortens nor
        // lengthens the sleep.
        const auto deadline = std::chrono::steady_clock::now() + d;
        woken.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

} // namespace

Sleeper& systemSleeper() {
    // Never destroyed: threads may sleep while the process exits.
    static SystemSleeper* sleeper = new SystemSleeper();
    return *sleeper;
}

bool Sleeper::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    sleepFor(d);
    return !stop.stop_requested();
}

bool ManualSleeper::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
    sleepFor(d);
    return !stop.stop_requested();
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
