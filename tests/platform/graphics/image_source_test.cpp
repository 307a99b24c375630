/*
 * Tests image decoding end to end, and tests the XMP reading that comes with it. Each test builds
 * image bytes in memory: PNGs through the platform encoder, JPEGs and other layouts through
 * libvips, and HEIC through a fixture, with hand-written EXIF and PNG chunks where a precise
 * header is needed. It opens those bytes or files as an `ImageSource`, then checks the reported
 * properties and the pixels of full decodes and thumbnails against known colours within a
 * tolerance. Further tests cover orientation, pixel layouts, threading, size and byte caps,
 * corrupt input and protected folders, and the last ones cover XMP packet parsing and its limits.
 */
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/graphics/png.hpp"
#include "platform/machine/machine.hpp"
#include "support/heif_fixture.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <vips/vips.h>

namespace fs = std::filesystem;
using namespace std::string_literals;
using plat::ImageSource;
using plat::ImageSourceError;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Straight, not premultiplied, colour as the pixel callbacks return it.
struct Rgba {
    std::uint8_t r, g, b, a;
};
using PixelFn = std::function<Rgba(int x, int y)>;

// Matches only errors from the image source domain with the given code, so an error from another
// domain that happens to share a code number does not pass.
bool isError(const plat::Error& e, ImageSourceError code) {
    return e.domain == plat::kImageSourceErrorDomain && e.code == static_cast<std::int64_t>(code);
}

// A premultiplied image from straight colours.
plat::ImageRef makeImage(int w, int h, const PixelFn& fn) {
    // The buffer holds 4 bytes per pixel in rows of w pixels with no padding, which is the layout
    // later passed to `Image::make`.
    Bytes px(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgba c = fn(x, y);
            auto* d = &px[static_cast<std::size_t>((y * w + x) * 4)];
            // This rounds c*a/255 to the nearest integer, for example 200 at alpha 128 gives
            // (51200+255)/510 = 100.
            d[0] = static_cast<std::uint8_t>((2 * c.r * c.a + 255) / 510);
            d[1] = static_cast<std::uint8_t>((2 * c.g * c.a + 255) / 510);
            d[2] = static_cast<std::uint8_t>((2 * c.b * c.a + 255) / 510);
            d[3] = c.a;
        }
    return plat::Image::make(static_cast<std::size_t>(w), static_cast<std::size_t>(h),
                             plat::PixelFormat::rgba8Premultiplied, std::move(px))
        .value();
}

Bytes pngOf(int w, int h, const PixelFn& fn) {
    return plat::pngData(*makeImage(w, h, fn)).value();
}

// Quadrants: top left red, top right blue, bottom left green, bottom right white.
Rgba quadrant(int x, int y, int w, int h) {
    // Integer halves decide the split, so for an odd size the right and bottom quadrants get the
    // extra column or row.
    const bool right = x >= w / 2, bottom = y >= h / 2;
    if (!right && !bottom) return {255, 0, 0, 255};
    if (right && !bottom) return {0, 0, 255, 255};
    if (!right && bottom) return {0, 255, 0, 255};
    return {255, 255, 255, 255};
}

