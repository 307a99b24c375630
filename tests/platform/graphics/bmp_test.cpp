#include "platform/graphics/bmp.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/graphics/png.hpp"
#include "support/bmp_writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using plat::ImageSource;
using plat::ImageSourceError;
using namespace cantovela::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool isError(const plat::Error& e, ImageSourceError code) {
    return e.domain == plat::kImageSourceErrorDomain && e.code == static_cast<std::int64_t>(code);
}

std::uint8_t premultiplied(unsigned c, unsigned a) {
    return static_cast<std::uint8_t>((2 * c * a + 255) / 510);
}

// Every pixel different, translucent ones included (alpha 0 and 255 too).
BmpColor varied(int x, int y) {
    return {static_cast<std::uint8_t>(x * 37 + y * 11), static_cast<std::uint8_t>(x * 5 + y * 53 + 9),
            static_cast<std::uint8_t>((x ^ y) * 29 + 3),
            static_cast<std::uint8_t>(x == 0 ? 0 : x * y * 41 + 60)};
}

Bytes pngBytes() {
    std::vector<std::uint8_t> px(4 * 4 * 4, 200);
    auto image = plat::Image::make(4, 4, plat::PixelFormat::rgba8Premultiplied, std::move(px)).value();
    return plat::pngData(*image).value();
}

} // namespace

TEST(Bmp, ValidVariantsDecodePixelByPixel) {
    struct Case {
        const char* name;
        BmpOptions options;
        bool alpha; // the variant carries alpha
    };
    const Case cases[] = {
        {"info 24 bottom-up", {}, false},
        {"info 24 top-down", {.topDown = true}, false},
        {"info 24 last row unpadded", {.padLastRow = false}, false},
        {"info 32 uncompressed: fourth byte unused", {.bitsPerPixel = 32}, false},
        {"info 32 top-down", {.bitsPerPixel = 32, .topDown = true}, false},
        {"info 32 bit-fields, usual masks", {.bitsPerPixel = 32, .bitFields = true}, false},
        {"info 32 bit-fields 10-10-10",
         {.bitsPerPixel = 32,
          .bitFields = true,
          .redMask = 0x3FF00000,
          .greenMask = 0x000FFC00,
          .blueMask = 0x000003FF},
         false},
        {"info 32 bit-fields 5-6-5 in the high half",
         {.bitsPerPixel = 32,
          .bitFields = true,
          .redMask = 0xF8000000,
          .greenMask = 0x07E00000,
          .blueMask = 0x001F0000},
         false},
        {"v4 24", {.header = BmpHeader::v4}, false},
        {"v4 32 uncompressed ignores its masks",
         {.header = BmpHeader::v4, .bitsPerPixel = 32, .alphaMask = 0xFF000000},
         false},
        {"v4 bit-fields BGRA",
         {.header = BmpHeader::v4, .bitsPerPixel = 32, .bitFields = true, .alphaMask = 0xFF000000},
         true},
        {"v5 bit-fields RGBA byte order",
         {.header = BmpHeader::v5,
          .bitsPerPixel = 32,
          .bitFields = true,
          .redMask = 0x000000FF,
          .greenMask = 0x0000FF00,
          .blueMask = 0x00FF0000,
          .alphaMask = 0xFF000000},
         true},
        {"v5 bit-fields top-down with a 4-bit alpha",
         {.header = BmpHeader::v5,
          .bitsPerPixel = 32,
          .bitFields = true,
          .redMask = 0x0FF00000,
          .greenMask = 0x000FF000,
          .blueMask = 0x00000FF0,
          .alphaMask = 0x0000000F,
          .topDown = true},
         true},
        {"v5 24 top-down", {.header = BmpHeader::v5, .topDown = true}, false},
    };
    constexpr int W = 7, H = 5; // odd width: rows of 24-bit pixels are padded
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = bmpOf(W, H, varied, c.options);
        auto source = ImageSource::createWithData(file);
        ASSERT_TRUE(source.ok()) << source.error().debugDescription();
        EXPECT_EQ((*source)->type(), "com.microsoft.bmp");
        EXPECT_EQ((*source)->count(), 1u);
        EXPECT_FALSE((*source)->xmpPacket(0).has_value());
        auto properties = (*source)->properties(0);
        ASSERT_TRUE(properties.ok());
        EXPECT_EQ(properties->pixelWidth, std::size_t{W});
        EXPECT_EQ(properties->pixelHeight, std::size_t{H});
        EXPECT_EQ(properties->orientation, 1);
        EXPECT_EQ(properties->hasAlpha, c.alpha);

        auto image = (*source)->createImage(0);
        ASSERT_TRUE(image.ok()) << image.error().debugDescription();
        const plat::Image& i = **image;
        ASSERT_EQ(i.width(), std::size_t{W});
        ASSERT_EQ(i.height(), std::size_t{H});
        const bool masked = c.options.bitFields;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const BmpColor straight = varied(x, y);
                const auto channel = [&](std::uint8_t v, std::uint32_t mask) {
                    return masked ? bmpChannelOf(v, mask) : v;
                };
                const unsigned a = c.alpha ? channel(straight.a, c.options.alphaMask) : 255;
                const std::uint8_t expected[4] = {premultiplied(channel(straight.r, c.options.redMask), a),
                                                  premultiplied(channel(straight.g, c.options.greenMask), a),
                                                  premultiplied(channel(straight.b, c.options.blueMask), a),
                                                  static_cast<std::uint8_t>(a)};
                const std::uint8_t* got = i.row(static_cast<std::size_t>(y)) + 4 * x;
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(got[k], expected[k]) << "pixel " << x << "," << y << " channel " << k;
            }
    }
}

