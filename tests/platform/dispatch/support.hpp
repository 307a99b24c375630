#pragma once
// Waiting helpers for the dispatch tests: generous upper bounds, no timing
// assertions.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/dispatch/queue.hpp"
#include "support/eventually.hpp"

namespace dispatch_test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 10s;

template <class T> bool arrives(std::future<T>& f) {
    return f.wait_for(kPatience) == std::future_status::ready;
}

using cantovela::testing::eventually;

// Returns once everything the queue had due `delay` from now has run.
inline bool settle(plat::dispatch::Queue& queue, std::chrono::nanoseconds delay) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    queue.asyncAfter(delay, [done] { done->set_value(); });
    return arrives(f);
}

} // namespace dispatch_test
