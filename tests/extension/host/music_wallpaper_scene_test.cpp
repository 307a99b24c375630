/*
 * Drives the music wallpaper scene end to end on a serial dispatch queue, with a recording Metal
 * surface whose calls land in a shared MetalRecord the tests read afterwards. The fixture builds
 * SceneParameters whose closures read the fixture's bounds_, primary_, frame_ and live_, so a test
 * steers the scene by changing those fields between renders. Every scene call, including
 * construction and destruction, goes through queue_->sync. stageBackground writes a PNG and a
 * manifest into the wallpaper directory before make() so the scene finds background content. The
 * tests cover dimming easing, the fallback to bar layers, contrast sampling cadence, media control
 * placement, card plane sizing, display role, mirror reserve and snapshots.
 */
#include "extension/host/music_wallpaper_scene.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/background/wallpaper_background.hpp"
#include "extension/host/wallpaper_surface.hpp"
#include "platform/core/log.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/files/files.hpp"
#include "platform/graphics/bitmap_context.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"
#include "support/card_fixture.hpp"
#include "support/machine_root.hpp"

namespace cantovela::host::testing {
namespace {

namespace fs = std::filesystem;
using plat::Rect;
using plat::Size;

// kStart is the wall-clock base in seconds; kMedia is the media time render passes by default.
constexpr double kStart = 1'700'000'000;
constexpr double kMedia = 5000;

// What the test Metal surface saw; outlives it.
struct MetalRecord {
    // Each draw call adds one; a draw counts only when the spectrum is shown.
    int draws = 0;
    // Counts only resizes the scene asks for, since the constructor sets the frame without
    // counting.
    int resizes = 0;
    Rect frame;
    // Every setHidden value in call order, so tests can count repeated reports and read the last
    // one.
    std::vector<bool> hidden;
    bool mirror = false;
    std::vector<float> luminance;
    // Starts at -1 so a draw that passes 0 can be told apart from no draw at all.
    float dimming = -1;
    // Makes draw return false, which the scene takes as a Metal failure.
    bool fails = false;
};

// Holds the record through a shared pointer so the test can still read it after the scene has
// dropped the surface.
class TestMetal final : public WallpaperMetalSurface {
  public:
    TestMetal(const Rect& frame, std::shared_ptr<MetalRecord> record)
        : layer_(plat::MetalLayer::make()), record_(std::move(record)) {
        layer_->setFrame(frame);
        record_->frame = frame;
    }
    const std::shared_ptr<plat::MetalLayer>& layer() const override { return layer_; }
    void resize(const Rect& frame) override {
        ++record_->resizes;
        record_->frame = frame;
        layer_->setFrame(frame);
    }
    void setHidden(bool hidden) override { record_->hidden.push_back(hidden); }
    // Copies the luminance span because the span's storage is not guaranteed to outlive the call.
    bool draw(bool mirror, std::span<const float> luminance, float dimming) override {
        ++record_->draws;
        record_->mirror = mirror;
        record_->luminance.assign(luminance.begin(), luminance.end());
        record_->dimming = dimming;
        return !record_->fails;
    }

  private:
    std::shared_ptr<plat::MetalLayer> layer_;
    std::shared_ptr<MetalRecord> record_;
};

// A live frame of 64 bands at half height, full opacity and a display height of 1; only held and
// mirrorReserve vary per test.
LiveSpectrumFrame spectrumFrame(bool held = false, double mirrorReserve = 0) {
    LiveSpectrumFrame frame;
    frame.sequence = 1;
    frame.opacity = 1;
    frame.bands.assign(64, 0.5f);
    frame.displayHeight = 1;
    frame.mirrorReserve = mirrorReserve;
    frame.held = held;
    return frame;
}

// Opaque left and right halves.
plat::ImageRef halves(std::size_t w, std::size_t h, std::uint8_t left, std::uint8_t right) {
    // RGBA bytes with alpha 255, so premultiplied grey equals the plain value; for w=64, columns 0
    // to 31 get left and 32 to 63 get right.
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            const std::uint8_t v = x < w / 2 ? left : right;
            p[0] = v, p[1] = v, p[2] = v, p[3] = 255;
        }
    return plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px)).value();
}