TEST(Bmp, ThumbnailsAverageAndFitTheLargestSide) {
    // Left half red, right half blue; the top row green.
    const auto halves = [](int w) {
        return [w](int x, int y) {
            if (y == 0) return BmpColor{0, 255, 0, 255};
            return x < w / 2 ? BmpColor{255, 0, 0, 255} : BmpColor{0, 0, 255, 255};
        };
    };
    const BmpOptions tenBit{.bitsPerPixel = 32,
                            .bitFields = true,
                            .redMask = 0x3FF00000,
                            .greenMask = 0x000FFC00,
                            .blueMask = 0x000003FF};
    struct Case {
        int width, height;
        std::size_t maxPixelSize, expectedWidth, expectedHeight;
        BmpOptions options;
    };
    const Case cases[] = {
        {2880, 1800, 64, 64, 40, {}},                 // whole shrink factor
        {203, 101, 20, 20, 10, {.bitsPerPixel = 32}}, // shrink then resize
        {90, 300, 30, 9, 30, {.topDown = true}},      // portrait
        {40, 20, 64, 40, 20, {}},                     // never enlarged
        {600, 600, 2, 2, 2, {}},                      // blocks of 300 rows: 32-bit sums
        {300, 150, 30, 30, 15, tenBit},               // any masks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto source = ImageSource::createWithData(bmpOf(c.width, c.height, halves(c.width), c.options));
        ASSERT_TRUE(source.ok());
        auto thumb = (*source)->createThumbnail(0, {.maxPixelSize = c.maxPixelSize});
        ASSERT_TRUE(thumb.ok()) << thumb.error().debugDescription();
        const plat::Image& t = **thumb;
        ASSERT_EQ(t.width(), c.expectedWidth);
        ASSERT_EQ(t.height(), c.expectedHeight);
        const std::size_t bottom = t.height() - 1;
        const std::uint8_t* left = t.row(bottom);
        const std::uint8_t* right = t.row(bottom) + 4 * (t.width() - 1);
        EXPECT_GE(left[0], 250);
        EXPECT_LE(left[2], 5);
        EXPECT_LE(right[0], 5);
        EXPECT_GE(right[2], 250);
        EXPECT_EQ(left[3], 255);
    }

    // Translucent pixels average to the same premultiplied colour.
    const Bytes translucent =
        solidBmp(300, 200, {200, 100, 50, 128},
                 {.header = BmpHeader::v5, .bitsPerPixel = 32, .bitFields = true, .alphaMask = 0xFF000000});
    auto source = ImageSource::createWithData(translucent);
    ASSERT_TRUE(source.ok());
    auto thumb = (*source)->createThumbnail(0, {.maxPixelSize = 16});
    ASSERT_TRUE(thumb.ok());
    ASSERT_EQ((*thumb)->width(), 16u);
    const std::uint8_t* p = (*thumb)->row(5) + 4 * 5;
    EXPECT_NEAR(p[0], premultiplied(200, 128), 1);
    EXPECT_NEAR(p[1], premultiplied(100, 128), 1);
    EXPECT_NEAR(p[2], premultiplied(50, 128), 1);
    EXPECT_EQ(p[3], 128);
}

