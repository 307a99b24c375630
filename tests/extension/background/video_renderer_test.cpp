#include "extension/background/wallpaper_video_renderer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "platform/core/log.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/frame_slot.hpp"
#include "platform/graphics/transaction.hpp"
#include "support/eventually.hpp"
#include "support/pixels.hpp"
#include "support/temp_dir.hpp"
#include "support/video_fixture.hpp"

namespace {

using cantovela::background::WallpaperAssetLease;
using cantovela::background::WallpaperVideoRenderer;
using cantovela::testing::eventually;
using cantovela::testing::pixel;
using cantovela::testing::Rgba;
using cantovela::testing::TempDir;
using cantovela::testing::VideoShape;
using plat::ContentsGravity;
using plat::Rect;
using plat::machine::Url;

// --- Frames made here ----------------------------------------------------------

struct Bgr {
    std::uint8_t r, g, b;
};

// A BGRA frame of width x height whose four quadrants have the given
// colours (top left, top right, bottom left, bottom right).
plat::ImageRef quadrantFrame(std::size_t width, std::size_t height, Bgr topLeft, Bgr topRight, Bgr bottomLeft,
                             Bgr bottomRight) {
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const bool top = y < height / 2, left = x < width / 2;
            const Bgr c = top ? (left ? topLeft : topRight) : (left ? bottomLeft : bottomRight);
            std::uint8_t* p = pixels->data() + (y * width + x) * 4;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
    auto image = plat::Image::makeBGRA(width, height, pixels);
    EXPECT_TRUE(image);
    return image ? *image : nullptr;
}

plat::ImageRef solidFrame(std::size_t width, std::size_t height, Bgr c) {
    return quadrantFrame(width, height, c, c, c, c);
}

constexpr Bgr kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

Rgba rgba(Bgr c) {
    return {c.r, c.g, c.b, 255};
}

// A root of width x height points holding one frame slot layer at `frame`.
struct SlotTree {
    plat::LayerRef root;
    std::shared_ptr<plat::FrameSlotLayer> video;