// Opaque quadrants, row 0 at the top.
plat::ImageRef quadrants(std::size_t w, std::size_t h, std::uint8_t topLeft, std::uint8_t topRight,
                         std::uint8_t bottomLeft, std::uint8_t bottomRight) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            // For 64x36, x<32 is left and y<18 is top; row 0 is the first row in the buffer.
            const bool left = x < w / 2, top = y < h / 2;
            const std::uint8_t v = top ? (left ? topLeft : topRight) : (left ? bottomLeft : bottomRight);
            p[0] = v, p[1] = v, p[2] = v, p[3] = 255;
        }
    return plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px)).value();
}

// Counts exact matches only, so a message with extra text is not counted.
std::size_t countMessages(const plat::LogCapture& log, std::string_view message) {
    std::size_t n = 0;
    for (const auto& m : log.messages())
        if (m == message) ++n;
    return n;
}

class SceneTest : public ::testing::Test {
  public:
    // Installs the card test font once for the whole suite, before any scene lays out text.
    static void SetUpTestSuite() { cantovela::testing::useCardTestFont(); }

    // The directory must exist before stageBackground writes into it; a missing directory URL
    // aborts the test here.
    void SetUp() override {
        const auto url = background::WallpaperBackground::directory();
        ASSERT_TRUE(url);
        directory_ = *url;
        dir_ = *url->fileSystemPath();
        fs::create_directories(dir_);
        queue_ = plat::dispatch::Queue::create("test.scene");
    }
    void TearDown() override {
        // Destroys the scene on the queue it was created on, so its teardown runs where its other
        // calls run.
        queue_->sync([&] { scene_.reset(); });
    }

    // A picture with dark and light halves for display 1: content with
    // variation under the spectrum.
    void stageBackground(const plat::ImageRef& picture = halves(64, 36, 20, 230)) {
        // The manifest keys the image by the first display's UUID with revision 3 and fill
        // scaling; both files are written before make() so the scene reads them.
        ASSERT_TRUE(plat::writePng(*picture, dir_ / "a.png"));
        const std::string key = machine_.layout().displays.at(0).display.uuid->string();
        const std::string text = R"({"version":1,"revision":3,"displays":{")" + key +
                                 R"(":{"kind":"image","file":"a.png","scaling":"fill"}}})";
        ASSERT_TRUE(plat::files::writeFileAtomically(dir_ / "manifest.json", text));
    }

    SceneParameters parameters(Size size, WallpaperPresentationMode mode,
                               std::optional<std::uint32_t> display = 1) {
        // The role is fixed here from display and primary_, but render re-reads the primary
        // closure, as TheRoleFollowsThePrimaryDisplay shows.
        const WallpaperDisplayRole role = displayRole(display, primary_);
        // The first layout has no reference size and the second uses reference_; the bounds and
        // primary closures capture this, so later fixture changes reach the scene.
        SceneParameters p{
            display,
            reference_,
            [this] { return bounds_; },
            [this] { return primary_; },
            card::MusicWallpaperLayout(size, mode, role, 1.0, std::nullopt),
            card::MusicWallpaperLayout(size, mode, role, 1.0, reference_),
            size,
            1,
            mode,
            role,
            directory_,
            &wall_,
            &wall_,
            {},
        };
        p.sources.spectrumFrame = [this] { return frame_; };
        p.sources.musicSnapshot = [this] { return live_; };
        // metal_ is captured by value when the parameters are built, so a test must replace or
        // reset metal_ before make(); a null record makes the factory return nullptr, leaving the
        // scene with bars.
        p.sources.makeMetal = [record = metal_](const Rect& frame,
                                                double) -> std::unique_ptr<WallpaperMetalSurface> {
            if (!record) return nullptr;
            return std::make_unique<TestMetal>(frame, record);
        };
        return p;
    }

    MusicWallpaperScene& make(Size size = Size(640, 360),
                              WallpaperPresentationMode mode = WallpaperPresentationMode::desktop,
                              std::optional<std::uint32_t> display = 1) {
        const SceneParameters p = parameters(size, mode, display);
        // Assigning scene_ on the queue also destroys any previous scene there, which lets a test
        // loop call make() repeatedly.
        queue_->sync([&] { scene_ = std::make_unique<MusicWallpaperScene>(p); });
        return *scene_;
    }

    void render(double now, double media = kMedia) {
        queue_->sync([&] { scene_->render(std::nullopt, now, media); });
    }
    // Runs f synchronously on the scene's queue and returns its result, so reads of scene state
    // never race a render.
    template <class F> auto on(F&& f) { return queue_->sync(std::forward<F>(f)); }

    cantovela::testing::TestMachine machine_{plat::machine::Layout::standard(2)};
    plat::machine::Url directory_;
    fs::path dir_;
    std::shared_ptr<plat::dispatch::Queue> queue_;
    plat::ManualClock wall_;
    std::optional<Size> reference_;
    std::optional<Size> bounds_;
    std::uint32_t primary_ = 1;
    // A fresh live frame by default; resetting it models a missing spectrum.
    std::optional<LiveSpectrumFrame> frame_ = spectrumFrame();
    card::LiveMusicSnapshot live_ = cantovela::testing::noSong(0);
    std::shared_ptr<MetalRecord> metal_ = std::make_shared<MetalRecord>();
    std::unique_ptr<MusicWallpaperScene> scene_;
};

