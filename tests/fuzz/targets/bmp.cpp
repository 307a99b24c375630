// Windows bitmaps: the header reader and the pixel decoder on their own, and
// through the image source (header queries and thumbnails under a small
// pixel cap, and with the cap lifted, where only the bytes present bound the
// work).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "fuzz/fuzz_target.hpp"
#include "platform/graphics/bmp.hpp"
#include "platform/graphics/image_source.hpp"

namespace {

using cantovela::fuzz::require;

constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
constexpr std::uint64_t kMaxPixels = 256 * 256;
constexpr std::size_t kThumbnailSide = 32;

void checkThumbnail(const plat::Result<plat::ImageRef>& image, std::uint64_t maxPixels) {
    if (!image) return;
    const plat::Image& i = **image;
    require(i.width() >= 1 && i.height() >= 1, "a thumbnail has pixels");
    require(i.width() <= kThumbnailSide && i.height() <= kThumbnailSide, "a thumbnail keeps its side");
    require(static_cast<std::uint64_t>(i.width()) * i.height() <= maxPixels, "a thumbnail keeps the cap");
    require(i.format() == plat::PixelFormat::rgba8Premultiplied, "thumbnails are premultiplied RGBA");
}

} // namespace

void cantovela::fuzz::bmp(Input data) {
    if (data.size() > kMaxBytes) return;
    const auto layout = plat::bmp::readLayout(data);
    if (layout) {
        require(layout->width >= 1 && layout->height >= 1, "a layout has pixels");
        require(layout->width <= 0x7FFFFFFFu && layout->height <= 0x7FFFFFFFu, "sides fit 31 bits");
        require(layout->bitsPerPixel == 24 || layout->bitsPerPixel == 32, "24 or 32 bits per pixel");
        require(layout->rowBytes % 4 == 0 &&
                    layout->rowBytes * 8 >= std::uint64_t{layout->width} * layout->bitsPerPixel,
                "rows hold their pixels, padded to 4 bytes");
        require(plat::bmp::looksLikeBmp(data), "a readable layout looks like a bitmap");
        // A shrink that keeps the result within 256 x 256.
        const std::uint32_t largest = std::max(layout->width, layout->height);
        const std::uint32_t shrink = std::max<std::uint32_t>(1, (largest + 255) / 256);
        if (const auto pixels = plat::bmp::decode(data, *layout, shrink)) {
            require(pixels->channels == (layout->hasAlpha() ? 4u : 3u), "alpha only with an alpha mask");
            require(pixels->width <= 256 && pixels->height <= 256, "the shrink bounds the result");
            require(pixels->bytes.size() == pixels->width * pixels->height * pixels->channels,
                    "one value per channel");
        }
    }

    const auto created = plat::ImageSource::createWithData(data, kMaxBytes);
    if (!created) return;
    const plat::ImageSource& source = **created;
    require((source.type() == plat::bmp::kBmpType) == layout.ok(), "bitmaps are read by the bitmap reader");
    if (!layout) return;
    require(source.count() == 1 && source.primaryIndex() == 0, "a bitmap holds one image");
    const auto properties = source.properties(0);
    require(properties.ok(), "a bitmap's properties come from its header");
    require(properties->pixelWidth == layout->width && properties->pixelHeight == layout->height,
            "the properties are the header's size");
    require(!source.xmpPacket(0).has_value(), "bitmaps carry no XMP");
    checkThumbnail(source.createThumbnail(0, {.maxPixelSize = kThumbnailSide, .maxPixels = kMaxPixels}),
                   kMaxPixels);
    constexpr auto kUncapped = std::numeric_limits<std::uint64_t>::max();
    checkThumbnail(source.createThumbnail(0, {.maxPixelSize = kThumbnailSide, .maxPixels = kUncapped}),
                   kUncapped);
}
