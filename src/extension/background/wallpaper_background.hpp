#pragma once
// What the extension's background layers use of the background subsystem's
// shared pieces: the background folder (WallpaperBackground::directory), the
// manifest and its records, display keys and the light appearance
// (common/background), and here the extension's logger and reduce motion.

#include <cstdint>
#include <optional>
#include <string>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/log.hpp"

namespace cantovela::background {

// The extension's logger: subsystem "com.orelin.Cantovela.LiveWallpaper",
// category "Extension" (the same as the host's). Any thread.
const plat::Logger& backgroundLogger();

// Whether the user asked to reduce motion; false when the setting cannot be
// read.
bool reduceMotionEnabled();

} // namespace cantovela::background
