/*
 * Tests WallpaperGlassTexture, which renders the glass backdrop for a region of points out of a
 * WallpaperGlassFrame, and the frame's luminancePercentiles. Test images are built pixel by pixel
 * and mostly drawn larger than their pixel size, so a region in points maps to known image pixels.
 * The texture tests check the output size at the work scale, that the picture behind the region
 * comes through, and that one image is served until an input changes. They also check that refused
 * inputs empty that cache without rendering. The percentile tests trace which sorted samples
 * become low, median and high.
 */
#include "extension/background/wallpaper_glass_texture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/card/music_glass_optics.hpp"

namespace {

using cantovela::background::LuminancePercentiles;
using cantovela::background::pixelLuminance;
using cantovela::background::WallpaperGlassFrame;
using cantovela::background::WallpaperGlassTexture;
using plat::AffineTransform;
using plat::ImageRef;
using plat::Rect;
using plat::filters::FilterImage;

using Rgba = std::array<int, 4>;

// Builds a premultiplied RGBA image from f(x, y), so f must return premultiplied values. That
// holds here because every colour used is either opaque or all zero. The colour space only tags
// the bytes.
ImageRef makeImage(std::size_t w, std::size_t h, const std::function<Rgba(std::size_t, std::size_t)>& f,
                   plat::ColorSpace space = plat::ColorSpace::sRGB) {
    std::vector<std::uint8_t> bytes(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const Rgba p = f(x, y);
            for (int c = 0; c < 4; ++c)
                bytes[(y * w + x) * 4 + c] = static_cast<std::uint8_t>(p[c]);
        }
    return *plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(bytes), 0, space);
}

ImageRef uniform(std::size_t w, std::size_t h, Rgba colour, plat::ColorSpace space = plat::ColorSpace::sRGB) {
    return makeImage(
        w, h, [&](auto, auto) { return colour; }, space);
}

// A poster frame: the image drawn into `drawn`, identified by the image.
WallpaperGlassFrame posterFrame(const ImageRef& image, const Rect& drawn) {
    // The frame has revision 0 and uses the image itself as its identity, so two frames built from
    // one image share it.
    return WallpaperGlassFrame{FilterImage::fromImage(image), image, 0, drawn};
}