    SlotTree(double width, double height, Rect frame, ContentsGravity gravity) {
        plat::Transaction::begin();
        root = plat::Layer::make();
        root->setFrame({0, 0, width, height});
        video = plat::FrameSlotLayer::make();
        video->setFrame(frame);
        video->setContentsGravity(gravity);
        root->addSublayer(video);
        plat::Transaction::commit();
    }
};

// Pixel (x, y) of a rendered image, y counted from the top row.
Rgba at(const plat::Image& image, std::size_t x, std::size_t y) {
    return pixel(image, x, y);
}

// --- Frame slots and the compositor ------------------------------------------------

TEST(VideoFrameSlot, PresentBumpsTheGenerationAndKeepsTheFrame) {
    plat::FrameSlot slot;
    EXPECT_EQ(slot.generation(), 0u);
    EXPECT_EQ(slot.frame(), nullptr);
    auto frame = solidFrame(2, 2, kRed);
    slot.present(frame);
    EXPECT_EQ(slot.frame(), frame);
    EXPECT_EQ(slot.generation(), 1u);
    slot.present(nullptr);
    EXPECT_EQ(slot.frame(), nullptr);
    EXPECT_EQ(slot.generation(), 2u);
}

TEST(VideoFrameSlot, CompositorDrawsEachNewFrameWithoutACommit) {
    SlotTree tree(40, 40, {0, 0, 40, 40}, ContentsGravity::resize);
    plat::Compositor compositor;
    const auto nothing = compositor.renderImage(tree.root->committedTree(), 40, 40, 1);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(at(**nothing, 20, 20), (Rgba{0, 0, 0, 0}));

    tree.video->slot()->present(quadrantFrame(8, 8, kRed, kGreen, kBlue, kWhite));
    const auto first = compositor.renderImage(tree.root->committedTree(), 40, 40, 1);
    ASSERT_TRUE(first);
    EXPECT_FALSE(compositor.lastStats().frameReused);
    EXPECT_EQ(at(**first, 5, 5), rgba(kRed));     // top left
    EXPECT_EQ(at(**first, 35, 5), rgba(kGreen));  // top right
    EXPECT_EQ(at(**first, 5, 35), rgba(kBlue));   // bottom left
    EXPECT_EQ(at(**first, 35, 35), rgba(kWhite)); // bottom right

    // Same tree, no commit: an unchanged slot reuses the frame, a new one
    // is drawn.
    const auto again = compositor.renderImage(tree.root->committedTree(), 40, 40, 1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(compositor.lastStats().frameReused);
    tree.video->slot()->present(solidFrame(8, 8, kBlack));
    const auto second = compositor.renderImage(tree.root->committedTree(), 40, 40, 1);
    ASSERT_TRUE(second);
    EXPECT_FALSE(compositor.lastStats().frameReused);
    EXPECT_EQ(at(**second, 5, 5), rgba(kBlack));
    EXPECT_EQ(at(**second, 35, 35), rgba(kBlack));
}

TEST(VideoFrameSlot, FrameFollowsTheContentsGravityWithinTheBounds) {
    // A 2:1 frame (green | red | blue | green in four columns) in a square
    // layer at (10, 10, 20, 20) of a 40 x 40 root.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(16 * 8 * 4);
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 16; ++x) {
            const Bgr c = x < 4 ? kGreen : x < 8 ? kRed : x < 12 ? kBlue : kGreen;
            std::uint8_t* p = pixels->data() + (y * 16 + x) * 4;
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
    auto frame = plat::Image::makeBGRA(16, 8, pixels);
    ASSERT_TRUE(frame);

    struct Case {
        ContentsGravity gravity;
        Rgba leftInside, rightInside, centreTop;
    };
    const Rgba clear{0, 0, 0, 0};
    const Case cases[] = {
        // Fill: the middle half shows, cropped to the layer.
        {ContentsGravity::resizeAspectFill, rgba(kRed), rgba(kBlue), rgba(kRed)},
        // Fit: the whole frame in a 20 x 10 band through the middle.
        {ContentsGravity::resizeAspect, rgba(kGreen), rgba(kGreen), clear},
        // Resize: the whole frame squeezed into the square.
        {ContentsGravity::resize, rgba(kGreen), rgba(kGreen), rgba(kRed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.gravity));
        SlotTree tree(40, 40, {10, 10, 20, 20}, c.gravity);
        tree.video->slot()->present(*frame);
        plat::Compositor compositor;
        const auto image = compositor.renderImage(tree.root->committedTree(), 40, 40, 1);
        ASSERT_TRUE(image);
        EXPECT_EQ(at(**image, 11, 20), c.leftInside);
        EXPECT_EQ(at(**image, 28, 20), c.rightInside);
        EXPECT_EQ(at(**image, 16, 11), c.centreTop);
        // Nothing outside the layer's bounds, whatever the gravity.
        EXPECT_EQ(at(**image, 5, 20), clear);
        EXPECT_EQ(at(**image, 35, 20), clear);
    }
}

TEST(VideoFrameSlot, PresentsFromAnotherThreadWhileTheOwnerCompositesAndChanges) {
    SlotTree tree(16, 16, {0, 0, 16, 16}, ContentsGravity::resize);
    const plat::FrameSlotRef slot = tree.video->slot();
    const plat::ImageRef frames[2] = {solidFrame(4, 4, kRed), solidFrame(4, 4, kBlue)};
    slot->present(frames[0]);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; !stop.load(); ++i)
            slot->present(frames[i % 2]);
    });
    plat::Compositor compositor;
    for (int i = 0; i < 200; ++i) {
        // The owner keeps changing the tree meanwhile.
        tree.video->setOpacity(i % 2 ? 1.0f : 0.999f);
        plat::Transaction::flush();
        auto image = compositor.renderImage(tree.root->committedTree(), 16, 16, 1);
        ASSERT_TRUE(image);
        const Rgba p = at(**image, 8, 8);
        EXPECT_TRUE(p.r > 200 || p.b > 200) << p;
    }
    stop = true;
    producer.join();
}

// --- The renderer -------------------------------------------------------------------

constexpr const char* kUnavailable = "Wallpaper video unavailable; using background fallback";

