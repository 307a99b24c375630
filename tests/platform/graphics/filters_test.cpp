#include "platform/graphics/filters.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using plat::AffineTransform;
using plat::Color;
using plat::ImageRef;
using plat::PixelFormat;
using plat::Point;
using plat::Rect;
using plat::filters::Context;
using plat::filters::FilterImage;

using Rgba4 = std::array<int, 4>;

// An RGBA bitmap whose pixel at column x, row y (top row 0) is f(x, y).
ImageRef makeRgba(std::size_t w, std::size_t h, const std::function<Rgba4(std::size_t, std::size_t)>& f) {
    std::vector<std::uint8_t> bytes(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const Rgba4 p = f(x, y);
            for (int c = 0; c < 4; ++c)
                bytes[(y * w + x) * 4 + c] = static_cast<std::uint8_t>(p[c]);
        }
    return *plat::Image::make(w, h, PixelFormat::rgba8Premultiplied, std::move(bytes));
}

ImageRef makeGray(std::size_t w, std::size_t h, const std::function<int(std::size_t, std::size_t)>& f) {
    std::vector<std::uint8_t> bytes(w * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            bytes[y * w + x] = static_cast<std::uint8_t>(f(x, y));
    return *plat::Image::make(w, h, PixelFormat::gray8, std::move(bytes));
}

ImageRef render(const FilterImage& image, const Rect& rect) {
    auto out = Context().render(image, rect, plat::ColorSpace::sRGB);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().description);
    return out.ok() ? *out : nullptr;
}

// Pixel at column x, row y (top row 0) of a rendered image.
Rgba4 at(const ImageRef& img, std::size_t x, std::size_t y) {
    const std::uint8_t* p = img->row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// A small picture with a different value in every pixel.
ImageRef pattern(std::size_t w, std::size_t h) {
    return makeRgba(w, h, [](std::size_t x, std::size_t y) {
        return Rgba4{int(x * 17 % 256), int(y * 29 % 256), int((x + y) * 7 % 256), 255};
    });
}

TEST(FilterImage, BitmapIsPlacedAtTheOriginWithItsTopRowUppermost) {
    const ImageRef img = pattern(5, 4);
    const FilterImage f = FilterImage::fromImage(img);
    EXPECT_EQ(f.extent(), Rect(0, 0, 5, 4));
    EXPECT_EQ(f.sourceImage(), img);

    const ImageRef out = render(f, Rect(0, 0, 5, 4));
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::equal(out->pixels().begin(), out->pixels().end(), img->pixels().begin()));

    // The rectangle (0, 3, 1, 1) is the top-left pixel.
    EXPECT_EQ(at(render(f, Rect(0, 3, 1, 1)), 0, 0), at(img, 0, 0));
    // Outside the extent everything is transparent.
    EXPECT_EQ(at(render(f, Rect(-3, -3, 2, 2)), 0, 0), (Rgba4{0, 0, 0, 0}));
}

TEST(FilterImage, GrayBitmapsAreOpaqueGreys) {
    const FilterImage f =
        FilterImage::fromImage(makeGray(2, 1, [](std::size_t x, std::size_t) { return x ? 200 : 7; }));
    const ImageRef out = render(f, Rect(0, 0, 2, 1));
    EXPECT_EQ(at(out, 0, 0), (Rgba4{7, 7, 7, 255}));
    EXPECT_EQ(at(out, 1, 0), (Rgba4{200, 200, 200, 255}));
}