// Writes 3-channel RGB with metadata stripped and chroma subsampling off, so the only EXIF comes
// from `withExifOrientation` and the quadrant colours stay sharp near the probes.
Bytes jpegOf(int w, int h, const PixelFn& fn) {
    EXPECT_EQ(vips_init("test"), 0);
    Bytes rgb(static_cast<std::size_t>(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Rgba c = fn(x, y);
            auto* d = &rgb[static_cast<std::size_t>((y * w + x) * 3)];
            d[0] = c.r, d[1] = c.g, d[2] = c.b;
        }
    VipsImage* image = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_jpegsave_buffer(image, &buffer, &length, "Q", 95, "strip", TRUE, "subsample_mode",
                                   VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr),
              0);
    g_object_unref(image);
    // The encoded bytes are copied out before the glib buffer is freed.
    Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

// Encodes `bands` interleaved channels of 8 or 16 bits with libvips.
Bytes encodeWithVips(const void* data, std::size_t size, int w, int h, int bands, VipsBandFormat format,
                     VipsInterpretation interpretation, bool jpeg) {
    EXPECT_EQ(vips_init("test"), 0);
    // `size` is in bytes, which is why 16-bit callers pass the element count times two.
    VipsImage* raw = vips_image_new_from_memory_copy(data, size, w, h, bands, format);
    VipsImage* tagged = nullptr;
    // Copying with an interpretation tags the raw bands as grey, 16-bit RGB or CMYK, so the saver
    // writes that colour space.
    EXPECT_EQ(vips_copy(raw, &tagged, "interpretation", interpretation, nullptr), 0);
    void* buffer = nullptr;
    std::size_t length = 0;
    if (jpeg)
        EXPECT_EQ(vips_jpegsave_buffer(tagged, &buffer, &length, "Q", 98, nullptr), 0);
    else
        EXPECT_EQ(vips_pngsave_buffer(tagged, &buffer, &length, nullptr), 0);
    // Both the tagged copy and the raw image hold their own reference, and each is released.
    g_object_unref(tagged);
    g_object_unref(raw);
    Bytes out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return out;
}

// Inserts an EXIF block holding only the orientation tag after the JPEG's SOI.
Bytes withExifOrientation(Bytes jpeg, int orientation) {
    const std::uint8_t tiff[] = {'M',  'M',  0, 42, 0, 0, 0, 8, // header, IFD0 at 8
                                 0,    1,                       // one entry
                                 0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation),
                                 0,    0,    0, 0,  0, 0}; // no next IFD
    Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
    // The segment length counts its own two bytes and the payload but not the marker: 10 header
    // bytes plus 26 TIFF bytes make 36, and 36 - 2 = 34.
    const std::size_t length = app1.size() - 2;
    app1[2] = static_cast<std::uint8_t>(length >> 8);
    app1[3] = static_cast<std::uint8_t>(length & 0xFF);
    // Offset 2 is just past the two-byte start-of-image marker, so the new segment becomes the
    // first one.
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

// Bitwise CRC-32 as PNG chunks carry it: start from all ones, process eight bits per byte, and
// invert the result.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put32(Bytes& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<std::uint8_t>(x >> s));
}

void pngChunk(Bytes& png, const char* type, const Bytes& data) {
    // The length field counts only the data, while the CRC covers the four type bytes and the
    // data.
    put32(png, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32(png, crc32(body.data(), body.size()));
}

// A PNG that declares width x height RGBA pixels and holds no image data.
Bytes pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    // Bit depth 8 and colour type 6 declare 8-bit RGBA, followed by default compression, filter
    // and interlace.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    pngChunk(png, "IHDR", ihdr);
    // An empty IDAT leaves a file whose header is valid but which has no pixels to decode.
    pngChunk(png, "IDAT", {});
    pngChunk(png, "IEND", {});
    return png;
}

// A HEIC holding a 64x40 red image with an XMP packet, then a 48x32 blue one.
// Empty when libheif has no HEVC encoder.
Bytes heicWithTwoImages() {
    const cantovela::testing::HeifImage images[] = {{64, 40, 255, 0, 0}, {48, 32, 0, 0, 255}};
    return cantovela::testing::heifFile(heif_compression_HEVC, images,
                                        cantovela::testing::desktopXmpPacket());
}

// Reads the four bytes of pixel x in row y and assumes a 4-byte-per-pixel format.
std::array<int, 4> pixelAt(const plat::Image& image, std::size_t x, std::size_t y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

void expectNear(const plat::Image& image, std::size_t x, std::size_t y, std::array<int, 4> want,
                int tolerance) {
    const auto got = pixelAt(image, x, y);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(got[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)], tolerance)
            << "component " << k << " at (" << x << ", " << y << ")";
}

std::shared_ptr<const ImageSource> sourceOf(const Bytes& bytes) {
    // On failure the test is marked failed with the error text, and a null pointer is returned so
    // callers can `ASSERT_TRUE` it.
    auto source = ImageSource::createWithData(bytes);
    EXPECT_TRUE(source.ok()) << (source.ok() ? "" : source.error().debugDescription());
    return source.ok() ? source.value() : nullptr;
}

using cantovela::testing::TempDir;

