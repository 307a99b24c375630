/*
 * Checks that the utility pool runs blocks at the same time even while one worker stays blocked.
 * The Rendezvous only lets its blocks finish once all of them are inside together, which cannot
 * happen unless at least three more workers run besides the blocked one.
 */
#include "platform/dispatch/utility.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/support.hpp"

namespace pd = plat::dispatch;
using namespace dispatch_test;

namespace {

// Blocks that only finish once `size` of them are inside at the same time.
struct Rendezvous {
    explicit Rendezvous(int n) : size(n) {}
    const int size;
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    // Returns false if the group does not fill within kPatience, so a pool that runs blocks one at
    // a time fails instead of hanging.
    bool arriveAndWait() {
        std::unique_lock lock(mutex);
        if (++arrived == size) cv.notify_all();
        return cv.wait_for(lock, kPatience, [&] { return arrived >= size; });
    }
};

} // namespace

TEST(Utility, RunsBlocksConcurrently) {
    // The blocked block plus the three rendezvous blocks need four workers at once.
    ASSERT_GE(pd::utility().maxWorkers(), 4u);
    // One block stays blocked throughout, like a socket reader.
    auto release = std::make_shared<std::promise<void>>();
    auto blocked = std::make_shared<std::promise<void>>();
    auto blockedStarted = blocked->get_future();
    pd::utility().async([f = release->get_future(), blocked]() mutable {
        blocked->set_value();
        f.wait();
    });
    ASSERT_TRUE(arrives(blockedStarted));

    constexpr int kBlocks = 3;
    auto meet = std::make_shared<Rendezvous>(kBlocks);
    auto met = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    for (int i = 0; i < kBlocks; ++i) {
        pd::utility().async([meet, met, done] {
            // Only the third block to pass the rendezvous sets done, so done is set exactly once.
            if (meet->arriveAndWait() && met->fetch_add(1) + 1 == kBlocks) done->set_value();
        });
    }
    EXPECT_TRUE(arrives(f));
    // Unblocks the held worker so it does not outlive the test.
    release->set_value();
}