TEST(FilterImage, TransformsMoveAndScale) {
    const ImageRef img = pattern(6, 4);
    const FilterImage f = FilterImage::fromImage(img);

    // A whole-pixel move copies exactly.
    const FilterImage moved = f.transformed(AffineTransform::translation(10, -7));
    EXPECT_EQ(moved.extent(), Rect(10, -7, 6, 4));
    EXPECT_EQ(moved.sourceImage(), nullptr);
    const ImageRef out = render(moved, Rect(10, -7, 6, 4));
    EXPECT_TRUE(std::equal(out->pixels().begin(), out->pixels().end(), img->pixels().begin()));

    // Doubling the size: every output pixel centre falls a quarter pixel from
    // a source centre; the inner part matches bilinear interpolation.
    const FilterImage doubled = f.transformed(AffineTransform::scale(2, 2));
    EXPECT_EQ(doubled.extent(), Rect(0, 0, 12, 8));
    const ImageRef big = render(doubled, Rect(0, 0, 12, 8));
    // Output column 3 (centre 3.5 -> source 1.75) between source columns 1 and 2.
    const int expected = static_cast<int>(std::lround(0.75 * at(img, 1, 1)[0] + 0.25 * at(img, 2, 1)[0]));
    // Output row 3 from the top (centre y = 4.5 -> source 2.25, between the
    // rows at y centres 1.5 and 2.5, i.e. image rows 2 and 1 from the top).
    const int r1 = static_cast<int>(std::lround(0.75 * at(img, 1, 1)[1] + 0.25 * at(img, 1, 2)[1]));
    EXPECT_NEAR(at(big, 3, 3)[0], expected, 1);
    EXPECT_NEAR(at(big, 2, 3)[1], r1, 1);

    // Consecutive transforms combine into one.
    const FilterImage back = doubled.transformed(AffineTransform::scale(0.5, 0.5));
    EXPECT_EQ(back.sourceImage(), img);

    // A mirror image, and a quarter turn (the general path), move whole
    // pixels.
    const ImageRef mirrored =
        render(f.transformed(AffineTransform::scale(-1, 1).concatenating(AffineTransform::translation(6, 0))),
               Rect(0, 0, 6, 4));
    const ImageRef turned =
        render(f.transformed(AffineTransform::rotation(std::numbers::pi / 2)), Rect(-4, 0, 4, 6));
    for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t x = 0; x < 6; ++x) {
            EXPECT_EQ(at(mirrored, 5 - x, y), at(img, x, y));
            // Turned counter-clockwise, the source's rows become columns and
            // its right column the top row.
            EXPECT_EQ(at(turned, y, 5 - x), at(img, x, y));
        }

    // Halving without high quality samples midway between four pixels.
    const ImageRef half = render(f.transformed(AffineTransform::scale(0.5, 0.5)), Rect(0, 0, 3, 2));
    const int mean = static_cast<int>(
        std::lround((at(img, 2, 0)[0] + at(img, 3, 0)[0] + at(img, 2, 1)[0] + at(img, 3, 1)[0]) / 4.0));
    EXPECT_NEAR(at(half, 1, 0)[0], mean, 1);
    EXPECT_EQ(at(half, 1, 0)[3], 255);
}

TEST(FilterImage, HighQualityDownsampleAveragesTheFootprint) {
    // A one-pixel checkerboard of black and white, shrunk 8 times.
    const FilterImage checker = FilterImage::fromImage(makeRgba(16, 16, [](std::size_t x, std::size_t y) {
        const int v = (x + y) % 2 ? 255 : 0;
        return Rgba4{v, v, v, 255};
    }));
    const ImageRef small =
        render(checker.transformed(AffineTransform::scale(0.125, 0.125), true), Rect(0, 0, 2, 2));
    for (std::size_t y = 0; y < 2; ++y)
        for (std::size_t x = 0; x < 2; ++x) {
            EXPECT_NEAR(at(small, x, y)[0], 128, 2);
            EXPECT_EQ(at(small, x, y)[3], 255);
        }
}

TEST(FilterImage, CropClampAndComposite) {
    const ImageRef img = pattern(4, 4);
    const FilterImage f = FilterImage::fromImage(img);

    const FilterImage cropped = f.cropped(Rect(1, 1, 2, 2));
    EXPECT_EQ(cropped.extent(), Rect(1, 1, 2, 2));
    const ImageRef c = render(cropped, Rect(0, 0, 4, 4));
    EXPECT_EQ(at(c, 0, 0), (Rgba4{0, 0, 0, 0}));
    EXPECT_EQ(at(c, 1, 1), at(img, 1, 1));

    // Clamping repeats the edge pixels outwards.
    const FilterImage clamped = f.clampedToExtent();
    EXPECT_TRUE(plat::filters::isInfinite(clamped.extent()));
    const ImageRef k = render(clamped, Rect(-2, -2, 8, 8));
    EXPECT_EQ(at(k, 0, 0), at(img, 0, 0)); // beyond the top-left corner
    EXPECT_EQ(at(k, 7, 7), at(img, 3, 3)); // beyond the bottom-right corner
    EXPECT_EQ(at(k, 0, 4), at(img, 0, 2)); // left of row 2
    EXPECT_EQ(at(k, 4, 3), at(img, 2, 1)); // inside

    // Source-over: half-transparent red over opaque blue.
    const FilterImage red = FilterImage::constant(Color::rgb(1, 0, 0, 0.5));
    const FilterImage blue = FilterImage::constant(Color::rgb(0, 0, 1, 1));
    EXPECT_EQ(at(render(red.compositedOver(blue), Rect(0, 0, 1, 1)), 0, 0), (Rgba4{128, 0, 128, 255}));
    // Over transparency the source stays as it is.
    EXPECT_EQ(at(render(red.compositedOver(FilterImage()), Rect(0, 0, 1, 1)), 0, 0), (Rgba4{128, 0, 0, 128}));
}

