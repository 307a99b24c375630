// The argument rules of the copy functions, with a frame and media stored.

#include <algorithm>
#include <array>
#include <vector>

#include "native-runtime/wallpaper-runtime/feed_fixture.hpp"

namespace cantovela::wallpaper_runtime::testing {
namespace {

class FeedReaderTest : public FeedFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(start_server({{delivery(9, 1, "hello"), pause_step(), delivery(10, 2, "world!")}}));
        grant();
        ASSERT_TRUE(wait_acks(0, 1));
    }
};

TEST_F(FeedReaderTest, CopyFrameWritesExactly345ValuesOrNothing) {
    std::uint64_t sequence = 99;
    std::vector<float> values(400, -7.0f);
    double reserve = -3.0;

    EXPECT_FALSE(feed().copy_frame(&sequence, values.data(), 344, &reserve));
    EXPECT_FALSE(feed().copy_frame(nullptr, values.data(), 400, &reserve));
    EXPECT_FALSE(feed().copy_frame(&sequence, nullptr, 400, &reserve));
    EXPECT_FALSE(feed().copy_frame(&sequence, values.data(), 400, nullptr));
    EXPECT_EQ(sequence, 99u);
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == -7.0f; }));
    EXPECT_EQ(reserve, -3.0);

    ASSERT_TRUE(feed().copy_frame(&sequence, values.data(), 400, &reserve));
    EXPECT_EQ(sequence, 9u);
    EXPECT_EQ(values[wire::OPACITY_INDEX], 1.0f);
    EXPECT_EQ(values[wire::HELD_INDEX], 0.0f);
    EXPECT_TRUE(std::all_of(values.begin(), values.begin() + 345, [](float v) { return v != -7.0f; }));
    EXPECT_TRUE(std::all_of(values.begin() + 345, values.end(), [](float v) { return v == -7.0f; }));
    EXPECT_EQ(reserve, 0.0);
}

TEST_F(FeedReaderTest, MediaIsCopiedOnlyWholeAndUnderItsCurrentRevision) {
    EXPECT_EQ(feed().media_revision(nullptr), 0u);

    std::size_t length = 0;
    const std::uint64_t revision = feed().media_revision(&length);
    ASSERT_NE(revision, 0u);
    ASSERT_EQ(length, 5u);

    std::array<std::uint8_t, 8> buffer;
    buffer.fill(0xEE);
    EXPECT_FALSE(feed().copy_media(revision, buffer.data(), 4)); // one byte short
    EXPECT_FALSE(feed().copy_media(revision, nullptr, 8));
    EXPECT_FALSE(feed().copy_media(revision + 1, buffer.data(), 8));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));

    ASSERT_TRUE(feed().copy_media(revision, buffer.data(), 5));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");
    EXPECT_EQ(buffer[5], 0xEE);

    // New media moves the revision on; the old one no longer copies.
    server_gate_.release();
    ASSERT_TRUE(wait_acks(0, 2));
    buffer.fill(0xEE);
    EXPECT_FALSE(feed().copy_media(revision, buffer.data(), 8));
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(feed().media_revision(&length), revision + 1);
    EXPECT_EQ(length, 6u);
}

} // namespace
} // namespace cantovela::wallpaper_runtime::testing
