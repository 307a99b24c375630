// The light/dark test of a dynamic desktop's picture. The first byte picks
// an image count (low two bits) and what the rest is: image 0's XMP packet,
// or (top bit) a whole HEIC file read through the image source, whose count
// and XMP come from its headers only. Accepted pictures are checked against
// the tags read directly.
#include <optional>
#include <string>

#include "common/background/wallpaper_background.hpp"
#include "fuzz/fuzz_target.hpp"
#include "host-tool/staging/dynamic_desktops.hpp"
#include "platform/graphics/image_source.hpp"

namespace st = cantovela::staging;
using cantovela::background::WallpaperBackground;

namespace {

using cantovela::fuzz::require;

// Small files only: the fuzzer's inputs are small anyway.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

void checkAccepted(std::size_t count, const std::optional<plat::XmpMetadata>& metadata) {
    if (!st::isLightDarkPicture(count, metadata)) return;
    require(count == 2 && metadata.has_value(), "a light/dark picture has two images and metadata");
    require(!metadata->stringValue(st::kSolarTag) && !metadata->stringValue(st::kTimeOfDayTag),
            "a light/dark picture has neither the solar nor the time-of-day tag");
    const auto apr = metadata->stringValue(st::kAppearanceTag);
    require(apr.has_value(), "a light/dark picture has its index");
    const auto light = WallpaperBackground::appearanceIndex(*apr, true, count);
    const auto dark = WallpaperBackground::appearanceIndex(*apr, false, count);
    require(light && dark && *light != *dark && *light < 2 && *dark < 2, "light and dark are two images");
}

} // namespace

void cantovela::fuzz::dynamic_heic_xmp(Input data) {
    if (data.empty()) return;
    const std::size_t count = data[0] & 0x03;
    const Input rest = data.subspan(1);
    if ((data[0] & 0x80) == 0) {
        const std::optional<plat::XmpMetadata> metadata = plat::XmpMetadata::parse(asText(rest)).toOptional();
        checkAccepted(count, metadata);
        checkAccepted(2, metadata);
        return;
    }
    auto source = plat::ImageSource::createWithData(rest, kMaxFileBytes);
    if (!source) return;
    const auto metadata = (*source)->metadata(0);
    checkAccepted((*source)->count(), metadata);
    // The packet alone gives the same answer.
    const auto packet = (*source)->xmpPacket(0);
    const auto reparsed = packet ? plat::XmpMetadata::parse(*packet).toOptional() : std::nullopt;
    require(st::isLightDarkPicture((*source)->count(), metadata) ==
                st::isLightDarkPicture((*source)->count(), reparsed),
            "the source's metadata is its packet's");
}
