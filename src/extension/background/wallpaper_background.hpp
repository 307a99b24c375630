#pragma once
// What the extension's background layers use of the background subsystem's
// shared pieces: the background folder (WallpaperBackground::directory), the
// manifest and its records (common/background), and the three settings a
// layer consults: a display's key, the light appearance and reduce motion.

#include <cstdint>
#include <optional>
#include <string>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/log.hpp"

namespace cantovela::background {

// The extension's logger: subsystem "com.orelin.Cantovela.LiveWallpaper",
// category "Extension" (the same as the host's). Any thread.
const plat::Logger& backgroundLogger();

// The display's key (its UUID text in upper case) from its numeric id;
// nothing when the display is unknown, has no UUID or machine.json is
// malformed.
std::optional<std::string> displayKeyFor(std::uint32_t displayID);

// Whether the user asked to reduce motion; false when the setting cannot be
// read.
bool reduceMotionEnabled();

} // namespace cantovela::background