TEST(Bmp, MalformedAndUnsupportedFilesAreRefused) {
    const Bytes good = bmpOf(4, 3, varied);
    const Bytes good32 = bmpOf(2, 2, varied, {.bitsPerPixel = 32});
    const Bytes fields = bmpOf(2, 2, varied, {.bitsPerPixel = 32, .bitFields = true});
    const Bytes png = pngBytes();
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F',  0,
                        1,    1,    0,    0,    1, 0,  1,   0,   0,   0xFF, 0xD9};
    // A 32-bit header whose row size wraps to 4 bytes in 32-bit arithmetic
    // (4 x 0x40000001), with enough bytes for such short rows.
    Bytes rowWrap = bmpHeaders(0x40000001, 2, {.bitsPerPixel = 32});
    rowWrap.resize(rowWrap.size() + 64, 0x11);
    // 65536 x 16384 32-bit pixels: 2^32 bytes, 0 in 32 bits.
    Bytes areaWrap = bmpHeaders(65536, 16384, {.bitsPerPixel = 32});
    areaWrap.resize(areaWrap.size() + 64, 0x22);
    constexpr std::uint64_t kUncapped = std::numeric_limits<std::uint64_t>::max();
    constexpr auto unsupported = ImageSourceError::unsupportedFormat;
    constexpr auto malformed = ImageSourceError::decodeFailed;

    struct Case {
        const char* name;
        Bytes bytes;
        ImageSourceError expected;
        std::uint64_t maxPixels = plat::kDefaultMaxImagePixels;
        // A full decode of a side above plat::kMaxImageSide stops there.
        bool sideAboveLimit = false;
    };
    const Case cases[] = {
        {"RLE8", palettedBmp(4, 4, 1), unsupported},
        {"RLE4", withU16(palettedBmp(4, 4, 2), bmp_field::kBitsPerPixel, 4), unsupported},
        {"8-bit palette", palettedBmp(4, 4), unsupported},
        {"1-bit palette", withU16(palettedBmp(4, 4), bmp_field::kBitsPerPixel, 1), unsupported},
        {"16-bit", withU16(good, bmp_field::kBitsPerPixel, 16), unsupported},
        {"16-bit bit-fields", withU16(fields, bmp_field::kBitsPerPixel, 16), unsupported},
        {"24-bit bit-fields", withU16(fields, bmp_field::kBitsPerPixel, 24), unsupported},
        {"64-bit", withU16(good32, bmp_field::kBitsPerPixel, 64), unsupported},
        {"embedded JPEG", bmpEmbedding(jpeg, 1, 1, 4), unsupported},
        {"embedded PNG", bmpEmbedding(png, 4, 4, 5), unsupported},
        {"alpha bit-fields compression", withU32(fields, bmp_field::kCompression, 6), unsupported},
        {"OS/2 12-byte header", withU32(good, bmp_field::kInfoSize, 12), unsupported},
        {"width 0", withU32(good, bmp_field::kWidth, 0), malformed},
        {"width negative", withU32(good, bmp_field::kWidth, static_cast<std::uint32_t>(-4)), malformed},
        {"height 0", withU32(good, bmp_field::kHeight, 0), malformed},
        {"height INT32_MIN", withU32(good, bmp_field::kHeight, 0x80000000u), malformed},
        {"no planes", withU16(good, bmp_field::kPlanes, 0), malformed},
        {"pixels inside the headers", withU32(good, bmp_field::kPixelOffset, 40), malformed},
        {"empty green mask", withU32(fields, 58, 0), malformed},
        {"scattered red mask", withU32(fields, 54, 0x00F0F000), malformed},
        {"overlapping masks", withU32(fields, 58, 0x0000FFF0), malformed},
        {"header cut short", Bytes(good.begin(), good.begin() + 30), malformed},
        {"masks cut short", Bytes(fields.begin(), fields.begin() + 58), malformed},
        {"pixels cut short", Bytes(good.begin(), good.end() - 5), malformed},
        {"pixel offset past the end", withU32(good, bmp_field::kPixelOffset, 0xFFFFFFF0u), malformed},
        {"row size wrapping in 32 bits", rowWrap, malformed, kUncapped, true},
        {"pixel area wrapping in 32 bits", areaWrap, malformed, kUncapped, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = ImageSource::createWithData(c.bytes);
        if (!source.ok()) {
            EXPECT_TRUE(isError(source.error(), c.expected)) << source.error().debugDescription();
            continue;
        }
        EXPECT_NE(c.expected, unsupported) << "created as " << (*source)->type();
        auto image = (*source)->createImage(0, {.maxPixels = c.maxPixels});
        ASSERT_FALSE(image.ok());
        EXPECT_TRUE(isError(image.error(), c.sideAboveLimit ? ImageSourceError::tooLarge : c.expected))
            << image.error().debugDescription();
        auto thumb = (*source)->createThumbnail(0, {.maxPixelSize = 16, .maxPixels = c.maxPixels});
        ASSERT_FALSE(thumb.ok());
        EXPECT_TRUE(isError(thumb.error(), c.expected)) << thumb.error().debugDescription();
    }
}