TEST(SceneEasing, StepIsCappedAtATenthOfASecond) {
    struct Row {
        double dt;
        double k;
    };
    // 1/30 s eases by 0.0220 and 0.1 s by 0.0645; 5 s is capped to the 0.1 s value, and zero,
    // negative and NaN steps give 0.
    const Row rows[] = {{1.0 / 30, 0.0220}, {0.05, 0.0328}, {0.1, 0.0645}, {5, 0.0645}, {0, 0}, {-3, 0}};
    for (const Row& row : rows)
        EXPECT_NEAR(spectrumEasing(row.dt), row.k, 5e-5) << row.dt;
    EXPECT_EQ(spectrumEasing(std::nan("")), 0);
}

TEST_F(SceneTest, DimmingEasesByTheElapsedTimeCappedAfterAStall) {
    stageBackground();
    auto& scene = make();
    // The first render fixes the target and hands over the 64 luminances, but with no elapsed time
    // the dimming stays 0.
    render(kStart);
    const float target = on([&] { return scene.targetDimming(); });
    ASSERT_GT(target, 0.1f) << "a picture with variation under the spectrum dims it";
    EXPECT_EQ(on([&] { return scene.backgroundDimming(); }), 0.0f) << "no time passed yet";
    EXPECT_EQ(metal_->luminance.size(), 64u) << "the luminances are taken over at once";

    render(kStart + 1.0 / 30);
    const float first = on([&] { return scene.backgroundDimming(); });
    // From 0, one 1/30 s step covers 0.0220 of the target, and the renderer gets the same value.
    EXPECT_NEAR(first / target, 0.0220, 2e-4);
    EXPECT_FLOAT_EQ(metal_->dimming, first);

    // A stalled queue: five seconds later the step is that of a tenth.
    render(kStart + 1.0 / 30 + 5);
    const float second = on([&] { return scene.backgroundDimming(); });
    // The second step covers 0.0645 of the remaining gap: with target 0.5 and first 0.011, second
    // is about 0.011 + 0.0645 × 0.489 ≈ 0.0425.
    EXPECT_NEAR((second - first) / (target - first), 0.0645, 2e-4);
    EXPECT_FALSE(metal_->mirror);
}

TEST_F(SceneTest, WithoutBackgroundContentTheRendererGetsNoDimming) {
    auto& scene = make();
    render(kStart);
    render(kStart + 0.5);
    // Draws still happen without a background, only with zero dimming and no luminances.
    EXPECT_EQ(metal_->draws, 2);
    EXPECT_EQ(metal_->dimming, 0.0f);
    EXPECT_TRUE(metal_->luminance.empty());
    EXPECT_EQ(on([&] { return scene.backgroundDimming(); }), 0.0f);
}

