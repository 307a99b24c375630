#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/background/wallpaper_glass_texture.hpp"
#include "extension/card/card_values.hpp"
#include "extension/card/music_glass_layer.hpp"
#include "extension/card/music_glass_optics.hpp"
#include "platform/graphics/path.hpp"

namespace {

namespace optics = cantovela::card::MusicGlassOptics;
using cantovela::background::WallpaperGlassFrame;
using cantovela::background::WallpaperGlassTexture;
using cantovela::card::MusicGlassLayer;
using plat::Color;
using plat::ImageRef;
using plat::Rect;

using cantovela::testing::card_values::kInf;
using cantovela::testing::card_values::kNaN;

// Byte of the height map at column i, row j (row 0 at the top).
int heightAt(const optics::Maps& m, int i, int j) {
    const ImageRef img = m.height.sourceImage();
    return img->row(static_cast<std::size_t>(j))[i];
}

// Red, green, blue, alpha of the bevel map at column i, row j.
std::array<int, 4> bevelAt(const optics::Maps& m, int i, int j) {
    const std::uint8_t* p = m.bevel->row(static_cast<std::size_t>(j)) + i * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(MusicGlassOptics, InvalidSizesGiveNoMaps) {
    const std::uint64_t before = optics::renderCount();
    const double bad[][3] = {{0, 100, 1},      {-1, 100, 1},    {kInf, 100, 1}, {kNaN, 100, 1},
                             {100, 0, 1},      {100, kInf, 1},  {100, 100, 0},  {100, 100, -1},
                             {100, 100, kInf}, {100, 100, kNaN}};
    for (const auto& s : bad) {
        for (bool clear : {true, false}) {
            EXPECT_FALSE(optics::maps(s[0], s[1], s[2], clear)) << s[0] << " x " << s[1] << " unit " << s[2];
            EXPECT_FALSE(optics::geometry(s[0], s[1], s[2], clear));
        }
    }
    EXPECT_EQ(optics::renderCount(), before);
}

TEST(MusicGlassOptics, ATallNarrowPanelIsRefusedAbove8192PixelsASide) {
    // Only the width is bounded to 512 pixels; the height follows the width's
    // scale. 100 points wide is 0.75 pixel per point.
    const std::uint64_t before = optics::renderCount();
    EXPECT_FALSE(optics::maps(100, 20000, 1, true));
    EXPECT_FALSE(optics::maps(1e-6, 1e6, 1, false));
    EXPECT_FALSE(optics::geometry(100, 10923, 1, true)); // ceil(8192.25) = 8193
    EXPECT_EQ(optics::renderCount(), before);

    const auto g = optics::geometry(100, 10922, 1, true); // ceil(8191.5) = 8192
    ASSERT_TRUE(g);
    EXPECT_EQ(g->height, 8192);
    // A wide panel is scaled down to 512 pixels and stays well inside.
    ASSERT_TRUE(optics::geometry(100000, 100000, 1, true));
    EXPECT_EQ(optics::geometry(100000, 100000, 1, true)->height, 512);
}

TEST(MusicGlassOptics, MapSizesAndConstants) {
    struct Case {
        double w, h, unit;
        bool clear;
        int W, H;
        double scale, radius, bevel, ridge, ridge2;
    };
    const Case cases[] = {
        {400, 160, 1, true, 300, 120, 0.75, 13.5, 6.75, 0.75, 1.65},
        {400, 160, 1, false, 300, 120, 0.75, 13.5, 4.5, 0.75, 1.65},
        {1024, 200, 1, true, 512, 100, 0.5, 9, 4.5, 0.7, 1.1},
        {400, 20, 1, false, 300, 15, 0.75, 7.5, 4.5, 0.75, 1.65},        // radius limited by half the height
        {400, 160, 0.2, true, 300, 120, 0.75, 2.7, 2, 0.7, 0.33},        // bevel at least 2 pixels
        {400.5, 160.2, 1, true, 301, 121, 0.75, 13.5, 6.75, 0.75, 1.65}, // sizes round up
    };
    for (const Case& c : cases) {
        const auto g = optics::geometry(c.w, c.h, c.unit, c.clear);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->width, c.W);
        EXPECT_EQ(g->height, c.H);
        EXPECT_DOUBLE_EQ(g->scale, c.scale);
        EXPECT_NEAR(g->cornerRadius, c.radius, 1e-12);
        EXPECT_NEAR(g->bevelWidth, c.bevel, 1e-12);
        EXPECT_NEAR(g->ridgeWidth, c.ridge, 1e-12);
        EXPECT_NEAR(g->secondRidgeDepth, c.ridge2, 1e-12);

        const auto m = optics::maps(c.w, c.h, c.unit, c.clear);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->height.extent(), Rect(0, 0, c.W, c.H));
        const ImageRef h = m->height.sourceImage();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->format(), plat::PixelFormat::gray8);
        EXPECT_EQ(h->width(), std::size_t(c.W));
        EXPECT_EQ(h->height(), std::size_t(c.H));
        EXPECT_EQ(m->bevel->format(), plat::PixelFormat::rgba8Premultiplied);
        EXPECT_EQ(m->bevel->width(), std::size_t(c.W));
        EXPECT_EQ(m->bevel->height(), std::size_t(c.H));
    }
}

