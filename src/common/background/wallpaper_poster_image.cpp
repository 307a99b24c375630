/*
 * Hands out downscaled posters from one process-wide cache that holds its thumbnails through weak
 * references. load checks the source, the file and the size, then takes the cache's lock for the
 * rest of the call. Under that lock it drops expired entries and searches from the newest for a
 * live thumbnail of the same index, file identity and URL made for at least the wanted size.
 * Otherwise it decodes a new thumbnail, counts the decode and appends it. The test accessors read
 * the same entries and count under the same lock.
 */
#include "common/background/wallpaper_poster_image.hpp"

#include <algorithm>
#include <cmath>

#include "platform/files/files.hpp"

namespace cantovela::background {

WallpaperPosterImage::Cache& WallpaperPosterImage::Cache::shared() {
    // The cache is never deleted, so it stays valid until the process exits, static destruction
    // included.
    static Cache* const cache = new Cache();
    return *cache;
}

std::vector<WallpaperPosterImage::Entry> WallpaperPosterImage::Cache::entriesForTesting() const {
    std::lock_guard lock(lock_);
    return entries_;
}

std::size_t WallpaperPosterImage::Cache::decodeCountForTesting() const {
    std::lock_guard lock(lock_);
    return decodes_;
}

plat::ImageRef WallpaperPosterImage::load(const LeasedImageSource& source, std::size_t index, const Url& url,
                                          double maxPixel) {
    if (!source.source || !url.isFile()) return nullptr;
    auto path = url.fileSystemPath();
    if (!path || !plat::files::exists(*path, plat::files::Links::follow)) return nullptr;
    // Written as a negated comparison so NaN is rejected along with anything below 1; for example,
    // 0.5 and NaN both yield nothing.
    if (!(maxPixel >= 1)) return nullptr;
    // For example, a request for 6000 is capped to 4096, and 1500 stays 1500.
    const double limit = std::min(maxPixel, POSTER_MAX_PIXEL);

    Cache& cache = Cache::shared();
    std::lock_guard lock(cache.lock_);
    // Expired entries are pruned before the search and before the capacity check, so dead
    // thumbnails never push out live ones.
    std::erase_if(cache.entries_, [](const Entry& e) { return e.image.expired(); });
    for (auto it = cache.entries_.rbegin(); it != cache.entries_.rend(); ++it) {
        if (it->index != index || !(it->identity == source.identity) || !(it->url == url)) continue;
        // A thumbnail made for a smaller side is never scaled up: one cached at 1024 serves a
        // request for 800 but not one for 2048.
        if (it->limit < limit) continue;
        if (auto image = it->image.lock()) return image;
        break; // gone since the pruning
    }

    plat::ThumbnailOptions options;
    // The limit is floored to whole pixels, so 1500.7 asks for 1500.
    options.maxPixelSize = static_cast<std::size_t>(std::floor(limit));
    options.applyOrientation = true;
    auto thumbnail = source.source->createThumbnail(index, options);
    // Every attempt is counted, failed decodes included.
    ++cache.decodes_;
    if (!thumbnail) return nullptr;

    // The cache is full only with live entries at this point; the front entry is the oldest and is
    // dropped first.
    if (cache.entries_.size() >= POSTER_CACHE_CAPACITY) cache.entries_.erase(cache.entries_.begin());
    cache.entries_.push_back(Entry{url, index, source.identity, limit, *thumbnail});
    return *thumbnail;
}

} // namespace cantovela::background
