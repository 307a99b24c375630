/*
 * Supplies the process-wide services the managers use: a line sink on standard output, a shared
 * default Runtime, the wall clock as a property-list date, cancellable settle waits, the wallpaper
 * agent's restart and the OS version check.
 */
#include "deskward/runtime.hpp"

#include <cstdio>
#include <string>

#include "platform/machine/machine.hpp"
#include "platform/process/spawn.hpp"

namespace deskward {

LineSink standardOutputSink() {
    return [](std::string_view line) {
        std::string text(line);
        text += '\n';
        // The line and its line feed go out in one write and are flushed at once, so progress
        // appears immediately even when the output is piped.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
}

const Runtime& Runtime::standard() {
    static const Runtime runtime;
    return runtime;
}

plat::plist::Date Runtime::now() const {
    return plat::plist::Date::fromSecondsSince1970(clock->wallSeconds());
}

plat::Result<void> Runtime::settle(std::chrono::nanoseconds d, std::stop_token stop) const {
    if (!sleeper->sleepFor(d, std::move(stop))) return cancelledError();
    return {};
}

plat::Error cancelledError() {
    return plat::Error(std::string(plat::kCocoaErrorDomain), kCancelledErrorCode, "The operation was cancelled.");
}

void restartWallpaperAgent() {
    plat::process::SpawnOptions options;
    options.input = plat::process::Stream::nullDevice;
    options.output = plat::process::Stream::nullDevice;
    (void)plat::process::launch({"/usr/bin/killall", {"WallpaperAgent"}, std::nullopt}, options);
}

bool isSonomaOrLater() {
    auto version = plat::machine::osVersion();
    return !version || *version >= plat::machine::OsVersion{14, 0, 0};
}

} // namespace deskward
