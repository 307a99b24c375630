#include "platform/media/media.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/video_fixture.hpp"

namespace {

using namespace cantovela::testing;
using plat::UniqueFd;
using plat::media::Asset;
using plat::media::AssetRef;
using plat::media::MediaError;
using plat::media::Player;

constexpr double kFrame = 1.0 / 30.0;

bool isError(const plat::Error& e, MediaError code) {
    return e.is(plat::media::kErrorDomain, static_cast<std::int64_t>(code));
}

UniqueFd openRead(const std::filesystem::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// A video written into a temporary folder and opened as a caller would.
struct VideoFile {
    TempDir dir{"media"};
    std::filesystem::path path;
    UniqueFd fd;

    explicit VideoFile(const VideoShape& shape, const std::string& name = "video.mp4") {
        path = dir / name;
        const std::string error = writeVideo(path, shape);
        EXPECT_EQ(error, "");
        fd = openRead(path);
        EXPECT_TRUE(fd.valid());
    }
    AssetRef asset(const plat::media::Limits& limits = {}) const {
        auto a = Asset::open(fd.get(), limits);
        EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().debugDescription());
        return a.ok() ? a.value() : nullptr;
    }
};

// Frame number due at item time t of a 30 fps video.
int dueFrame(double t) {
    return static_cast<int>(std::floor(t * 30.0 + 1e-6));
}

void expectQuadrants(const plat::Image& image, int rotation, const std::string& what) {
    for (auto q : {Quadrant::topLeft, Quadrant::topRight, Quadrant::bottomLeft, Quadrant::bottomRight}) {
        const Rgba got = quadrantColour(image, q, rotation);
        EXPECT_TRUE(near(got, expectedColour(q))) << what << ": quadrant " << static_cast<int>(q) << " is "
                                                  << got << ", expected " << expectedColour(q);
    }
}

// Waits for the frame due at host time `host` and takes it.
std::optional<plat::media::VideoFrame> pullAt(Player& player, double host) {
    const double item = player.itemTime(host);
    if (!eventually([&] { return player.hasNewPixelBuffer(item); })) return std::nullopt;
    return player.copyPixelBuffer(item);
}

struct CodecCase {
    const char* name;
    VideoCodec codec;
    VideoContainer container;
    const char* codecName;
};

void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.name;
}

class MediaCodecs : public ::testing::TestWithParam<CodecCase> {};