double luminance(const Rgba& c) {
    return (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255;
}

class VideoRenderer : public ::testing::Test {
  protected:
    TempDir dir{"video-renderer"};

    Url video(const std::string& name, const VideoShape& shape = {}) {
        const auto path = dir / name;
        EXPECT_EQ(cantovela::testing::writeVideo(path, shape), "");
        return Url::fromFileSystemPath(path);
    }

    static std::shared_ptr<WallpaperVideoRenderer> open(const Url& url) {
        auto renderer = WallpaperVideoRenderer::shared(url, nullptr);
        EXPECT_TRUE(renderer);
        return renderer;
    }

    // A renderer playing `url` into one active attachment, with its first
    // frame in.
    struct Playing {
        std::shared_ptr<WallpaperVideoRenderer> renderer;
        std::shared_ptr<plat::FrameSlotLayer> layer;
        plat::Uuid token;
    };
    static Playing play(const Url& url) {
        Playing p;
        p.renderer = open(url);
        if (!p.renderer) return p;
        p.layer = plat::FrameSlotLayer::make();
        p.token = p.renderer->attach(p.layer, false);
        p.renderer->setActive(true, p.token);
        EXPECT_TRUE(eventually([&] { return p.layer->slot()->frame() != nullptr; }));
        return p;
    }
};

TEST_F(VideoRenderer, OneRendererPerFileWithDistinctAttachments) {
    const Url url = video("shared.mp4");
    const auto lease = WallpaperAssetLease::make(url);
    ASSERT_TRUE(lease);
    auto first = WallpaperVideoRenderer::shared(url, lease);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->assetLease(), lease);
    // A second display: same renderer; its own lease is not used.
    auto second = WallpaperVideoRenderer::shared(url, WallpaperAssetLease::make(url));
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->assetLease(), lease);

    auto a = plat::FrameSlotLayer::make(), b = plat::FrameSlotLayer::make();
    const plat::Uuid ta = first->attach(a, true);
    const plat::Uuid tb = second->attach(b, true);
    EXPECT_NE(ta, tb);
    ASSERT_TRUE(eventually([&] { return a->slot()->frame() && b->slot()->frame(); }));
    EXPECT_EQ(first->state().attachments, 2u);
    // Both displays are served by the one decoder: the same frame objects.
    ASSERT_TRUE(eventually([&] {
        const auto latest = first->latestFrame().image;
        return a->slot()->frame() == latest && b->slot()->frame() == latest;
    }));

    // Detached, a layer keeps its last frame and gets no more.
    first->detach(ta);
    const plat::ImageRef kept = a->slot()->frame();
    const std::uint64_t generation = a->slot()->generation();
    const std::uint64_t revision = first->latestFrame().revision;
    ASSERT_TRUE(eventually([&] { return first->latestFrame().revision > revision + 3; }));
    EXPECT_EQ(a->slot()->frame(), kept);
    EXPECT_EQ(a->slot()->generation(), generation);
    first->detach(ta); // absent tokens are ignored
    first->detach(tb);
    EXPECT_EQ(first->state().attachments, 0u);
}

TEST_F(VideoRenderer, ReleasedRendererIsReplacedAndItsEntryPruned) {
    const Url one = video("one.mp4"), two = video("two.mp4");
    auto renderer = open(one);
    ASSERT_TRUE(renderer);
    std::weak_ptr<WallpaperVideoRenderer> gone = renderer;
    std::weak_ptr<const WallpaperAssetLease> lease = renderer->assetLease();
    renderer.reset();
    // The renderer and its lease go once the loading task, which holds the
    // renderer only while it hands over the player, is done.
    EXPECT_TRUE(eventually([&] { return gone.expired() && lease.expired(); }));
    const std::size_t withDead = WallpaperVideoRenderer::cacheEntryCount();
    auto other = open(two);
    EXPECT_LE(WallpaperVideoRenderer::cacheEntryCount(), withDead); // the dead entry went
    auto again = open(one);
    ASSERT_TRUE(again);
    EXPECT_NE(again, other);
    EXPECT_NE(again->assetLease(), nullptr);
}

TEST_F(VideoRenderer, NoRendererWithoutALease) {
    EXPECT_EQ(WallpaperVideoRenderer::shared(Url::fromFileSystemPath(dir / "missing.mp4"), nullptr), nullptr);
    // A link at the name is refused by the lease.
    const Url real = video("real.mp4");
    std::filesystem::create_symlink(dir / "real.mp4", dir / "link.mp4");
    EXPECT_EQ(WallpaperVideoRenderer::shared(Url::fromFileSystemPath(dir / "link.mp4"), nullptr), nullptr);
}

