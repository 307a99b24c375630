#pragma once
// Waiting helpers for the dispatch tests: generous upper bounds, no timing
// assertions.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/dispatch/queue.hpp"

namespace dispatch_test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 10s;

template <class T> bool arrives(std::future<T>& f) {
    return f.wait_for(kPatience) == std::future_status::ready;
}

// Polls `condition` until it holds or patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Returns once everything the queue had due `delay` from now has run.
inline bool settle(plat::dispatch::Queue& queue, std::chrono::nanoseconds delay) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    queue.asyncAfter(delay, [done] { done->set_value(); });
    return arrives(f);
}

} // namespace dispatch_test
