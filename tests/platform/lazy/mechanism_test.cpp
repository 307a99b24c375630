// The lazy libraries' mechanism on libraries of its own (libraries.c, built
// by lazy_tests.cmake). Each case has a group to itself, so its first call is
// the group's first whatever ran before it in the process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/lazy/group.hpp"
#include "platform/lazy/lazy.hpp"
#include "support/eventually.hpp"
#include "support/exhausted_descriptors.hpp"
#include "support/retry_clock.hpp"
#include "support/temp_dir.hpp"

extern "C" {
long lazytest_threads_mix(long a, long b);
double lazytest_variadic_sum(int count, ...);
int lazytest_variadic_registers(void);
double lazytest_stack_args(long a, long b, long c, long d, long e, long f, double x0, double x1, double x2,
                           double x3, double x4, double x5, double x6, double x7, long g, double y, long h);
int lazytest_errno_seen(void);
int lazytest_absent_call(void);
int lazytest_transient_call(int x);
int lazytest_held_call(int x);
int lazytest_bound_call(int x);
extern const plat::lazy::LazyGroup cantovela_lazy_group_lazytest_absent __attribute__((visibility("hidden")));
extern const plat::lazy::LazyGroup cantovela_lazy_group_lazytest_transient __attribute__((visibility("hidden")));
extern const plat::lazy::LazyGroup cantovela_lazy_group_lazytest_held __attribute__((visibility("hidden")));
extern const plat::lazy::LazyGroup cantovela_lazy_group_lazytest_bound __attribute__((visibility("hidden")));
extern const plat::lazy::LazyGroup cantovela_lazy_group_lazytest_failed __attribute__((visibility("hidden")));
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

// The held group's first load on a thread of its own, kept inside the
// library's constructor (libraries.c) until release().
class HeldLoad {
  public:
    HeldLoad() : dir_("lazy-held"), fifo_(dir_ / "hold") {
        if (::mkfifo(fifo_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo_;
        hold_.emplace("LAZYTEST_HOLD", fifo_.c_str());
        thread_ = std::thread([this] { result_ = loadGroup(cantovela_lazy_group_lazytest_held); });
    }
    ~HeldLoad() { static_cast<void>(finish()); }
    HeldLoad(const HeldLoad&) = delete;
    HeldLoad& operator=(const HeldLoad&) = delete;

    // Whether the load reached the constructor, where it now waits.
    bool entered() {
        return eventually([&] {
            std::lock_guard lock(mutex_);
            writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer_ >= 0;
        });
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

    bool released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

    // The load's result, once it has ended. A load that never reached the
    // constructor finds no fifo and goes on.
    plat::Result<void> finish() {
        release();
        std::error_code ignored;
        std::filesystem::remove(fifo_, ignored);
        if (thread_.joinable()) thread_.join();
        hold_.reset();
        return result_;
    }

  private:
    TempDir dir_;
    std::filesystem::path fifo_;
    std::optional<ScopedEnv> hold_;
    std::thread thread_;
    plat::Result<void> result_;
    std::mutex mutex_;
    int writer_ = -1;
    bool released_ = false;
};

// The gates sit on hot paths: a group's first load (FFmpeg's takes a good
// part of a second) must not hold the gates of the groups already bound,
// nor those of the groups that failed within the second, which open nothing.
TEST(LazyMechanism, OtherGroupsGatesReturnWhileAGroupLoads) {
    RetryClock clock;
    ASSERT_TRUE(loadGroup(cantovela_lazy_group_lazytest_bound));
    ASSERT_FALSE(loadGroup(cantovela_lazy_group_lazytest_failed));
    HeldLoad held;
    ASSERT_TRUE(held.entered()) << "the held library's constructor was not reached";

    // A gate that waits for the held load returns only once the watchdog
    // has let that load go on.
    std::promise<void> returned;
    std::thread watchdog([&held, done = returned.get_future()] {
        if (done.wait_for(WAIT) == std::future_status::timeout) held.release();
    });
    const plat::Result<void> bound = loadGroup(cantovela_lazy_group_lazytest_bound);
    const plat::Result<void> failed = loadGroup(cantovela_lazy_group_lazytest_failed);
    const bool heldMeanwhile = !held.released();
    returned.set_value();
    watchdog.join();
    EXPECT_TRUE(bound);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(heldMeanwhile) << "a gate waited for another group's first load";
    EXPECT_EQ(lazytest_bound_call(5), 4);

    const plat::Result<void> loaded = held.finish();
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(lazytest_held_call(21), 42);
}

} // namespace
} // namespace cantovela::testing
