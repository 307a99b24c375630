#include "platform/dispatch/queue.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/dispatch/queue_core.hpp"
#include "platform/core/thread.hpp"

namespace plat::dispatch {

namespace detail {

namespace {

thread_local const Frame* tCurrent = nullptr;

std::atomic<std::size_t> gLiveWorkers{0};

// Longest single sleep of an idle worker; it then looks at the clock again.
constexpr Duration kMaxSleep = std::chrono::hours(1);

class FrameScope {
  public:
    explicit FrameScope(const Frame* frame) : saved_(tCurrent) { tCurrent = frame; }
    ~FrameScope() { tCurrent = saved_; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

  private:
    const Frame* saved_;
};

bool holds(const QueueCore* core) {
    for (const Frame* f = tCurrent; f != nullptr; f = f->parent)
        if (f->core == core) return true;
    return false;
}

// Next grid deadline strictly after `now`.
TimePoint nextDeadline(TimePoint deadline, Duration interval, TimePoint now) {
    if (deadline > now) return deadline;
    const Duration elapsed = now - deadline;
    const TimePoint lastMissed = deadline + (elapsed - elapsed % interval);
    return addSaturating(lastMissed, interval);
}

// Moves every due delayed block and timer tick into `ready`, in deadline order.
void promoteDueLocked(QueueCore& core, TimePoint now) {
    struct Due {
        std::pair<TimePoint, std::uint64_t> key;
        Item item;
    };
    std::vector<Due> due;
    while (!core.delayed.empty() && core.delayed.begin()->first.first <= now) {
        auto node = core.delayed.extract(core.delayed.begin());
        due.push_back(Due{node.key(), Item{std::move(node.mapped()), nullptr, nullptr}});
    }
    for (std::size_t i = 0; i < core.timers.size();) {
        auto timer = core.timers[i];
        if (timer->deadline > now) {
            ++i;
            continue;
        }
        if (!timer->firePending) {
            timer->firePending = true;
            due.push_back(Due{{timer->deadline, timer->seq}, Item{Block{}, nullptr, timer}});
        }
        if (timer->interval > Duration::zero()) {
            timer->deadline = nextDeadline(timer->deadline, timer->interval, now);
            ++i;
        } else {
            core.disarmLocked(*timer); // removes index i
        }
    }
    if (due.empty()) return;
    std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.key < b.key; });
    for (auto& d : due)
        core.ready.push_back(std::move(d.item));
}

std::optional<TimePoint> earliestDeadlineLocked(const QueueCore& core) {
    std::optional<TimePoint> earliest;
    if (!core.delayed.empty()) earliest = core.delayed.begin()->first.first;
    for (const auto& t : core.timers)
        if (!earliest || t->deadline < *earliest) earliest = t->deadline;
    return earliest;
}

void runItem(const std::shared_ptr<QueueCore>& core, Item& item, std::unique_lock<std::mutex>& lock) {
    if (item.sync != nullptr) {
        SyncRequest* req = item.sync;
        lock.unlock();
        {
            const Frame frame{core.get(), req->caller};
            FrameScope scope(&frame);
            try {
                req->call(req->context);
            } catch (...) {
                req->error = std::current_exception();
            }
        }
        lock.lock();
        req->done = true;
        // Notified under the lock: the waiter cannot return and destroy the
        // request before this call is over.
        req->finished.notify_one();
        return;
    }

    std::shared_ptr<const Timer::Handler> handler;
    if (item.timer) {
        TimerState& t = *item.timer;
        t.firePending = false;
        if (t.cancelled || !t.handler) {
            lock.unlock();
            item = Item{};
            lock.lock();
            return;
        }
        handler = t.handler;
    }
    lock.unlock();
    {
        const Frame frame{core.get(), nullptr};
        FrameScope scope(&frame);
        if (handler)
            (*handler)();
        else
            item.block();
    }
    // Captures are destroyed without the lock: they may drop queue or timer
    // references, which takes it again.
    handler.reset();
    item = Item{};
    lock.lock();
}

void workerMain(std::shared_ptr<QueueCore> core) {
    (void)plat::setCurrentThreadName(core->label);
    {
        std::unique_lock lock(core->mutex);
        for (;;) {
            promoteDueLocked(*core, Clock::now());
            if (!core->ready.empty()) {
                Item item = std::move(core->ready.front());
                core->ready.pop_front();
                runItem(core, item, lock);
                continue;
            }
            if (core->released && core->delayed.empty() && core->timers.empty()) break;
            const auto earliest = earliestDeadlineLocked(*core);
            if (earliest) {
                const TimePoint cap = addSaturating(Clock::now(), kMaxSleep);
                core->wake.wait_until(lock, std::min(*earliest, cap));
            } else {
                core->wake.wait(lock);
            }
        }
    }
    core.reset();
    gLiveWorkers.fetch_sub(1);
}

} // namespace

TimePoint addSaturating(TimePoint t, Duration d) {
    if (d <= Duration::zero()) return t;
    if (t.time_since_epoch() > TimePoint::duration::max() - d) return TimePoint::max();
    return t + d;
}

void QueueCore::armLocked(const std::shared_ptr<TimerState>& timer) {
    if (timer->armed || timer->cancelled || !timer->resumed || !timer->scheduled) return;
    timer->armed = true;
    timers.push_back(timer);
}

void QueueCore::disarmLocked(TimerState& timer) {
    if (!timer.armed) return;
    timer.armed = false;
    std::erase_if(timers, [&](const auto& t) { return t.get() == &timer; });
}

} // namespace detail