TEST_F(SceneTest, HeldFramesShowOnlyOnTheDesktop) {
    struct Row {
        WallpaperPresentationMode mode;
        bool held;
        bool shown;
    };
    // A held frame shows only on the desktop; a live frame shows on the lock screen too.
    const Row rows[] = {
        {WallpaperPresentationMode::desktop, true, true},
        {WallpaperPresentationMode::locked, true, false},
        {WallpaperPresentationMode::idle, true, false},
        {WallpaperPresentationMode::locked, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.mode)) + (row.held ? " held" : " live"));
        // A new record before make() so this row's scene captures it and its draw count starts at
        // 0.
        metal_ = std::make_shared<MetalRecord>();
        frame_ = spectrumFrame(row.held);
        auto& scene = make(Size(640, 360), row.mode);
        render(kStart);
        EXPECT_EQ(on([&] { return scene.dataFresh(); }), row.shown);
        EXPECT_EQ(on([&] { return !scene.spectrumLayer()->isHidden(); }), row.shown);
        EXPECT_EQ(metal_->draws, row.shown ? 1 : 0);
    }
    // No frame at all: hidden, and the card still renders.
    frame_.reset();
    auto& scene = make();
    render(kStart);
    EXPECT_TRUE(on([&] { return scene.spectrumLayer()->isHidden(); }));
    EXPECT_EQ(on([&] { return scene.lastDrawTime(); }), kStart);
}

TEST_F(SceneTest, AFailingDrawSwitchesToBarsInTheSameRenderForGood) {
    // Set before make() so the surface built for this scene fails its first draw.
    metal_->fails = true;
    plat::LogCapture log;
    auto& scene = make();
    ASSERT_TRUE(scene.hasMetalSurface());
    // Taken before rendering because the scene drops its surface once a draw fails.
    const auto metalLayer = on([&] { return std::static_pointer_cast<plat::Layer>(scene.metal()->layer()); });
    render(kStart);
    on([&] {
        EXPECT_FALSE(scene.hasMetalSurface());
        EXPECT_EQ(metalLayer->superlayer(), nullptr);
        ASSERT_EQ(scene.bars().size(), 64u);
        EXPECT_EQ(scene.spectrumLayer()->sublayers().size(), 64u);
        // Already updated: raised towards the frame's bands and opacity.
        const auto& bar = scene.bars()[10];
        // Bars are updated in the failing render itself: for a spectrum 100 tall, the height is
        // 100 × 0.5 × 0.72 × 0.735 = 26.46, bottom-aligned on the reference spectrum.
        EXPECT_NEAR(bar->opacity(), 0.72, 1e-6);
        EXPECT_NEAR(bar->frame().size.height, scene.layout().spectrum.height() * 0.5 * 0.72 * 0.735, 1e-3);
        EXPECT_NEAR(bar->frame().origin.y, scene.layout().referenceSpectrum.minY(), 1e-9);
    });
    // Five more frames leave the draw count at 1 and the failure logged once.
    for (int i = 1; i <= 5; ++i)
        render(kStart + i / 30.0);
    EXPECT_EQ(metal_->draws, 1) << "Metal is never tried again";
    EXPECT_EQ(countMessages(log, METAL_FAILED_MESSAGE), 1u);
    EXPECT_EQ(on([&] { return scene.bars().size(); }), 64u);
}

TEST_F(SceneTest, WithoutMetalBarsAreThereFromTheStart) {
    // With no record the factory returns nullptr, so bars exist before any render.
    metal_.reset();
    plat::LogCapture log;
    auto& scene = make();
    EXPECT_FALSE(scene.hasMetalSurface());
    EXPECT_EQ(on([&] { return scene.bars().size(); }), 64u);
    render(kStart);
    EXPECT_NEAR(on([&] { return scene.bars()[0]->opacity(); }), 0.72, 1e-6);
    // The surface writes the unavailable line; the scene writes nothing.
    EXPECT_EQ(countMessages(log, METAL_FAILED_MESSAGE), 0u);
    EXPECT_EQ(countMessages(log, METAL_UNAVAILABLE_MESSAGE), 0u);
}

TEST_F(SceneTest, LastDrawTimeAdvancesWhileHidden) {
    stageBackground();
    auto& scene = make();
    // Hidden before the first render: no draws happen, but lastDrawTime still follows the clock.
    on([&] { scene.setSpectrumVisible(false); });
    render(kStart);
    render(kStart + 10);
    EXPECT_EQ(metal_->draws, 0);
    EXPECT_EQ(on([&] { return scene.lastDrawTime(); }), kStart + 10);
    // Every call while hidden reports it again.
    EXPECT_GE(std::count(metal_->hidden.begin(), metal_->hidden.end(), true), 3);

    on([&] { scene.setSpectrumVisible(true); });
    EXPECT_FALSE(metal_->hidden.back());
    // The hidden ten seconds do not count: the dimming was still 0 and takes one 1/30 s step, a
    // ratio of 0.0220.
    render(kStart + 10 + 1.0 / 30);
    EXPECT_EQ(metal_->draws, 1);
    const float target = on([&] { return scene.targetDimming(); });
    EXPECT_NEAR(on([&] { return scene.backgroundDimming(); }) / target, 0.0220, 2e-4)
        << "a small step, not the one of ten seconds";
}

