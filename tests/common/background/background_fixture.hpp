#pragma once
// Background fixtures: a machine root whose app-group container holds the
// background folder, images made by the test (PNG, JPEG with an EXIF
// orientation, a two-image HEIC carrying the light/dark index in its XMP),
// manifests, and the global interface style.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/encoding.hpp"
#include "platform/files/files.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/preferences.hpp"
#include "support/heif_fixture.hpp"
#include "support/temp_dir.hpp"

namespace cantovela::testing {

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
};

// An opaque image of w x h whose quadrants are top left, top right, bottom
// left and bottom right.
inline plat::ImageRef quadrantImage(int w, int h, Colour tl, Colour tr, Colour bl, Colour br) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            const Colour c = !bottom ? (right ? tr : tl) : (right ? br : bl);
            std::uint8_t* d = &px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4];
            d[0] = c.r, d[1] = c.g, d[2] = c.b, d[3] = 255;
        }
    return plat::Image::make(static_cast<std::size_t>(w), static_cast<std::size_t>(h),
                             plat::PixelFormat::rgba8Premultiplied, std::move(px))
        .value();
}

inline plat::ImageRef solidImage(int w, int h, Colour c) {
    return quadrantImage(w, h, c, c, c, c);
}

inline plat::Bytes pngBytes(const plat::Image& image) {
    return plat::pngData(image).value();
}

// A JPEG of the image's pixels (rows as stored), with an EXIF block holding
// only the orientation tag when orientation is given.
inline plat::Bytes jpegBytes(const plat::Image& image, std::optional<int> orientation = std::nullopt,
                             int quality = 95) {
    EXPECT_EQ(vips_init("test"), 0);
    const std::size_t w = image.width(), h = image.height();
    std::vector<std::uint8_t> rgb(w * h * 3);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(y * w + x) * 3 + static_cast<std::size_t>(c)] =
                    image.row(y)[x * 4 + static_cast<std::size_t>(c)];
    VipsImage* vi = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), static_cast<int>(w),
                                                    static_cast<int>(h), 3, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(vips_jpegsave_buffer(vi, &buffer, &length, "Q", quality, "strip", TRUE, nullptr), 0);
    g_object_unref(vi);
    plat::Bytes jpeg(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    if (!orientation) return jpeg;
    const std::uint8_t tiff[] = {'M',  'M',  0, 42, 0, 0, 0, 8, 0, 1,
                                 0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<std::uint8_t>(*orientation),
                                 0,    0,    0, 0,  0, 0};
    plat::Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
    const std::size_t segment = app1.size() - 2;
    app1[2] = static_cast<std::uint8_t>(segment >> 8);
    app1[3] = static_cast<std::uint8_t>(segment & 0xFF);
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    return jpeg;
}

// An XMP packet whose "apple_desktop:apr" attribute is the given text.
inline std::string appearanceXmp(std::string_view apr) {
    return std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:apple_desktop=\"" +
           std::string(kDesktopXmpNamespace) + "\" apple_desktop:apr=\"" + std::string(apr) +
           "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// The base64 text of a property list {"l": light, "d": dark} (keys left out
// when absent) in the given format.
inline std::string appearancePlist(std::optional<plat::plist::Value> light,
                                   std::optional<plat::plist::Value> dark,
                                   plat::plist::Format format = plat::plist::Format::binary) {
    plat::plist::Dictionary d;
    if (light) d.set("l", *light);
    if (dark) d.set("d", *dark);
    return plat::base64Encode(plat::plist::write(plat::plist::Value(d), format).value());
}

// A HEIC of two solid images (light first, dark second), 64 x 48 by default,
// whose first image carries the light/dark index {"l": 0, "d": 1}; empty
// when libheif has no HEVC encoder.
inline plat::Bytes lightDarkHeic(Colour light, Colour dark, int w = 64, int h = 48,
                                 std::optional<std::string> xmp = std::nullopt) {
    const HeifImage images[] = {{w, h, light.r, light.g, light.b}, {w, h, dark.r, dark.g, dark.b}};
    return heifFile(heif_compression_HEVC, images, xmp ? *xmp : appearanceXmp(appearancePlist(0, 1)));
}

// A manifest entry with only its required fields.
inline background::WallpaperBackground backgroundEntry(
    std::string file,
    background::WallpaperBackground::Kind kind = background::WallpaperBackground::Kind::image,
    background::WallpaperBackground::Scaling scaling = background::WallpaperBackground::Scaling::fill) {
    background::WallpaperBackground entry;
    entry.kind = kind;
    entry.file = std::move(file);
    entry.scaling = scaling;
    return entry;
}

inline void writeBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline void writeText(const std::filesystem::path& path, std::string_view text) {
    writeBytes(path, plat::asBytes(text));
}

// A machine root whose app-group container has the background folder
// (WallpaperBackground::directory()), made fresh for one test.
class BackgroundMachine {
  public:
    explicit BackgroundMachine(const std::string& prefix = "bgcommon") : root_(prefix) {
        auto url = background::WallpaperBackground::directory();
        EXPECT_TRUE(url.has_value());
        if (url) {
            directoryUrl_ = *url;
            directory_ = url->fileSystemPath().value_or(std::filesystem::path());
            std::filesystem::create_directories(directory_);
        }
    }

    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& directory() const { return directory_; }
    const plat::machine::Url& directoryUrl() const { return directoryUrl_; }
    std::filesystem::path operator/(const std::string& name) const { return directory_ / name; }
    plat::machine::Url url(const std::string& name) const {
        return plat::machine::Url::fromFileSystemPath(directory_ / name);
    }

    void write(const std::string& name, std::span<const std::uint8_t> bytes) const {
        writeBytes(directory_ / name, bytes);
    }
    void writeManifest(std::string_view json) const {
        writeText(directory_ / std::string(background::MANIFEST_FILE_NAME), json);
    }

    // Writes the global domain's file with the interface style (absent:
    // no key).
    void setInterfaceStyle(std::optional<std::string> style) const {
        auto path =
            plat::preferences::domainPath(plat::preferences::kGlobalDomainFile,
                                          plat::preferences::User::current, plat::preferences::Host::any);
        ASSERT_TRUE(path.ok());
        std::filesystem::create_directories(path->parent_path());
        plat::plist::Dictionary d;
        d.set("AppleLanguages", plat::plist::Value(plat::plist::Array{plat::plist::Value("en")}));
        if (style) d.set(std::string(plat::preferences::kInterfaceStyleKey), plat::plist::Value(*style));
        auto bytes = plat::plist::write(plat::plist::Value(d), plat::plist::Format::binary);
        ASSERT_TRUE(bytes.ok());
        ASSERT_TRUE(plat::files::writeFileAtomically(*path, *bytes).ok());
    }

  private:
    TempMachineRoot root_;
    plat::machine::Url directoryUrl_;
    std::filesystem::path directory_;
};

} // namespace cantovela::testing