TEST(FilterImage, BlurKeepsAConstantImage) {
    const Rgba4 colour{51, 102, 153, 255};
    const FilterImage flat = FilterImage::constant(Color::rgb(0.2, 0.4, 0.6, 1));
    const FilterImage clampedFlat =
        FilterImage::fromImage(makeRgba(8, 8, [&](auto, auto) { return colour; })).clampedToExtent();
    for (const FilterImage& source : {flat, clampedFlat}) {
        const ImageRef out = render(source.gaussianBlur(3.5), Rect(-4, -4, 16, 16));
        for (std::size_t y = 0; y < 16; ++y)
            for (std::size_t x = 0; x < 16; ++x)
                ASSERT_EQ(at(out, x, y), colour) << x << "," << y;
    }
}

TEST(FilterImage, BlurSpreadsAnImpulseSymmetrically) {
    const FilterImage impulse = FilterImage::fromImage(makeRgba(21, 21, [](std::size_t x, std::size_t y) {
        return x == 10 && y == 10 ? Rgba4{255, 255, 255, 255} : Rgba4{0, 0, 0, 0};
    }));
    const double radius = 2;
    const FilterImage blurred = impulse.gaussianBlur(radius);
    // The extent grows by three standard deviations.
    EXPECT_EQ(blurred.extent(), Rect(-6, -6, 33, 33));

    const ImageRef out = render(blurred, Rect(0, 0, 21, 21));
    const int centre = at(out, 10, 10)[3];
    int total = 0;
    for (std::size_t y = 0; y < 21; ++y)
        for (std::size_t x = 0; x < 21; ++x)
            total += at(out, x, y)[3];
    EXPECT_NEAR(total, 255, 24); // the mass stays, up to rounding of 441 pixels
    for (int d = 1; d <= 6; ++d) {
        const int right = at(out, 10 + d, 10)[3];
        EXPECT_EQ(at(out, 10 - d, 10)[3], right) << d;
        EXPECT_EQ(at(out, 10, 10 + d)[3], right) << d;
        EXPECT_EQ(at(out, 10, 10 - d)[3], right) << d;
        EXPECT_LE(right, centre);
    }
    // Standard deviation = radius: the weight one sigma out is exp(-1/2) of
    // the centre's along an axis.
    EXPECT_NEAR(double(at(out, 12, 10)[3]) / centre, std::exp(-0.5), 0.05);
    EXPECT_EQ(at(out, 10, 0)[3], 0);
}

TEST(FilterImage, SaturationOneIsIdentityAndZeroIsGrey) {
    const ImageRef img = pattern(7, 5);
    const FilterImage f = FilterImage::fromImage(img);
    const ImageRef same = render(f.colorControls(1), Rect(0, 0, 7, 5));
    EXPECT_TRUE(std::equal(same->pixels().begin(), same->pixels().end(), img->pixels().begin()));

    const ImageRef grey = render(f.colorControls(0), Rect(0, 0, 7, 5));
    for (std::size_t y = 0; y < 5; ++y)
        for (std::size_t x = 0; x < 7; ++x) {
            const Rgba4 p = at(grey, x, y);
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[1], p[2]);
        }
}

TEST(FilterImage, BlendWithMaskPicksInputWhereTheMaskIsWhite) {
    const FilterImage input = FilterImage::fromImage(pattern(4, 4));
    const FilterImage background = FilterImage::constant(Color::rgb(0, 0.2, 0.8, 1));
    // White on the left half, black on the right half.
    const FilterImage mask =
        FilterImage::fromImage(makeGray(4, 4, [](std::size_t x, std::size_t) { return x < 2 ? 255 : 0; }));
    const ImageRef out = render(input.blendWithMask(background, mask), Rect(0, 0, 4, 4));
    const ImageRef in = render(input, Rect(0, 0, 4, 4));
    for (std::size_t y = 0; y < 4; ++y) {
        EXPECT_EQ(at(out, 0, y), at(in, 0, y));
        EXPECT_EQ(at(out, 1, y), at(in, 1, y));
        EXPECT_EQ(at(out, 2, y), (Rgba4{0, 51, 204, 255}));
        EXPECT_EQ(at(out, 3, y), (Rgba4{0, 51, 204, 255}));
    }
    // Outside the mask's extent the background shows.
    EXPECT_EQ(at(render(input.blendWithMask(background, mask), Rect(-1, 0, 1, 1)), 0, 0),
              (Rgba4{0, 51, 204, 255}));
}

