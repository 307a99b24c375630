/*
 * Tests serial dispatch queues: FIFO execution one block at a time, sync returning the block's
 * result, isCurrent, guarding against reentrant sync, delayed blocks ordered by deadline, and
 * queue lifetime. Several tests drop the last reference to a queue while its work is still pending
 * and then use liveWorkerCount to check that the worker thread ends. Results built on the queue
 * are read back through sync, so only queue blocks ever touch them.
 */
#include "platform/dispatch/queue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/support.hpp"

namespace pd = plat::dispatch;
using namespace dispatch_test;

TEST(Queue, RunsBlocksOneAtATimeInSubmissionOrder) {
    auto q = pd::Queue::create("test.fifo");
    constexpr int kProducers = 4;
    constexpr int kEach = 300;
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::vector<std::pair<int, int>> seen; // written only on the queue

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                q->async([&, p, i] {
                    const int now = inFlight.fetch_add(1) + 1;
                    int prev = maxInFlight.load();
                    // The compare-exchange loop raises maxInFlight to the peak concurrency seen. A
                    // serial queue must keep that peak at 1.
                    while (now > prev && !maxInFlight.compare_exchange_weak(prev, now)) {
                    }
                    seen.emplace_back(p, i);
                    inFlight.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers)
        t.join();

    // Reading seen through sync runs after every block queued before it and avoids a data race
    // with the worker.
    const auto result = q->sync([&] { return seen; });
    ASSERT_EQ(result.size(), std::size_t{kProducers * kEach});
    EXPECT_EQ(maxInFlight.load(), 1);
    // Producers may interleave freely, but each producer's indices must arrive as 0, 1, 2 and so
    // on. next[p] tracks the index expected next.
    std::vector<int> next(kProducers, 0);
    for (const auto& [p, i] : result) {
        EXPECT_EQ(i, next[p]) << "producer " << p;
        next[p] = i + 1;
    }
}

TEST(Queue, SyncRunsOnTheQueueAndReturnsWhatTheBlockReturns) {
    auto q = pd::Queue::create("test.sync");
    EXPECT_FALSE(q->isCurrent());

    // sync runs its block on the worker, not on the caller, and async blocks use that same worker
    // thread.
    const auto worker = q->sync([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, std::this_thread::get_id());
    std::promise<std::thread::id> asyncThread;
    auto f = asyncThread.get_future();
    q->async([&] { asyncThread.set_value(std::this_thread::get_id()); });
    ASSERT_TRUE(arrives(f));
    EXPECT_EQ(f.get(), worker);

    EXPECT_TRUE(q->sync([&] { return q->isCurrent(); }));
    EXPECT_EQ(q->sync([] { return 42; }), 42);
    // A move-only result must pass through sync.
    EXPECT_EQ(*q->sync([] { return std::make_unique<std::string>("moved"); }), "moved");

    int field = 1;
    // A reference return must come back as the same object, not a copy.
    int& ref = q->sync([&]() -> int& { return field; });
    EXPECT_EQ(&ref, &field);

    bool ran = false;
    q->sync([&] { ran = true; });
    EXPECT_TRUE(ran);

    EXPECT_THROW(q->sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
    // A throw inside sync reaches the caller and must not leave the queue stuck.
    EXPECT_EQ(q->sync([] { return 7; }), 7) << "the queue keeps working after a throwing sync block";
}

TEST(Queue, IsCurrentOnlyForTheQueueWhoseBlockRuns) {
    auto a = pd::Queue::create("test.a");
    auto b = pd::Queue::create("test.b");
    struct Seen {
        bool aOnA, bOnA, aOnB, bOnB;
    };
    const Seen s = a->sync([&] {
        Seen r{};
        r.aOnA = a->isCurrent();
        r.bOnA = b->isCurrent();
        b->sync([&] {
            // a's block is still on the stack here, yet isCurrent must report only the queue whose
            // block is running, which is b.
            r.aOnB = a->isCurrent();
            r.bOnB = b->isCurrent();
        });
        return r;
    });
    EXPECT_TRUE(s.aOnA);
    EXPECT_FALSE(s.bOnA);
    EXPECT_FALSE(s.aOnB);
    EXPECT_TRUE(s.bOnB);
    EXPECT_FALSE(a->isCurrent());
}

// A sync onto a queue the thread already holds would deadlock: debug builds
// assert, release builds run the block in place.
TEST(Queue, SyncOntoAHeldQueueDoesNotDeadlock) {
    // Death tests fork while queue worker threads exist, which needs the threadsafe style.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto a = pd::Queue::create("test.held.a");
    auto b = pd::Queue::create("test.held.b");

    int direct = 0;
    EXPECT_DEBUG_DEATH(direct = a->sync([&] { return a->sync([&] { return a->isCurrent() ? 7 : -1; }); }),
                       "already holds");
    int chained = 0;
    // The reentry goes through b, so the holding check must span queues rather than look only at
    // the innermost one.
    EXPECT_DEBUG_DEATH(chained = a->sync([&] { return b->sync([&] { return a->sync([] { return 8; }); }); }),
                       "already holds");
#ifdef NDEBUG
    EXPECT_EQ(direct, 7);
    EXPECT_EQ(chained, 8);
#else
    (void)direct;
    (void)chained;
#endif
}

TEST(Queue, AsyncAfterRunsByDeadlineAndNeverEarly) {
    auto q = pd::Queue::create("test.after");
    std::vector<std::string> order; // written only on the queue
    const auto t0 = pd::Clock::now();
    struct Row {
        const char* name;
        std::chrono::milliseconds delay;
    } rows[] = {{"30", 30ms}, {"10a", 10ms}, {"20", 20ms}, {"10b", 10ms}};
    std::vector<bool> early;
    // Hold the queue until every deadline has passed, so that all of them
    // become due together behind the plain async block.
    q->async([t0] { std::this_thread::sleep_until(t0 + 32ms); });
    // Deadlines are about t0 plus 10, 10, 20 and 30 ms, all before the blocker ends at t0 plus 32
    // ms.
    for (const auto& r : rows) {
        const auto submitted = pd::Clock::now();
        q->asyncAfter(r.delay, [&order, &early, r, submitted] {
            // early records whether a block ran before its deadline, measured from its own
            // submission time.
            early.push_back(pd::Clock::now() < submitted + r.delay);
            order.emplace_back(r.name);
        });
    }
    q->async([&order] { order.emplace_back("now"); });
    ASSERT_TRUE(settle(*q, 30ms));
    const auto got = q->sync([&] { return order; });
    // The plain block runs first, then the timed blocks by deadline, with the equal 10 ms
    // deadlines in submission order.
    EXPECT_EQ(got, (std::vector<std::string>{"now", "10a", "10b", "20", "30"}));
    for (bool e : q->sync([&] { return early; }))
        EXPECT_FALSE(e);
}

TEST(Queue, SubmittedWorkOutlivesTheLastReference) {
    const auto baseline = pd::Queue::liveWorkerCount();
    auto q = pd::Queue::create("test.outlive");
    std::atomic<int> ran{0};
    std::promise<void> done;
    auto f = done.get_future();
    for (int i = 0; i < 100; ++i)
        q->async([&] { ran.fetch_add(1); });
    q->asyncAfter(5ms, [&] {
        ran.fetch_add(1);
        done.set_value();
    });
    // Dropping the only reference must neither cancel the 100 pending blocks nor the delayed one,
    // and the worker must end afterwards.
    q.reset();
    ASSERT_TRUE(arrives(f));
    EXPECT_EQ(ran.load(), 101);
    EXPECT_TRUE(eventually([&] { return pd::Queue::liveWorkerCount() <= baseline; }));
}

TEST(Queue, BlockMayReleaseItsOwnQueue) {
    const auto baseline = pd::Queue::liveWorkerCount();
    auto q = pd::Queue::create("test.self");
    // The extra shared_ptr level lets a block release the queue's last reference while the test
    // keeps nothing.
    auto holder = std::make_shared<std::shared_ptr<pd::Queue>>(q);
    std::promise<void> gate;
    std::promise<int> done;
    auto f = done.get_future();
    std::vector<int> after; // written only on the queue
    // The gate keeps everything queued until both local references are gone, so the reset on the
    // queue drops the last one.
    q->async([g = gate.get_future()] { g.wait(); });
    q->async([holder] { holder->reset(); }); // the last reference, by then
    for (int i = 0; i < 3; ++i)
        q->async([&after, i] { after.push_back(i); });
    q->async([&] { done.set_value(static_cast<int>(after.size())); });
    q.reset();
    holder.reset();
    gate.set_value();
    ASSERT_TRUE(arrives(f));
    // All three blocks queued behind the release must still run.
    EXPECT_EQ(f.get(), 3);
    EXPECT_TRUE(eventually([&] { return pd::Queue::liveWorkerCount() <= baseline; }));
}

TEST(Queue, SyncBlockMayReleaseTheLastReference) {
    auto q = pd::Queue::create("test.syncrelease");
    pd::Queue* raw = q.get();
    std::weak_ptr<pd::Queue> weak = q;
    const int v = raw->sync([&] {
        // The block drops the only reference while sync waits, yet sync must still return 5 and
        // the queue must be freed by the time it returns.
        q.reset();
        return 5;
    });
    EXPECT_EQ(v, 5);
    EXPECT_TRUE(weak.expired());
}

TEST(Queue, WorkerThreadIsNamedAfterTheLabel) {
    struct Row {
        std::string label;
        std::string expected;
    } rows[] = {
        {"short", "short"},
        {"com.orelin.Cantovela.LiveWallpaper.frames", "com.orelin.Cant"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"}, // a two-byte character across the cut
    };
    for (const auto& r : rows) {
        auto q = pd::Queue::create(r.label);
        EXPECT_EQ(q->label(), r.label);
        const std::string name = q->sync([] {
            char buf[32] = {};
            // The name is read on the worker itself through pthread_getname_np, not through the
            // platform helper.
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            return std::string(buf);
        });
        EXPECT_EQ(name, r.expected) << r.label;
    }
}
