#include "platform/core/clock.hpp"
#include "platform/core/sleeper.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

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
    plat::ManualClock clock(10'000'000'000, 2'000'000'000);
    EXPECT_EQ(clock.wallSeconds(), 10.0);
    EXPECT_EQ(clock.uptime(), 2.0);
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
