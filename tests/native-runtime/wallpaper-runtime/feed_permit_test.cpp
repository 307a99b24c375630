// The control permit and the feed thread's connection attempts.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "native-runtime/wallpaper-runtime/feed_fixture.hpp"

namespace cantovela::wallpaper_runtime::testing {
namespace {

class FeedPermitTest : public FeedFixture {};

TEST_F(FeedPermitTest, WithoutAPermitEveryPassFailsWithMinusOne) {
    EXPECT_EQ(feed().feed_error(), 0); // before the first attempt
    EXPECT_FALSE(copy());              // starts the feed thread
    ASSERT_TRUE(failures_.wait_for(1));
    EXPECT_EQ(failures_.text(0), "Control permit unavailable");
    EXPECT_EQ(feed().feed_error(), -1);
    feed_gate_.release();
    ASSERT_TRUE(failures_.wait_for(2));
    EXPECT_EQ(failures_.text(1), "Control permit unavailable");
    EXPECT_EQ(feed().feed_error(), -1);
    ASSERT_TRUE(feed_gate_.waitForSleeps(2));
    for (auto pause : feed_gate_.sleeps())
        EXPECT_EQ(pause, std::chrono::seconds(1));
}

TEST_F(FeedPermitTest, RefusedPeerFailsOnceEveryAttemptWithoutAHello) {
    struct Case {
        const char* name;
        Identity granted;
        std::int32_t verdict;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"token differs from the permit", token_of(0x5A), 0, "permission denied"},
        {"peer check refuses", token_of(0xA5), 7, "Wallpaper peer identity rejected (7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedRig rig;
        rig.peer_verdict_ = c.verdict;
        ASSERT_TRUE(rig.start_server({{delivery(1, 1, "A")}, {delivery(1, 1, "A")}, {delivery(1, 1, "A")}}));
        rig.grant(FeedRig::CONNECTION, c.granted);
        for (std::size_t attempt = 0; attempt < 3; ++attempt) {
            ASSERT_TRUE(rig.failures_.wait_for(attempt + 1));
            EXPECT_EQ(rig.failures_.text(attempt), c.failure);
            EXPECT_EQ(rig.failures_.entries()[attempt].feed_error, -1);
            ASSERT_TRUE(rig.wait_finished(attempt));
            EXPECT_FALSE(rig.record(attempt).hello);
            if (attempt < 2) rig.feed_gate_.release();
        }
        ASSERT_TRUE(rig.feed_gate_.waitForSleeps(3));
        EXPECT_EQ(rig.feed_gate_.sleeps().size(), rig.failures_.size());
        EXPECT_FALSE(rig.copy());
    }
}

TEST_F(FeedPermitTest, SocketCallFailuresRecordTheirErrorNumber) {
    // No socket file: ENOENT (2 on Linux).
    grant();
    ASSERT_TRUE(failures_.wait_for(1));
    EXPECT_EQ(failures_.entries()[0].feed_error, ENOENT);
    EXPECT_EQ(feed().feed_error(), 2);

    // A socket file nobody listens on: ECONNREFUSED (111 on Linux).
    {
        auto listener = plat::net::listenUnix(socket_);
        ASSERT_TRUE(listener);
    }
    feed_gate_.release();
    ASSERT_TRUE(failures_.wait_for(2));
    EXPECT_EQ(failures_.entries()[1].feed_error, ECONNREFUSED);
    EXPECT_EQ(feed().feed_error(), 111);
}

TEST_F(FeedPermitTest, SilentServerTimesOutAfter750MillisecondsAndTheFeedReconnects) {
    FeedOptions options = feed_options();
    options.receive_timeout = RECEIVE_TIMEOUT; // the real 0.75 s
    make_feed(std::move(options));
    ASSERT_TRUE(start_server({{}, {}}));
    const auto started = std::chrono::steady_clock::now();
    grant();
    ASSERT_TRUE(wait_records([](const auto& rs) { return !rs.empty() && rs[0].hello; }));
    EXPECT_EQ(feed().feed_error(), 0); // streaming

    ASSERT_TRUE(failures_.wait_for(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    EXPECT_EQ(failures_.entries()[0].feed_error, EAGAIN);
    EXPECT_EQ(feed().feed_error(), 11);
    ASSERT_TRUE(wait_closed(0));
    ASSERT_TRUE(feed_gate_.waitForSleeps(1));
    EXPECT_EQ(feed_gate_.sleeps()[0], std::chrono::seconds(1));

    feed_gate_.release();
    ASSERT_TRUE(wait_records([](const auto& rs) { return rs.size() >= 2 && rs[1].hello; }));
}

TEST_F(FeedPermitTest, IdenticalGrantKeepsTheFrameAndAnotherConnectionNumberHidesIt) {
    ASSERT_TRUE(start_server({{delivery(1, 1, "A"), pause_step(), delivery(2, 1)}, {delivery(3, 4, "B")}}));
    grant();
    ASSERT_TRUE(wait_acks(0, 1));

    grant(); // the permit already held
    EXPECT_TRUE(copy());
    EXPECT_EQ(media(), "A");

    grant(CONNECTION + 1);
    EXPECT_FALSE(copy());
    EXPECT_EQ(media(), std::nullopt);

    // The connection under the old permit ends at its next delivery.
    server_gate_.release();
    ASSERT_TRUE(failures_.wait_for(1));
    EXPECT_EQ(failures_.text(0), "permission denied");
    ASSERT_TRUE(wait_closed(0));
    EXPECT_EQ(record(0).acks, (std::vector<std::uint64_t>{1}));

    feed_gate_.release();
    ASSERT_TRUE(wait_acks(1, 1));
    EXPECT_EQ(record(1).hello->connection, CONNECTION + 1);
    EXPECT_EQ(copy()->sequence, 3u);
    EXPECT_EQ(media(), "B");
}

TEST_F(FeedPermitTest, RevokingHidesEverythingAtOnceAndTheConnectionEndsAtItsNextCheck) {
    ASSERT_TRUE(start_server({{delivery(1, 1, "A"), pause_step(), delivery(2, 1)}}));
    grant();
    ASSERT_TRUE(wait_acks(0, 1));

    revoke();
    EXPECT_FALSE(copy());
    std::size_t length = 99;
    EXPECT_EQ(feed().media_revision(&length), 0u);
    EXPECT_EQ(length, 0u);
    std::uint8_t byte = 0x11;
    EXPECT_FALSE(feed().copy_media(1, &byte, 1));
    EXPECT_EQ(byte, 0x11);

    server_gate_.release();
    ASSERT_TRUE(failures_.wait_for(1));
    EXPECT_EQ(failures_.text(0), "permission denied");
    ASSERT_TRUE(wait_closed(0));
    EXPECT_EQ(record(0).ack_count, 1u);

    feed_gate_.release();
    ASSERT_TRUE(failures_.wait_for(2));
    EXPECT_EQ(failures_.text(1), "Control permit unavailable");
}

// A revoke and a grant of the very same values between two deliveries
// forget the stored media while the connection stays open. The connection
// must end, or its empty envelopes ("media unchanged") would stream frames
// without media for as long as it lasts.
TEST_F(FeedPermitTest, RevokeAndIdenticalRegrantBetweenDeliveriesReconnects) {
    ASSERT_TRUE(start_server({{delivery(1, 1, "A"), pause_step(), delivery(2, 1), delivery(3, 1)},
                              {delivery(4, 1, "A"), delivery(5, 1)}}));
    grant();
    ASSERT_TRUE(wait_acks(0, 1));
    EXPECT_EQ(media(), "A");

    revoke();
    grant();
    EXPECT_FALSE(copy());
    EXPECT_EQ(media(), std::nullopt);

    server_gate_.release();
    ASSERT_TRUE(failures_.wait_for(1));
    EXPECT_EQ(failures_.text(0), "permission denied");
    ASSERT_TRUE(wait_closed(0));
    EXPECT_EQ(record(0).acks, (std::vector<std::uint64_t>{1}));
    EXPECT_FALSE(copy());

    feed_gate_.release();
    ASSERT_TRUE(wait_acks(1, 2));
    EXPECT_EQ(record(1).hello->connection, CONNECTION);
    EXPECT_EQ(copy()->sequence, 5u);
    EXPECT_EQ(media(), "A");
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

TEST_F(FeedPermitTest, FeedThreadCarriesItsNameCutTo15Bytes) {
    grant();
    ASSERT_TRUE(failures_.wait_for(1)); // the thread has run
    const auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "CantovelaWallpa"), names.end());
}

} // namespace
} // namespace cantovela::wallpaper_runtime::testing
