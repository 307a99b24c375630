/*
 * Implements Timer as small edits to a shared TimerState, each made under the owning queue's
 * mutex. QueueCore::armLocked and disarmLocked keep the core's timer list in step with the
 * cancelled, resumed and scheduled flags. Methods that can arm a timer notify the core's condition
 * variable after unlocking, so a waiting thread re-reads the deadlines. Once `cancelled` is set,
 * every mutator returns early, which makes cancellation final.
 */
#include "platform/dispatch/timer.hpp"

#include <cassert>

#include "platform/dispatch/queue_core.hpp"

namespace plat::dispatch {

std::shared_ptr<Timer> Timer::create(std::shared_ptr<Queue> queue) {
    assert(queue);
    auto state = std::make_shared<detail::TimerState>();
    return std::shared_ptr<Timer>(new Timer(std::move(queue), std::move(state)));
}

// Handler and schedule are set before resume, and arming needs resumed as well as scheduled, so
// the timer is first listed with both already in place.
std::shared_ptr<Timer> Timer::start(std::shared_ptr<Queue> queue, Duration delay,
                                    std::optional<Duration> repeat, Duration leeway, Handler handler) {
    auto timer = create(std::move(queue));
    timer->setHandler(std::move(handler));
    timer->schedule(delay, repeat, leeway);
    timer->resume();
    return timer;
}

Timer::Timer(std::shared_ptr<Queue> queue, std::shared_ptr<detail::TimerState> state)
    : queue_(std::move(queue)), state_(std::move(state)) {}

// Runs when the last shared_ptr goes, so dropping the timer stops further ticks the same way an
// explicit cancel does.
Timer::~Timer() {
    cancel();
}

void Timer::schedule(Duration delay, std::optional<Duration> repeat, Duration leeway) {
    auto& core = *queue_->core_;
    const TimePoint deadline = detail::addSaturating(Clock::now(), delay);
    {
        std::lock_guard lock(core.mutex);
        auto& t = *state_;
        if (t.cancelled) return;
        t.deadline = deadline;
        // For example, repeat std::nullopt or -5ms gives interval zero (one-shot), while 33ms is
        // kept as is.
        t.interval = repeat && *repeat > Duration::zero() ? *repeat : Duration::zero();
        t.leeway = leeway > Duration::zero() ? leeway : Duration::zero();
        // Each call takes a new number from the queue-wide counter, so a reschedule gets a seq
        // different from the one it replaces.
        t.seq = core.nextSeq++;
        t.scheduled = true;
        // Called even before resume; going by its contract, armLocked lists the timer only once it
        // is also resumed.
        core.armLocked(state_);
    }
    core.wake.notify_one();
}

void Timer::setHandler(Handler handler) {
    // An empty std::function is stored as a null pointer instead of a callable that would throw.
    auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    {
        std::lock_guard lock(queue_->core_->mutex);
        if (!state_->cancelled) state_->handler.swap(next);
    }
    // `next` now holds the previous handler (or the refused one); it goes
    // without the lock held.
}

void Timer::resume() {
    auto& core = *queue_->core_;
    {
        std::lock_guard lock(core.mutex);
        auto& t = *state_;
        // A repeated resume returns here without notifying, so it does not wake the worker.
        if (t.cancelled || t.resumed) return;
        t.resumed = true;
        core.armLocked(state_);
    }
    core.wake.notify_one();
}

void Timer::cancel() {
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard lock(queue_->core_->mutex);
        auto& t = *state_;
        if (t.cancelled) return;
        t.cancelled = true;
        queue_->core_->disarmLocked(t);
        // The handler is moved out under the lock and released after unlocking, so its destructor,
        // and whatever its captures release, run without the queue's mutex held.
        handler = std::move(t.handler);
    }
    // A running tick holds its own reference to the handler.
    handler.reset();
}

bool Timer::isCancelled() const {
    std::lock_guard lock(queue_->core_->mutex);
    return state_->cancelled;
}

Duration Timer::leeway() const {
    std::lock_guard lock(queue_->core_->mutex);
    return state_->leeway;
}

} // namespace plat::dispatch
