/*
 * Builds and tests errors of the staging's own domain, searches an error chain for a storage-full
 * cause and supplies the shared logger.
 */
#include "host-tool/staging/staging_errors.hpp"

#include <string>

namespace cantovela::staging {

plat::Error backgroundError(BackgroundErrorCode code, std::string_view message) {
    // The enum value becomes the numeric code, which isBackgroundError later compares.
    return plat::Error(std::string(kBackgroundErrorDomain), static_cast<std::int64_t>(code), std::string(message));
}

bool isBackgroundError(const plat::Error& error, BackgroundErrorCode code) {
    return error.is(kBackgroundErrorDomain, static_cast<std::int64_t>(code));
}

std::optional<plat::Error> outOfSpaceError(const plat::Error& error) {
    constexpr int kExamined = 8; // the error and seven below it
    const plat::Error* current = &error;
    // Stops at a match, a null underlying link, or after eight errors; the matching inner error is
    // returned, not the outer one.
    for (int i = 0; i < kExamined && current; ++i) {
        if (current->is(plat::kCocoaErrorDomain, plat::cocoa::kFileWriteOutOfSpace) ||
            current->is(plat::kPosixErrorDomain, 28))
            return *current;
        current = current->underlying.get();
    }
    return std::nullopt;
}

const plat::Logger& stagingLogger() {
    // A function-local static, built once on first use even with concurrent callers.
    static const plat::Logger logger("com.orelin.Cantovela", "wallpaper-background");
    return logger;
}

} // namespace cantovela::staging
