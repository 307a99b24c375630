#pragma once
// What the extension's background layers use of the background subsystem's
// shared pieces: the background folder (WallpaperBackground::directory), the
// manifest and its records, display keys and the light appearance
// (common/background), and here the extension's logger, reduce motion and
// which failures to show a file are worth trying again.

#include <cstdint>
#include <optional>
#include <string>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/error.hpp"
#include "platform/core/log.hpp"

namespace cantovela::background {

// The extension's logger: subsystem "com.orelin.Cantovela.LiveWallpaper",
// category "Extension" (the same as the host's). Any thread.
const plat::Logger& backgroundLogger();

// Whether the user asked to reduce motion; false when the setting cannot be
// read.
bool reduceMotionEnabled();

// Whether a failure to make a picture or play a video may pass: the file
// could not be read now, or the library that decodes it could not be loaded
// or started (descriptors or memory running out, a library missing for a
// while). Such a file is tried again later. Any other failure is the file's
// own (not a picture or video, damaged, above a cap, too slow to open): it
// gives nothing until it changes.
bool failureMayPass(const plat::Error& error);

} // namespace cantovela::background