// Returns the channels in buffer order, which for rgba8Premultiplied is R, G, B, A.
Rgba pixel(const ImageRef& img, std::size_t x, std::size_t y) {
    const std::uint8_t* p = img->row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// A picture with left half red and right half blue, some structure in it.
ImageRef halves(std::size_t w, std::size_t h) {
    // shade runs from 0 to 39 along diagonals, so each half has texture: red 200-239 on the left
    // and blue 200-239 on the right, switching at x = w / 2.
    return makeImage(w, h, [w](std::size_t x, std::size_t y) {
        const int shade = int((x + 3 * y) % 40);
        return x < w / 2 ? Rgba{200 + shade, 20, 20, 255} : Rgba{20, 20, 200 + shade, 255};
    });
}

// The 300 x 100 poster is drawn into 1200 x 400 points, four points per pixel, so the red and blue
// halves meet at x = 600 points. gtest builds a new fixture, and with it an empty texture, for
// each test.
class GlassTexture : public ::testing::Test {
  protected:
    ImageRef poster = halves(300, 100);
    WallpaperGlassFrame frame = posterFrame(poster, Rect(0, 0, 1200, 400));
    WallpaperGlassTexture texture;
};

// Expected sizes follow the scale in each comment. 1000 x 200 at 0.512 is 512 x 102.4, which comes
// out as 103 rows. 400 x 160 and 40 x 20 at 0.75 give 300 x 120 and 30 x 15. Both materials must
// give the same size and premultiplied RGBA output.
TEST_F(GlassTexture, RendersTheRegionAtTheWorkScale) {
    struct Case {
        Rect region;
        std::size_t width, height;
    };
    const Case cases[] = {
        {Rect(100, 100, 1000, 200), 512, 103}, // scale 0.512
        {Rect(100, 100, 400, 160), 300, 120},  // scale 0.75
        {Rect(10, 10, 40, 20), 30, 15},
    };
    for (bool clear : {true, false}) {
        for (const Case& c : cases) {
            const ImageRef img = texture.image(frame, c.region, 1, clear);
            ASSERT_TRUE(img) << c.region.width();
            EXPECT_EQ(img->width(), c.width);
            EXPECT_EQ(img->height(), c.height);
            EXPECT_EQ(img->format(), plat::PixelFormat::rgba8Premultiplied);
        }
    }
}

TEST_F(GlassTexture, ShowsThePartOfTheBackdropBehindTheRegion) {
    // Both materials: the left half is red, the right half blue, and the
    // output is opaque.
    for (bool clear : {true, false}) {
        // The left region spans x 100-400 and the right one x 800-1100, both well away from the
        // boundary at 600. Blur and refraction near that edge therefore cannot break the channel
        // thresholds. Every seventh pixel in each direction is checked.
        const ImageRef left = texture.image(frame, Rect(100, 100, 300, 150), 1, clear);
        const ImageRef right = texture.image(frame, Rect(800, 100, 300, 150), 1, clear);
        ASSERT_TRUE(left && right);
        for (std::size_t y = 0; y < left->height(); y += 7)
            for (std::size_t x = 0; x < left->width(); x += 7) {
                const Rgba l = pixel(left, x, y), r = pixel(right, x, y);
                ASSERT_GT(l[0], 150);
                ASSERT_LT(l[2], 60);
                ASSERT_GT(r[2], 150);
                ASSERT_LT(r[0], 60);
                ASSERT_EQ(l[3], 255);
                ASSERT_EQ(r[3], 255);
            }
    }
}

// A constant backdrop is unchanged by blur and refraction, so every pixel stays within one step of
// the source for clear glass. The 64 x 64 image drawn into 640 points gives ten points per pixel,
// rendered here with unit 1.1.
TEST_F(GlassTexture, AUniformBackdropComesThroughUnchanged) {
    const ImageRef grey = uniform(64, 64, {90, 120, 150, 255});
    const WallpaperGlassFrame flat = posterFrame(grey, Rect(0, 0, 640, 640));
    for (bool clear : {true, false}) {
        const ImageRef img = texture.image(flat, Rect(50, 50, 400, 200), 1.1, clear);
        ASSERT_TRUE(img);
        for (std::size_t y = 0; y < img->height(); ++y)
            for (std::size_t x = 0; x < img->width(); ++x) {
                const Rgba p = pixel(img, x, y);
                // Frosted glass saturates by 3 %, which moves a grey-blue a
                // little away from its luma.
                ASSERT_NEAR(p[0], 90, clear ? 1 : 2);
                ASSERT_NEAR(p[1], 120, clear ? 1 : 2);
                ASSERT_NEAR(p[2], 150, clear ? 1 : 2);
                ASSERT_EQ(p[3], 255);
            }
    }
}

// With nothing behind the glass, the output is still opaque, and the test pins the exact bytes of
// the base colour at one pixel.
TEST_F(GlassTexture, TheBaseColourShowsThroughATransparentBackdrop) {
    const WallpaperGlassFrame empty = posterFrame(uniform(16, 16, {0, 0, 0, 0}), Rect(0, 0, 320, 320));
    const ImageRef img = texture.image(empty, Rect(10, 10, 200, 100), 1, true);
    ASSERT_TRUE(img);
    EXPECT_EQ(pixel(img, 75, 37), (Rgba{6, 9, 19, 255}));
}

// renderCount counts real renders, so an unchanged count together with the very same pointer shows
// a cache hit.
TEST_F(GlassTexture, ServesTheSameImageUntilAnInputChanges) {
    const Rect region(100, 100, 400, 160);
    const ImageRef first = texture.image(frame, region, 1, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(texture.renderCount(), 1u);
    EXPECT_EQ(texture.image(frame, region, 1, true), first); // the very same object
    EXPECT_EQ(texture.renderCount(), 1u);

    // Each change alone renders again.
    WallpaperGlassFrame nextRevision = frame;
    nextRevision.revision = 1;
    WallpaperGlassFrame otherSource = frame;
    otherSource.identity = std::make_shared<int>(1);
    WallpaperGlassFrame otherDrawn = frame;
    otherDrawn.drawnRect = Rect(0, 0, 1200, 401);

    std::uint64_t renders = texture.renderCount();
    ImageRef previous = first;
    // Every call must render once and return a new object. Each call below changes one input
    // relative to the call before: material, unit, region shifted by one point, revision, identity
    // and drawn rectangle. So each call shows that this input alone invalidates the cache.
    auto expectRender = [&](const ImageRef& img, const char* what) {
        EXPECT_TRUE(img) << what;
        EXPECT_NE(img, previous) << what;
        EXPECT_EQ(texture.renderCount(), ++renders) << what;
        previous = img;
    };
    expectRender(texture.image(frame, region, 1, false), "material");
    expectRender(texture.image(frame, region, 1.25, false), "unit");
    expectRender(texture.image(frame, region.offsetBy(1, 0), 1.25, false), "region");
    expectRender(texture.image(nextRevision, region.offsetBy(1, 0), 1.25, false), "revision");
    expectRender(texture.image(otherSource, region.offsetBy(1, 0), 1.25, false), "identity");
    expectRender(texture.image(otherDrawn, region.offsetBy(1, 0), 1.25, false), "drawn rectangle");
    // Repeating the last inputs returns the cached image again.
    EXPECT_EQ(texture.image(otherDrawn, region.offsetBy(1, 0), 1.25, false), previous);
}

// Each case first fills the cache with a valid render. The refused call must then return nothing
// without rendering, and the first inputs must render anew, which shows the refusal dropped the
// cached image. A region that reaches past x = 1200, the drawn width, is refused just like one
// wholly outside.
TEST_F(GlassTexture, NoFrameEmptyOrUncontainedRegionsGiveNothingAndEmptyTheCache) {
    const Rect region(100, 100, 400, 160);
    struct Case {
        const char* name;
        std::optional<WallpaperGlassFrame> frame;
        Rect region;
    };
    const Case cases[] = {
        {"no frame", std::nullopt, region},
        {"empty region", frame, Rect(100, 100, 0, 160)},
        {"null region", frame, Rect::null()},
        {"reaches outside the drawn content", frame, Rect(1000, 100, 400, 160)},
        {"wholly outside", frame, Rect(-900, 100, 400, 160)},
    };
    for (const Case& c : cases) {
        // Refills the cache before each case, since the previous case's refusal emptied it.
        const ImageRef first = texture.image(frame, region, 1, false);
        ASSERT_TRUE(first);
        const std::uint64_t renders = texture.renderCount();
        EXPECT_FALSE(texture.image(c.frame, c.region, 1, false)) << c.name;
        EXPECT_EQ(texture.renderCount(), renders) << c.name;
        // The cache was emptied: the same inputs as before render again.
        const ImageRef again = texture.image(frame, region, 1, false);
        EXPECT_TRUE(again) << c.name;
        EXPECT_NE(again, first) << c.name;
        EXPECT_EQ(texture.renderCount(), renders + 1) << c.name;
    }
}

// Translating the filter image moves its extent to (37, -12) but leaves the drawn rectangle
// unchanged, so the output bytes must equal the untranslated ones. A separate texture is needed:
// with the same identity, revision, drawn rectangle and region, texture would serve its cached
// image and compare it with itself.
TEST_F(GlassTexture, AnImageAwayFromTheOriginIsPlacedExactlyOnItsDrawnRectangle) {
    const FilterImage moved = frame.image.transformed(AffineTransform::translation(37, -12));
    ASSERT_EQ(moved.extent(), Rect(37, -12, 300, 100));
    const WallpaperGlassFrame movedFrame{moved, poster, 0, frame.drawnRect};

    WallpaperGlassTexture other;
    for (const Rect& region : {Rect(100, 100, 400, 160), Rect(500, 20, 300, 300)}) {
        const ImageRef a = texture.image(frame, region, 1, true);
        const ImageRef b = other.image(movedFrame, region, 1, true);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->pixels().size(), b->pixels().size());
        EXPECT_TRUE(std::equal(a->pixels().begin(), a->pixels().end(), b->pixels().begin()));
    }
}

// A Display P3 source keeps its colour space through clear glass, while frosted output comes out
// in sRGB.
TEST_F(GlassTexture, ClearGlassKeepsAnRGBSourceColourSpace) {
    const ImageRef p3 = uniform(32, 32, {40, 80, 120, 255}, plat::ColorSpace::displayP3);
    const WallpaperGlassFrame p3Frame = posterFrame(p3, Rect(0, 0, 320, 320));
    EXPECT_EQ(texture.image(p3Frame, Rect(10, 10, 100, 100), 1, true)->colorSpace(),
              plat::ColorSpace::displayP3);
    EXPECT_EQ(texture.image(p3Frame, Rect(10, 10, 100, 100), 1, false)->colorSpace(), plat::ColorSpace::sRGB);
}

// The tall frame stretches the poster to 200 x 30000 points so that tall regions fit inside it,
// and the card optics' maps must refuse the same 100 x 20000 shape. A region 20 points wide and
// 10922 high gives exactly 8192 rows: 10922 x 0.75 = 8191.5, rounded up.
TEST_F(GlassTexture, ATallNarrowRegionGivesNothingInsteadOfAHugeBitmap) {
    // 100 points wide renders at 0.75 pixel per point: 20000 points of height
    // would be a 15000-pixel-high bitmap.
    const WallpaperGlassFrame tall = posterFrame(poster, Rect(0, 0, 200, 30000));
    EXPECT_FALSE(texture.image(tall, Rect(10, 10, 100, 20000), 1, true));
    EXPECT_FALSE(cantovela::card::MusicGlassOptics::maps(100, 20000, 1, true));
    // Up to 8192 pixels is fine.
    const ImageRef edge = texture.image(tall, Rect(10, 10, 20, 10922), 1, true);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->height(), 8192u);
}