TEST(Bmp, PixelCapRefusesFromTheHeaderBeforeAnyPixelIsRead) {
    // Headers of 60000 x 60000 pixels and no pixels at all: the size is
    // known, and the cap refuses before the missing pixels are noticed.
    auto source = ImageSource::createWithData(bmpHeaders(60000, -60000, {.bitsPerPixel = 32}));
    ASSERT_TRUE(source.ok()) << source.error().debugDescription();
    auto properties = (*source)->properties(0);
    ASSERT_TRUE(properties.ok());
    EXPECT_EQ(properties->pixelWidth, 60000u);
    EXPECT_EQ(properties->pixelHeight, 60000u);
    auto image = (*source)->createImage(0);
    ASSERT_FALSE(image.ok());
    EXPECT_TRUE(isError(image.error(), ImageSourceError::tooLarge));
    auto thumb = (*source)->createThumbnail(0, {.maxPixelSize = 64});
    ASSERT_FALSE(thumb.ok());
    EXPECT_TRUE(isError(thumb.error(), ImageSourceError::tooLarge));
    // With the cap lifted the pixels are looked for, and are missing.
    auto uncapped = (*source)->createThumbnail(0, {.maxPixelSize = 64, .maxPixels = 4'000'000'000ull});
    ASSERT_FALSE(uncapped.ok());
    EXPECT_TRUE(isError(uncapped.error(), ImageSourceError::decodeFailed));

    // The cap is per call, as for the other formats.
    auto small = ImageSource::createWithData(solidBmp(100, 100));
    ASSERT_TRUE(small.ok());
    EXPECT_TRUE((*small)->createImage(0, {.maxPixels = 10'000}).ok());
    auto refused = (*small)->createImage(0, {.maxPixels = 9'999});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isError(refused.error(), ImageSourceError::tooLarge));
    EXPECT_FALSE((*small)->createThumbnail(0, {.maxPixelSize = 10, .maxPixels = 9'999}).ok());
}

TEST(Bmp, LayoutReadsOnlyTheHeaders) {
    const Bytes file = bmpOf(5, 3, varied,
                             {.header = BmpHeader::v4,
                              .bitsPerPixel = 32,
                              .bitFields = true,
                              .alphaMask = 0xFF000000,
                              .topDown = true});
    auto layout = plat::bmp::readLayout(file);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->width, 5u);
    EXPECT_EQ(layout->height, 3u);
    EXPECT_TRUE(layout->topDown);
    EXPECT_EQ(layout->rowBytes, 20u);
    EXPECT_EQ(layout->pixelOffset, 14u + 108u);
    EXPECT_TRUE(layout->hasAlpha());
    EXPECT_TRUE(plat::bmp::looksLikeBmp(file));
    EXPECT_FALSE(plat::bmp::looksLikeBmp(Bytes{'B', 'M', 'W'}));
    // The header alone reads the same.
    EXPECT_TRUE(plat::bmp::readLayout(std::span(file).first(14 + 108)).ok());
}
