/*
 * Tests the clock and sleeper abstractions: the system clock against real time, a manual clock
 * that moves only when advanced or set, a manual sleeper that records each requested duration and
 * advances an attached manual clock, and the system sleeper under signals and stop requests. The
 * manual pair lets timing code run without real waiting, while the system tests use real threads
 * and short sleeps.
 */
#include "platform/core/clock.hpp"
#include "platform/core/sleeper.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <stop_token>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Clock, SystemClockReadsRealTime) {
    const auto& clock = plat::systemClock();
    const double wall = clock.wallSeconds();
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(wall, now, 5.0);
    const auto a = clock.monotonicNanoseconds();
    const auto b = clock.monotonicNanoseconds();
    EXPECT_LE(a, b);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
    // Arguments are wall then monotonic nanoseconds, so 10e9 and 2e9 read back as 10.0 s of wall
    // time and 2.0 s of uptime.
    plat::ManualClock clock(10'000'000'000, 2'000'000'000);
    EXPECT_EQ(clock.wallSeconds(), 10.0);
    EXPECT_EQ(clock.uptime(), 2.0);
    // Advancing 1.5 s moves both clocks: wall from 10 s to 11.5 s, monotonic from 2 s to 3.5 s.
    clock.advance(1500ms);
    EXPECT_EQ(clock.wallNanoseconds(), 11'500'000'000);
    EXPECT_EQ(clock.monotonicNanoseconds(), 3'500'000'000);
    // Setting the wall clock (a clock change) leaves the monotonic one alone.
    clock.setWallNanoseconds(0);
    EXPECT_EQ(clock.wallNanoseconds(), 0);
    EXPECT_EQ(clock.monotonicNanoseconds(), 3'500'000'000);
}

TEST(Sleeper, ManualSleeperRecordsAndAdvancesClock) {
    plat::ManualClock clock(0, 0);
    plat::ManualSleeper sleeper(&clock);
    plat::Sleeper& s = sleeper;
    s.sleepFor(1s);
    s.sleepFor(250ms);
    // The negative duration is recorded as given, while the clock gains only the 1 s and the 250
    // ms.
    s.sleepFor(-5ms);
    EXPECT_EQ(sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 250ms, -5ms}));
    EXPECT_EQ(clock.monotonicNanoseconds(), 1'250'000'000) << "negative sleeps do not move time back";

    plat::ManualSleeper noClock;
    noClock.sleepFor(1s);
    EXPECT_EQ(noClock.count(), 1u);
}

TEST(Sleeper, ManualSleeperWaitsForSleepsFromAnotherThread) {
    plat::ManualSleeper sleeper;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            sleeper.sleepFor(1s);
    });
    EXPECT_TRUE(sleeper.waitForSleeps(3, 10s));
    worker.join();
    // Only three sleeps ever happen, so waiting for a fourth gives up after 1 ms and returns
    // false.
    EXPECT_FALSE(sleeper.waitForSleeps(4, 1ms));
}

namespace {
void ignoreSignal(int) {}
} // namespace

// Signals arriving during the sleep (handler without SA_RESTART) must not
// cut it short.
TEST(Sleeper, SystemSleeperSleepsThroughSignals) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const auto& clock = plat::systemClock();
    std::atomic<bool> done{false};
    std::int64_t elapsed = 0;
    std::thread sleeper([&] {
        const auto before = clock.monotonicNanoseconds();
        plat::systemSleeper().sleepFor(60ms);
        elapsed = clock.monotonicNanoseconds() - before;
        done = true;
    });
    const pthread_t target = sleeper.native_handle();
    // The signal is resent every 5 ms until the sleeper finishes, so a 60 ms sleep is interrupted
    // many times.
    while (!done) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(5ms);
    }
    sleeper.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(elapsed, 60'000'000);

    plat::systemSleeper().sleepFor(0ns);
    plat::systemSleeper().sleepFor(-1s);
}

// A stop request ends a cancellable sleep at once; without one the sleep
// runs its whole length.
TEST(Sleeper, SystemSleeperWakesOnStopRequest) {
    auto& sleeper = plat::systemSleeper();
    const auto& clock = plat::systemClock();

    std::stop_source stopped;
    stopped.request_stop();
    // A token that is already stopped makes even a 10 s sleep return false at once.
    EXPECT_FALSE(sleeper.sleepFor(10s, stopped.get_token()));

    auto before = clock.monotonicNanoseconds();
    EXPECT_TRUE(sleeper.sleepFor(30ms, std::stop_token{}));
    EXPECT_GE(clock.monotonicNanoseconds() - before, 30'000'000);
    EXPECT_TRUE(sleeper.sleepFor(-1s, std::stop_token{}));

    std::stop_source source;
    bool finished = true;
    before = clock.monotonicNanoseconds();
    // finished starts true, so only a false result from the sleep can make the check below pass.
    std::thread waiter([&] { finished = sleeper.sleepFor(60s, source.get_token()); });
    std::this_thread::sleep_for(20ms);
    source.request_stop();
    waiter.join();
    EXPECT_FALSE(finished);
    EXPECT_LT(clock.monotonicNanoseconds() - before, 30'000'000'000);

    plat::ManualSleeper manual;
    EXPECT_TRUE(manual.sleepFor(3s, std::stop_token{}));
    EXPECT_FALSE(manual.sleepFor(2s, stopped.get_token()));
    EXPECT_EQ(manual.sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 2s}));
}