// A NaN passes through min and max on one side, which once let such a
// region count as inside the drawn rectangle.
TEST_F(GlassTexture, ARegionWithANonFiniteCoordinateGivesNothing) {
    const double nan = std::nan(""), inf = INFINITY;
    const Rect regions[] = {{nan, 100, 400, 160}, {100, nan, 400, 160}, {100, 100, nan, 160},
                            {100, 100, 400, nan}, {100, 100, inf, 160}, {-inf, 100, 400, 160}};
    // Each region is tried after a valid render fills the cache, and tried twice, so the refusal
    // must hold on repeat and no call may render.
    for (const Rect& region : regions) {
        ASSERT_TRUE(texture.image(frame, Rect(100, 100, 400, 160), 1, false));
        const std::uint64_t renders = texture.renderCount();
        for (int call = 0; call < 2; ++call)
            EXPECT_FALSE(texture.image(frame, region, 1, false));
        EXPECT_EQ(texture.renderCount(), renders);
    }
}

// ---- luminance percentiles ----

TEST(LuminancePercentiles, ARectangleWithANonFiniteCoordinateAddsNoValues) {
    // Rectangles with a NaN or infinite coordinate are skipped and only good adds values, so all
    // three percentiles equal the grey's luminance. With only bad rectangles there is no result.
    const ImageRef img = uniform(40, 30, {200, 200, 200, 255});
    const WallpaperGlassFrame f = posterFrame(img, Rect(0, 0, 400, 300));
    const double nan = std::nan(""), inf = INFINITY;
    const Rect good(50, 60, 200, 100);
    const Rect rects[] = {good,
                          {nan, 60, 200, 100},
                          {50, nan, 200, 100},
                          {50, 60, nan, 100},
                          {50, 60, 200, nan},
                          {50, 60, inf, 100}};
    const auto p = f.luminancePercentiles(rects);
    ASSERT_TRUE(p);
    const double l = pixelLuminance(200, 200, 200);
    EXPECT_EQ(*p, (LuminancePercentiles{l, l, l}));
    const Rect onlyBad[] = {{nan, 60, 200, 100}, {50, 60, 200, -inf}};
    EXPECT_FALSE(f.luminancePercentiles(onlyBad));
}