TEST_F(VideoRenderer, PlaysTheLeasedFileEvenWhenAnotherIsPutAtItsName) {
    const Url url = video("swap.mp4", VideoShape{.width = 320, .height = 240});
    const auto lease = WallpaperAssetLease::make(url);
    ASSERT_TRUE(lease);
    ASSERT_EQ(cantovela::testing::writeVideo(dir / "other.mp4", VideoShape{.width = 160, .height = 96}), "");
    std::filesystem::rename(dir / "other.mp4", dir / "swap.mp4");
    auto renderer = WallpaperVideoRenderer::shared(url, lease);
    ASSERT_TRUE(renderer);
    auto layer = plat::FrameSlotLayer::make();
    renderer->attach(layer, true);
    ASSERT_TRUE(eventually([&] { return layer->slot()->frame() != nullptr; }));
    EXPECT_EQ(layer->slot()->frame()->width(), 320u);
    EXPECT_EQ(layer->slot()->frame()->height(), 240u);
}

TEST_F(VideoRenderer, FramesOfEachCodecReachTheSlotAndTheCompositorDrawsThem) {
    using cantovela::testing::VideoCodec;
    using cantovela::testing::VideoContainer;
    struct Case {
        VideoCodec codec;
        VideoContainer container;
        const char* name;
    };
    const Case cases[] = {
        {VideoCodec::h264, VideoContainer::mp4, "h264.mp4"},
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
        // Not under the sanitizers: the HEVC encoder that makes this file
        // runs uninstrumented worker threads (ThreadSanitizer reports them)
        // and leaks at close (LeakSanitizer). Decoding HEVC is covered by the
        // media tests.
        {VideoCodec::hevc, VideoContainer::mp4, "hevc.mp4"},
#endif
        {VideoCodec::prores, VideoContainer::mov, "prores.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Url url = video(c.name, VideoShape{.codec = c.codec, .container = c.container});
        Playing p = play(url);
        ASSERT_TRUE(p.layer);
        const plat::ImageRef frame = p.layer->slot()->frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->format(), plat::PixelFormat::bgra8Premultiplied);
        EXPECT_EQ(frame->width(), 320u);
        EXPECT_EQ(frame->height(), 240u);
        EXPECT_GE(cantovela::testing::readFrameMarker(*frame), 0);

        // The slot layer in a tree, drawn by the compositor: the video's
        // quadrants over a 64 x 48 layer.
        plat::Transaction::begin();
        auto root = plat::Layer::make();
        root->setFrame({0, 0, 64, 48});
        p.layer->setFrame({0, 0, 64, 48});
        root->addSublayer(p.layer);
        plat::Transaction::commit();
        plat::Compositor compositor;
        auto image = compositor.renderImage(root->committedTree(), 64, 48, 1);
        ASSERT_TRUE(image);
        using cantovela::testing::Quadrant;
        for (Quadrant q :
             {Quadrant::topLeft, Quadrant::topRight, Quadrant::bottomLeft, Quadrant::bottomRight})
            EXPECT_TRUE(cantovela::testing::near(cantovela::testing::quadrantColour(**image, q),
                                                 cantovela::testing::expectedColour(q)))
                << cantovela::testing::quadrantColour(**image, q);
        // Later frames keep arriving and are drawn without a commit.
        const std::uint64_t generation = p.layer->slot()->generation();
        ASSERT_TRUE(eventually([&] { return p.layer->slot()->generation() > generation; }));
        ASSERT_TRUE(compositor.renderImage(root->committedTree(), 64, 48, 1));
        EXPECT_FALSE(compositor.lastStats().frameReused);
    }
}

TEST_F(VideoRenderer, AttachShowsTheLatestFrameAtOnceEvenInactive) {
    Playing p = play(video("attach.mp4"));
    ASSERT_TRUE(p.renderer);
    auto late = plat::FrameSlotLayer::make();
    p.renderer->attach(late, false);
    // attach() waited for the queue: the frame is there on return.
    ASSERT_TRUE(late->slot()->frame());
    EXPECT_EQ(p.renderer->state().activeAttachments, 1u);
}