// Each codec opens, gives its poster and plays frames by item time.
TEST_P(MediaCodecs, OpensPostersAndPlays) {
    const CodecCase& c = GetParam();
    VideoFile file({.codec = c.codec, .container = c.container},
                   c.container == VideoContainer::mov ? "video.mov" : "video.mp4");
    const AssetRef asset = file.asset();
    ASSERT_TRUE(asset);
    EXPECT_TRUE(asset->hasVideoTrack());
    ASSERT_TRUE(asset->duration());
    EXPECT_NEAR(*asset->duration(), 1.0, 0.01);
    EXPECT_EQ(asset->naturalSize(), (plat::media::PixelSize{320, 240}));
    EXPECT_EQ(asset->rotation(), 0);
    EXPECT_EQ(asset->codecName(), c.codecName);
    EXPECT_NEAR(asset->nominalFrameRate(), 30.0, 0.01);

    auto poster = plat::media::firstFramePoster(asset);
    ASSERT_TRUE(poster.ok()) << poster.error().debugDescription();
    EXPECT_EQ((*poster)->width(), 320u);
    EXPECT_EQ((*poster)->height(), 240u);
    EXPECT_EQ((*poster)->format(), plat::PixelFormat::bgra8Premultiplied);
    expectQuadrants(**poster, 0, "poster");
    EXPECT_EQ(readFrameMarker(**poster), 0);
    EXPECT_EQ(pixel(**poster, 5, 5).a, 255);

    plat::ManualClock clock;
    auto player = Player::make(asset, {.clock = &clock});
    ASSERT_TRUE(player.ok()) << player.error().debugDescription();
    Player& p = **player;
    EXPECT_TRUE(p.isMuted());
    const double start = clock.mediaTime();
    p.play();
    for (const double t : {0.0, 1.2 * kFrame, 2.0 * kFrame, 0.3, 0.5, 0.8, 29.5 * kFrame}) {
        clock.setMonotonicNanoseconds(static_cast<std::int64_t>(std::llround((start + t) * 1e9)));
        auto frame = pullAt(p, clock.mediaTime());
        ASSERT_TRUE(frame) << "no frame at " << t;
        EXPECT_EQ(readFrameMarker(*frame->image), dueFrame(t)) << "at " << t;
        EXPECT_NEAR(frame->itemTime, dueFrame(t) * kFrame, 1e-3);
        EXPECT_EQ(frame->image->width(), 320u);
        EXPECT_EQ(frame->image->format(), plat::PixelFormat::bgra8Premultiplied);
        expectQuadrants(*frame->image, 0, "frame");
        // Taken once: nothing new at the same time, nor before the next frame.
        EXPECT_FALSE(p.hasNewPixelBuffer(p.itemTime(clock.mediaTime())));
        EXPECT_FALSE(p.hasNewPixelBuffer(dueFrame(t) * kFrame + 0.9 * kFrame));
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, MediaCodecs,
    ::testing::Values(CodecCase{"H264Mp4", VideoCodec::h264, VideoContainer::mp4, "h264"},
                      CodecCase{"H264Mov", VideoCodec::h264, VideoContainer::mov, "h264"},
                      CodecCase{"HevcMp4", VideoCodec::hevc, VideoContainer::mp4, "hevc"},
                      CodecCase{"ProResMov", VideoCodec::prores, VideoContainer::mov, "prores"}),
    [](const auto& info) { return std::string(info.param.name); });

// The display matrix turns posters and frames; the poster's box applies to
// the turned picture.
TEST(MediaRotation, PostersAndFramesAreTurned) {
    for (const int rotation : {90, 180, 270}) {
        SCOPED_TRACE(rotation);
        VideoFile file({.rotation = rotation});
        const AssetRef asset = file.asset();
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->rotation(), rotation);
        EXPECT_EQ(asset->naturalSize(), (plat::media::PixelSize{320, 240}));
        const bool sideways = rotation != 180;
        const plat::media::PixelSize shown =
            sideways ? plat::media::PixelSize{240, 320} : plat::media::PixelSize{320, 240};
        EXPECT_EQ(asset->presentationSize(), shown);

        auto poster = plat::media::firstFramePoster(asset);
        ASSERT_TRUE(poster.ok()) << poster.error().debugDescription();
        EXPECT_EQ((*poster)->width(), static_cast<std::size_t>(shown.width));
        EXPECT_EQ((*poster)->height(), static_cast<std::size_t>(shown.height));
        expectQuadrants(**poster, rotation, "poster");
        EXPECT_EQ(readFrameMarker(**poster, rotation), 0);

        auto small = plat::media::firstFramePoster(asset, {.maximumSize = {120, 120}});
        ASSERT_TRUE(small.ok());
        EXPECT_EQ((*small)->width(), sideways ? 90u : 120u);
        EXPECT_EQ((*small)->height(), sideways ? 120u : 90u);

        auto unturned = plat::media::firstFramePoster(asset, {.appliesRotation = false});
        ASSERT_TRUE(unturned.ok());
        EXPECT_EQ((*unturned)->width(), 320u);
        expectQuadrants(**unturned, 0, "unturned poster");

        plat::ManualClock clock;
        auto player = Player::make(asset, {.clock = &clock});
        ASSERT_TRUE(player.ok());
        (*player)->play();
        clock.advance(std::chrono::milliseconds(400));
        auto frame = pullAt(**player, clock.mediaTime());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->image->width(), static_cast<std::size_t>(shown.width));
        expectQuadrants(*frame->image, rotation, "frame");
        EXPECT_EQ(readFrameMarker(*frame->image, rotation), 12);
    }
}

// Posters fit their box keeping the aspect ratio and never grow.
TEST(MediaPoster, FitsTheMaximumSize) {
    VideoFile file({});
    const AssetRef asset = file.asset();
    ASSERT_TRUE(asset);
    struct Case {
        plat::media::PixelSize box;
        std::size_t w, h;
    };
    for (const Case& c : {Case{{64, 64}, 64, 48}, Case{{1000, 60}, 80, 60}, Case{{4096, 4096}, 320, 240},
                          Case{{1, 1}, 1, 1}}) {
        auto poster = plat::media::firstFramePoster(asset, {.maximumSize = c.box});
        ASSERT_TRUE(poster.ok()) << poster.error().debugDescription();
        EXPECT_EQ((*poster)->width(), c.w);
        EXPECT_EQ((*poster)->height(), c.h);
    }
    auto zero = plat::media::firstFramePoster(asset, {.maximumSize = {0, 10}});
    ASSERT_FALSE(zero.ok());
    EXPECT_TRUE(isError(zero.error(), MediaError::invalidArgument));
}