void writeFile(const fs::path& p, const Bytes& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `ru_maxrss` is the peak resident size of this process, so a difference between two readings
// shows only how much the peak grew.
long maxResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

TEST(ImageSource, JpegWithOrientationSixIsTurnedOnlyWhenAsked) {
    const Bytes jpeg =
        withExifOrientation(jpegOf(80, 40, [](int x, int y) { return quadrant(x, y, 80, 40); }), 6);
    auto source = sourceOf(jpeg);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "public.jpeg");
    EXPECT_EQ(source->count(), 1u);

    auto props = source->properties(0);
    ASSERT_TRUE(props.ok());
    EXPECT_EQ(props->pixelWidth, 80u);
    EXPECT_EQ(props->pixelHeight, 40u);
    EXPECT_EQ(props->orientation, 6);
    // Orientation 6 swaps the axes, so the oriented size is 40 by 80.
    EXPECT_EQ(props->orientedWidth(), 40u);
    EXPECT_EQ(props->orientedHeight(), 80u);

    // As stored.
    auto stored = source->createImage(0);
    ASSERT_TRUE(stored.ok());
    ASSERT_EQ((*stored)->width(), 80u);
    ASSERT_EQ((*stored)->height(), 40u);
    // Probes sit at quadrant centres so that JPEG error near the edges stays within the tolerance
    // of 24.
    expectNear(**stored, 20, 10, {255, 0, 0, 255}, 24);
    expectNear(**stored, 60, 10, {0, 0, 255, 255}, 24);

    // Turned a quarter clockwise: the left column becomes the top row.
    auto turned = source->createImage(0, {.applyOrientation = true});
    ASSERT_TRUE(turned.ok());
    ASSERT_EQ((*turned)->width(), 40u);
    ASSERT_EQ((*turned)->height(), 80u);
    // The turned image is 40 wide, so x=10 is the left half and y=20 is the top quarter.
    expectNear(**turned, 10, 20, {0, 255, 0, 255}, 24);     // was bottom left
    expectNear(**turned, 30, 20, {255, 0, 0, 255}, 24);     // was top left
    expectNear(**turned, 10, 60, {255, 255, 255, 255}, 24); // was bottom right
    expectNear(**turned, 30, 60, {0, 0, 255, 255}, 24);     // was top right
}

