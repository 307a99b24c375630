#pragma once
// The staging's own errors ("Cantovela.Background"), the storage-full test
// and the staging's logger.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/log.hpp"

namespace cantovela::staging {

inline constexpr std::string_view kBackgroundErrorDomain = "Cantovela.Background";

enum class BackgroundErrorCode : std::int64_t {
    incomplete = 1,    // not every display could be read
    unsettled = 2,     // the picture changed before its settings settled
    unsupported = 3,   // this kind of system wallpaper is not supported
    notDownloaded = 4, // dynamic desktop or Tahoe video not downloaded
    accessRefused = 5, // Tahoe video access refused
    unreadable = 6,    // Tahoe video unreadable for another reason
};

namespace message {
inline constexpr std::string_view kIncomplete = "Cannot read every display background; desktop unchanged.";
inline constexpr std::string_view kUnsettled = "Wallpaper image changed before its settings settled; retry.";
inline constexpr std::string_view kProviderUnsupported =
    "This wallpaper provider cannot be imported; its system selection was preserved.";
inline constexpr std::string_view kTahoeConfigurationUnsupported =
    "This Tahoe wallpaper configuration is not supported; its system selection was preserved.";
inline constexpr std::string_view kDynamicNotRetained =
    "This dynamic wallpaper cannot yet retain its dynamic behavior in Cantovela. Choose a light/dark wallpaper "
    "or a supported image/video; the system selection was preserved.";
inline constexpr std::string_view kDynamicAppearanceUnsupported =
    "This dynamic wallpaper appearance is not supported.";
inline constexpr std::string_view kDynamicNotDownloaded =
    "The full dynamic wallpaper is not downloaded. Let System Settings finish loading it, then refresh Cantovela; "
    "the system selection was preserved.";
inline constexpr std::string_view kTahoeVideoNotDownloaded =
    "The selected Tahoe video is not downloaded. Let System Settings finish loading it, then enable Live "
    "Wallpaper again.";
inline constexpr std::string_view kTahoeVideoUnreadable =
    "The downloaded Tahoe video could not be read. Its system selection was preserved.";
} // namespace message

// An error of the staging's domain with its message.
plat::Error backgroundError(BackgroundErrorCode code, std::string_view message);

// Whether error is one of the staging's own with that code.
bool isBackgroundError(const plat::Error& error, BackgroundErrorCode code);

// Cocoa 640 or POSIX 28, looked for in the error and at most seven
// underlying errors below it.
std::optional<plat::Error> outOfSpaceError(const plat::Error& error);

// Subsystem "com.orelin.Cantovela", category "wallpaper-background".
const plat::Logger& stagingLogger();

} // namespace cantovela::staging
