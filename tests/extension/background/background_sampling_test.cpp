/*
 * Checks the background sampling helpers against images whose expected values can be worked out by
 * hand. Fixtures are made of four solid quadrants in RGBA or BGRA byte order, so every expected
 * value is the pixelLuminance of one known colour. luminanceGrid turns a normalised region into 64
 * values, read bottom row first. contrastStatistics reduces a region to a brightness and a
 * variation, and refuses regions that cover no pixel. displayedRect is checked case by case for
 * each contents gravity.
 */
#include "extension/background/background_sampling.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace bg = cantovela::background;

namespace {

// Non-finite values for building regions that both luminanceGrid and contrastStatistics must
// refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Colour {
    std::uint8_t r, g, b;
};

// The expected luminance of a solid colour comes from the same pixelLuminance the code under test
// uses, so the tests compare within 1e-3 instead of against hand-written numbers.
float luma(Colour c) {
    return bg::pixelLuminance<float>(c.r, c.g, c.b);
}

// Four opaque quadrants: top-left, top-right, bottom-left, bottom-right.
plat::ImageRef quadrants(std::size_t w, std::size_t h, Colour tl, Colour tr, Colour bl, Colour br,
                         plat::PixelFormat format = plat::PixelFormat::rgba8Premultiplied) {
    // Four bytes per pixel with alpha always 255, so the premultiplied bytes equal the plain
    // colour.
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // Rows nearer the start of the buffer form the top half. With odd sizes the extra row
            // or column goes to the bottom or right half: for example, h = 5 gives only rows 0 and
            // 1 to the top.
            const bool top = y < h / 2, left = x < w / 2;
            const Colour c = top ? (left ? tl : tr) : (left ? bl : br);
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            // BGRA swaps only the first and third bytes, so the same Colour gives the same
            // luminance in either format, which the first grid test relies on.
            const bool bgra = format == plat::PixelFormat::bgra8Premultiplied;
            p[0] = bgra ? c.b : c.r;
            p[1] = c.g;
            p[2] = bgra ? c.r : c.b;
            p[3] = 255;
        }
    return plat::Image::make(w, h, format, std::move(px)).value();
}

plat::ImageRef uniform(std::size_t w, std::size_t h, Colour c) {
    return quadrants(w, h, c, c, c, c);
}

// The corner tests can tell the quadrants apart only because these four colours have different
// luminances.
const Colour kRed{200, 30, 30}, kGreen{20, 180, 40}, kBlue{10, 20, 220}, kWhite{250, 250, 250};

} // namespace

// The grid is 8 x 8 and its rows run from the bottom of the image up: index 0 is bottom-left, 7 is
// bottom-right, 56 (row 7, column 0) is top-left and 63 is top-right. Both byte orders must give
// the same values.
TEST(BackgroundLuminanceGrid, FirstValueIsBottomLeftAndLastTopRight) {
    for (auto format : {plat::PixelFormat::rgba8Premultiplied, plat::PixelFormat::bgra8Premultiplied}) {
        const auto image = quadrants(64, 48, kRed, kGreen, kBlue, kWhite, format);
        const auto grid = bg::luminanceGrid(image, plat::Rect(0, 0, 1, 1));
        ASSERT_TRUE(grid);
        EXPECT_NEAR((*grid)[0], luma(kBlue), 1e-3);   // bottom-left cell
        EXPECT_NEAR((*grid)[7], luma(kWhite), 1e-3);  // bottom-right
        EXPECT_NEAR((*grid)[56], luma(kRed), 1e-3);   // top-left
        EXPECT_NEAR((*grid)[63], luma(kGreen), 1e-3); // top-right
    }
}

TEST(BackgroundLuminanceGrid, PartsOutsideTheImageSampleAsZero) {
    const auto image = uniform(32, 32, kWhite);
    // The region's right half lies past the image: columns 4...7 are black.
    const auto grid = bg::luminanceGrid(image, plat::Rect(0.5, 0, 1, 1));
    ASSERT_TRUE(grid);
    // The cell index is row * 8 + col. The region spans x = 0.5 to 1.5, so each column is 0.125
    // wide and column 3 ends exactly at the image's right edge, x = 1.0.
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col) {
            const float v = (*grid)[static_cast<std::size_t>(row * 8 + col)];
            if (col < 4)
                EXPECT_NEAR(v, luma(kWhite), 1e-3) << row << "," << col;
            else
                EXPECT_EQ(v, 0.0f) << row << "," << col;
        }
    // Wholly outside: every value 0.
    const auto outside = bg::luminanceGrid(image, plat::Rect(2, 2, 1, 1));
    // A region starting at (2, 2) lies entirely past the image, yet it still yields a grid instead
    // of failing.
    ASSERT_TRUE(outside);
    for (float v : *outside)
        EXPECT_EQ(v, 0.0f);
}

// The grid origin is bottom-left, so Rect(0, 0, 0.5, 0.5) is the quadrant that quadrants() fills
// with its bl colour, blue, and all 64 cells resample that quarter.
TEST(BackgroundLuminanceGrid, ASubRegionFillsTheGrid) {
    const auto image = quadrants(80, 80, kRed, kGreen, kBlue, kWhite);
    // The bottom-left quarter alone: every cell is blue.
    const auto grid = bg::luminanceGrid(image, plat::Rect(0, 0, 0.5, 0.5));
    ASSERT_TRUE(grid);
    for (float v : *grid)
        EXPECT_NEAR(v, luma(kBlue), 1e-3);
}

