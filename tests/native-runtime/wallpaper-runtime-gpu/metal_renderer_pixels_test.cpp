// The renderer on lavapipe with the bundle's shaders and packages: what the
// layer shows after a draw, read back pixel by pixel, and what a remote
// context showing the layer draws; and create without a usable driver, in a
// child of this program.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main-app-sim/lib/generator.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "native-runtime/wallpaper-runtime/metal_renderer_gpu_rig.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/graphics/transaction.hpp"

extern char** environ;

namespace cantovela::wallpaper_runtime::testing {
namespace {

using MetalRendererPixelsTest = GpuRendererTest;

constexpr std::size_t W = static_cast<std::size_t>(GpuRendererTest::WIDTH * GpuRendererTest::SCALE);
constexpr std::size_t H = static_cast<std::size_t>(GpuRendererTest::HEIGHT * GpuRendererTest::SCALE);
constexpr std::size_t COLUMN = W / 64; // pixels per band

// A classic-spectrum frame with one band at full level and no peaks.
sim::Delivery one_band(std::size_t band) {
    sim::Delivery d = frame_of(sim::STYLE_CLASSIC_SPECTRUM, 0.0f);
    d.with_value(wire::BANDS_INDEX + band, 1.0f);
    for (std::size_t i = 0; i < 64; ++i)
        d.with_value(wire::ROW_4_INDEX + i, 0.0f);
    return d;
}

// The pixel row (from the top) in the middle of cell `cell` (4 points high,
// counted from the bottom) at scale 2.
std::size_t cell_row(std::size_t cell) {
    return H - 1 - (cell * 8 + 4);
}

std::size_t column_x(std::size_t band) {
    return band * COLUMN + COLUMN / 2;
}

// Rows above this one are outside the scissor at dimming 0.
std::size_t scissor_top(const wire::Frame& frame) {
    return static_cast<std::size_t>(std::floor((1.0f - frame.upper_fraction(GpuRendererTest::HEIGHT)) * H));
}

TEST_F(MetalRendererPixelsTest, OneClassicBandLightsItsColumnFromTheBottomInTeal) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(one_band(20)));
    const std::size_t top = scissor_top(*feed().latest_frame());
    ASSERT_GT(top, 0u);
    const plat::ImageRef shown = drawn(*r);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->width(), W);
    ASSERT_EQ(shown->height(), H);

    // The bottom cell of column 20: the first default colour, teal (green and
    // blue well above red; swapped channels would put the blue in red).
    const Rgba bottom = pixel(*shown, column_x(20), cell_row(0));
    EXPECT_EQ(bottom.a, 255) << bottom;
    EXPECT_GT(bottom.g, 180) << bottom;
    EXPECT_GT(bottom.b, 80) << bottom;
    EXPECT_LT(bottom.r, 60) << bottom;
    EXPECT_GT(bottom.b, 2 * bottom.r) << bottom;

    // The column is lit from the bottom up, the other columns are dark.
    for (std::size_t cell = 0; cell < 7; ++cell)
        EXPECT_GT(pixel(*shown, column_x(20), cell_row(cell)).a, 200) << "cell " << cell;
    EXPECT_EQ(pixel(*shown, column_x(20), cell_row(8)), Rgba{}) << "above the bar";
    for (std::size_t band : {0u, 10u, 19u + 2u, 40u, 63u})
        EXPECT_EQ(pixel(*shown, column_x(band), cell_row(0)), Rgba{}) << "band " << band;

    // Clear above the scissor.
    for (std::size_t y = 0; y < top; ++y)
        for (std::size_t x = 0; x < W; ++x)
            ASSERT_EQ(pixel(*shown, x, y), Rgba{}) << x << ", " << y;
}

TEST_F(MetalRendererPixelsTest, EachPassClearsWhatTheDrawableHeldBefore) {
    auto r = make();
    ASSERT_TRUE(r);
    // Three frames through two drawables: the third reuses the first.
    for (std::size_t band : {20u, 40u, 50u}) {
        ASSERT_TRUE(show(one_band(band)));
        const plat::ImageRef shown = drawn(*r);
        ASSERT_TRUE(shown);
        for (std::size_t other : {20u, 40u, 50u})
            EXPECT_EQ(pixel(*shown, column_x(other), cell_row(0)).a > 200, other == band)
                << "band " << band << ", column " << other;
    }
}

