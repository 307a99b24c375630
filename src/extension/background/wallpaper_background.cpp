/*
 * Holds the extension's shared logger, the reduce-motion reading, and the rule that sorts failures
 * to show a file into passing and lasting ones.
 */
#include "extension/background/wallpaper_background.hpp"

#include <cerrno>

#include "platform/graphics/image_source.hpp"
#include "platform/machine/machine.hpp"
#include "platform/media/media.hpp"

namespace cantovela::background {

const plat::Logger& backgroundLogger() {
    // Built once on the first call.
    static const plat::Logger logger("com.orelin.Cantovela.LiveWallpaper", "Extension");
    return logger;
}

bool reduceMotionEnabled() {
    return plat::machine::reduceMotion().valueOr(false);
}

bool failureMayPass(const plat::Error& error) {
    // plat::lazy::load's failure: a library that could not be loaded.
    constexpr std::int64_t kLibraryLoadError = 3587;
    // Walks the whole underlying chain, so a library load failure wrapped by another error still
    // passes.
    for (const plat::Error* e = &error; e; e = e->underlying.get())
        if (e->is(plat::kCocoaErrorDomain, kLibraryLoadError)) return true;
    if (error.domain == plat::kImageSourceErrorDomain)
        return error.code == static_cast<std::int64_t>(plat::ImageSourceError::unreadable) ||
               error.code == static_cast<std::int64_t>(plat::ImageSourceError::unavailable);
    if (error.domain == plat::media::kErrorDomain)
        return error.code == static_cast<std::int64_t>(plat::media::MediaError::unreadable);
    // The read's own errors, but for a file above the byte cap.
    return !error.is(plat::kPosixErrorDomain, EFBIG);
}

} // namespace cantovela::background