TEST(FilterImage, GlassDistortionDisplacesAlongTheTextureGradient) {
    // Columns numbered in red, one row per green value.
    const FilterImage input = FilterImage::fromImage(makeRgba(30, 3, [](std::size_t x, std::size_t y) {
        return Rgba4{int(x * 8), int(y * 60), 0, 255};
    }));
    // A flat texture leaves the image as it is.
    const FilterImage flat = FilterImage::constant(Color::gray(0.5));
    const ImageRef same = render(input.glassDistortion(flat, Point(0, 0), 40), Rect(0, 0, 30, 3));
    const ImageRef plain = render(input, Rect(0, 0, 30, 3));
    EXPECT_TRUE(std::equal(same->pixels().begin(), same->pixels().end(), plain->pixels().begin()));

    // A ramp rising 10/255 per pixel to the right with scale 51 moves the
    // sampling point 2 pixels to the right.
    const FilterImage ramp10 =
        FilterImage::fromImage(makeGray(30, 3, [](std::size_t x, std::size_t) { return int(x * 10); }));
    const ImageRef moved = render(input.glassDistortion(ramp10, Point(0, 0), 51), Rect(0, 0, 30, 3));
    for (std::size_t x = 2; x < 20; ++x)
        EXPECT_EQ(at(moved, x, 1), at(plain, x + 2, 1)) << x;

    // The centre places the texture: shifted by 5 pixels, the ramp's left
    // end (no gradient to its left) lands at column 5.
    const ImageRef shifted = render(input.glassDistortion(ramp10, Point(5, 0), 51), Rect(0, 0, 30, 3));
    EXPECT_EQ(at(shifted, 2, 1), at(plain, 2, 1));
    EXPECT_EQ(at(shifted, 10, 1), at(plain, 12, 1));
}

TEST(FilterContext, RefusesRectanglesAndWorkItCannotBound) {
    const Context context;
    const FilterImage flat = FilterImage::constant(Color::gray(0.5));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Rect& r : {Rect(0, 0, 0, 5), Rect::null(), Rect(0, 0, inf, 5), Rect(0, 0, nan, 5),
                          Rect(0, 0, 8193, 1), Rect(0, 0, 1, 9000)})
        EXPECT_FALSE(context.render(flat, r, plat::ColorSpace::sRGB).ok());
    EXPECT_TRUE(context.render(flat, Rect(0, 0, 8192, 1), plat::ColorSpace::sRGB).ok());

    // Filters with unusable or unboundedly large parameters fail the
    // rendering instead of allocating without bound.
    for (double radius : {nan, inf, -1.0, 1e9})
        EXPECT_FALSE(context.render(flat.gaussianBlur(radius), Rect(0, 0, 4, 4), plat::ColorSpace::sRGB).ok())
            << radius;
    EXPECT_FALSE(
        context.render(flat.glassDistortion(flat, Point(0, 0), nan), Rect(0, 0, 4, 4), plat::ColorSpace::sRGB)
            .ok());
    EXPECT_FALSE(
        context.render(flat.glassDistortion(flat, Point(0, 0), 1e9), Rect(0, 0, 4, 4), plat::ColorSpace::sRGB)
            .ok());
    // Shrinking an infinite image a millionfold would need a huge buffer.
    EXPECT_FALSE(context
                     .render(FilterImage::fromImage(pattern(2, 2))
                                 .clampedToExtent()
                                 .transformed(AffineTransform::scale(1e-6, 1e-6)),
                             Rect(0, 0, 4, 4), plat::ColorSpace::sRGB)
                     .ok());
}

TEST(FilterContext, TagsTheColourSpaceAndClampsValues) {
    const Context context;
    // Saturation above 1 pushes components out of range; they are clamped
    // into the premultiplied range.
    const FilterImage vivid = FilterImage::constant(Color::rgb(1, 0, 0, 1)).colorControls(3);
    auto out = context.render(vivid, Rect(0, 0, 1, 1), plat::ColorSpace::displayP3);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ((*out)->colorSpace(), plat::ColorSpace::displayP3);
    EXPECT_EQ(at(*out, 0, 0), (Rgba4{255, 0, 0, 255}));
}

} // namespace