TEST_F(MetalRendererPixelsTest, ColourNeverExceedsAlphaInAnyStyle) {
    const std::uint8_t styles[] = {sim::STYLE_GLASS_WAVE, sim::STYLE_SILK_RIBBONS,
                                   sim::STYLE_CLASSIC_SPECTRUM, sim::STYLE_FLOATING_NOTES,
                                   sim::STYLE_LIGHT_TRACE};
    std::array<float, 64> luminance;
    for (std::size_t i = 0; i < 64; ++i)
        luminance[i] = static_cast<float>(i) / 63.0f;
    for (std::uint8_t style : styles) {
        for (float dimming : {0.0f, 0.24f}) {
            SCOPED_TRACE(std::to_string(style) + " at dimming " + std::to_string(dimming));
            auto r = make();
            ASSERT_TRUE(r);
            sim::Delivery d;
            d.values = sim::generated_values(2.5, style);
            ASSERT_TRUE(show(d));
            const bool mirror = feed().latest_frame()->reserves_mirror();
            const plat::ImageRef shown = drawn(*r, mirror, dimming, luminance.data(), luminance.size());
            ASSERT_TRUE(shown);
            std::size_t lit = 0;
            for (std::size_t y = 0; y < H; ++y) {
                for (std::size_t x = 0; x < W; ++x) {
                    const Rgba p = pixel(*shown, x, y);
                    ASSERT_LE(std::max({p.r, p.g, p.b}), p.a) << x << ", " << y << " " << p;
                    lit += p.r + p.g + p.b > 0;
                }
            }
            EXPECT_GT(lit, W * H / 50) << "the effect drew (almost) nothing";
        }
    }
}

TEST_F(MetalRendererPixelsTest, OpacityZeroShowsNothing) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(one_band(20)));
    plat::ImageRef shown = drawn(*r, false, 0.24f);
    ASSERT_TRUE(shown);
    ASSERT_GT(pixel(*shown, column_x(20), cell_row(0)).a, 0);

    ASSERT_TRUE(show(one_band(20).with_value(wire::OPACITY_INDEX, 0.0f)));
    shown = drawn(*r, false, 0.24f);
    ASSERT_TRUE(shown);
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x)
            ASSERT_EQ(pixel(*shown, x, y), Rgba{}) << x << ", " << y;
}

TEST_F(MetalRendererPixelsTest, DimmingWashesTheWholeDrawable) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(one_band(20)));
    plat::ImageRef shown = drawn(*r, false, 0.0f);
    ASSERT_TRUE(shown);
    EXPECT_EQ(pixel(*shown, 5, 0), Rgba{});
    EXPECT_EQ(pixel(*shown, column_x(40), cell_row(0)), Rgba{});

    shown = drawn(*r, false, 0.24f);
    ASSERT_TRUE(shown);
    // Black at 24 % everywhere the effect does not draw, the top rows included.
    const Rgba wash{0, 0, 0, 61};
    EXPECT_EQ(pixel(*shown, 5, 0), wash);
    EXPECT_EQ(pixel(*shown, W - 1, 0), wash);
    EXPECT_EQ(pixel(*shown, column_x(40), cell_row(0)), wash);
    // 0.5 is drawn as 0.24.
    shown = drawn(*r, false, 0.5f);
    ASSERT_TRUE(shown);
    EXPECT_EQ(pixel(*shown, 5, 0), wash);
}

TEST_F(MetalRendererPixelsTest, MissingPackagesDrawTheBasePipeline) {
    // A bundle with the default library only.
    cantovela::testing::TempDir dir("renderer-bundle");
    const auto bundle = dir.path() / "CantovelaWallpaperExtension.appex";
    const auto resources = bundle / "Contents" / "Resources";
    std::filesystem::create_directories(resources / "Effects");
    std::filesystem::copy_file(std::filesystem::path(CANTOVELA_EXTENSION_BUNDLE) /
                                   "Contents/Resources/default.metallib",
                               resources / "default.metallib");
    plat::Bundle::setMainForTesting(bundle);

    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(one_band(20)));
    plat::ImageRef shown = drawn(*r, false, 0.24f);
    ASSERT_TRUE(shown);
    EXPECT_EQ(r->pipelines().slot_state(metal::EffectSlot::ClassicSpectrum),
              metal::BundledPipelines::SlotState::Failed);
    // Only the wash: no band anywhere.
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x)
            ASSERT_EQ(pixel(*shown, x, y), (Rgba{0, 0, 0, 61})) << x << ", " << y;
    shown = drawn(*r, false, 0.0f);
    ASSERT_TRUE(shown);
    EXPECT_EQ(pixel(*shown, column_x(20), cell_row(0)), Rgba{});
}

