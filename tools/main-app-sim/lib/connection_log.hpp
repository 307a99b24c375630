#pragma once
// What the two socket servers keep alike: one record per accepted connection
// and the stop flag, under one lock, with a condition that is signalled on
// every change.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace cantovela::main_app_sim {

template <class Record> class ConnectionLog {
  public:
    std::vector<Record> connections() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

    // Waits until predicate holds for the records; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<Record>&)>& predicate,
                    std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
    }

  protected:
    ConnectionLog() = default;
    ~ConnectionLog() = default;

    // Changes record `index` under the lock and tells the waiters.
    void update(std::size_t index, const std::function<void(Record&)>& change) {
        {
            std::lock_guard lock(mutex_);
            change(records_.at(index));
        }
        changed_.notify_all();
    }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Waits `duration`, or less once the server stops.
    void pause_unless_stopped(std::chrono::nanoseconds duration) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, duration, [this] { return stopping_; });
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Record> records_; // guarded by mutex_
    bool stopping_ = false;       // guarded by mutex_
};

} // namespace cantovela::main_app_sim
