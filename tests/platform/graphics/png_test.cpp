/*
 * Checks PNG encoding of images. Premultiplied pixels must come back unchanged through
 * ImageSource, the file itself must hold straight alpha as libpng reads it, and padded gray rows
 * must be packed. writePng must replace its target atomically with the requested mode and leave no
 * stray files when it fails. randomImage builds reproducible premultiplied input, and
 * straightPixels decodes with libpng alone, so the encoder is checked against a decoder outside
 * it.
 */
#include "platform/graphics/image_source.hpp"
#include "platform/graphics/png.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Random premultiplied pixels (colour never above alpha), with some fully
// transparent and some opaque ones.
plat::ImageRef randomImage(std::size_t w, std::size_t h, unsigned seed) {
    // Seeded, so each seed yields the same image on every run.
    std::mt19937 rng(seed);
    Bytes px(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        // About a quarter of the pixels are fully transparent and a quarter opaque; the rest take
        // a random alpha.
        const unsigned pick = rng() % 4;
        const unsigned a = pick == 0 ? 0 : pick == 1 ? 255 : rng() % 256;
        // Each channel lies in [0, a], which keeps the premultiplied rule that colour never
        // exceeds alpha.
        for (int k = 0; k < 3; ++k)
            px[i * 4 + k] = static_cast<std::uint8_t>(a == 0 ? 0 : rng() % (a + 1));
        px[i * 4 + 3] = static_cast<std::uint8_t>(a);
    }
    return plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px)).value();
}

// Decodes PNG data with libpng alone, as 8-bit RGBA straight.
Bytes straightPixels(const Bytes& png, std::size_t& w, std::size_t& h) {
    // libpng's simplified API needs the struct zeroed and its version set before reading.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    // Asking for RGBA makes libpng expand gray input to equal colour channels with alpha 255.
    image.format = PNG_FORMAT_RGBA;
    Bytes out(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr));
    w = image.width;
    h = image.height;
    return out;
}

Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own temporary folder, which entries() lists to show what writes left behind.
class PngFiles : public ::testing::Test {
  protected:
    cantovela::testing::TempDir temp_{"png"};
    // Declared after temp_, so the folder exists before this reference binds to its path.
    const fs::path& dir_ = temp_.path();

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

TEST(Png, PremultipliedPixelsSurviveARoundTrip) {
    for (unsigned seed : {1u, 2u}) {
        const auto image = randomImage(37, 23, seed);
        auto data = plat::pngData(*image);
        ASSERT_TRUE(data.ok());
        auto source = plat::ImageSource::createWithData(*data);
        ASSERT_TRUE(source.ok());
        EXPECT_EQ((*source)->type(), "public.png");
        auto decoded = (*source)->createImage(0);
        ASSERT_TRUE(decoded.ok());
        ASSERT_EQ((*decoded)->width(), 37u);
        ASSERT_EQ((*decoded)->height(), 23u);
        const auto a = image->pixels(), b = (*decoded)->pixels();
        ASSERT_EQ(a.size(), b.size());
        // Exact equality: encoding and decoding must not change any premultiplied byte.
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
    }
}

TEST(Png, FileHoldsStraightAlpha) {
    // Premultiplied (100, 50, 25) at alpha 128 is straight (199, 100, 50).
    const Bytes px = {100, 50, 25, 128, 0, 0, 0, 0, 10, 20, 30, 255};
    auto image = plat::Image::make(3, 1, plat::PixelFormat::rgba8Premultiplied, px).value();
    auto data = plat::pngData(*image);
    ASSERT_TRUE(data.ok());
    std::size_t w = 0, h = 0;
    const Bytes straight = straightPixels(*data, w, h);
    ASSERT_EQ(w, 3u);
    ASSERT_EQ(h, 1u);
    // Each channel is scaled by 255 / 128 and rounded: 100 gives 199.2, so 199; 50 gives 99.6, so
    // 100; 25 gives 49.8, so 50. The alpha 0 and alpha 255 pixels pass through as they are.
    EXPECT_EQ(straight, (Bytes{199, 100, 50, 128, 0, 0, 0, 0, 10, 20, 30, 255}));
}

TEST(Png, GrayImagesAndRowPadding) {
    // Rows 8 bytes apart for 5 pixels: the padding must not reach the file.
    Bytes px(8 * 3, 0xEE);
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 5; ++x)
            px[y * 8 + x] = static_cast<std::uint8_t>(y * 50 + x);
    // The last argument sets the row stride to 8 bytes, so three bytes of 0xEE follow each
    // five-pixel row.
    auto image = plat::Image::make(5, 3, plat::PixelFormat::gray8, px, 8).value();
    auto data = plat::pngData(*image);
    ASSERT_TRUE(data.ok());
    std::size_t w = 0, h = 0;
    const Bytes rgba = straightPixels(*data, w, h);
    ASSERT_EQ(w, 5u);
    ASSERT_EQ(h, 3u);
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 5; ++x) {
            const std::uint8_t* p = &rgba[(y * 5 + x) * 4];
            // The gray value y * 50 + x comes back in each colour channel.
            EXPECT_EQ(p[0], y * 50 + x);
            EXPECT_EQ(p[1], p[0]);
            EXPECT_EQ(p[3], 255);
        }
}

TEST_F(PngFiles, WritesAtomicallyWithTheMode) {
    const auto image = randomImage(16, 9, 3);
    const fs::path target = dir_ / "poster.png";
    // Mode 0600 is passed explicitly here.
    ASSERT_TRUE(plat::writePng(*image, target, 0600).ok());
    // The file holds exactly the bytes pngData produces.
    EXPECT_EQ(readAll(target), plat::pngData(*image).value());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Replacing keeps one file and leaves no temporary behind.
    const auto other = randomImage(4, 4, 4);
    ASSERT_TRUE(plat::writePng(*other, target).ok());
    EXPECT_EQ(readAll(target), plat::pngData(*other).value());
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Without a mode argument, the replacement gets 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(), std::vector<std::string>{"poster.png"});
}

TEST_F(PngFiles, FailuresLeaveNothingBehind) {
    const auto image = randomImage(4, 4, 5);
    auto missingFolder = plat::writePng(*image, dir_ / "missing" / "a.png");
    ASSERT_FALSE(missingFolder.ok());
    // A parent folder that does not exist is reported as the Cocoa no-such-file error.
    EXPECT_TRUE(missingFolder.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileNoSuchFile));

    // A folder in the way is not replaced, and the temporary file is removed.
    fs::create_directory(dir_ / "taken.png");
    std::ofstream(dir_ / "taken.png" / "inside") << "x";
    auto blocked = plat::writePng(*image, dir_ / "taken.png");
    ASSERT_FALSE(blocked.ok());
    // The folder and its file survive the refused write.
    EXPECT_TRUE(fs::exists(dir_ / "taken.png" / "inside"));
    EXPECT_EQ(entries(), std::vector<std::string>{"taken.png"});
}
