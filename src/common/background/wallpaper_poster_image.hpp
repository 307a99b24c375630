#pragma once
// Posters: a decoded, downscaled image of an image file, shared through one
// process-wide cache that holds its thumbnails weakly (a poster stays cached
// only while someone shows it). Several displays showing the same file share
// one decode; decodes run one after the other under the cache's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/background/wallpaper_asset_lease.hpp"
#include "platform/graphics/image.hpp"

namespace cantovela::background {

// Largest side of any poster, in pixels.
inline constexpr double POSTER_MAX_PIXEL = 4096;
// Entries the cache keeps at most.
inline constexpr std::size_t POSTER_CACHE_CAPACITY = 16;

class WallpaperPosterImage {
  public:
    // One cached thumbnail. The file is told apart by the identity of the
    // descriptor its source was read from (device, inode, size,
    // modification time in ns) as well as by URL and image index.
    struct Entry {
        Url url;
        std::size_t index = 0;
        plat::files::FileIdentity identity;
        double limit = 0; // the largest side it was made for, after the cap
        std::weak_ptr<const plat::Image> image;
    };

    class Cache {
      public:
        static Cache& shared();
        // For tests: the entries, oldest first.
        std::vector<Entry> entriesForTesting() const;
        // For tests: how many thumbnails were decoded.
        std::size_t decodeCountForTesting() const;
        // For tests: the cache's lock, held while the result lives.
        std::unique_lock<std::mutex> lockForTesting() { return std::unique_lock(lock_); }

      private:
        friend class WallpaperPosterImage;
        Cache() = default;
        mutable std::mutex lock_;
        std::vector<Entry> entries_;
        std::size_t decodes_ = 0;
    };

    // A thumbnail of image index of source whose larger side is at most
    // min(maxPixel, 4096), oriented; served from the cache when a live
    // thumbnail of the same file version, URL and index made for at least
    // that size exists. Nothing (without taking the lock) when nothing is at
    // url's path any more, and nothing when no thumbnail can be made or
    // maxPixel is not a positive number.
    static plat::ImageRef load(const LeasedImageSource& source, std::size_t index, const Url& url,
                               double maxPixel);
};

} // namespace cantovela::background