TEST_F(MetalRendererPixelsTest, ExportedCreateDrawsOnTheDefaultDevice) {
    const void* null_handle = tg_wallpaper_metal_create(layer_.get(), 0, 64, 2);
    EXPECT_EQ(null_handle, nullptr);
    void* handle = tg_wallpaper_metal_create(layer_.get(), WIDTH, HEIGHT, SCALE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(layer_->device(), device_);
    // Its frames come from the process's feed, which holds no permit here:
    // nothing to draw, and nothing is drawn.
    EXPECT_TRUE(tg_wallpaper_metal_draw(handle, false, nullptr, 0, 0.24f));
    EXPECT_FALSE(layer_->shownFrame().image);
    EXPECT_TRUE(tg_wallpaper_metal_resize(handle, 300, 80));
    EXPECT_TRUE(tg_wallpaper_metal_retire_drawables(handle));
    EXPECT_EQ(layer_->device(), nullptr);
    tg_wallpaper_metal_destroy(handle);
}

// Runs in a child whose VK_DRIVER_FILES names no driver (see below).
TEST(MetalRendererNoDriverTest, DISABLED_CreateWithoutADriverGivesNull) {
    plat::Bundle::setMainForTesting(std::filesystem::path(CANTOVELA_EXTENSION_BUNDLE));
    auto layer = plat::MetalLayer::make();
    layer->setDrawableSize({512, 128});
    EXPECT_EQ(tg_wallpaper_metal_create(layer.get(), 256, 64, 2), nullptr);
    EXPECT_EQ(plat::gpu::defaultDevice(), nullptr);
    EXPECT_EQ(layer->device(), nullptr);
}

TEST(MetalRendererNoDriverTest, CreateReturnsNullWithoutAUsableDriver) {
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VK_DRIVER_FILES=", 16) != 0 && std::strncmp(*e, "VK_ICD_FILENAMES=", 17) != 0)
            environment.emplace_back(*e);
    environment.emplace_back("VK_DRIVER_FILES=/nonexistent/cantovela/no_icd.json");
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=MetalRendererNoDriverTest.DISABLED_CreateWithoutADriverGivesNull";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};

    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's create did not return null";
}

TEST_F(MetalRendererPixelsTest, AHeldFrameDrawnOnceReachesTheRemoteContextWithoutACommit) {
    // The layer in a tree that a remote context shows, published before any
    // frame was drawn and never again.
    auto root = plat::Layer::make();
    plat::Transaction::begin();
    root->setFrame(plat::Rect(0, 0, WIDTH, HEIGHT));
    layer_->setFrame(root->bounds());
    root->addSublayer(layer_);
    plat::Transaction::commit();
    auto context = plat::RemoteContext::create({SCALE, std::nullopt});
    ASSERT_TRUE(context);
    context->setLayer(root);
    context->drain();
    auto file = plat::RemoteContext::surfaceFile(context->contextId());
    ASSERT_TRUE(file);
    auto view = plat::RemoteContextView::map(std::move(*file));
    ASSERT_TRUE(view);
    // The bottom cell of band 20 as the context shows it.
    const auto lit = [&] {
        auto frame = view->copyFrontBuffer();
        if (!frame || frame->width != W || frame->height != H) return false;
        return frame->pixels[(cell_row(0) * W + column_x(20)) * 4 + 3] > 200;
    };
    EXPECT_FALSE(lit());

    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(one_band(20).with_held(true)));
    ASSERT_TRUE(r->draw(false, nullptr, 0, 0.0f));
    plat::gpu::waitUntilIdle(*device_);
    ASSERT_TRUE(layer_->shownFrame().image);
    EXPECT_TRUE(cantovela::testing::eventually(lit));

    // The same held frame again submits nothing; the context keeps it.
    context->drain();
    const std::uint64_t sequence = view->sequence();
    ASSERT_TRUE(r->draw(false, nullptr, 0, 0.0f));
    EXPECT_EQ(r->in_flight(), 0u);
    context->drain();
    EXPECT_EQ(view->sequence(), sequence);
    EXPECT_TRUE(lit());
    context->setLayer(nullptr);
}

} // namespace
} // namespace cantovela::wallpaper_runtime::testing
