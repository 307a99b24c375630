#pragma once
// What the managers need of the world beyond files: the wall clock for the
// dates they write, the sleeper for their settle waits, the sink their
// progress lines go to, and the wallpaper agent's restart.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "platform/core/clock.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sleeper.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

// Receives one line at a time, without its line feed.
using LineSink = std::function<void(std::string_view line)>;

// Writes each line and a line feed to standard output and flushes it.
LineSink standardOutputSink();

struct Runtime {
    const plat::Clock* clock = &plat::systemClock();
    plat::Sleeper* sleeper = &plat::systemSleeper();
    LineSink print = standardOutputSink();

    // The system clock, the system sleeper and standard output.
    static const Runtime& standard();

    // The wall clock's now as a property-list date.
    plat::plist::Date now() const;
    // Sleeps d unless the token is stopped first; cancelledError() when it is.
    plat::Result<void> settle(std::chrono::nanoseconds d, std::stop_token stop) const;
};

// The error of a wait ended by a stop request: Cocoa 3072.
inline constexpr std::int64_t kCancelledErrorCode = 3072;
plat::Error cancelledError();

// Starts "/usr/bin/killall WallpaperAgent" of the machine and returns at
// once; the child is reaped in the background. Never fails: a launch that
// fails is only noticed by what the caller checks afterwards.
void restartWallpaperAgent();

// The machine runs macOS 14 or later (an unreadable version counts as
// later: the index paths then fail on their own).
bool isSonomaOrLater();

} // namespace deskward
