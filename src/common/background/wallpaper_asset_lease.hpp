#pragma once
// A staged asset held open while it is shown: read-only, share-locked and
// checked to be the file its name gives (plat::files::FileLease). Holders
// share a lease by reference; the descriptor closes with the last one.
// Everything shown from a leased file is read through its descriptor, never
// by path again, so a file put at the name later is not shown.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/result.hpp"
#include "platform/files/lease.hpp"
#include "platform/graphics/image_source.hpp"

namespace cantovela::background {

class WallpaperAssetLease;
using WallpaperAssetLeaseRef = std::shared_ptr<const WallpaperAssetLease>;

// An image source read whole through a lease's descriptor, with the file's
// identity at that read (the poster cache's key). The source never changes,
// so the light/dark index text of its XMP is read from it once and kept
// (appearanceText), shared by copies.
struct LeasedImageSource {
    plat::ImageSourceRef source;
    plat::files::FileIdentity identity;

    struct Memo;
    std::shared_ptr<Memo> memo;

    // Image 0's text at APPEARANCE_XMP_PATH; nothing without a source,
    // metadata or that property.
    std::optional<std::string> appearanceText() const;
    // WallpaperBackground::appearanceImageIndex for this source, with the
    // text read once.
    std::size_t appearanceImageIndex(bool light) const;
};

class WallpaperAssetLease {
  public:
    // A lease on a file URL, or nothing (no log line, no descriptor left
    // open) when the URL has no file system path or the file cannot be
    // leased.
    static WallpaperAssetLeaseRef make(const Url& url);

    WallpaperAssetLease(const WallpaperAssetLease&) = delete;
    WallpaperAssetLease& operator=(const WallpaperAssetLease&) = delete;

    // The open, read-only descriptor; valid for the lease's whole life.
    int descriptor() const { return file_.descriptor(); }
    const Url& url() const { return url_; }
    const plat::files::FileLease& file() const { return file_; }

    // An image source on the leased file's content (pread from offset 0, at
    // most maxBytes). Errors: the read's, or the image source's.
    plat::Result<LeasedImageSource>
    imageSource(std::size_t maxBytes = plat::kDefaultMaxImageSourceBytes) const;

  private:
    WallpaperAssetLease(plat::files::FileLease file, Url url)
        : file_(std::move(file)), url_(std::move(url)) {}
    plat::files::FileLease file_;
    Url url_;
};

} // namespace cantovela::background
