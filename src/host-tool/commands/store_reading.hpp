#pragma once
// Reading the system wallpaper store at start. The program never writes it.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::host_tool {

// The store is read whole with at most this many bytes; a larger file is a
// read failure.
inline constexpr std::size_t kMaxWallpaperStoreBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxWallpaperStoreDepth = 128;

inline constexpr std::string_view kStoreUnreadableMessage =
    "Cannot read current wallpaper settings; no changes made.";

// The store file as a dictionary. Fails with the file error (POSIX EFBIG
// over the cap), the property-list error, or Cocoa 3840 when the top level
// is not a dictionary.
plat::Result<plat::plist::Dictionary> loadWallpaperStore(const std::filesystem::path& storePath);
// The same, from the store's path or the error that kept it from being
// known (no home folder).
plat::Result<plat::plist::Dictionary>
loadWallpaperStore(const plat::Result<std::filesystem::path>& storePath);

// loadWallpaperStore(); on failure writes the diagnostic line (phase
// "inspect") and kStoreUnreadableMessage on standard error and exits with
// status 1.
plat::plist::Dictionary readWallpaperStore(const plat::Result<std::filesystem::path>& storePath);

} // namespace cantovela::host_tool
