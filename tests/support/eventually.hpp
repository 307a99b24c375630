#pragma once
// Waiting for something another thread or process does: a generous upper
// bound and polling, never a timing assertion.

#include <chrono>
#include <thread>

namespace cantovela::testing {

// Upper bound for anything a test waits for.
inline constexpr std::chrono::seconds WAIT{10};

// Polls condition every millisecond until it holds; false when it still
// does not after WAIT.
template <class F> bool eventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

} // namespace cantovela::testing
