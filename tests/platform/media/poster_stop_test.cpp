// Posters under a deadline and a stop request: the decode really ends where
// it is asked to, not when the frame is done.

#include "platform/media/media.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "support/video_fixture.hpp"

namespace {

using namespace cantovela::testing;
using plat::UniqueFd;
using plat::media::Asset;
using plat::media::AssetRef;
using plat::media::MediaError;
using Clock = std::chrono::steady_clock;

bool isMediaError(const plat::Error& e, MediaError code) {
    return e.is(plat::media::kErrorDomain, static_cast<std::int64_t>(code));
}

struct Video {
    TempDir dir{"poster-stop"};
    UniqueFd fd;
    AssetRef asset;

    explicit Video(const VideoShape& shape, const plat::media::Limits& limits = {}) {
        const auto path = dir / "video.mov";
        EXPECT_EQ(writeVideo(path, shape), "");
        fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        auto opened = Asset::open(fd.get(), limits);
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().debugDescription());
        if (opened.ok()) asset = *opened;
    }
};

// The stop function is asked all through the decode, before every read of
// the file among others; answering true at any of those points ends the
// decode there (it is asked only a few more times while the call unwinds),
// and the call fails as cancelled.
TEST(MediaPosterStop, StopsWhereverItIsAsked) {
    Video video({.container = VideoContainer::mov, .width = 640, .height = 360, .frames = 3});
    ASSERT_TRUE(video.asset);

    int total = 0;
    auto whole = plat::media::firstFramePoster(video.asset, {.shouldStop = [&] {
                                                   ++total;
                                                   return false;
                                               }});
    ASSERT_TRUE(whole.ok()) << whole.error().debugDescription();
    EXPECT_EQ(readFrameMarker(**whole), 0);
    // Asked before, during the reads and after the decode.
    ASSERT_GT(total, 4);

    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE("stop at ask " + std::to_string(k) + " of " + std::to_string(total));
        int asked = 0;
        auto poster =
            plat::media::firstFramePoster(video.asset, {.shouldStop = [&] { return ++asked >= k; }});
        ASSERT_FALSE(poster.ok());
        EXPECT_TRUE(isMediaError(poster.error(), MediaError::cancelled)) << poster.error().debugDescription();
        EXPECT_GE(asked, k);
        EXPECT_LE(asked, k + 8) << "the decode went on after it was stopped";
    }
}

// A stop flag set by another thread ends the next poster at once.
TEST(MediaPosterStop, FlagFromAnotherThread) {
    Video video({.width = 320, .height = 240, .frames = 2});
    ASSERT_TRUE(video.asset);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop = true;
    });
    // Posters one after another until the flag stops one.
    const auto started = Clock::now();
    int made = 0;
    plat::Error last;
    while (Clock::now() - started < std::chrono::seconds(20)) {
        auto poster = plat::media::firstFramePoster(video.asset, {.shouldStop = [&] { return stop.load(); }});
        if (!poster.ok()) {
            last = poster.error();
            break;
        }
        ++made;
    }
    setter.join();
    EXPECT_TRUE(stop.load());
    EXPECT_TRUE(isMediaError(last, MediaError::cancelled)) << last.debugDescription();
    // The flag stays set: every later poster stops before it starts.
    auto next = plat::media::firstFramePoster(video.asset, {.shouldStop = [&] { return stop.load(); }});
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(isMediaError(next.error(), MediaError::cancelled));
    // Without the stop function the same asset still gives its poster.
    EXPECT_TRUE(plat::media::firstFramePoster(video.asset).ok());
    (void)made;
}

// The deadline replaces the asset's firstFrameTimeout: a past one fails at
// once as timed out, a later one lets a poster through even when the
// asset's own budget is 0.
TEST(MediaPosterStop, DeadlineReplacesTheAssetsBudget) {
    plat::media::Limits noBudget;
    noBudget.firstFrameTimeout = std::chrono::milliseconds(0);
    Video video({.width = 320, .height = 240, .frames = 2}, noBudget);
    ASSERT_TRUE(video.asset);

    auto ownBudget = plat::media::firstFramePoster(video.asset);
    ASSERT_FALSE(ownBudget.ok());
    EXPECT_TRUE(isMediaError(ownBudget.error(), MediaError::timedOut))
        << ownBudget.error().debugDescription();

    auto later =
        plat::media::firstFramePoster(video.asset, {.deadline = Clock::now() + std::chrono::seconds(60)});
    ASSERT_TRUE(later.ok()) << later.error().debugDescription();
    EXPECT_EQ((*later)->width(), 320u);

    const auto started = Clock::now();
    auto past =
        plat::media::firstFramePoster(video.asset, {.deadline = Clock::now() - std::chrono::seconds(1)});
    ASSERT_FALSE(past.ok());
    EXPECT_TRUE(isMediaError(past.error(), MediaError::timedOut)) << past.error().debugDescription();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

} // namespace
