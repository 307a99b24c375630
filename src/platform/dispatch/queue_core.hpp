#pragma once
// Internal state shared by a queue's handle, its worker thread and its timers.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/block.hpp"
#include "platform/dispatch/timer.hpp"

namespace plat::dispatch::detail {

// Every field is guarded by the mutex of the queue the timer belongs to.
struct TimerState {
    bool cancelled = false;
    bool resumed = false;
    bool scheduled = false;
    bool armed = false;       // listed in QueueCore::timers
    bool firePending = false; // a tick waits in QueueCore::ready
    TimePoint deadline{};
    Duration interval{}; // zero: one-shot
    Duration leeway{};
    std::uint64_t seq = 0;
    std::shared_ptr<const Timer::Handler> handler;
};

struct QueueCore;

// The queues the current thread holds: the one whose block it runs, then the
// ones whose threads are waiting in sync for that block, and so on.
struct Frame {
    const QueueCore* core;
    const Frame* parent;
};

struct SyncRequest {
    SyncRequest(void (*c)(void*), void* ctx, const Frame* from) : call(c), context(ctx), caller(from) {}
    void (*call)(void*);
    void* context;
    const Frame* caller;
    bool done = false; // guarded by the queue's mutex
    std::exception_ptr error;
    std::condition_variable finished;
};

struct Item {
    Block block;
    SyncRequest* sync = nullptr;
    std::shared_ptr<TimerState> timer;
};

struct QueueCore {
    explicit QueueCore(std::string l) : label(std::move(l)) {}

    const std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> ready;
    std::map<std::pair<TimePoint, std::uint64_t>, Block> delayed;
    std::vector<std::shared_ptr<TimerState>> timers;
    std::uint64_t nextSeq = 0;
    bool released = false; // no Queue handle is left

    // Lists a timer that is resumed, scheduled and not cancelled; mutex held.
    void armLocked(const std::shared_ptr<TimerState>& timer);
    // Takes a timer off the list; mutex held.
    void disarmLocked(TimerState& timer);
};

TimePoint addSaturating(TimePoint t, Duration d);

} // namespace plat::dispatch::detail