// The image has 4200 x 4000 = 16,800,000 pixels, just over kMaxWorkPixels, and is drawn at 1050 x
// 1000 points, four pixels per point each way. One rectangle gives 96 samples, 48 dark and 48
// bright, so sorted indexes 11 and 47 are dark and 83 is bright.
TEST(LuminancePercentiles, ACropOverTheWorkLimitStillGivesItsValues) {
    // 4200 x 4000 grey pixels, more than 2^24: left half dark, right half
    // bright.
    constexpr std::size_t w = 4200, h = 4000;
    ASSERT_GT(w * h, plat::filters::kMaxWorkPixels);
    std::vector<std::uint8_t> grey(w * h);
    for (std::size_t y = 0; y < h; ++y) {
        std::fill_n(grey.begin() + std::ptrdiff_t(y * w), w / 2, std::uint8_t(50));
        std::fill_n(grey.begin() + std::ptrdiff_t(y * w + w / 2), w / 2, std::uint8_t(200));
    }
    const ImageRef img = *plat::Image::make(w, h, plat::PixelFormat::gray8, std::move(grey));
    const WallpaperGlassFrame f = posterFrame(img, Rect(0, 0, 1050, 1000));

    const Rect whole[] = {Rect(0, 0, 1050, 1000)};
    const auto p = f.luminancePercentiles(whole);
    ASSERT_TRUE(p);
    const double dark = pixelLuminance(50, 50, 50), bright = pixelLuminance(200, 200, 200);
    EXPECT_NEAR(p->low, dark, 1e-9);
    EXPECT_NEAR(p->median, dark, 1e-9); // index 47 of 48 dark values
    EXPECT_NEAR(p->high, bright, 1e-9);
}