TEST_F(SceneTest, ContrastIsSampledOncePerSecondUnlessSomethingChanged) {
    stageBackground();
    cantovela::testing::SongJson song;
    song.source = "com.example.player";
    song.at(10, kStart, 200);
    live_ = cantovela::testing::liveSnapshot(7, song);
    auto& scene = make();
    auto samplings = [&] { return on([&] { return scene.contrastSamplings(); }); };

    render(kStart);
    EXPECT_EQ(samplings(), 1u);
    // A sampling schedules the next check one second later and remembers the snapshot revision.
    EXPECT_EQ(on([&] { return scene.contrastCheck(); }), kStart + 1);
    EXPECT_EQ(on([&] { return scene.contrastRevision(); }), 7u);
    render(kStart + 0.1);
    EXPECT_EQ(samplings(), 1u) << "within the second, nothing changed";

    // A new revision forces a sampling even inside the second.
    live_.revision = 8;
    render(kStart + 0.2);
    EXPECT_EQ(samplings(), 2u) << "a new revision";

    on([&] {
        // Moving the desktop card forces a sampling; the next render without a change does not.
        scene.setDesktopCardLayout(card::DesktopCardLayout{plat::Point(0.2, 0.3), 1, Rect(0, 0, 1, 1)});
    });
    render(kStart + 0.3);
    EXPECT_EQ(samplings(), 3u) << "the card moved";
    render(kStart + 0.35);
    EXPECT_EQ(samplings(), 3u);

    on([&] { scene.relayout(WallpaperPresentationMode::locked); });
    render(kStart + 0.4);
    EXPECT_EQ(samplings(), 4u) << "a relayout";

    // More than a second has passed since the first sampling, so the periodic check is due.
    render(kStart + 1.5);
    EXPECT_EQ(samplings(), 5u) << "the second is over";

    // The wall clock is set back an hour: the check lies far ahead, and is due.
    render(kStart - 3600);
    EXPECT_EQ(samplings(), 6u);
    EXPECT_EQ(on([&] { return scene.contrastCheck(); }), kStart - 3600 + 1);
    render(kStart - 3600 + 0.5);
    EXPECT_EQ(samplings(), 6u);
    render(kStart - 3600 + 1);
    EXPECT_EQ(samplings(), 7u);
}

TEST_F(SceneTest, MediaControlsArePlacedOnlyForAShownCardWithASource) {
    cantovela::testing::SongJson song;
    song.source = "com.example.player";
    song.at(10, kStart, 200);
    auto& scene = make();
    // Each call bumps the revision for a new snapshot, relayouts to the mode and renders, then
    // sets the card's frames, identity transform and hidden flag before asking for the placement.
    auto placeControls = [&](const std::optional<std::string>& source, WallpaperPresentationMode mode,
                             bool hidden) {
        song.source = source;
        live_ = cantovela::testing::liveSnapshot(live_.revision + 1, song);
        return on([&] {
            scene.relayout(mode);
            scene.render(std::nullopt, kStart, kMedia);
            scene.music().glass.layer->setFrame(Rect(100, 100, 400, 200));
            scene.music().controlsFrame = Rect(150, 150, 100, 30);
            scene.music().desktopTransform = plat::AffineTransform::identity();
            scene.music().layer->setHidden(hidden);
            return scene.mediaControlPlacement();
        });
    };
    const auto placed = placeControls("com.example.player", WallpaperPresentationMode::desktop, false);
    ASSERT_TRUE(placed);
    // Under the identity transform the placement frame equals controlsFrame, on a canvas of the
    // scene's 640x360 size.
    EXPECT_EQ(placed->frame, Rect(150, 150, 100, 30));
    EXPECT_EQ(placed->canvas, Size(640, 360));
    EXPECT_EQ(placed->source, card::fnv1a64("com.example.player", 0xcbf29ce484222325ULL));

    EXPECT_FALSE(placeControls("com.example.player", WallpaperPresentationMode::locked, false))
        << "lock screen";
    EXPECT_FALSE(placeControls("com.example.player", WallpaperPresentationMode::desktop, true))
        << "card hidden";
    EXPECT_FALSE(placeControls(std::nullopt, WallpaperPresentationMode::desktop, false)) << "no source";
    // An empty source string counts as no source, like nullopt.
    EXPECT_FALSE(placeControls("", WallpaperPresentationMode::desktop, false)) << "empty source";
    // An inactive scene places no controls even for a shown desktop card with a source.
    on([&] { scene.setActive(false); });
    EXPECT_FALSE(placeControls("com.example.player", WallpaperPresentationMode::desktop, false))
        << "inactive";
}

