/*
 * Runs blocks on a pool of detached threads that share one deque, one mutex and one condition
 * variable. async queues the block. It starts a new thread while pending blocks outnumber idle
 * workers and the cap allows, and otherwise wakes one waiting worker. A worker keeps taking blocks
 * from the front, runs each one unlocked, and exits after waiting kIdleExit with nothing pending.
 * The pool object is leaked, so detached workers never touch freed state.
 */
#include "platform/dispatch/utility.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/core/thread.hpp"

namespace plat::dispatch {

namespace {

constexpr auto kIdleExit = std::chrono::seconds(5);

class Pool final : public UtilityExecutor {
  public:
    // hardware_concurrency may report 0 when unknown; the clamp turns 0 or 4 into 8 and 128 into
    // 64.
    Pool() : cap_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 8, 64)) {}

    void async(Block block) override {
        if (!block) return;
        std::unique_lock lock(mutex_);
        pending_.push_back(std::move(block));
        // For example, with two idle workers and this push making three pending blocks, 3 > 2
        // starts a thread; with three idle workers it only notifies.
        if (pending_.size() > idle_ && workers_ < cap_) {
            try {
                std::thread([this] { workerMain(); }).detach();
                ++workers_;
            } catch (const std::system_error& e) {
                // Aborting only when no worker exists at all keeps the block from waiting forever;
                // otherwise it stays queued for a running worker.
                if (workers_ == 0) {
                    std::fprintf(stderr, "dispatch: cannot start a utility worker: %s\n", e.what());
                    std::abort();
                }
                // The running workers take the block when one is free.
            }
        } else {
            wake_.notify_one();
        }
    }

    std::size_t maxWorkers() const override { return cap_; }

  private:
    void workerMain() {
        (void)plat::setCurrentThreadName("utility");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                ++idle_;
                // The idle count brackets the wait so async can tell whether a queued block will
                // find a waiting worker.
                const bool woke = wake_.wait_for(lock, kIdleExit, [&] { return !pending_.empty(); });
                --idle_;
                if (!woke) break;
            }
            Block block = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            block();
            // The block and its captures are destroyed before relocking, so their destructors
            // never run under the pool mutex.
            block = Block{};
            lock.lock();
        }
        // Decremented while still holding the lock, so async sees the lower count before it
        // decides to start a thread.
        --workers_;
    }

    const std::size_t cap_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> pending_;
    std::size_t idle_ = 0;
    std::size_t workers_ = 0;
};

} // namespace

UtilityExecutor& utility() {
    // Never destroyed: workers may still be blocked when the process exits.
    static Pool* const pool = new Pool;
    return *pool;
}

} // namespace plat::dispatch
