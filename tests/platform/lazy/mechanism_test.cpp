// The lazy libraries' mechanism on libraries of its own (libraries.c, built
// by lazy_tests.cmake). Each case has a group to itself, so its first call is
// the group's first whatever ran before it in the process.

#include <cerrno>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/lazy/group.hpp"
#include "platform/lazy/lazy.hpp"
#include "support/exhausted_descriptors.hpp"
#include "support/retry_clock.hpp"

extern "C" {
long lazytest_threads_mix(long a, long b);
double lazytest_variadic_sum(int count, ...);
int lazytest_variadic_registers(void);
double lazytest_stack_args(long a, long b, long c, long d, long e, long f, double x0, double x1, double x2,
                           double x3, double x4, double x5, double x6, double x7, long g, double y, long h);
int lazytest_errno_seen(void);
int lazytest_absent_call(void);
int lazytest_transient_call(int x);
extern const plat::lazy::LazyGroup cantovela_lazy_group_lazytest_absent __attribute__((visibility("hidden")));
extern const plat::lazy::LazyGroup cantovela_lazy_group_lazytest_transient __attribute__((visibility("hidden")));
}

namespace cantovela::testing {
namespace {

using plat::lazy::loadGroup;

TEST(LazyMechanism, FirstCallsFromManyThreadsAtOnceAllReachTheFunction) {
    constexpr long kThreads = 16;
    std::latch start(kThreads);
    std::vector<long> results(kThreads);
    std::vector<std::thread> threads;
    for (long i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = lazytest_threads_mix(i, 2 * i);
        });
    for (auto& thread : threads)
        thread.join();
    for (long i = 0; i < kThreads; ++i)
        EXPECT_EQ(results[i], i * 1000 + 2 * i) << "thread " << i;
}

TEST(LazyMechanism, AVariadicFirstCallKeepsItsArguments) {
    // Doubles travel in vector registers; al tells the callee how many.
    EXPECT_EQ(lazytest_variadic_sum(3, 1.5, 1, 2.25, 2, 4.0, 3), 13.75);
    EXPECT_EQ(lazytest_variadic_registers(), 3);
}

TEST(LazyMechanism, AFirstCallWithArgumentsOnTheStackKeepsThem) {
    const double got = lazytest_stack_args(1, 2, 3, 4, 5, 6, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 7, 8.25, 9);
    double expected = 0;
    const double arguments[] = {1, 2, 3, 4, 5, 6, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 7, 8.25, 9};
    for (int i = 0; i < 17; ++i)
        expected += (i + 1) * arguments[i];
    EXPECT_EQ(got, expected);
}

TEST(LazyMechanism, AFirstCallSeesTheCallersErrnoAndLeavesTheFunctions) {
    // Binding opens files, and the library's constructor leaves ENOENT:
    // none of that reaches the call.
    errno = EDOM;
    const int seen = lazytest_errno_seen();
    const int after = errno;
    EXPECT_EQ(seen, EDOM);
    EXPECT_EQ(after, ERANGE);
}

TEST(LazyMechanism, AGroupThatCannotLoadFailsItsLoadAndTheProcessGoesOn) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto loaded = loadGroup(cantovela_lazy_group_lazytest_absent);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().domain, plat::kCocoaErrorDomain);
        EXPECT_EQ(loaded.error().code, 3587);
        EXPECT_EQ(loaded.error().description, "The library “liblazytest-absent.so.1” couldn’t be loaded: "
                                              "cannot open shared object file: No such file or directory.");
    }
}

// A call of a group that cannot load, with no load() before it, has no
// result to give: the process ends, and the log names the function.
TEST(LazyMechanismDeathTest, AnUngatedCallOfAGroupThatCannotLoadEndsTheProcess) {
    EXPECT_DEATH(lazytest_absent_call(),
                 "lazytest_absent_call called without a load of its group lazytest_absent, which failed: "
                 "The library .*liblazytest-absent\\.so\\.1.* be loaded: cannot open shared object file");
}

TEST(LazyMechanism, AFailureIsTriedAgainASecondAfterIt) {
    RetryClock clock;
    {
        ExhaustedDescriptors exhausted;
        auto loaded = loadGroup(cantovela_lazy_group_lazytest_transient);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, 3587);
        EXPECT_NE(loaded.error().description.find("Too many open files"), std::string::npos)
            << loaded.error().description;
    }
    // The descriptors are back, but within the second the failure stands.
    auto again = loadGroup(cantovela_lazy_group_lazytest_transient);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().description.find("Too many open files"), std::string::npos);
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(loadGroup(cantovela_lazy_group_lazytest_transient));

    clock->advance(std::chrono::milliseconds(1));
    auto later = loadGroup(cantovela_lazy_group_lazytest_transient);
    ASSERT_TRUE(later) << later.error().description;
    EXPECT_EQ(lazytest_transient_call(41), 42);
}

} // namespace
} // namespace cantovela::testing