TEST_F(VideoRenderer, LoopsAndPresentedTimeKeepRisingAcrossLoops) {
    Playing p = play(video("loop.mp4"));
    ASSERT_TRUE(p.renderer);
    WallpaperVideoRenderer::State last = p.renderer->state();
    bool rising = true;
    const bool looped = eventually([&] {
        const WallpaperVideoRenderer::State now = p.renderer->state();
        if (now.presentedTime < last.presentedTime || now.frames < last.frames || now.loops < last.loops)
            rising = false;
        last = now;
        return now.loops >= 2 && now.frames > 0 && now.presentedTime > 2 * now.duration;
    });
    ASSERT_TRUE(looped) << "loops " << last.loops << " presented " << last.presentedTime;
    EXPECT_TRUE(rising);
    EXPECT_NEAR(last.duration, 1.0, 0.05);
    EXPECT_DOUBLE_EQ(last.offset, double(last.loops) * last.duration);
    // Every frame of the video (30 a second) up to the presented time was
    // due: two whole passes and the start of the third, over 60 frames. The
    // tick never decodes, so only late ticks on a loaded machine skip one
    // now and then (a sixth at most under eight such tests at once); loops
    // that lose a third of a pass fall short of four fifths.
    const double due = std::round(last.presentedTime * 30) + 1;
    EXPECT_GE(due, 61);
    EXPECT_GE(static_cast<double>(last.frames), 0.8 * due) << "presented " << last.presentedTime;
    EXPECT_LE(static_cast<double>(last.frames), due) << "presented " << last.presentedTime;
}

TEST_F(VideoRenderer, InactiveAttachmentsPauseWhileTheLastFrameKeepsAnswering) {
    // What reduce motion does through the background layer: the attachment
    // stays, inactive.
    Playing p = play(video("pause.mp4"));
    ASSERT_TRUE(p.renderer);
    EXPECT_TRUE(p.renderer->state().timerRunning);
    p.renderer->setActive(false, p.token);
    ASSERT_TRUE(eventually([&] {
        const auto s = p.renderer->state();
        return !s.timerRunning && s.playerRate == 0.0;
    }));
    const auto held = p.renderer->latestFrame();
    const std::uint64_t frames = p.renderer->state().frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(p.renderer->state().frames, frames);
    EXPECT_EQ(p.renderer->latestFrame().image, held.image);
    EXPECT_EQ(p.layer->slot()->frame(), held.image);
    EXPECT_TRUE(p.renderer->luminanceGrid({0, 0, 1, 1}));
    EXPECT_TRUE(p.renderer->luminanceStatistics({0, 0, 1, 1}));

    // Unknown tokens and repeated flags change nothing; activity resumes.
    p.renderer->setActive(true, plat::Uuid::random());
    p.renderer->setActive(false, p.token);
    EXPECT_FALSE(p.renderer->state().timerRunning);
    p.renderer->setActive(true, p.token);
    ASSERT_TRUE(eventually([&] { return p.renderer->state().frames > frames; }));
    EXPECT_EQ(p.renderer->state().playerRate, 1.0);
}