// Zero or negative size, a non-finite origin or size, and a null image must each make
// luminanceGrid return an empty result instead of a grid.
TEST(BackgroundLuminanceGrid, RefusesUnusableRegions) {
    const auto image = uniform(8, 8, kWhite);
    const struct {
        const char* name;
        plat::Rect region;
    } cases[] = {
        {"zero width", plat::Rect(0, 0, 0, 1)},         {"negative height", plat::Rect(0, 0, 1, -1)},
        {"infinite origin", plat::Rect(kInf, 0, 1, 1)}, {"infinite width", plat::Rect(0, 0, kInf, 1)},
        {"NaN origin", plat::Rect(kNaN, 0, 1, 1)},      {"NaN height", plat::Rect(0, 0, 1, kNaN)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(bg::luminanceGrid(image, c.region)) << c.name;
    EXPECT_FALSE(bg::luminanceGrid(nullptr, plat::Rect(0, 0, 1, 1)));
}

// A uniform image gives its own luminance as brightness and no variation whatever the region, here
// one offset from the corner.
TEST(BackgroundContrastStatistics, UniformAndSplitPictures) {
    const auto grey = uniform(40, 30, Colour{128, 128, 128});
    const auto sample = bg::contrastStatistics(grey, plat::Rect(0.1, 0.2, 0.5, 0.5));
    ASSERT_TRUE(sample);
    EXPECT_NEAR(sample->brightness, bg::pixelLuminance<double>(128, 128, 128), 1e-9);
    EXPECT_NEAR(sample->variation, 0, 1e-6);

    // Black top half, white bottom half (top-origin region over all of it).
    const auto split = quadrants(16, 16, {0, 0, 0}, {0, 0, 0}, {255, 255, 255}, {255, 255, 255});
    // The image has 16 rows, the top 8 black and the bottom 8 white, so luminances 0 and 1 come in
    // equal numbers. The mean is 0.5 and every value lies 0.5 from it.
    const auto whole = bg::contrastStatistics(split, plat::Rect(0, 0, 1, 1));
    ASSERT_TRUE(whole);
    EXPECT_NEAR(whole->brightness, 0.5, 1e-9);
    EXPECT_NEAR(whole->variation, 0.5, 1e-9);
    // The region's origin is the top left: its top half is the black half.
    const auto top = bg::contrastStatistics(split, plat::Rect(0, 0, 1, 0.5));
    ASSERT_TRUE(top);
    // A height of 0.5 of 16 rows is exactly the 8 black rows, so no white pixel enters the mean.
    EXPECT_NEAR(top->brightness, 0, 1e-9);
}

// Each case leaves no pixel to measure: a region past the image, a zero width, a NaN origin or an
// infinite width.
TEST(BackgroundContrastStatistics, RegionsThatLeaveNoPixel) {
    const auto image = uniform(10, 10, kWhite);
    const struct {
        const char* name;
        plat::Rect region;
    } cases[] = {
        {"outside", plat::Rect(2, 2, 0.5, 0.5)},
        {"empty", plat::Rect(0.2, 0.2, 0, 0.5)},
        {"NaN", plat::Rect(kNaN, 0, 1, 1)},
        {"infinite", plat::Rect(0, 0, kInf, 1)},
    };
    // After these refusals, a region 0.001 wide (a hundredth of a pixel on this 10-pixel image)
    // must still be accepted, since it touches one pixel.
    for (const auto& c : cases)
        EXPECT_FALSE(bg::contrastStatistics(image, c.region)) << c.name;
    // A sliver thinner than a pixel still takes the pixel it touches.
    EXPECT_TRUE(bg::contrastStatistics(image, plat::Rect(0.51, 0.51, 0.001, 0.001)));
}

// Worked numbers for bounds 100 x 50 at scale 2. Fill scales 200 x 200 to 100 x 100 and centres it
// at y = (50 - 100) / 2 = -25. Fit gives 50 x 50 at x = 25, and stretch takes the bounds. Center
// shows 40 x 20 pixels as 20 x 10 points at ((100 - 20) / 2, (50 - 10) / 2) = (40, 20), and a 20 x
// 40 centred size as 10 x 20 at (45, 15).
TEST(BackgroundDisplayedRect, EachGravity) {
    using G = plat::ContentsGravity;
    const plat::Size bounds(100, 50);
    const struct {
        const char* name;
        G gravity;
        plat::Size content;
        double scale;
        // This size replaces the content size for the center gravity; the last case shows that
        // fill ignores it.
        std::optional<plat::Size> centered;
        plat::Rect expected;
    } cases[] = {
        {"fill wider bounds", G::resizeAspectFill, {200, 200}, 2, std::nullopt, {0, -25, 100, 100}},
        {"fit", G::resizeAspect, {200, 200}, 2, std::nullopt, {25, 0, 50, 50}},
        {"stretch", G::resize, {10, 300}, 2, std::nullopt, {0, 0, 100, 50}},
        {"center native pixels", G::center, {40, 20}, 2, std::nullopt, {40, 20, 20, 10}},
        {"center with rotated size", G::center, {40, 20}, 2, plat::Size(20, 40), {45, 15, 10, 20}},
        {"centered size ignored by fill",
         G::resizeAspectFill,
         {100, 50},
         2,
         plat::Size(1, 1),
         {0, 0, 100, 50}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bg::displayedRect(c.content, bounds, c.gravity, c.scale, c.centered), c.expected) << c.name;
}
