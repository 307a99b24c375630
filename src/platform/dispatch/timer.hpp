#pragma once
// Timer sources: a handler run on a queue at a deadline, once or repeating.
//
//   auto timer = Timer::create(queue);
//   timer->schedule(Duration::zero(), fromSeconds(1.0 / 30), std::chrono::milliseconds(2));
//   timer->setHandler([weak = weak_from_this()] { if (auto self = weak.lock()) self->tick(); });
//   timer->resume();
//
// A timer does nothing until it is both scheduled and resumed. Repeating
// deadlines follow a fixed grid from the first deadline: a handler that runs
// long does not shift later ticks, and ticks missed meanwhile are skipped (one
// late tick runs, then the grid resumes). Leeway is how late a tick may be; the
// worker aims at the deadline itself.
//
// Cancel: once `cancel` returns, no handler starts, whichever thread called it.
// A handler already running when `cancel` is called is neither interrupted nor
// waited for; it finishes normally. To wait for it from another thread, `sync`
// an empty block onto the queue after `cancel`. Cancelling also drops the
// handler (after any running call ends), which breaks cycles through it.
// Cancel is final and may be called any number of times.
//
// Dropping the last reference to a timer cancels it. A handler may cancel and
// release its own timer, and with it the last reference to the queue.
//
// Thread safety: every member may be called from any thread, including from the
// handler itself.

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/block.hpp"
#include "platform/dispatch/queue.hpp"

namespace plat::dispatch {

namespace detail {
struct TimerState;
}

class Timer {
  public:
    using Handler = std::function<void()>;

    // `queue` must not be null. The timer keeps it alive.
    static std::shared_ptr<Timer> create(std::shared_ptr<Queue> queue);

    // Creates, schedules and resumes a timer in one step.
    static std::shared_ptr<Timer> start(std::shared_ptr<Queue> queue, Duration delay,
                                        std::optional<Duration> repeat, Duration leeway, Handler handler);

    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // First deadline `delay` from now, then every `repeat` (none, zero or
    // negative: one-shot). Replaces an earlier schedule, also after a one-shot
    // has fired. Ignored once cancelled.
    void schedule(Duration delay, std::optional<Duration> repeat, Duration leeway = Duration::zero());

    // Takes effect from the next tick. Ignored once cancelled.
    void setHandler(Handler handler);

    // Starts delivering ticks; further calls do nothing.
    void resume();

    void cancel();
    bool isCancelled() const;

    Duration leeway() const;
    const std::shared_ptr<Queue>& queue() const { return queue_; }

  private:
    Timer(std::shared_ptr<Queue> queue, std::shared_ptr<detail::TimerState> state);

    std::shared_ptr<Queue> queue_;
    std::shared_ptr<detail::TimerState> state_;
};

} // namespace plat::dispatch
