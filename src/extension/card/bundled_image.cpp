/*
 * Decodes a picture shipped in the bundle lazily, under one mutex. get() returns the cached image,
 * or null for good once the decoder has refused the file. Otherwise it tries again at most once
 * per second: it locates the file, opens an image source and decodes the first image.
 * failureMayPass decides whether a failure is a refusal or something to retry.
 */
#include "extension/card/bundled_image.hpp"

#include "extension/background/wallpaper_background.hpp"
#include "platform/graphics/image_source.hpp"

namespace cantovela::card {

namespace {

// Seconds between tries of a picture whose failure may pass.
constexpr double kBundledImageRetryInterval = 1.0;

} // namespace

plat::ImageRef BundledImage::get() {
    std::lock_guard lock(mutex_);
    if (image_ || refused_) return image_;
    const double now = clock_.uptime();
    if (failedAt_ && now - *failedAt_ < kBundledImageRetryInterval) return nullptr;
    failedAt_ = now;
    const auto path = locate_();
    if (!path) return nullptr;
    auto source = plat::ImageSource::createWithFile(*path);
    if (!source) {
        refused_ = !background::failureMayPass(source.error());
        return nullptr;
    }
    auto decoded = (*source)->createImage(0);
    if (!decoded) {
        refused_ = !background::failureMayPass(decoded.error());
        return nullptr;
    }
    image_ = std::move(*decoded);
    return image_;
}

} // namespace cantovela::card
