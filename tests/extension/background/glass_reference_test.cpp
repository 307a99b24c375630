// The glass backdrop against pictures rendered by the straightforward
// filter graph before it was made fast (data/glass_reference_*.png): the
// fast paths may differ only by rounding.
//
// The pictures are made by DISABLED_WriteReferences, run on purpose with
// --gtest_also_run_disabled_tests --gtest_filter='GlassReference.DISABLED_*'.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/background/wallpaper_glass_texture.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/graphics/png.hpp"

namespace {

using cantovela::background::WallpaperGlassFrame;
using cantovela::background::WallpaperGlassTexture;
using plat::ImageRef;
using plat::Rect;

// The reference PNGs live in data/ beside this source file, found through __FILE__, so both tests
// read and write inside the source tree.
const std::filesystem::path kData = std::filesystem::path(__FILE__).parent_path() / "data";

// Hard edges, fine stripes and smooth ramps, opaque: what blur and
// refraction show most.
std::vector<std::uint8_t> backdropBytes(std::size_t w, std::size_t h, bool bgra) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // Red ramps from left to right (x * 255 / w stays below 255) and green from top to
            // bottom. Blue alternates between 25 and 230 in a checkerboard of cells 9 pixels wide
            // and 13 high.
            int r = int(x * 255 / w), g = int(y * 255 / h), b = ((x / 9 + y / 13) % 2) ? 230 : 25;
            // Every seventh 3-pixel column band inverts green, which gives fine stripes.
            if ((x / 3) % 7 == 0) g = 255 - g;
            // A near-white block in the right half, over the middle third of the rows, supplies
            // hard edges. For 480 x 270 that is x > 240 and 90 < y < 180.
            if (x > w / 2 && y > h / 3 && y < 2 * h / 3) r = 255, g = 250, b = 240;
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            // BGRA writes blue first, so both byte orders hold the same colours.
            p[0] = std::uint8_t(bgra ? b : r);
            p[1] = std::uint8_t(g);
            p[2] = std::uint8_t(bgra ? r : b);
            p[3] = 255;
        }
    return px;
}

// One reference picture. The name builds the PNG file name, clear becomes the last argument of
// texture.image and unit its third, and region is in the same points as the drawn rectangle.
struct Case {
    const char* name;
    bool video; // a BGRA frame drawn 1:1, else an RGBA poster drawn at 2/3
    bool clear;
    double unit;
    Rect region;
};

// The poster cases use fractional regions and units, which keep the output off whole-pixel
// boundaries.
const Case kCases[] = {
    {"video_clear", true, true, 1, Rect(60, 50, 300, 120)},
    {"video_frosted", true, false, 1, Rect(60, 50, 300, 120)},
    {"poster_clear", false, true, 1.3, Rect(61.3, 40.7, 310.5, 123.2)},
    {"poster_frosted", false, false, 0.8, Rect(100.5, 70.25, 260, 150)},
};

// Both backdrops use one pattern: the video backdrop is 480 x 270 BGRA in a shared buffer, and the
// poster is 720 x 405 RGBA.
ImageRef backdrop(bool video) {
    if (video) {
        auto buffer = std::make_shared<const std::vector<std::uint8_t>>(backdropBytes(480, 270, true));
        return *plat::Image::makeBGRA(480, 270, std::move(buffer));
    }
    return *plat::Image::make(720, 405, plat::PixelFormat::rgba8Premultiplied,
                              backdropBytes(720, 405, false));
}

ImageRef render(const Case& c) {
    const ImageRef image = backdrop(c.video);
    // The image also serves as the frame's identity. The frame has revision 1 and the same 480 x
    // 270 drawn rectangle for both backdrops.
    const WallpaperGlassFrame frame{plat::filters::FilterImage::fromImage(image), image, 1,
                                    Rect(0, 0, 480, 270)};
    // A new texture for every render, so no case can be served an image cached for another.
    WallpaperGlassTexture texture;
    return texture.image(frame, c.region, c.unit, c.clear);
}

std::filesystem::path referencePath(const Case& c) {
    return kData / (std::string("glass_reference_") + c.name + ".png");
}

TEST(GlassReference, MatchesTheReferencePicturesUpToRounding) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto source = plat::ImageSource::createWithFile(referencePath(c));
        ASSERT_TRUE(source.ok()) << referencePath(c);
        auto reference = (*source)->createImage(0);
        ASSERT_TRUE(reference.ok());
        const ImageRef image = render(c);
        ASSERT_TRUE(image);
        // Sizes must match before the byte loop, which reads width * 4 bytes from each row of both
        // images.
        ASSERT_EQ(image->width(), (*reference)->width());
        ASSERT_EQ(image->height(), (*reference)->height());
        // worst is the largest difference in any byte; off counts every byte that differs at all,
        // alpha included.
        int worst = 0;
        std::size_t off = 0;
        for (std::size_t y = 0; y < image->height(); ++y) {
            const std::uint8_t* a = image->row(y);
            const std::uint8_t* b = (*reference)->row(y);
            for (std::size_t i = 0; i < image->width() * 4; ++i) {
                const int d = std::abs(int(a[i]) - int(b[i]));
                worst = std::max(worst, d);
                off += d > 0;
            }
        }
        // Float sums taken in another order move some values by one step.
        EXPECT_LE(worst, 1);
        // At most one byte in twenty may differ. For example, a 100 x 50 output has 20000 bytes,
        // so up to 1000 may be off by one.
        EXPECT_LE(off, image->width() * image->height() * 4 / 20);
    }
}

// Overwrites the PNGs with what render() gives now; create_directories does nothing if data/
// already exists.
TEST(GlassReference, DISABLED_WriteReferences) {
    std::filesystem::create_directories(kData);
    for (const Case& c : kCases) {
        const ImageRef image = render(c);
        ASSERT_TRUE(image);
        ASSERT_TRUE(plat::writePng(*image, referencePath(c)).ok());
    }
}

} // namespace