// What cannot be played is an error value (or, without video, an asset
// without a video track), never a crash.
TEST(MediaErrors, AreValues) {
    TempDir dir("media");
    const auto audio = dir / "audio.m4a";
    ASSERT_EQ(writeAudioOnly(audio), "");
    const auto truncated = dir / "truncated.mp4";
    ASSERT_EQ(writeTruncatedVideo(truncated), "");
    const auto wide = dir / "wide.mp4";
    ASSERT_EQ(writeVideo(wide, {.width = 8200, .height = 16, .frames = 2}), "");
    const auto text = dir / "text.mp4";
    std::ofstream(text) << "not a video at all, only some words in a file";
    const auto empty = dir / "empty.mp4";
    std::ofstream{empty};
    const auto small = dir / "small.mp4";
    ASSERT_EQ(writeVideo(small, {.frames = 3}), "");

    {
        // Audio only: opens, no video track, no duration needed; no player or poster.
        UniqueFd fd = openRead(audio);
        auto asset = Asset::open(fd.get());
        ASSERT_TRUE(asset.ok()) << asset.error().debugDescription();
        EXPECT_FALSE((*asset)->hasVideoTrack());
        EXPECT_TRUE((*asset)->duration());
        EXPECT_EQ((*asset)->naturalSize(), (plat::media::PixelSize{0, 0}));
        auto poster = plat::media::firstFramePoster(*asset);
        ASSERT_FALSE(poster.ok());
        EXPECT_TRUE(isError(poster.error(), MediaError::noVideoTrack));
        auto player = Player::make(*asset);
        ASSERT_FALSE(player.ok());
        EXPECT_TRUE(isError(player.error(), MediaError::noVideoTrack));
    }

    plat::media::Limits tight;
    tight.maxSide = 200;
    plat::media::Limits fewPixels;
    fewPixels.maxPixels = 320 * 240 - 1;
    struct Case {
        const char* what;
        std::filesystem::path path;
        plat::media::Limits limits;
        MediaError code;
    };
    for (const Case& c :
         {Case{"truncated", truncated, {}, MediaError::corrupt},
          Case{"8200 wide", wide, {}, MediaError::tooLarge},
          Case{"side cap", small, tight, MediaError::tooLarge},
          Case{"pixel cap", small, fewPixels, MediaError::tooLarge},
          Case{"text", text, {}, MediaError::unsupported}, Case{"empty", empty, {}, MediaError::unsupported},
          Case{"folder", dir.path(), {}, MediaError::unreadable}}) {
        UniqueFd fd = openRead(c.path);
        ASSERT_TRUE(fd.valid()) << c.what;
        auto asset = Asset::open(fd.get(), c.limits);
        ASSERT_FALSE(asset.ok()) << c.what;
        EXPECT_TRUE(isError(asset.error(), c.code)) << c.what << ": " << asset.error().debugDescription();
    }
    {
        // Caps met after the header: a packet over its cap, a duration over
        // its cap, no time left.
        UniqueFd fd = openRead(small);
        plat::media::Limits tinyPackets;
        tinyPackets.maxPacketBytes = 16;
        auto asset = Asset::open(fd.get(), tinyPackets);
        ASSERT_TRUE(asset.ok());
        auto poster = plat::media::firstFramePoster(*asset);
        ASSERT_FALSE(poster.ok());
        EXPECT_TRUE(isError(poster.error(), MediaError::tooLarge)) << poster.error().debugDescription();

        plat::media::Limits shortest;
        shortest.maxDurationSeconds = 0.05;
        asset = Asset::open(fd.get(), shortest);
        ASSERT_TRUE(asset.ok());
        EXPECT_FALSE((*asset)->duration());
        auto player = Player::make(*asset);
        ASSERT_FALSE(player.ok());
        EXPECT_TRUE(isError(player.error(), MediaError::invalidDuration));

        plat::media::Limits noTime;
        noTime.probeTimeout = std::chrono::milliseconds(0);
        auto late = Asset::open(fd.get(), noTime);
        ASSERT_FALSE(late.ok());
        EXPECT_TRUE(isError(late.error(), MediaError::timedOut)) << late.error().debugDescription();
    }
    auto closed = Asset::open(-1);
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(isError(closed.error(), MediaError::invalidArgument));

    // A FIFO is refused at once instead of blocking a read.
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd fifoFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifoFd.valid());
    auto fromFifo = Asset::open(fifoFd.get());
    ASSERT_FALSE(fromFifo.ok());
    EXPECT_TRUE(isError(fromFifo.error(), MediaError::unreadable));
}

