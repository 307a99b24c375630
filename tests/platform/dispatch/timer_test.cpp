#include "platform/dispatch/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/dispatch/support.hpp"

namespace pd = plat::dispatch;
using namespace dispatch_test;

namespace {

class TimerTest : public ::testing::Test {
  protected:
    std::shared_ptr<pd::Queue> queue = pd::Queue::create("test.timer");
    std::atomic<int> ticks{0};

    // Ticks after everything due within `delay` has run.
    int ticksAfter(std::chrono::nanoseconds delay) {
        EXPECT_TRUE(settle(*queue, delay));
        return ticks.load();
    }
};

} // namespace

TEST_F(TimerTest, FirstDeadlineThenRepeatsOnAGrid) {
    std::vector<pd::TimePoint> at; // written only on the queue
    std::promise<void> fourth;
    auto f = fourth.get_future();
    const auto t0 = pd::Clock::now();
    auto timer = pd::Timer::start(queue, 20ms, 5ms, 2ms, [&] {
        at.push_back(pd::Clock::now());
        if (at.size() == 4) fourth.set_value();
    });
    EXPECT_EQ(timer->leeway(), 2ms);
    ASSERT_TRUE(arrives(f));
    timer->cancel();
    const auto times = queue->sync([&] { return at; });
    for (std::size_t k = 0; k < times.size(); ++k)
        EXPECT_GE(times[k], t0 + 20ms + static_cast<int>(k) * 5ms) << "tick " << k << " came early";
}

TEST_F(TimerTest, OneShotFiresOnceAndCanBeRescheduled) {
    const std::optional<pd::Duration> oneShots[] = {std::nullopt, pd::Duration::zero(), -1ms};
    for (const auto& repeat : oneShots) {
        ticks = 0;
        auto timer = pd::Timer::start(queue, 1ms, repeat, {}, [&] { ticks.fetch_add(1); });
        EXPECT_EQ(ticksAfter(15ms), 1);
        timer->schedule(1ms, repeat);
        EXPECT_EQ(ticksAfter(15ms), 2);
    }
}

TEST_F(TimerTest, NeedsBothScheduleAndResume) {
    auto scheduledOnly = pd::Timer::create(queue);
    scheduledOnly->setHandler([&] { ticks.fetch_add(1); });
    scheduledOnly->schedule(1ms, std::nullopt);
    auto resumedOnly = pd::Timer::create(queue);
    resumedOnly->setHandler([&] { ticks.fetch_add(100); });
    resumedOnly->resume();
    EXPECT_EQ(ticksAfter(10ms), 0);

    scheduledOnly->resume();
    scheduledOnly->resume(); // again: nothing more
    resumedOnly->schedule(1ms, std::nullopt);
    EXPECT_EQ(ticksAfter(10ms), 101);
}

TEST_F(TimerTest, RescheduleWakesASleepingQueue) {
    auto timer =
        pd::Timer::start(queue, std::chrono::hours(1), std::nullopt, {}, [&] { ticks.fetch_add(1); });
    EXPECT_EQ(ticksAfter(2ms), 0);
    std::promise<void> fired;
    auto f = fired.get_future();
    timer->setHandler([&] { fired.set_value(); });
    timer->schedule(1ms, std::nullopt);
    EXPECT_TRUE(arrives(f));
}

// Cancel from another thread while ticks are due: once cancel has returned
// (and a tick that had already started is over), no tick runs again.
TEST_F(TimerTest, CancelFromAnotherThreadRacingTheDeadline) {
    for (int i = 0; i < 100; ++i) {
        ticks = 0;
        auto timer = pd::Timer::start(queue, std::chrono::microseconds(i % 7 * 100), 1ms, {},
                                      [&] { ticks.fetch_add(1); });
        std::this_thread::sleep_for(std::chrono::microseconds(i % 5 * 150));
        timer->cancel();
        EXPECT_TRUE(timer->isCancelled());
        queue->sync([] {}); // a tick already under way has finished
        const int atCancel = ticks.load();
        EXPECT_EQ(ticksAfter(4ms), atCancel) << "iteration " << i;
    }
}

TEST_F(TimerTest, CancelStopsATickAlreadyWaitingInTheQueue) {
    // Hold the queue until both deadlines have passed, so that both ticks
    // become due in the same pass; the first one cancels the second.
    std::promise<void> gate;
    queue->async([g = gate.get_future().share()] { g.wait(); });
    auto first = pd::Timer::create(queue);
    auto second = pd::Timer::create(queue);
    first->setHandler([&] { second->cancel(); });
    second->setHandler([&] { ticks.fetch_add(1); });
    first->schedule(1ms, std::nullopt);
    second->schedule(2ms, std::nullopt);
    first->resume();
    second->resume();
    std::this_thread::sleep_for(3ms);
    gate.set_value();
    EXPECT_EQ(ticksAfter(10ms), 0);
    EXPECT_TRUE(second->isCancelled());
}