TEST(ImageSource, EveryOrientationMapsTheCornersLikeExif) {
    // Corner colours of the displayed picture for each orientation, taking the
    // stored quadrants TL red (R), TR blue (B), BL green (G), BR white (W).
    struct Case {
        int orientation;
        const char* corners; // displayed TL, TR, BL, BR
    };
    // Each four-letter string lists the displayed corners as TL, TR, BL, BR; for example
    // orientation 2 mirrors left to right, so the top row reads blue, red.
    const Case cases[] = {{1, "RBGW"}, {2, "BRWG"}, {3, "WGBR"}, {4, "GWRB"},
                          {5, "RGBW"}, {6, "GRWB"}, {7, "WBGR"}, {8, "BWRG"}};
    const std::map<char, std::array<int, 4>> colours{{'R', {255, 0, 0, 255}},
                                                     {'B', {0, 0, 255, 255}},
                                                     {'G', {0, 255, 0, 255}},
                                                     {'W', {255, 255, 255, 255}}};
    const Bytes base = jpegOf(64, 32, [](int x, int y) { return quadrant(x, y, 64, 32); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        auto source = sourceOf(withExifOrientation(base, c.orientation));
        ASSERT_TRUE(source);
        auto image = source->createImage(0, {.applyOrientation = true});
        ASSERT_TRUE(image.ok());
        const auto& im = **image;
        const std::size_t w = im.width(), h = im.height();
        // Orientations 5 to 8 swap the axes of the 64 by 32 image, so the displayed width becomes
        // 32.
        EXPECT_EQ(w, c.orientation >= 5 ? 32u : 64u);
        // The probes sit at quarter points, the centres of the four displayed quadrants.
        expectNear(im, w / 4, h / 4, colours.at(c.corners[0]), 24);
        expectNear(im, 3 * w / 4, h / 4, colours.at(c.corners[1]), 24);
        expectNear(im, w / 4, 3 * h / 4, colours.at(c.corners[2]), 24);
        expectNear(im, 3 * w / 4, 3 * h / 4, colours.at(c.corners[3]), 24);
    }
}

TEST(ImageSource, ThumbnailsRespectTheLargestSide) {
    const Bytes wide = pngOf(300, 200, [](int x, int y) { return quadrant(x, y, 300, 200); });
    const Bytes tall = pngOf(200, 300, [](int x, int y) { return quadrant(x, y, 200, 300); });
    const Bytes line = pngOf(1, 500, [](int, int) { return Rgba{9, 9, 9, 255}; });
    const Bytes big = jpegOf(1600, 800, [](int x, int y) { return quadrant(x, y, 1600, 800); });
    const Bytes turned =
        withExifOrientation(jpegOf(80, 40, [](int x, int y) { return quadrant(x, y, 80, 40); }), 6);
    struct Case {
        const char* name;
        const Bytes* bytes;
        std::size_t maxPixelSize;
        bool applyOrientation;
        std::size_t width, height;
    };
    // The longer side is scaled to maxPixelSize and the other side rounded: 300x200 at 100 gives
    // 200*100/300 = 66.7, so 67. Sizes are never enlarged, a 1-pixel side stays at 1, and 1600x800
    // at 100 gives 100x50. The turned 80x40 JPEG is 40x80 once oriented, so at 20 it is 10x20 when
    // turned and 20x10 when not.
    const Case cases[] = {
        {"wide", &wide, 100, true, 100, 67},
        {"tall", &tall, 150, true, 100, 150},
        {"never enlarged", &wide, 1000, true, 300, 200},
        {"exact size", &wide, 300, true, 300, 200},
        {"thin side stays one pixel", &line, 50, true, 1, 50},
        {"jpeg shrunk on load", &big, 100, true, 100, 50},
        {"orientation applied", &turned, 20, true, 10, 20},
        {"orientation ignored", &turned, 20, false, 20, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = sourceOf(*c.bytes);
        ASSERT_TRUE(source);
        auto thumb = source->createThumbnail(
            0, {.maxPixelSize = c.maxPixelSize, .applyOrientation = c.applyOrientation});
        ASSERT_TRUE(thumb.ok()) << thumb.error().debugDescription();
        EXPECT_EQ((*thumb)->width(), c.width);
        EXPECT_EQ((*thumb)->height(), c.height);
        EXPECT_EQ((*thumb)->format(), plat::PixelFormat::rgba8Premultiplied);
    }

    // Content follows: the turned thumbnail has green top left and blue bottom right.
    auto thumb = sourceOf(turned)->createThumbnail(0, {.maxPixelSize = 40});
    ASSERT_TRUE(thumb.ok());
    ASSERT_EQ((*thumb)->width(), 20u);
    expectNear(**thumb, 4, 8, {0, 255, 0, 255}, 40);
    expectNear(**thumb, 15, 31, {0, 0, 255, 255}, 40);

    // A maximum size of zero is rejected as an invalid argument instead of producing an empty
    // image.
    auto none = sourceOf(wide)->createThumbnail(0, {.maxPixelSize = 0});
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(isError(none.error(), ImageSourceError::invalidArgument));
}

TEST(ImageSource, ScaledTranslucentPixelsStayPremultiplied) {
    auto source = sourceOf(pngOf(90, 60, [](int, int) { return Rgba{200, 100, 50, 128}; }));
    ASSERT_TRUE(source);
    auto props = source->properties(0);
    ASSERT_TRUE(props.ok());
    EXPECT_TRUE(props->hasAlpha);
    // Size 90 keeps the original width and 30 forces a downscale, and both must keep the
    // premultiplied value.
    for (std::size_t size : {90u, 30u}) {
        auto image = source->createThumbnail(0, {.maxPixelSize = size});
        ASSERT_TRUE(image.ok());
        // 200, 100 and 50 at alpha 128 premultiply to 100, 50 and 25, as `makeImage` rounds them.
        expectNear(**image, (*image)->width() / 2, (*image)->height() / 2, {100, 50, 25, 128}, 1);
    }
}

TEST(ImageSource, PixelLayoutsBecomePremultipliedRgba) {
    constexpr int w = 8, h = 8;
    std::vector<std::uint8_t> gray(w * h, 90), grayAlpha, cmyk;
    std::vector<std::uint16_t> rgb16;
    for (int i = 0; i < w * h; ++i) {
        grayAlpha.insert(grayAlpha.end(), {200, 128});
        rgb16.insert(rgb16.end(), {65535, 32896, 0});
        cmyk.insert(cmyk.end(), {0, 0, 0, 255});
    }
    struct Case {
        const char* name;
        Bytes bytes;
        std::array<int, 4> pixel;
        int tolerance;
    };
    // Each layout decodes to 8-bit premultiplied RGBA: grey 90 is repeated into all three
    // channels, and grey 200 at alpha 128 premultiplies to 100. 16-bit 32896 is 128*257, so it
    // gives 128, while CMYK is converted through a colour transform, which is why its tolerance is
    // wide.
    const Case cases[] = {
        {"grey",
         encodeWithVips(gray.data(), gray.size(), w, h, 1, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_B_W, false),
         {90, 90, 90, 255},
         0},
        {"grey with alpha",
         encodeWithVips(grayAlpha.data(), grayAlpha.size(), w, h, 2, VIPS_FORMAT_UCHAR,
                        VIPS_INTERPRETATION_B_W, false),
         {100, 100, 100, 128},
         1},
        {"16-bit colour",
         encodeWithVips(rgb16.data(), rgb16.size() * 2, w, h, 3, VIPS_FORMAT_USHORT,
                        VIPS_INTERPRETATION_RGB16, false),
         {255, 128, 0, 255},
         1},
        {"cmyk jpeg",
         encodeWithVips(cmyk.data(), cmyk.size(), w, h, 4, VIPS_FORMAT_UCHAR, VIPS_INTERPRETATION_CMYK, true),
         {35, 31, 32, 255},
         40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = sourceOf(c.bytes);
        ASSERT_TRUE(source);
        // Size 8 is the original width and 4 halves it, so the checks cover both the direct and
        // the scaled path.
        for (std::size_t size : {8u, 4u}) {
            auto image = source->createThumbnail(0, {.maxPixelSize = size});
            ASSERT_TRUE(image.ok()) << image.error().debugDescription();
            EXPECT_EQ((*image)->width(), size);
            expectNear(**image, size / 2, size / 2, c.pixel, c.tolerance);
        }
    }
}

TEST(ImageSource, OneSourceServesSeveralThreads) {
    // Pixel values vary with position and alpha, so any difference between threads would show in
    // the comparison.
    auto source = sourceOf(pngOf(640, 480, [](int x, int y) {
        return Rgba{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 40,
                    static_cast<std::uint8_t>(x ^ y)};
    }));
    ASSERT_TRUE(source);
    // The single-threaded result is the reference that every concurrent result must match.
    const auto expected = source->createThumbnail(0, {.maxPixelSize = 200}).value();
    std::vector<plat::ImageRef> results(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = source->createThumbnail(0, {.maxPixelSize = 200}).valueOr(nullptr); });
    // All threads are joined before the results are read, so the writes are finished.
    for (auto& t : threads)
        t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        // The comparison is by pointer, so each call must return a separate image, while the
        // pixels must be equal.
        EXPECT_NE(r, expected); // a new image each time
        EXPECT_TRUE(std::ranges::equal(r->pixels(), expected->pixels()));
    }
}

TEST(ImageSource, HeicWithTwoImagesAndXmp) {
    const Bytes heic = heicWithTwoImages();
    // The fixture returns no bytes when no HEVC encoder is available, and then there is nothing to
    // read.
    if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
    auto source = sourceOf(heic);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), "public.heic");
    EXPECT_EQ(source->count(), 2u);
    EXPECT_EQ(source->primaryIndex(), 0u);

    auto first = source->properties(0), second = source->properties(1);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->pixelWidth, 64u);
    EXPECT_EQ(first->pixelHeight, 40u);
    EXPECT_EQ(first->orientation, 1);
    EXPECT_EQ(second->pixelWidth, 48u);
    EXPECT_EQ(second->pixelHeight, 32u);
    // Index 2 is one past the two images and must give `indexOutOfRange`, not a default result.
    auto third = source->properties(2);
    ASSERT_FALSE(third.ok());
    EXPECT_TRUE(isError(third.error(), ImageSourceError::indexOutOfRange));

    auto metadata = source->metadata(0);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->stringValue("apple_desktop:apr"), "YnBsaXN0MDA=");
    EXPECT_EQ(metadata->stringValue("apple_desktop:h24"), "aDI0");
    // A lookup by namespace URI and local name finds the same value as the prefixed path.
    EXPECT_EQ(metadata->stringValue(cantovela::testing::kDesktopXmpNamespace, "apr"), "YnBsaXN0MDA=");
    EXPECT_FALSE(metadata->stringValue("apple_desktop:solar"));
    // Only the first image carries the XMP packet, so the second has no metadata.
    EXPECT_FALSE(source->metadata(1));
    ASSERT_TRUE(source->xmpPacket(0));
    EXPECT_NE(source->xmpPacket(0)->find("apple_desktop:apr"), std::string::npos);

    auto blue = source->createImage(1);
    ASSERT_TRUE(blue.ok()) << blue.error().debugDescription();
    ASSERT_EQ((*blue)->width(), 48u);
    expectNear(**blue, 24, 16, {0, 0, 255, 255}, 40);
    // 64x40 scaled to a longest side of 32 gives 32x20.
    auto red = source->createThumbnail(0, {.maxPixelSize = 32});
    ASSERT_TRUE(red.ok());
    EXPECT_EQ((*red)->width(), 32u);
    EXPECT_EQ((*red)->height(), 20u);
    expectNear(**red, 16, 10, {255, 0, 0, 255}, 40);
}