// The header before the data but the data cut short: the frames that are
// there play, and the item still ends.
TEST(MediaErrors, CutDataPlaysWhatIsThere) {
    TempDir dir("media");
    const auto path = dir / "cut.mp4";
    ASSERT_EQ(writeTruncatedVideo(path, {.fastStart = true}, 0.5), "");
    UniqueFd fd = openRead(path);
    auto asset = Asset::open(fd.get());
    ASSERT_TRUE(asset.ok()) << asset.error().debugDescription();
    auto poster = plat::media::firstFramePoster(*asset);
    ASSERT_TRUE(poster.ok()) << poster.error().debugDescription();
    EXPECT_EQ(readFrameMarker(**poster), 0);

    plat::ManualClock clock;
    auto player = Player::make(*asset, {.clock = &clock});
    ASSERT_TRUE(player.ok());
    std::atomic<int> ends{0};
    (*player)->addEndObserver([&] { ++ends; });
    (*player)->play();
    auto first = pullAt(**player, clock.mediaTime());
    ASSERT_TRUE(first);
    EXPECT_EQ(readFrameMarker(*first->image), 0);
    clock.advance(std::chrono::milliseconds(1100));
    EXPECT_TRUE(eventually([&] { return ends.load() == 1; }));
}

// Reads go through the descriptor: a different file put at the path later
// is never read, and the caller may close its descriptor.
TEST(MediaAsset, ReadsTheDescriptorNotThePath) {
    VideoFile file({});
    const AssetRef asset = file.asset();
    ASSERT_TRUE(asset);
    const auto other = file.dir / "other.mp4";
    ASSERT_EQ(writeVideo(other, {.width = 160, .height = 96}), "");
    std::filesystem::rename(other, file.path);
    file.fd.reset();

    EXPECT_EQ(asset->naturalSize(), (plat::media::PixelSize{320, 240}));
    auto poster = plat::media::firstFramePoster(asset);
    ASSERT_TRUE(poster.ok()) << poster.error().debugDescription();
    EXPECT_EQ((*poster)->width(), 320u);
    auto player = Player::make(asset);
    ASSERT_TRUE(player.ok());
    auto first = pullAt(**player, plat::systemClock().mediaTime()); // paused at 0
    ASSERT_TRUE(first);
    EXPECT_EQ(readFrameMarker(*first->image), 0);
    EXPECT_EQ(first->image->width(), 320u);
}

// Item time follows the clock by the rate, holds within the item, and a
// paused player gives nothing new.
TEST(MediaPlayer, ItemTimeFollowsTheInjectedClock) {
    VideoFile file({});
    plat::ManualClock clock;
    auto player = Player::make(file.asset(), {.clock = &clock});
    ASSERT_TRUE(player.ok());
    Player& p = **player;
    const double t0 = clock.mediaTime();
    EXPECT_EQ(p.rate(), 0.0);
    EXPECT_DOUBLE_EQ(p.itemTime(t0 + 5), 0.0); // paused
    p.play();
    EXPECT_NEAR(p.itemTime(t0 + 0.25), 0.25, 1e-9);
    EXPECT_NEAR(p.itemTime(t0 + 7), 1.0, 1e-9); // held at the duration
    EXPECT_NEAR(p.itemTime(t0 - 3), 0.0, 1e-9);
    clock.advance(std::chrono::milliseconds(200));
    p.setRate(2.0);
    EXPECT_NEAR(p.itemTime(clock.mediaTime() + 0.1), 0.4, 1e-6);
    for (const double bad : {-1.0, std::nan(""), HUGE_VAL}) {
        p.setRate(bad);
        EXPECT_EQ(p.rate(), 2.0);
    }
    p.pause();
    EXPECT_NEAR(p.currentTime(), 0.2, 1e-6);
    clock.advance(std::chrono::seconds(3));
    EXPECT_NEAR(p.currentTime(), 0.2, 1e-6);
    auto frame = pullAt(p, clock.mediaTime());
    ASSERT_TRUE(frame);
    EXPECT_EQ(readFrameMarker(*frame->image), 6);
    // Nothing more is due while paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(p.hasNewPixelBuffer(p.itemTime(clock.mediaTime())));
    EXPECT_FALSE(p.copyPixelBuffer(p.itemTime(clock.mediaTime())));
}