// The drawn rectangle is offset to (10, 10) at 10 points per pixel. A uniform colour makes every
// sample equal, so the three values match exactly.
TEST(LuminancePercentiles, AUniformRectangleGivesThreeEqualValues) {
    const ImageRef img = uniform(40, 30, {30, 160, 90, 255});
    const WallpaperGlassFrame f = posterFrame(img, Rect(10, 10, 400, 300));
    const Rect rects[] = {Rect(50, 60, 200, 100)};
    const auto p = f.luminancePercentiles(rects);
    ASSERT_TRUE(p);
    const double l = pixelLuminance(30, 160, 90);
    EXPECT_DOUBLE_EQ(p->low, l);
    EXPECT_DOUBLE_EQ(p->median, l);
    EXPECT_DOUBLE_EQ(p->high, l);
}

// Because 37 and 96 share no factor, (k * 37) % 96 gives each i from 0 to 95 exactly once across
// the 96 pixels. So the greys 10, 12, ..., 200 each appear once, and sorted index n holds grey(n).
TEST(LuminancePercentiles, PicksSortedIndexes11_47And83Of96) {
    // 96 distinct greys in scrambled order on a 12 x 8 image drawn 1:1.
    const ImageRef img = makeImage(12, 8, [](std::size_t x, std::size_t y) {
        const int i = int((y * 12 + x) * 37 % 96);
        const int g = 10 + 2 * i;
        return Rgba{g, g, g, 255};
    });
    const WallpaperGlassFrame f = posterFrame(img, Rect(0, 0, 12, 8));
    const Rect rects[] = {Rect(0, 0, 12, 8)};
    const auto p = f.luminancePercentiles(rects);
    ASSERT_TRUE(p);
    const auto grey = [](int i) { return pixelLuminance(10 + 2 * i, 10 + 2 * i, 10 + 2 * i); };
    EXPECT_DOUBLE_EQ(p->low, grey(11));
    EXPECT_DOUBLE_EQ(p->median, grey(47));
    EXPECT_DOUBLE_EQ(p->high, grey(83));
}