TEST(ImageSource, OversizedPngIsRefusedFromItsHeader) {
    const long before = maxResidentKiB();
    // The header declares 60000x60000, which is 3.6 billion pixels, but there is no image data
    // behind it.
    auto source = sourceOf(pngHeaderOnly(60000, 60000));
    ASSERT_TRUE(source);
    auto props = source->properties(0);
    // Properties come from the header alone, so they succeed even though no decode can.
    ASSERT_TRUE(props.ok());
    EXPECT_EQ(props->pixelWidth, 60000u);
    EXPECT_EQ(props->pixelHeight, 60000u);

    auto image = source->createImage(0);
    ASSERT_FALSE(image.ok());
    EXPECT_TRUE(isError(image.error(), ImageSourceError::tooLarge)) << image.error().debugDescription();
    // A small thumbnail is refused too, since making it would still require decoding the full
    // image.
    auto thumb = source->createThumbnail(0, {.maxPixelSize = 64});
    ASSERT_FALSE(thumb.ok());
    EXPECT_TRUE(isError(thumb.error(), ImageSourceError::tooLarge));
    // A raised pixel cap still stops a full decode at the largest image side.
    auto raised = source->createImage(0, {.maxPixels = 4'000'000'000ull});
    ASSERT_FALSE(raised.ok());
    EXPECT_TRUE(isError(raised.error(), ImageSourceError::tooLarge));
    // 3.6 billion pixels were never allocated.
    EXPECT_LT(maxResidentKiB() - before, 256 * 1024);
}

TEST(ImageSource, PixelCapIsPerCall) {
    auto source = sourceOf(pngOf(100, 100, [](int, int) { return Rgba{1, 2, 3, 255}; }));
    ASSERT_TRUE(source);
    // 100x100 is exactly 10000 pixels: a cap equal to that passes and one pixel less fails.
    EXPECT_TRUE(source->createImage(0, {.maxPixels = 10'000}).ok());
    auto refused = source->createImage(0, {.maxPixels = 9'999});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isError(refused.error(), ImageSourceError::tooLarge));
    // The cap is checked against the source pixels, so even a 10-pixel thumbnail is refused.
    EXPECT_FALSE(source->createThumbnail(0, {.maxPixelSize = 10, .maxPixels = 9'999}).ok());
}

TEST(ImageSource, CorruptAndForeignDataIsRefused) {
    const Bytes png = pngOf(64, 64, [](int x, int y) {
        return Rgba{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4), 7, 255};
    });
    const Bytes jpeg = jpegOf(64, 64, [](int x, int y) { return quadrant(x, y, 64, 64); });
    // Keeping two thirds of the PNG cuts it off partway through its image data.
    Bytes truncatedPng(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() * 2 / 3));
    Bytes damagedPng = png;
    for (std::size_t i = 60; i < 80; ++i)
        damagedPng[i] ^= 0x5A;
    Bytes truncatedJpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
    // A 1x1 PPM: only loaders outside the supported formats read it.
    const Bytes ppm = {'P', '6', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 255, 0, 0};
    struct Case {
        const char* name;
        Bytes bytes;
        ImageSourceError expected;
    };
    // Unrecognised data must fail when the source is created, while recognised but broken data may
    // fail then or only at decode, with the given code.
    const Case cases[] = {
        {"empty", {}, ImageSourceError::unsupportedFormat},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, ImageSourceError::unsupportedFormat},
        {"svg", Bytes(svg.begin(), svg.end()), ImageSourceError::unsupportedFormat},
        {"ppm", ppm, ImageSourceError::unsupportedFormat},
        {"truncated png", truncatedPng, ImageSourceError::decodeFailed},
        {"damaged png", damagedPng, ImageSourceError::decodeFailed},
        {"truncated jpeg", truncatedJpeg, ImageSourceError::decodeFailed},
        {"png signature only", Bytes(png.begin(), png.begin() + 8), ImageSourceError::decodeFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = ImageSource::createWithData(c.bytes);
        // A refusal at creation ends the case, since there is then no source to decode.
        if (!source.ok()) {
            EXPECT_TRUE(isError(source.error(), c.expected)) << source.error().debugDescription();
            continue;
        }
        // A source that opened must have recognised the format, so unsupportedFormat cannot be the
        // expected result here.
        EXPECT_NE(c.expected, ImageSourceError::unsupportedFormat);
        auto image = (*source)->createImage(0);
        ASSERT_FALSE(image.ok());
        EXPECT_TRUE(isError(image.error(), c.expected)) << image.error().debugDescription();
        auto thumb = (*source)->createThumbnail(0, {.maxPixelSize = 16});
        ASSERT_FALSE(thumb.ok());
        EXPECT_TRUE(isError(thumb.error(), c.expected));
    }

    const Bytes heic = heicWithTwoImages();
    if (!heic.empty()) {
        const Bytes truncatedHeic(heic.begin(),
                                  heic.begin() + static_cast<std::ptrdiff_t>(heic.size() - 200));
        auto source = ImageSource::createWithData(truncatedHeic);
        // Cutting the last 200 bytes may break either the container or the image data, so failure
        // at any of the three steps counts.
        const bool refused =
            !source.ok() || !(*source)->createImage(0).ok() || !(*source)->createImage(1).ok();
        EXPECT_TRUE(refused);
    }
}

TEST(ImageSource, FilesAreReadWithinTheByteCap) {
    TempDir dir;
    const Bytes png = pngOf(10, 10, [](int, int) { return Rgba{0, 0, 0, 255}; });
    writeFile(dir.path() / "a.png", png);

    auto source = ImageSource::createWithFile(dir.path() / "a.png");
    ASSERT_TRUE(source.ok());
    EXPECT_EQ((*source)->type(), "public.png");

    // A cap one byte below the file size fails with `tooManyBytes`, and a cap equal to the size
    // succeeds, so the limit is inclusive.
    auto capped = ImageSource::createWithFile(dir.path() / "a.png", png.size() - 1);
    ASSERT_FALSE(capped.ok());
    EXPECT_TRUE(isError(capped.error(), ImageSourceError::tooManyBytes));
    EXPECT_TRUE(ImageSource::createWithFile(dir.path() / "a.png", png.size()).ok());
    EXPECT_FALSE(ImageSource::createWithData(png, png.size() - 1).ok());

    auto missing = ImageSource::createWithFile(dir.path() / "missing.png");
    ASSERT_FALSE(missing.ok());
    // The source error wraps the file system error, which is checked through `underlying`.
    EXPECT_TRUE(isError(missing.error(), ImageSourceError::unreadable));
    ASSERT_TRUE(missing.error().underlying);
    EXPECT_TRUE(missing.error().underlying->is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile));

    auto folder = ImageSource::createWithFile(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(isError(folder.error(), ImageSourceError::unreadable));
    ASSERT_TRUE(folder.error().underlying);
    // A directory path is refused with its own message, which names only the last path component.
    EXPECT_EQ(folder.error().underlying->description,
              "The file “" + dir.path().filename().string() + "” couldn’t be opened: Not a regular file.");
}

TEST(ImageSource, FilesInAProtectedFolderNeedScopedAccess) {
    cantovela::testing::TempMachineRoot root("image-source");
    // The machine configuration under the temporary root marks /Private as protected before any
    // file is opened.
    std::ofstream(root / "machine.json") << R"({"protectedFolders":["/Private"]})";
    std::filesystem::create_directories(root / "Private");
    const Bytes png = pngOf(4, 4, [](int, int) { return Rgba{0, 0, 0, 255}; });
    writeFile(root / "Private/a.png", png);
    // Reading the protected folder list must succeed, or the refusal below would prove nothing.
    ASSERT_TRUE(plat::machine::protectedFolders().ok());

    // Without scoped access a file in the protected folder is refused as a permission error, even
    // though it exists.
    auto refused = ImageSource::createWithFile(root / "Private/a.png");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isError(refused.error(), ImageSourceError::unreadable));
    ASSERT_TRUE(refused.error().underlying);
    EXPECT_TRUE(refused.error().underlying->is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoPermission));

    // The access is held in a local for the rest of the test while the file is opened.
    auto access = plat::files::ScopedAccess::start(root / "Private");
    ASSERT_TRUE(access.ok());
    EXPECT_TRUE(ImageSource::createWithFile(root / "Private/a.png").ok());
}

TEST(XmpMetadata, ReadsTopLevelSimpleProperties) {
    const std::string packet = "\xEF\xBB\xBF<?xpacket begin=\"\" id=\"x\"?>\n"
                               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                               " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                               "  <rdf:Description rdf:about=\"\" xmlns:a=\"urn:a\" a:one=\"1 &amp; 2\">\n"
                               "   <a:two>second</a:two>\n"
                               "   <a:link rdf:resource=\"urn:target\"/>\n"
                               "   <a:empty/>\n"
                               "   <a:cdata><![CDATA[<raw>]]></a:cdata>\n"
                               "   <a:list><rdf:Seq><rdf:li>x</rdf:li></rdf:Seq></a:list>\n"
                               "   <a:struct rdf:parseType=\"Resource\"><a:inner>y</a:inner></a:struct>\n"
                               "  </rdf:Description>\n"
                               "  <rdf:Description rdf:about=\"\" xmlns:other=\"urn:a\" other:three=\"3\"/>\n"
                               " </rdf:RDF>\n"
                               "</x:xmpmeta>\n"
                               "<?xpacket end=\"w\"?>\n\0\0"s;
    // The `s` suffix keeps the trailing NUL bytes in the string, and this check proves they are
    // there, so the parser must accept padding after the packet.
    ASSERT_TRUE(packet.ends_with("\0\0"s));
    auto xmp = plat::XmpMetadata::parse(packet);
    ASSERT_TRUE(xmp.ok()) << xmp.error().debugDescription();
    // Attribute values are entity-decoded, so `&amp;` reads back as a single ampersand.
    EXPECT_EQ(xmp->stringValue("a:one"), "1 & 2");
    EXPECT_EQ(xmp->stringValue("urn:a", "two"), "second");
    EXPECT_EQ(xmp->stringValue("a:link"), "urn:target");
    // An empty element is a present value equal to the empty string, which differs from an absent
    // one.
    EXPECT_EQ(xmp->stringValue("a:empty"), "");
    EXPECT_EQ(xmp->stringValue("a:cdata"), "<raw>");
    // Arrays and structures are not simple values; nested fields are not top level.
    EXPECT_FALSE(xmp->stringValue("a:list"));
    EXPECT_FALSE(xmp->stringValue("a:struct"));
    EXPECT_FALSE(xmp->stringValue("a:inner"));
    // The same namespace under another prefix: found by URI, and by path under its own prefix.
    EXPECT_EQ(xmp->stringValue("urn:a", "three"), "3");
    // A path uses the prefix declared in its own description, so "a:three" misses even though that
    // prefix maps to the same URI.
    EXPECT_EQ(xmp->stringValue("other:three"), "3");
    EXPECT_FALSE(xmp->stringValue("a:three"));
    // An unprefixed name, and attributes in the rdf namespace such as about, are not properties.
    EXPECT_FALSE(xmp->stringValue("three"));
    EXPECT_FALSE(xmp->stringValue("rdf:about"));
}

TEST(XmpMetadata, MalformedPacketsFail) {
    std::string deep;
    // Eighty nested elements form a deeper tree than the parser is expected to accept.
    for (int i = 0; i < 80; ++i)
        deep += "<a>";
    for (int i = 0; i < 80; ++i)
        deep += "</a>";
    const std::string cases[] = {
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><unclosed></x:xmpmeta>",
        "<rdf:RDF><rdf:Description/></rdf:RDF>", // undeclared prefix
        "<a>&undefined;</a>",
        deep,
        std::string(plat::kMaxXmpPacketBytes + 1, ' '),
    };
    for (const auto& c : cases)
        EXPECT_FALSE(plat::XmpMetadata::parse(c).ok()) << c.substr(0, 60);
}
