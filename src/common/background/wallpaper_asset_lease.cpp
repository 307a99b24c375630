/*
 * Creates leases on file URLs and image sources read through a lease's descriptor. Each source
 * from imageSource gets a fresh Memo; copies of that LeasedImageSource share it, so call_once
 * reads image 0's XMP appearance text once across all of them. appearanceImageIndex passes that
 * text on to WallpaperBackground::appearanceIndex.
 */
#include "common/background/wallpaper_asset_lease.hpp"

namespace cantovela::background {

// Returns null for a non-file URL, a URL without a path, or a failed acquire. The constructor is
// private, so every lease is created here.
WallpaperAssetLeaseRef WallpaperAssetLease::make(const Url& url) {
    if (!url.isFile()) return nullptr;
    auto path = url.fileSystemPath();
    if (!path) return nullptr;
    auto file = plat::files::FileLease::acquire(*path);
    if (!file) return nullptr;
    return WallpaperAssetLeaseRef(new WallpaperAssetLease(std::move(*file), url));
}

struct LeasedImageSource::Memo {
    std::once_flag once;
    std::optional<std::string> appearanceText;
};

namespace {

std::optional<std::string> readAppearanceText(const plat::ImageSource& source) {
    auto metadata = source.metadata(0);
    if (!metadata) return std::nullopt;
    return metadata->stringValue(APPEARANCE_XMP_PATH);
}

} // namespace

std::optional<std::string> LeasedImageSource::appearanceText() const {
    if (!source) return std::nullopt;
    // A source without a memo reads the metadata on every call.
    if (!memo) return readAppearanceText(*source);
    std::call_once(memo->once, [this] { memo->appearanceText = readAppearanceText(*source); });
    return memo->appearanceText;
}

std::size_t LeasedImageSource::appearanceImageIndex(bool light) const {
    if (!source) return 0;
    auto text = appearanceText();
    if (!text) return 0;
    return WallpaperBackground::appearanceIndex(*text, light, source->count()).value_or(0);
}

plat::Result<LeasedImageSource> WallpaperAssetLease::imageSource(std::size_t maxBytes) const {
    auto contents = file_.readContents(maxBytes);
    if (!contents) return contents.error();
    // The image source takes the read bytes and is held to the same byte limit as the read.
    auto source = plat::ImageSource::createWithData(std::move(contents->bytes), maxBytes);
    if (!source) return source.error();
    return LeasedImageSource{std::move(*source), contents->identity,
                             std::make_shared<LeasedImageSource::Memo>()};
}

} // namespace cantovela::background