TEST(MusicGlassOptics, HeightRisesFromTheRimToFullOneBevelInside) {
    // 1024 x 200 frosted at unit 1: 512 x 100 pixels, bevel width 3, so the
    // centre of column 1 lies at half the bevel width on the left rim.
    const auto m = optics::maps(1024, 200, 1, false);
    ASSERT_TRUE(m);
    EXPECT_EQ(heightAt(*m, 0, 0), 0); // corner, outside the rounding
    EXPECT_EQ(heightAt(*m, 511, 99), 0);
    EXPECT_EQ(heightAt(*m, 256, 50), 255); // interior
    EXPECT_EQ(heightAt(*m, 3, 49), 255);   // one bevel width inside
    EXPECT_EQ(heightAt(*m, 1, 49), 128);   // half the bevel: 127.5 rounds up
    EXPECT_EQ(heightAt(*m, 510, 49), 128); // the same on the right
    EXPECT_EQ(heightAt(*m, 256, 1), 128);  // and at the top
    // The outside of the rounded corners stays 0 and the bevel map is empty there.
    const auto b = bevelAt(*m, 0, 0);
    EXPECT_EQ(b, (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(MusicGlassOptics, BevelIsBrightestAlongTheTopAndLeftRims) {
    for (bool clear : {true, false}) {
        const auto m = optics::maps(400, 160, 1, clear);
        ASSERT_TRUE(m);
        const int W = 300, H = 120;
        // Brightest highlight (blue byte = 255 x highlight) within 5 pixels of
        // each rim, away from the corners.
        int top = 0, bottom = 0, left = 0, right = 0;
        for (int d = 0; d < 5; ++d) {
            for (int k = 30; k < W - 30; ++k) {
                top = std::max(top, bevelAt(*m, k, d)[2]);
                bottom = std::max(bottom, bevelAt(*m, k, H - 1 - d)[2]);
            }
            for (int k = 30; k < H - 30; ++k) {
                left = std::max(left, bevelAt(*m, d, k)[2]);
                right = std::max(right, bevelAt(*m, W - 1 - d, k)[2]);
            }
        }
        EXPECT_GT(top, bottom) << clear;
        EXPECT_GT(left, right) << clear;
        EXPECT_GT(top, right) << clear;
        EXPECT_GT(top, 100) << clear;
        // Premultiplied: no colour byte above alpha; a faint blue-white tint.
        for (int j = 0; j < H; j += 3)
            for (int i = 0; i < W; i += 3) {
                const auto p = bevelAt(*m, i, j);
                ASSERT_LE(p[2], p[3]);
                ASSERT_LE(p[0], p[1]);
                ASSERT_LE(p[1], p[2]);
            }
        // Deep inside there is nothing.
        EXPECT_EQ(bevelAt(*m, 150, 60), (std::array<int, 4>{0, 0, 0, 0}));
    }
}

TEST(MusicGlassOptics, ClearGlassHasADarkBandAlongTheBottomRim) {
    // Darkening = alpha minus the highlight, down the middle column from the
    // bottom rim inwards. At unit 2 and 0.75 pixel per point the band lies
    // 2.2 units (3.3 pixels) deep.
    auto deepestShade = [](bool clear) {
        const auto m = optics::maps(400, 160, 2, clear);
        const int H = 120;
        int bestDepth = -1, best = -1;
        for (int d = 0; d < 10; ++d) {
            const auto p = bevelAt(*m, 150, H - 1 - d);
            const int shade = p[3] - p[2];
            if (shade > best) {
                best = shade;
                bestDepth = d;
            }
        }
        return bestDepth;
    };
    EXPECT_EQ(deepestShade(true), 3);  // pixel centre 3.5 deep, nearest to 3.3
    EXPECT_EQ(deepestShade(false), 0); // frosted: darkest right at the rim

    // The top rim of clear glass has no such band: its darkening is nil.
    const auto m = optics::maps(400, 160, 2, true);
    for (int d = 0; d < 10; ++d) {
        const auto p = bevelAt(*m, 150, d);
        EXPECT_EQ(p[3], p[2]) << d;
    }
}

TEST(MusicGlassOptics, CachesTheEightMostRecentlyAddedSizes) {
    // Sizes no other test asks for.
    auto ask = [](int i) { return optics::maps(700 + i, 50, 1, true); };
    std::uint64_t renders = optics::renderCount();

    const auto first = ask(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(optics::renderCount(), ++renders);
    const auto again = ask(0);
    EXPECT_EQ(optics::renderCount(), renders); // served from the cache
    EXPECT_EQ(again->bevel, first->bevel);
    EXPECT_TRUE(again->height.isSame(first->height));
    // The material is part of the key.
    ASSERT_TRUE(optics::maps(700, 50, 1, false));
    EXPECT_EQ(optics::renderCount(), ++renders);

    for (int i = 1; i <= 7; ++i)
        ASSERT_TRUE(ask(i));
    renders += 7;
    EXPECT_EQ(optics::renderCount(), renders);
    // Nine sizes were added: the first is gone and renders again.
    const auto third = ask(0);
    EXPECT_EQ(optics::renderCount(), ++renders);
    EXPECT_NE(third->bevel, first->bevel);
    // A lookup does not refresh an entry's age: the frosted 700 (second
    // added) was evicted by the re-added first; the third added is still in.
    ASSERT_TRUE(ask(1));
    EXPECT_EQ(optics::renderCount(), renders);
    ASSERT_TRUE(optics::maps(700, 50, 1, false));
    EXPECT_EQ(optics::renderCount(), ++renders);
}

TEST(MusicGlassOptics, ConcurrentCallersRenderAKeyOnce) {
    const std::uint64_t before = optics::renderCount();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<ImageRef> bevels(6);
    for (std::size_t t = 0; t < bevels.size(); ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < int(bevels.size()))
                std::this_thread::yield();
            bevels[t] = optics::maps(613, 211, 1.05, false)->bevel;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(optics::renderCount(), before + 1);
    for (const ImageRef& b : bevels)
        EXPECT_EQ(b, bevels[0]);
}

// ---- the glass layer ----

TEST(MusicGlassLayer, BuildsTheLayerTree) {
    const MusicGlassLayer glass(false, 1.1, 2);
    ASSERT_EQ(glass.layer->sublayers().size(), 1u);
    EXPECT_EQ(glass.layer->sublayers()[0], glass.body);
    ASSERT_EQ(glass.body->sublayers().size(), 1u);
    EXPECT_EQ(glass.body->sublayers()[0], glass.surface);
    const auto& inSurface = glass.surface->sublayers();
    ASSERT_EQ(inSurface.size(), 3u);
    EXPECT_EQ(inSurface[0], glass.protection);
    EXPECT_EQ(inSurface[1], glass.sheen);
    EXPECT_EQ(inSurface[2], glass.bevel);

    EXPECT_EQ(glass.layer->contentsScale(), 2);
    EXPECT_EQ(glass.body->contentsScale(), 2);
    EXPECT_EQ(glass.surface->contentsScale(), 2);
    EXPECT_EQ(glass.bevel->contentsScale(), 2);
    EXPECT_TRUE(glass.layer->allowsGroupOpacity());
    EXPECT_TRUE(glass.surface->masksToBounds());
    EXPECT_EQ(glass.body->shadowColor(), Color::black());
    EXPECT_EQ(glass.bevel->contentsGravity(), plat::ContentsGravity::resize);

    EXPECT_NEAR(glass.body->shadowRadius(), 13.2, 1e-12);
    EXPECT_NEAR(glass.body->shadowOffset().height, -3.3, 1e-12);
    EXPECT_EQ(glass.body->shadowOffset().width, 0);
    EXPECT_NEAR(glass.surface->cornerRadius(), 19.8, 1e-12);

    EXPECT_EQ(glass.protection->startPoint(), plat::Point(0, 0.5));
    EXPECT_EQ(glass.protection->endPoint(), plat::Point(1, 0.5));
    EXPECT_EQ(glass.protection->locations(), (std::vector<double>{0, 0.22, 0.4, 1}));
    EXPECT_EQ(glass.sheen->startPoint(), plat::Point(0.15, 1));
    EXPECT_EQ(glass.sheen->endPoint(), plat::Point(0.85, 0));
    EXPECT_EQ(glass.sheen->colors(),
              (std::vector<Color>{Color::white(0.18), Color::white(0.075), Color::white(0.015)}));
    EXPECT_EQ(glass.sheen->locations(), (std::vector<double>{0, 0.42, 1}));
}

TEST(MusicGlassLayer, AppearanceByMaterialAndBackdrop) {
    struct Case {
        bool desktop, light;
        float opacity, shadow;
        bool gradientsHidden;
        Color surface;
        double g, l;
    };
    const Case cases[] = {
        {true, false, 1.0f, 0, true, Color::gray(0, 0.04), 0, 0.055},
        {true, true, 1.0f, 0, true, Color::gray(1, 0.04), 1, 0.08},
        {false, false, 0.6f, 0.14f, false, Color::white(0.035), 0, 0.055},
        {false, true, 0.6f, 0.14f, false, Color::white(0.035), 1, 0.08},
    };
    for (const Case& c : cases) {
        MusicGlassLayer glass(c.desktop, 1, 1);
        glass.applyAppearance(c.light);
        EXPECT_EQ(glass.layer->opacity(), c.opacity);
        EXPECT_EQ(glass.body->shadowOpacity(), c.shadow);
        EXPECT_EQ(glass.protection->isHidden(), c.gradientsHidden);
        EXPECT_EQ(glass.sheen->isHidden(), c.gradientsHidden);
        EXPECT_EQ(glass.surface->backgroundColor(), c.surface);
        const auto& colours = glass.protection->colors();
        ASSERT_EQ(colours.size(), 4u);
        const double alphas[] = {0.02, c.l, c.l, 0.44 * c.l};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(colours[i].space, plat::ColorSpace::genericGray);
            EXPECT_EQ(colours[i].red, c.g);
            EXPECT_NEAR(colours[i].alpha, alphas[i], 1e-12);
        }
    }
    // Frosted glass on a light backdrop: protection white at 0.02, 0.08,
    // 0.08, 0.0352.
    MusicGlassLayer frosted(false, 1, 1);
    frosted.applyAppearance(true);
    EXPECT_NEAR(frosted.protection->colors()[3].alpha, 0.0352, 1e-12);
}

TEST(MusicGlassLayer, LayoutPlacesThePanelAndItsBevel) {
    MusicGlassLayer glass(true, 1, 2);
    glass.layout(Rect(30, 40, 400, 160), true);
    EXPECT_EQ(glass.layer->frame(), Rect(30, 40, 400, 160));
    const Rect bounds = glass.layer->bounds();
    EXPECT_EQ(bounds, Rect(0, 0, 400, 160));
    EXPECT_EQ(glass.layer->cornerRadius(), 18);
    EXPECT_EQ(glass.body->cornerRadius(), 18);
    for (const plat::LayerRef& l : {glass.body, glass.surface, plat::LayerRef(glass.protection),
                                    plat::LayerRef(glass.sheen), glass.bevel})
        EXPECT_EQ(l->frame(), bounds);
    EXPECT_EQ(glass.protection->locations(), (std::vector<double>{0, 0.22, 0.4, 1}));

    const auto maps = optics::maps(400, 160, 1, true);
    EXPECT_EQ(glass.bevel->contents(), maps->bevel);
    const plat::Path shadow = plat::Path::roundedRect(bounds, 18, 18);
    EXPECT_EQ(glass.layer->shadowPath(), shadow);
    EXPECT_EQ(glass.body->shadowPath(), shadow);

    glass.layout(Rect(0, 0, 300, 120), false);
    EXPECT_EQ(glass.protection->locations(), (std::vector<double>{0, 0.01, 0.08, 1}));
    EXPECT_EQ(glass.bevel->contents(), optics::maps(300, 120, 1, true)->bevel);

    // A panel too tall for a bounded map shows no bevel.
    glass.layout(Rect(0, 0, 100, 20000), false);
    EXPECT_FALSE(glass.bevel->contents());
    // Nor does an empty one.
    glass.layout(Rect(0, 0, 0, 100), false);
    EXPECT_FALSE(glass.bevel->contents());
}

class GlassTextureOnLayer : public ::testing::Test {
  protected:
    static ImageRef poster() {
        std::vector<std::uint8_t> bytes(64 * 64 * 4);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            bytes[i] = static_cast<std::uint8_t>(i / 4 % 64 * 4);
            bytes[i + 1] = 120;
            bytes[i + 2] = static_cast<std::uint8_t>(i / 256 * 4);
            bytes[i + 3] = 255;
        }
        return *plat::Image::make(64, 64, plat::PixelFormat::rgba8Premultiplied, std::move(bytes));
    }
    ImageRef image = poster();
    WallpaperGlassFrame backdrop{plat::filters::FilterImage::fromImage(image), image, 0,
                                 Rect(0, 0, 1280, 1280)};
};

TEST_F(GlassTextureOnLayer, ClearGlassDimsTheBevelWithoutATexture) {
    MusicGlassLayer glass(true, 1, 1);
    glass.layout(Rect(100, 100, 400, 160), true);
    glass.updateTexture(std::nullopt, std::nullopt);
    EXPECT_FALSE(glass.surface->contents());
    EXPECT_EQ(glass.bevel->opacity(), 0.45f);

    glass.updateTexture(backdrop, std::nullopt);
    ASSERT_TRUE(glass.surface->contents());
    EXPECT_EQ(glass.surface->contents()->width(), 300u);
    EXPECT_EQ(glass.bevel->opacity(), 1.0f);

    // A region outside the backdrop clears the texture again.
    glass.updateTexture(backdrop, Rect(1200, 100, 400, 160));
    EXPECT_FALSE(glass.surface->contents());
    EXPECT_EQ(glass.bevel->opacity(), 0.45f);

    // Frosted glass keeps its bevel at full strength either way.
    MusicGlassLayer frosted(false, 1, 1);
    frosted.layout(Rect(100, 100, 400, 160), true);
    frosted.updateTexture(std::nullopt, std::nullopt);
    EXPECT_FALSE(frosted.surface->contents());
    EXPECT_EQ(frosted.bevel->opacity(), 1.0f);
}

TEST_F(GlassTextureOnLayer, ClearGlassSeesTheUnitThroughTheCardTransform) {
    // The card is drawn at twice its size: on clear glass the texture's unit
    // doubles with it; frosted glass keeps its own unit.
    const Rect onScreen(100, 100, 800, 320);
    for (bool clear : {true, false}) {
        MusicGlassLayer glass(clear, 1.2, 1);
        glass.layout(Rect(50, 50, 400, 160), true);
        glass.updateTexture(backdrop, onScreen);
        WallpaperGlassTexture reference;
        const ImageRef expected = reference.image(backdrop, onScreen, clear ? 2.4 : 1.2, clear);
        const ImageRef shown = glass.surface->contents();
        ASSERT_TRUE(expected && shown);
        ASSERT_EQ(shown->pixels().size(), expected->pixels().size());
        EXPECT_TRUE(std::equal(shown->pixels().begin(), shown->pixels().end(), expected->pixels().begin()))
            << clear;
    }
}

} // namespace
