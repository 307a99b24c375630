#pragma once
// Confirmation that the wallpaper service took the restored desktop choices:
// the running agents are terminated once, then passes every 0.15 s look for
// new agents, the restored choices still in the store and every screen
// showing an image its choice allows; two passes in a row confirm, within
// 8 s of uptime.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "host-tool/commands/host_values.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "platform/core/clock.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::host_tool {

inline constexpr std::string_view kWallpaperAgentIdentifier = "com.apple.wallpaper.agent";
inline constexpr std::string_view kRestoreNotConfirmedMessage =
    "WallpaperAgent did not confirm the restored desktop choices.";
inline constexpr std::chrono::milliseconds kRestorePassInterval{150};
inline constexpr std::chrono::seconds kRestoreTimeout{8};

// Display UUID -> the desktop entry in force on its current Space.
using RestoredChoices = std::map<std::string, WallpaperSelection::ActiveDesktop>;
// Display UUID -> the file URLs (standardized, links resolved, as
// absoluteString()) the screen may show; nothing when the screen's own
// choice names no single picture (aerials, dynamic desktops, Tahoe, picture
// folders), so any image passes for it.
using ExpectedImages = std::map<std::string, std::optional<std::set<std::string>>>;

// Time and the run loop of the confirmation, replaceable by tests.
struct RestoreEnvironment {
    // Its uptime sets and checks the deadline.
    const plat::Clock* clock = &plat::systemClock();
    // One turn of the run loop for the slice between passes; unset: the
    // interface's run loop in 10 ms slices (runRunLoopFor).
    std::function<void(std::chrono::nanoseconds)> runLoop;
    // Test hook: called for each old agent once its pidfd is open, before
    // the identity check and the signal.
    std::function<void(pid_t)> beforeSignal;
};

// Runs plat::ui's run loop for the slice, in turns of at most 10 ms.
void runRunLoopFor(std::chrono::nanoseconds slice);

// Whether the wallpaper service took the restored choices (reads
// wallpaperStore, wallpaperStoreURL, desktopActive and idleActive). False at
// once, with nothing signalled, while the store still names the extension.
// Main thread.
bool confirmRestoredDesktop(const HostToolValues& values, const RestoreEnvironment& environment = {});

std::optional<RestoredChoices> restoredDesktopChoices(const plat::plist::Dictionary& store,
                                                      const std::vector<plat::machine::Display>& screens,
                                                      std::string_view extensionIdentifier);
// The pids of the running applications "com.apple.wallpaper.agent".
std::set<pid_t> wallpaperAgentPIDs();
// SIGTERM to each running agent, each through a pidfd opened first and only
// while it still is an agent, so a pid taken over by another process is
// never signalled. Returns the old pids; nothing on a failure other than the
// process being gone.
std::optional<std::set<pid_t>> terminateWallpaperAgents(const std::function<void(pid_t)>& beforeSignal = {});
// The store's "AllSpacesAndDisplays" -> "Linked" dictionary, or nothing.
std::optional<plat::plist::Dictionary> linkedSpaceChoice(const plat::plist::Dictionary& store);
// The images each screen may show for the choices.
ExpectedImages expectedImages(const RestoredChoices& choices, const plat::plist::Dictionary* oldLinked);
bool screenShowsExpectedImage(const plat::machine::Display& screen, const ExpectedImages& expected);

} // namespace cantovela::host_tool