std::shared_ptr<Queue> Queue::create(std::string label) {
    auto core = std::make_shared<detail::QueueCore>(std::move(label));
    detail::gLiveWorkers.fetch_add(1);
    try {
        std::thread(detail::workerMain, core).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "dispatch: cannot start the worker of queue %s: %s\n", core->label.c_str(),
                     e.what());
        std::abort();
    }
    return std::shared_ptr<Queue>(new Queue(std::move(core)));
}

Queue::Queue(std::shared_ptr<detail::QueueCore> core) : core_(std::move(core)) {}

Queue::~Queue() {
    {
        std::lock_guard lock(core_->mutex);
        core_->released = true;
    }
    core_->wake.notify_one();
}

const std::string& Queue::label() const {
    return core_->label;
}

void Queue::async(Block block) {
    if (!block) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->ready.push_back(detail::Item{std::move(block), nullptr, nullptr});
    }
    core_->wake.notify_one();
}

void Queue::asyncAfter(Duration delay, Block block) {
    if (!block) return;
    const TimePoint deadline = detail::addSaturating(Clock::now(), delay);
    {
        std::lock_guard lock(core_->mutex);
        core_->delayed.emplace(std::pair{deadline, core_->nextSeq++}, std::move(block));
    }
    core_->wake.notify_one();
}

bool Queue::isCurrent() const {
    return detail::tCurrent != nullptr && detail::tCurrent->core == core_.get();
}

std::size_t Queue::liveWorkerCount() {
    return detail::gLiveWorkers.load();
}

void Queue::runSync(void (*call)(void*), void* context) {
    // The block may drop the last handle to this queue; keep the core.
    std::shared_ptr<detail::QueueCore> core = core_;
    if (detail::holds(core.get())) {
        assert(false && "sync onto a queue this thread already holds would deadlock");
        // The queue is already ours: run the block here.
        const detail::Frame frame{core.get(), detail::tCurrent};
        detail::FrameScope scope(&frame);
        call(context);
        return;
    }
    detail::SyncRequest req{call, context, detail::tCurrent};
    std::unique_lock lock(core->mutex);
    core->ready.push_back(detail::Item{Block{}, &req, nullptr});
    core->wake.notify_one();
    req.finished.wait(lock, [&] { return req.done; });
    lock.unlock();
    if (req.error) std::rethrow_exception(req.error);
}

} // namespace plat::dispatch
