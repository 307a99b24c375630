// Image files through the image source: sniffing, header queries, XMP, and
// full and thumbnail decodes under a small pixel cap so that no input makes
// a large image.
#include <algorithm>
#include <array>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "platform/graphics/image_source.hpp"

namespace {

using cantovela::fuzz::require;

constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
constexpr std::uint64_t kMaxPixels = 256 * 256;
// Images of one file whose header and XMP are read.
constexpr std::size_t kImagesRead = 4;

// The formats the image source reads; every other loader is blocked.
bool listedType(std::string_view type) {
    constexpr std::array<std::string_view, 9> kTypes = {
        "public.png",           "public.jpeg",        "public.heic", "public.heif",      "public.avif",
        "org.webmproject.webp", "com.compuserve.gif", "public.tiff", "com.microsoft.bmp"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

void checkDecoded(const plat::Result<plat::ImageRef>& image, std::size_t maxSide) {
    if (!image) return;
    const plat::Image& i = **image;
    require(i.width() >= 1 && i.height() >= 1, "a decoded image has pixels");
    require(i.width() <= maxSide && i.height() <= maxSide, "a decoded image keeps its side limit");
    require(static_cast<std::uint64_t>(i.width()) * i.height() <= kMaxPixels,
            "a decoded image keeps the pixel cap");
    require(i.format() == plat::PixelFormat::rgba8Premultiplied, "decoded images are premultiplied RGBA");
}

} // namespace

void cantovela::fuzz::image_source(Input data) {
    const auto created = plat::ImageSource::createWithData(data, kMaxBytes);
    if (!created) return;
    const plat::ImageSource& source = **created;
    require(listedType(source.type()), "only the listed formats are read");
    require(source.count() >= 1, "a source has an image");
    require(source.primaryIndex() < source.count(), "the primary image is one of the images");
    require(!source.properties(source.count()).ok(), "no image past the count");

    const std::size_t read = std::min(source.count(), kImagesRead);
    for (std::size_t index = 0; index < read; ++index) {
        if (const auto properties = source.properties(index))
            require(properties->orientation >= 1 && properties->orientation <= 8, "orientation within 1...8");
        if (const auto packet = source.xmpPacket(index))
            require(packet->size() <= plat::kMaxXmpPacketBytes, "XMP packet within its cap");
        (void)source.metadata(index);
    }
    // One full decode of the primary image and one thumbnail of the last
    // image read: decoding dominates the cost of an input.
    checkDecoded(
        source.createImage(source.primaryIndex(), {.maxPixels = kMaxPixels, .applyOrientation = true}),
        plat::kMaxImageSide);
    checkDecoded(source.createThumbnail(read - 1, {.maxPixelSize = 16, .maxPixels = kMaxPixels}), 16);
}
