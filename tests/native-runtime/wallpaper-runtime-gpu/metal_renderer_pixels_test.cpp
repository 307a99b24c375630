// The renderer on lavapipe with the bundle's shaders and packages: what the
// layer shows after a draw, read back pixel by pixel, and what a remote
// context showing the layer draws; and create without a usable driver, in a
// child of this program.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main-app-sim/lib/generator.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "native-runtime/wallpaper-runtime/metal_renderer_gpu_rig.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/graphics/transaction.hpp"
#include "render-spectrum/in_context.hpp"

extern char** environ;

namespace cantovela::wallpaper_runtime::testing {
namespace {

class MetalRendererPixelsTest : public GpuRendererTest {
  protected:
    // Shows the simulated main application's frame of a style at t seconds;
    // answers the mirror argument of the draw that shows it (none when the
    // frame never arrived).
    std::optional<bool> show_generated(std::uint8_t style, double t) {
        sim::Delivery d;
        d.values = sim::generated_values(t, style);
        if (!show(d)) return std::nullopt;
        return feed().latest_frame()->reserves_mirror();
    }
};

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

constexpr std::uint8_t STYLES[] = {sim::STYLE_GLASS_WAVE, sim::STYLE_SILK_RIBBONS,
                                   sim::STYLE_CLASSIC_SPECTRUM, sim::STYLE_FLOATING_NOTES,
                                   sim::STYLE_LIGHT_TRACE};

TEST_F(MetalRendererPixelsTest, ColourNeverExceedsAlphaInAnyStyle) {
    std::array<float, 64> luminance;
    for (std::size_t i = 0; i < 64; ++i)
        luminance[i] = static_cast<float>(i) / 63.0f;
    for (std::uint8_t style : STYLES) {
        for (float dimming : {0.0f, 0.24f}) {
            SCOPED_TRACE(std::to_string(style) + " at dimming " + std::to_string(dimming));
            auto r = make();
            ASSERT_TRUE(r);
            const std::optional<bool> mirror = show_generated(style, 2.5);
            ASSERT_TRUE(mirror);
            const plat::ImageRef shown = drawn(*r, *mirror, dimming, luminance.data(), luminance.size());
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

// The mean of each row's colour channels.
std::vector<double> row_means(const plat::Image& image) {
    std::vector<double> means(image.height());
    for (std::size_t y = 0; y < image.height(); ++y) {
        double sum = 0;
        for (std::size_t x = 0; x < image.width(); ++x) {
            const Rgba p = pixel(image, x, y);
            sum += p.r + p.g + p.b;
        }
        means[y] = sum / (3.0 * static_cast<double>(image.width()));
    }
    return means;
}

// Each style with the strongest wash as the wallpaper shows it, over a flat
// mid-grey: neither the drawable's top edge nor its bottom edge shows as a
// step between the rows either side of it, and the rows the effect draws in
// are still darkened by the wash. The drawable is shaped like a display's
// spectrum band rather than the other tests' small one.
TEST_F(MetalRendererPixelsTest, TheWashShowsNoEdgeOfTheDrawableInAnyStyle) {
    constexpr float BAND_WIDTH = 480, BAND_HEIGHT = 160; // points
    constexpr auto ROWS = static_cast<std::size_t>(BAND_HEIGHT * SCALE);
    constexpr double GREY = 128; // levels
    constexpr double MAX_STEP = 1.5;
    // What the strongest wash takes off a bare mid-grey.
    constexpr double FULL_WASH = MAX_DIMMING * GREY;
    for (std::uint8_t style : STYLES) {
        SCOPED_TRACE("style " + std::to_string(style));
        auto r = make(BAND_WIDTH, BAND_HEIGHT);
        ASSERT_TRUE(r);
        const std::optional<bool> mirror = show_generated(style, 3.0);
        ASSERT_TRUE(mirror);
        // The row means of the effect alone and with the strongest wash.
        std::vector<double> plain, dimmed;
        std::size_t top = 0;
        for (float dimming : {0.0f, MAX_DIMMING}) {
            ASSERT_TRUE(drawn(*r, *mirror, dimming));
            auto context =
                tools::in_context(layer_, BAND_WIDTH, BAND_HEIGHT, SCALE, plat::Color::rgb(0.5, 0.5, 0.5));
            ASSERT_TRUE(context) << context.error().debugDescription();
            ASSERT_EQ(context->rows, ROWS);
            ASSERT_EQ(context->picture->height(), 2 * ROWS);
            (dimming > 0 ? dimmed : plain) = row_means(*context->picture);
            top = context->top;
        }
        ASSERT_GT(top, 0u);
        const std::size_t bottom = top + ROWS - 1;
        EXPECT_NEAR(dimmed[top - 1], GREY, 0.5) << "the background above";
        EXPECT_NEAR(dimmed[bottom + 1], GREY, 0.5) << "the background below";
        EXPECT_LE(std::abs(dimmed[top - 1] - dimmed[top]), MAX_STEP) << "the top edge";
        EXPECT_LE(std::abs(dimmed[bottom + 1] - dimmed[bottom]), MAX_STEP) << "the bottom edge";

        // The rows the effect draws in: darkened by the wash, on average by
        // well over a third of the full wash and somewhere almost by all of it.
        double sum = 0, most = 0;
        std::size_t effect_rows = 0;
        for (std::size_t y = top; y <= bottom; ++y) {
            if (std::abs(plain[y] - GREY) <= 0.5) continue;
            const double darkening = plain[y] - dimmed[y];
            EXPECT_GE(darkening, 0.0) << "row " << y - top;
            sum += darkening;
            most = std::max(most, darkening);
            ++effect_rows;
        }
        ASSERT_GT(effect_rows, ROWS / 4) << "the effect drew (almost) nothing";
        EXPECT_GE(sum / static_cast<double>(effect_rows), 0.4 * FULL_WASH);
        EXPECT_GE(most, 0.8 * FULL_WASH);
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

// Column x of a frame drawn with the strongest wash, where nothing but the
// wash is drawn: black throughout, rising from nothing at the top row to the
// full 24 % at row `full` and easing back to nothing at the bottom row.
void expect_wash_column(const plat::Image& shown, std::size_t x, std::size_t full) {
    EXPECT_LE(pixel(shown, x, 0).a, 1);
    EXPECT_EQ(pixel(shown, x, full), (Rgba{0, 0, 0, 61}));
    EXPECT_LE(pixel(shown, x, H - 1).a, 1);
    for (std::size_t y = 0; y + 1 < H; ++y) {
        const Rgba p = pixel(shown, x, y), below = pixel(shown, x, y + 1);
        ASSERT_EQ(p.r + p.g + p.b, 0) << x << ", " << y << " " << p;
        if (y < full) {
            ASSERT_LE(p.a, below.a) << x << ", " << y;
        } else {
            ASSERT_GE(p.a, below.a) << x << ", " << y;
        }
    }
}

TEST_F(MetalRendererPixelsTest, DimmingWashesTheDrawableFadingToItsEdges) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(one_band(20)));
    const std::size_t top = scissor_top(*feed().latest_frame());
    ASSERT_GT(top, 0u);
    plat::ImageRef shown = drawn(*r, false, 0.0f);
    ASSERT_TRUE(shown);
    EXPECT_EQ(pixel(*shown, 5, top - 1), Rgba{});
    EXPECT_EQ(pixel(*shown, column_x(40), cell_row(5)), Rgba{});

    // Black at 24 % beside the bar, fading out towards both edges; the whole
    // drawable is shaded, above the undimmed draw's scissor too.
    shown = drawn(*r, false, 0.24f);
    ASSERT_TRUE(shown);
    for (std::size_t x : {std::size_t(5), column_x(40), W - 1})
        expect_wash_column(*shown, x, cell_row(5));
    EXPECT_GT(pixel(*shown, 5, top - 1).a, 0);
    // 0.5 is drawn as 0.24.
    shown = drawn(*r, false, 0.5f);
    ASSERT_TRUE(shown);
    EXPECT_EQ(pixel(*shown, column_x(40), cell_row(5)), (Rgba{0, 0, 0, 61}));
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
    // Only the wash: the same in every column, no band anywhere.
    expect_wash_column(*shown, 0, cell_row(5));
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 1; x < W; ++x)
            ASSERT_EQ(pixel(*shown, x, y), pixel(*shown, 0, y)) << x << ", " << y;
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