TEST_F(SceneTest, TheCardPlaneFollowsTheDisplaysPointSize) {
    struct Row {
        const char* name;
        std::optional<Size> bounds;
        Size plane;
        double scale;
    };
    // On a 2560x1440 surface, 1280x720 bounds keep the aspect and give that plane at scale
    // 2560/1280 = 2; bounds of another aspect, or none, keep the surface size at scale 1.
    const Row rows[] = {
        {"bounds of the same aspect", Size(1280, 720), Size(1280, 720), 2},
        {"bounds of another aspect", Size(1280, 800), Size(2560, 1440), 1},
        {"no bounds", std::nullopt, Size(2560, 1440), 1},
        {"the surface's own size", Size(2560, 1440), Size(2560, 1440), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bounds_ = row.bounds;
        auto& scene = make(Size(2560, 1440));
        render(kStart);
        on([&] {
            EXPECT_EQ(scene.musicPlane()->bounds().size, row.plane);
            EXPECT_EQ(scene.music().layout.size, row.plane);
            EXPECT_EQ(scene.musicPlane()->affineTransform(),
                      plat::AffineTransform::scale(row.scale, row.scale));
            EXPECT_EQ(scene.layout().size, Size(2560, 1440)) << "the spectrum keeps the surface size";
        });
    }
    // Off the desktop the plane is the surface.
    bounds_ = Size(1280, 720);
    auto& scene = make(Size(2560, 1440), WallpaperPresentationMode::locked);
    render(kStart);
    EXPECT_EQ(on([&] { return scene.musicPlane()->bounds().size; }), Size(2560, 1440));
}

TEST_F(SceneTest, TheRoleFollowsThePrimaryDisplay) {
    auto& scene = make();
    render(kStart);
    // Display 1 with primary 1 is primary, with primary 2 secondary, with primary 0 unknown; each
    // render re-reads the primary closure.
    EXPECT_EQ(on([&] { return scene.layout().displayRole; }), WallpaperDisplayRole::primary);
    primary_ = 2;
    render(kStart + 0.1);
    EXPECT_EQ(on([&] { return scene.layout().displayRole; }), WallpaperDisplayRole::secondary);
    EXPECT_EQ(on([&] { return scene.music().layout.displayRole; }), WallpaperDisplayRole::secondary);
    primary_ = 0;
    render(kStart + 0.2);
    EXPECT_EQ(on([&] { return scene.layout().displayRole; }), WallpaperDisplayRole::unknown);
}

TEST_F(SceneTest, MirrorReserveGrowsTheMetalLayerDownwardsOnce) {
    auto& scene = make();
    const Rect spectrum = on([&] { return scene.layout().spectrum; });
    // A reserve of 0.13 grows the layer below the spectrum: for a height of 100 the layer becomes
    // 113 tall and starts 13 lower, with width and x unchanged.
    frame_ = spectrumFrame(false, 0.13);
    render(kStart);
    ASSERT_EQ(metal_->resizes, 1);
    EXPECT_NEAR(metal_->frame.height(), spectrum.height() * 1.13, 1e-9);
    EXPECT_NEAR(metal_->frame.minY(), spectrum.minY() - 0.13 * spectrum.height(), 1e-9);
    EXPECT_EQ(metal_->frame.minX(), spectrum.minX());
    EXPECT_EQ(metal_->frame.width(), spectrum.width());
    EXPECT_TRUE(metal_->mirror);
    // The resize counts as a change, so contrast is sampled again with the check moved one second
    // ahead.
    EXPECT_EQ(on([&] { return scene.contrastCheck(); }), kStart + 1) << "sampled again after the change";

    render(kStart + 0.1);
    render(kStart + 0.2);
    EXPECT_EQ(metal_->resizes, 1) << "the same values change nothing";

    // A height factor outside 0.5...1.5 is clamped; a non-finite one is 1.
    frame_->displayHeight = 3;
    render(kStart + 0.3);
    EXPECT_EQ(on([&] { return scene.displayHeight(); }), 1.5);
    frame_->displayHeight = std::nanf("");
    render(kStart + 0.4);
    EXPECT_EQ(on([&] { return scene.displayHeight(); }), 1.0);
    EXPECT_EQ(metal_->resizes, 3);
}

// Greens of a snapshot, row by row from the top, drawn as the snapshot
// request draws it: into a bitmap whose origin is at the lower left.
std::vector<std::vector<int>> snapshotGreens(MusicWallpaperScene& scene, plat::dispatch::Queue& queue, int w,
                                             int h) {
    // A context with its origin at the lower left, as a snapshot request draws; a failed bitmap
    // yields no rows.
    auto bitmap = plat::BitmapContext::make(static_cast<std::size_t>(w), static_cast<std::size_t>(h));
    EXPECT_TRUE(bitmap);
    if (!bitmap) return {};
    bitmap->useLowerLeftOrigin(1);
    queue.sync([&] { scene.drawSnapshot(bitmap->context(), Size(w, h)); });
    const plat::ImageRef image = bitmap->makeImage();
    std::vector<std::vector<int>> rows(static_cast<std::size_t>(h));
    for (std::size_t y = 0; y < image->height(); ++y)
        for (std::size_t x = 0; x < image->width(); ++x)
            rows[y].push_back(image->row(y)[x * 4 + 1]);
    return rows;
}

TEST_F(SceneTest, SnapshotsDrawTheBackgroundAndTheCardButNotTheSpectrum) {
    stageBackground(quadrants(64, 36, 20, 230, 90, 160));
    // Without Metal the bars are ordinary layers that a snapshot could draw, which makes their
    // absence meaningful.
    metal_.reset(); // bars: layers a snapshot could pick up
    auto& scene = make(Size(640, 360));
    render(kStart);
    ASSERT_FALSE(on([&] { return scene.spectrumLayer()->isHidden(); }));
    ASSERT_GT(on([&] { return scene.bars()[5]->frame().size.height; }), 10);

    // Twice the surface's size, upright. Away from the picture's edges and
    // its middle every pixel is its quadrant's grey: no bar over any.
    const auto plain = snapshotGreens(scene, *queue_, 1280, 720);
    ASSERT_EQ(plain.size(), 720u);
    for (std::size_t y = 4; y < 716; y += 4) {
        if (y > 340 && y < 380) continue;
        const bool top = y < 360;
        ASSERT_NEAR(plain[y][40], top ? 20 : 90, 6) << y;
        ASSERT_NEAR(plain[y][1240], top ? 230 : 160, 6) << y;
    }

    // With a song the card is drawn over the background.
    cantovela::testing::SongJson song;
    song.title = "Snapshot Song";
    song.artist = "Artist";
    song.source = "com.example.player";
    song.at(10, kStart, 200);
    live_ = cantovela::testing::liveSnapshot(5, song);
    // Thirty renders over three seconds, advancing wall and media time together, bring the card
    // in.
    for (int i = 1; i <= 30; ++i)
        render(kStart + i / 10.0, kMedia + i / 10.0);
    ASSERT_FALSE(on([&] { return scene.music().layer->isHidden(); }));
    const auto withCard = snapshotGreens(scene, *queue_, 1280, 720);
    std::size_t changed = 0;
    for (std::size_t y = 0; y < withCard.size(); ++y)
        for (std::size_t x = 0; x < withCard[y].size(); ++x)
            if (std::abs(withCard[y][x] - plain[y][x]) > 8) ++changed;
    EXPECT_GT(changed, 1000u);
}

} // namespace
} // namespace cantovela::host::testing
