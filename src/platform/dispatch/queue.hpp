#pragma once
// Serial queues. Each queue owns one worker thread, named after the label (cut
// to 15 bytes), that sleeps while there is nothing to do. Blocks run one at a
// time: async submissions in FIFO order, asyncAfter blocks and timer events
// when their deadline (steady_clock) has passed, in deadline order.
//
// Lifetime: queues are shared objects. Dropping the last reference never
// waits: work already submitted (async and asyncAfter blocks) still runs, then
// the worker thread ends by itself. A block may drop the last reference to its
// own queue. Timers keep their queue alive.
//
// Thread safety: every member may be called from any thread, including from
// blocks running on the queue itself. `sync` onto a queue the calling thread
// already holds (its own queue, or a queue waiting in `sync` for this one)
// asserts in debug builds; in release builds the block runs at once on the
// calling thread, which already has the queue to itself.
//
// Blocks must not throw: an exception escaping an async block or a timer
// handler ends the process. Exceptions from a `sync` block reach its caller.
//
// If the system cannot create the worker thread, the process aborts.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/block.hpp"

namespace plat::dispatch {

namespace detail {
struct QueueCore;
}

class Timer;

class Queue {
  public:
    static std::shared_ptr<Queue> create(std::string label);
    ~Queue();

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const;

    // Runs `block` on the queue after the blocks submitted before it.
    void async(Block block);

    // Runs `block` on the queue no earlier than `delay` from now.
    void asyncAfter(Duration delay, Block block);

    // Runs `f` on the queue and waits for it; returns what `f` returns.
    template <class F> std::invoke_result_t<F&> sync(F&& f);

    // True when the calling thread is running a block of this queue.
    bool isCurrent() const;

    // Worker threads of all queues that have not ended yet (diagnostics).
    static std::size_t liveWorkerCount();

  private:
    friend class Timer;
    explicit Queue(std::shared_ptr<detail::QueueCore> core);

    void runSync(void (*call)(void*), void* context);

    std::shared_ptr<detail::QueueCore> core_;
};

template <class F> std::invoke_result_t<F&> Queue::sync(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        runSync([](void* c) { std::invoke(*static_cast<std::remove_reference_t<F>*>(c)); },
                const_cast<void*>(static_cast<const void*>(std::addressof(f))));
    } else if constexpr (std::is_reference_v<R>) {
        struct Ctx {
            std::remove_reference_t<F>* f;
            std::remove_reference_t<R>* out;
        } ctx{std::addressof(f), nullptr};
        runSync(
            [](void* c) {
                auto* x = static_cast<Ctx*>(c);
                x->out = std::addressof(std::invoke(*x->f));
            },
            &ctx);
        return static_cast<R>(*ctx.out);
    } else {
        struct Ctx {
            std::remove_reference_t<F>* f;
            std::optional<R> out;
        } ctx{std::addressof(f), std::nullopt};
        runSync(
            [](void* c) {
                auto* x = static_cast<Ctx*>(c);
                x->out.emplace(std::invoke(*x->f));
            },
            &ctx);
        return std::move(*ctx.out);
    }
}

} // namespace plat::dispatch