TEST_F(VideoRenderer, GridAndStatisticsSampleTheLatestFrame) {
    using cantovela::testing::kQuadrantColours;
    Playing p = play(video("samples.mp4"));
    ASSERT_TRUE(p.renderer);
    p.renderer->setActive(false, p.token); // hold one frame
    ASSERT_TRUE(eventually([&] { return !p.renderer->state().timerRunning; }));
    const double tolerance = 0.04;

    // Grid over the whole frame: the first cell is the bottom-left
    // quadrant, the last the top-right.
    const auto grid = p.renderer->luminanceGrid({0, 0, 1, 1});
    ASSERT_TRUE(grid);
    EXPECT_NEAR((*grid)[0], luminance(kQuadrantColours.bottomLeft), tolerance);
    EXPECT_NEAR((*grid)[7], luminance(kQuadrantColours.bottomRight), tolerance);
    EXPECT_NEAR((*grid)[56], luminance(kQuadrantColours.topLeft), tolerance);
    EXPECT_NEAR((*grid)[63], luminance(kQuadrantColours.topRight), tolerance);

    // Past the frame's edge taps count as 0 and the divisor stays 4: a cell
    // with two taps outside gives half, one with all outside gives 0.
    const double green = luminance(kQuadrantColours.topRight);
    const auto past = p.renderer->luminanceGrid({0.55, 0.6, 1, 1});
    ASSERT_TRUE(past);
    EXPECT_NEAR((*past)[0], green, tolerance);
    EXPECT_NEAR((*past)[3], green / 2, tolerance);
    EXPECT_EQ((*past)[7], 0.0f);
    EXPECT_EQ((*past)[63], 0.0f);
    const auto nan = p.renderer->luminanceGrid({std::nan(""), 0, 1, 1});
    ASSERT_TRUE(nan);
    for (float v : *nan)
        EXPECT_EQ(v, 0.0f);

    // Statistics (origin at the top left) of one quadrant: its colour, no
    // variation.
    const auto topLeft = p.renderer->luminanceStatistics({0, 0, 0.5, 0.4});
    ASSERT_TRUE(topLeft);
    EXPECT_NEAR(topLeft->brightness, luminance(kQuadrantColours.topLeft), tolerance);
    EXPECT_LT(topLeft->variation, 0.02);
    const auto whole = p.renderer->luminanceStatistics({0, 0, 1, 1});
    ASSERT_TRUE(whole);
    EXPECT_GT(whole->variation, 0.05);

    // Coordinates past the frame clamp to its edge pixels; coordinates that
    // are not finite clamp to pixel 0 (the top-left quadrant).
    const double inf = std::numeric_limits<double>::infinity(), qnan = std::nan("");
    struct Case {
        Rect rect;
        Rgba colour;
    };
    const Case cases[] = {
        {{2, 2, 1, 1}, kQuadrantColours.bottomRight},      {{-3, -3, 1, 1}, kQuadrantColours.topLeft},
        {{qnan, qnan, 1, 1}, kQuadrantColours.topLeft},    {{0.1, 0.1, qnan, qnan}, kQuadrantColours.topLeft},
        {{inf, 0.1, 0.1, 0.1}, kQuadrantColours.topLeft},  {{0.1, -inf, 0.1, 0.1}, kQuadrantColours.topLeft},
        {{0.1, 0.1, inf, -inf}, kQuadrantColours.topLeft},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rect.origin.x << " " << c.rect.origin.y << " "
                                          << c.rect.size.width << " " << c.rect.size.height);
        const auto sample = p.renderer->luminanceStatistics(c.rect);
        ASSERT_TRUE(sample);
        EXPECT_NEAR(sample->brightness, luminance(c.colour), tolerance);
        EXPECT_LT(sample->variation, 0.02);
    }
}

TEST_F(VideoRenderer, AudioOnlyFileGivesNoFrameAndNoLogLine) {
    // A renderer whose file never plays has no frame.
    const auto path = dir / "audio.mp4";
    ASSERT_EQ(cantovela::testing::writeAudioOnly(path), "");
    plat::LogCapture capture;
    auto renderer = open(Url::fromFileSystemPath(path));
    ASSERT_TRUE(renderer);
    EXPECT_FALSE(renderer->luminanceGrid({0, 0, 1, 1}));
    EXPECT_FALSE(renderer->luminanceStatistics({0, 0, 1, 1}));
    EXPECT_EQ(renderer->latestFrame().image, nullptr);
    auto layer = plat::FrameSlotLayer::make();
    renderer->attach(layer, true);
    // No video track: no player and no log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(renderer->state().hasPlayer);
    EXPECT_FALSE(renderer->state().timerRunning);
    for (const auto& line : capture.messages())
        EXPECT_EQ(line.find(kUnavailable), std::string::npos) << line;
}