// The extent moves to (100, 50) and 24 x 16 pixels are drawn into 12 x 8 points. Points 0-6 in x
// therefore map to the black pixels 0-11, and points 6-12 to the white ones. Luminance runs from 0
// to 1, so black gives 0 and white gives 1.
TEST(LuminancePercentiles, MapsRectanglesIntoTheImageAndJoinTheirSamples) {
    // Left half black, right half white, at extent origin (100, 50), drawn at
    // half size.
    const FilterImage img = FilterImage::fromImage(makeImage(24, 16, [](std::size_t x, std::size_t) {
                                return x < 12 ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255};
                            })).transformed(AffineTransform::translation(100, 50));
    // An unrelated identity object, since the percentiles use only the image and the drawn
    // rectangle.
    const WallpaperGlassFrame f{img, std::make_shared<int>(0), 0, Rect(0, 0, 12, 8)};

    const Rect left[] = {Rect(0, 0, 6, 8)};
    const Rect right[] = {Rect(6, 0, 6, 8)};
    EXPECT_EQ(f.luminancePercentiles(left), (LuminancePercentiles{0, 0, 0}));
    const auto r = f.luminancePercentiles(right);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->low, 1, 1e-9);
    EXPECT_NEAR(r->high, 1, 1e-9);

    // Both rectangles: 192 values, half black, half white; the median index
    // 95 is the last black one. Unusable rectangles are skipped.
    const Rect both[] = {Rect(0, 0, 6, 8), Rect(6, 0, 6, 8), Rect(3, 3, 0, 2), Rect(10, 0, 6, 8)};
    // Rect(3, 3, 0, 2) has zero width and Rect(10, 0, 6, 8) reaches past the 12-point drawn width.
    // So only the first two rectangles add their 96 samples each.
    const auto b = f.luminancePercentiles(both);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->low, 0);
    EXPECT_EQ(b->median, 0);
    EXPECT_NEAR(b->high, 1, 1e-9);
}

// There is no result when every rectangle is unusable (past the 80-point edge, zero width or
// null), when the list is empty, when the drawn rectangle has zero width, or when the frame holds
// an empty FilterImage.
TEST(LuminancePercentiles, NothingWithoutAUsableRectangleOrImage) {
    const ImageRef img = uniform(8, 8, {100, 100, 100, 255});
    const WallpaperGlassFrame f = posterFrame(img, Rect(0, 0, 80, 80));
    const Rect unusable[] = {Rect(70, 70, 20, 20), Rect(10, 10, 0, 5), Rect::null()};
    EXPECT_FALSE(f.luminancePercentiles(unusable));
    EXPECT_FALSE(f.luminancePercentiles({}));

    const Rect fine[] = {Rect(10, 10, 20, 20)};
    EXPECT_FALSE(posterFrame(img, Rect(0, 0, 0, 80)).luminancePercentiles(fine));
    const WallpaperGlassFrame noImage{FilterImage(), std::make_shared<int>(0), 0, Rect(0, 0, 80, 80)};
    EXPECT_FALSE(noImage.luminancePercentiles(fine));
}

} // namespace