// The loop the renderer runs: at the end of the item seek to zero and go on;
// the continuous time (loops x duration + frame time) keeps rising and the
// frames start again from 0.
TEST(MediaPlayer, LoopsBySeekingToZeroWithTimeRising) {
    VideoFile file({.withAudio = true});
    const AssetRef asset = file.asset();
    ASSERT_TRUE(asset);
    plat::ManualClock clock;
    auto made = Player::make(asset, {.clock = &clock});
    ASSERT_TRUE(made.ok());
    Player& p = **made;
    std::atomic<int> ends{0};
    std::atomic<int> completions{0};
    std::atomic<bool> lastFinished{false};
    const auto token = p.addEndObserver([&] { ++ends; });
    p.play();

    double offset = 0, lastPresented = -1;
    std::vector<int> markers;
    for (int loop = 0; loop < 2; ++loop) {
        for (int i = 0; i < 30; ++i) {
            if (i > 0) clock.advance(std::chrono::nanoseconds(33'333'334));
            auto frame = pullAt(p, clock.mediaTime());
            ASSERT_TRUE(frame) << "loop " << loop << " frame " << i;
            markers.push_back(readFrameMarker(*frame->image));
            const double presented = offset + frame->itemTime;
            EXPECT_GT(presented, lastPresented);
            lastPresented = presented;
        }
        clock.advance(std::chrono::milliseconds(40));
        ASSERT_TRUE(eventually([&] { return ends.load() == loop + 1; }));
        // Once per end, not again while the item stays at its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(ends.load(), loop + 1);
        offset += p.duration();
        p.seekToZero([&](bool finished) {
            lastFinished = finished;
            ++completions;
        });
        ASSERT_TRUE(eventually([&] { return completions.load() == loop + 1; }));
        EXPECT_TRUE(lastFinished.load());
        EXPECT_NEAR(p.currentTime(), 0.0, 1e-9);
        EXPECT_EQ(p.rate(), 1.0);
    }
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(markers[static_cast<std::size_t>(i)], i % 30) << i;
    auto again = pullAt(p, clock.mediaTime());
    ASSERT_TRUE(again);
    EXPECT_EQ(readFrameMarker(*again->image), 0);

    // A removed observer is not called at the next end.
    p.removeEndObserver(token);
    clock.advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(ends.load(), 2);
}

// Every seek completes exactly once; the last of several completes finished.
TEST(MediaPlayer, EverySeekCompletesOnce) {
    VideoFile file({});
    auto made = Player::make(file.asset());
    ASSERT_TRUE(made.ok());
    std::mutex m;
    std::vector<std::pair<int, bool>> done;
    for (int i = 0; i < 5; ++i)
        (*made)->seekToZero([&, i](bool finished) {
            std::lock_guard lock(m);
            done.emplace_back(i, finished);
        });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return done.size() == 5;
    }));
    std::lock_guard lock(m);
    for (const auto& [i, finished] : done)
        EXPECT_TRUE(i != 4 || finished) << "seek " << i;
    std::vector<int> seen;
    for (const auto& d : done)
        seen.push_back(d.first);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The last reference may go inside the player's own callback, and a player
// ended elsewhere never calls back afterwards.
TEST(MediaPlayer, EndsFromItsOwnCallbackAndCallsNothingAfter) {
    VideoFile file({});
    const AssetRef asset = file.asset();
    ASSERT_TRUE(asset);
    plat::ManualClock clock;
    {
        auto made = Player::make(asset, {.clock = &clock});
        ASSERT_TRUE(made.ok());
        std::mutex m;
        std::shared_ptr<Player> holder = std::move(made).value();
        std::atomic<bool> released{false};
        holder->addEndObserver([&] {
            std::shared_ptr<Player> last;
            {
                std::lock_guard lock(m);
                last = std::move(holder);
            }
            last.reset(); // the player ends on its own thread
            released = true;
        });
        {
            std::lock_guard lock(m);
            holder->play();
        }
        clock.advance(std::chrono::seconds(2));
        EXPECT_TRUE(eventually([&] { return released.load(); }));
    }
    {
        std::atomic<int> calls{0};
        auto made = Player::make(asset, {.clock = &clock});
        ASSERT_TRUE(made.ok());
        std::shared_ptr<Player> player = std::move(made).value();
        player->addEndObserver([&] { ++calls; });
        player->seekToZero([&](bool) { ++calls; });
        player->play();
        player.reset(); // ends here
        const int atEnd = calls.load();
        clock.advance(std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(calls.load(), atEnd);
    }
}

} // namespace