TEST_F(VideoRenderer, UnplayableFilesLogOnceAndGiveNoFrames) {
    // A cut file (no header) and one declaring a size over the caps, which
    // is refused before any decoder opens.
    struct Case {
        const char* name;
        std::function<std::string(const std::filesystem::path&)> write;
    };
    const Case cases[] = {
        {"cut.mp4", [](const auto& path) { return cantovela::testing::writeTruncatedVideo(path); }},
        {"wide.mp4",
         [](const auto& path) {
             return cantovela::testing::writeVideo(path,
                                                   VideoShape{.width = 8200, .height = 16, .frames = 2});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        ASSERT_EQ(c.write(path), "");
        const Url url = Url::fromFileSystemPath(path);
        plat::LogCapture capture;
        auto first = open(url);
        auto second = open(url); // a second display: the same renderer, no second line
        ASSERT_TRUE(first);
        EXPECT_EQ(first, second);
        auto layer = plat::FrameSlotLayer::make();
        first->attach(layer, true);
        auto isLine = [](const plat::LogEntry& e) {
            return e.level == plat::LogLevel::error && e.message == kUnavailable &&
                   e.subsystem == "com.orelin.Cantovela.LiveWallpaper" && e.category == "Extension";
        };
        ASSERT_TRUE(capture.waitFor(isLine, cantovela::testing::WAIT));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::size_t lines = 0;
        for (const auto& e : capture.entries())
            if (isLine(e)) ++lines;
        EXPECT_EQ(lines, 1u);
        EXPECT_FALSE(first->state().hasPlayer);
        EXPECT_FALSE(first->state().timerRunning);
        EXPECT_EQ(layer->slot()->frame(), nullptr);
        EXPECT_FALSE(first->luminanceGrid({0, 0, 1, 1}));
        EXPECT_FALSE(first->luminanceStatistics({0, 0, 1, 1}));
    }
}

TEST_F(VideoRenderer, RotatedVideoIsSampledAsShown) {
    using cantovela::testing::kQuadrantColours;
    // Turned a quarter clockwise: the stored bottom-right quadrant shows at
    // the bottom left, the stored top-left at the top right.
    Playing p = play(video("turned.mp4", VideoShape{.rotation = 90}));
    ASSERT_TRUE(p.renderer);
    const auto frame = p.renderer->latestFrame().image;
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 240u);
    EXPECT_EQ(frame->height(), 320u);
    const auto grid = p.renderer->luminanceGrid({0, 0, 1, 1});
    ASSERT_TRUE(grid);
    EXPECT_NEAR((*grid)[0], luminance(kQuadrantColours.bottomRight), 0.04);
    EXPECT_NEAR((*grid)[63], luminance(kQuadrantColours.topLeft), 0.04);
}

TEST_F(VideoRenderer, LastReferenceDroppedOnItsOwnQueueTearsDown) {
    const Url url = video("teardown.mp4");
    for (int round = 0; round < 3; ++round) {
        Playing p = play(url);
        ASSERT_TRUE(p.renderer);
        std::weak_ptr<WallpaperVideoRenderer> weak = p.renderer;
        std::weak_ptr<const WallpaperAssetLease> lease = p.renderer->assetLease();
        const auto queue = p.renderer->queue();
        std::promise<void> done;
        // The block holds the only reference while the timer keeps ticking
        // on the same queue.
        queue->async([renderer = std::move(p.renderer), &done]() mutable {
            renderer.reset();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(cantovela::testing::WAIT), std::future_status::ready);
        EXPECT_TRUE(weak.expired());
        EXPECT_TRUE(eventually([&] { return lease.expired(); }));
        // The queue still works: nothing was left waiting on it.
        queue->sync([] {});
        // The layer keeps the last frame it received.
        EXPECT_TRUE(p.layer->slot()->frame());
    }
    // Dropped by the test while ticks run: a tick that holds the renderer
    // then ends it on the queue.
    for (int round = 0; round < 5; ++round) {
        Playing p = play(url);
        ASSERT_TRUE(p.renderer);
        std::weak_ptr<WallpaperVideoRenderer> weak = p.renderer;
        const auto queue = p.renderer->queue();
        p.renderer.reset();
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
        queue->sync([] {});
    }
}

TEST_F(VideoRenderer, SurfaceQueuesAttachAndSwitchWhilePlaying) {
    const Url url = video("busy.mp4");
    Playing p = play(url);
    ASSERT_TRUE(p.renderer);
    std::vector<std::shared_ptr<plat::dispatch::Queue>> surfaces = {
        plat::dispatch::Queue::create("video-test.a"), plat::dispatch::Queue::create("video-test.b")};
    std::vector<std::future<void>> work;
    for (auto& surface : surfaces) {
        std::promise<void> finished;
        work.push_back(finished.get_future());
        surface->async([renderer = p.renderer, finished = std::move(finished)]() mutable {
            for (int i = 0; i < 20; ++i) {
                auto layer = plat::FrameSlotLayer::make();
                const plat::Uuid token = renderer->attach(layer, false);
                renderer->setActive(true, token);
                renderer->latestFrame();
                renderer->luminanceGrid({0, 0, 1, 1});
                renderer->setActive(false, token);
                renderer->detach(token);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            finished.set_value();
        });
    }
    for (auto& w : work)
        ASSERT_EQ(w.wait_for(cantovela::testing::WAIT), std::future_status::ready);
    const auto s = p.renderer->state();
    EXPECT_EQ(s.attachments, 1u);
    EXPECT_EQ(s.activeAttachments, 1u);
    EXPECT_TRUE(s.timerRunning);
}

} // namespace