TEST_F(TimerTest, SkipsMissedTicksInsteadOfBursting) {
    std::vector<pd::TimePoint> starts; // written only on the queue
    pd::TimePoint slowEnd{};
    std::promise<void> enough;
    auto f = enough.get_future();
    auto timer = pd::Timer::start(queue, 0ms, 10ms, {}, [&] {
        starts.push_back(pd::Clock::now());
        if (starts.size() == 1) {
            std::this_thread::sleep_for(60ms); // misses about five ticks
            slowEnd = pd::Clock::now();
        }
        if (starts.size() == 5) enough.set_value();
    });
    ASSERT_TRUE(arrives(f));
    timer->cancel();
    const auto [all, end] = queue->sync([&] { return std::pair{starts, slowEnd}; });
    // Only the one late tick may follow the slow handler at once; the next
    // waits for its grid deadline, at least 10 ms on.
    int soon = 0;
    for (const auto& s : all)
        if (s >= end && s < end + 4ms) ++soon;
    EXPECT_LE(soon, 2);
}

TEST_F(TimerTest, WeakOwnerStopsTicksWhenReleased) {
    struct Owner : std::enable_shared_from_this<Owner> {
        std::atomic<int>* ticks = nullptr;
        std::shared_ptr<pd::Timer> timer;
        void start(std::shared_ptr<pd::Queue> q) {
            timer = pd::Timer::start(std::move(q), 0ms, 1ms, 2ms, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->ticks->fetch_add(1);
            });
        }
    };
    auto owner = std::make_shared<Owner>();
    owner->ticks = &ticks;
    owner->start(queue);
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    std::weak_ptr<Owner> weak = owner;
    std::weak_ptr<pd::Timer> weakTimer = owner->timer;
    owner.reset();
    EXPECT_TRUE(weak.expired()) << "the timer must not keep its owner alive";
    EXPECT_TRUE(weakTimer.expired());
    queue->sync([] {});
    const int atRelease = ticks.load();
    EXPECT_EQ(ticksAfter(5ms), atRelease);
}

TEST_F(TimerTest, CancelDropsTheHandlerAndItsCaptures) {
    auto timer = pd::Timer::create(queue);
    std::weak_ptr<pd::Timer> weak = timer;
    // The handler holds its own timer strongly: a cycle that cancel breaks.
    timer->setHandler([timer] { (void)timer; });
    timer->schedule(1h, std::nullopt);
    timer->resume();
    timer->cancel();
    timer->schedule(0ms, 1ms);
    timer->resume();
    timer.reset();
    EXPECT_TRUE(weak.expired());
}

// The owner holds the only reference to the queue and the timer; its only
// reference goes inside the handler, with the timer and then the queue.
TEST(TimerRelease, HandlerMayCancelAndReleaseItsTimerAndQueue) {
    for (const bool cancelFirst : {true, false}) {
        const auto baseline = pd::Queue::liveWorkerCount();
        struct Owner {
            std::shared_ptr<pd::Queue> queue;
            std::shared_ptr<pd::Timer> timer;
            int ticks = 0;
        };
        auto holder = std::make_shared<std::shared_ptr<Owner>>(std::make_shared<Owner>());
        auto done = std::make_shared<std::promise<int>>();
        auto f = done->get_future();
        Owner& o = **holder;
        o.queue = pd::Queue::create("test.release");
        o.timer = pd::Timer::create(o.queue);
        std::weak_ptr<Owner> weak = *holder;
        o.timer->setHandler([weak, holder, done, cancelFirst] {
            auto self = weak.lock();
            if (!self) return;
            if (++self->ticks < 3) return;
            if (cancelFirst) self->timer->cancel();
            self->timer.reset();
            holder->reset();
            done->set_value(self->ticks);
            // `self` goes last: the owner, then the queue, end here.
        });
        // Ticks start only once this thread has let go of the owner.
        std::promise<void> gate;
        o.queue->async([g = gate.get_future()] { g.wait(); });
        o.timer->schedule(0ms, 1ms);
        o.timer->resume();
        gate.set_value();
        ASSERT_TRUE(arrives(f));
        EXPECT_EQ(f.get(), 3);
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        EXPECT_TRUE(eventually([&] { return pd::Queue::liveWorkerCount() <= baseline; }));
    }
}
