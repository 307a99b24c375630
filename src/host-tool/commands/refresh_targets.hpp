#pragma once
// Refresh targets (which displays the extension is expected on, the screen
// saver flag, the current Space of every screen), the display functions,
// the managed Spaces list and the reconnect validation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host-tool/commands/host_values.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::host_tool {

inline constexpr std::string_view kReconnectChangedMessage = "Active wallpaper changed before reconnect.";
inline constexpr std::string_view kReconnectLowPowerMessage = "Wallpaper reconnect paused by Low Power Mode.";

struct RefreshTargets {
    std::set<std::string> targets;               // display keys
    bool idle = false;                           // the screen saver uses the extension
    std::map<std::string, std::string> spaceMap; // display key -> Space UUID
    friend bool operator==(const RefreshTargets&, const RefreshTargets&) = default;
};

// A screen as a display: its id and its UUID text (upper case).
struct ScreenDisplay {
    std::uint32_t id = 0;
    std::string uuid;
};

// The screen's display, or nothing when it has no id or no UUID.
std::optional<ScreenDisplay> screenDisplay(const plat::machine::Display& screen);

// Display key -> display UUID of every screen, in order; nothing when any
// screen has no id or no UUID.
std::optional<WallpaperSelection::DisplaysTable>
screenDisplaysTable(const std::vector<plat::machine::Display>& screens);

// The refresh targets of the machine's current screens and managed Spaces;
// nothing when the screens cannot be read, a screen has no id or UUID, there
// is no managed Spaces list, or some screen has no current Space. Reads the
// machine afresh on every call; keeps no state (any thread).
std::optional<RefreshTargets> refreshTargets(const plat::plist::Dictionary& store);
// The same for given screens and managed Spaces list.
std::optional<RefreshTargets> refreshTargets(const plat::plist::Dictionary& store,
                                             const std::vector<plat::machine::Display>& screens,
                                             const std::optional<plat::plist::Array>& managedSpaces);

// Each id in decimal, in the set's order.
std::vector<std::string> displayIDStrings(const std::set<std::uint32_t>& ids);
// The screen's display id in decimal when its UUID text is in uuids (exact,
// case-sensitive); nothing otherwise or without an id or UUID.
std::optional<std::string> selectedDisplayID(const plat::machine::Display& screen,
                                             const std::set<std::string>& uuids);
// The screen's display id in decimal when the store read at start uses the
// extension for its desktop (any Space); nothing otherwise or without an id
// or UUID.
std::optional<std::string> providerDisplayID(const HostToolValues& values,
                                             const plat::machine::Display& screen);
// The managed Spaces list, or nothing (no list on this machine, or one that
// is not an array of dictionaries).
std::optional<plat::plist::Array> copyManagedDisplaySpaces();

// What the reconnect validation needs of the process-wide values.
struct ReconnectInputs {
    std::optional<std::map<std::string, std::string>> savedSpaceMap;
    std::set<std::uint32_t> savedDisplayIDs;
    // The main application's copy of the store (a real path; nothing when
    // the command line names none).
    std::optional<std::filesystem::path> snapshotPath;
    std::filesystem::path wallpaperStorePath;
    std::string extensionIdentifier;
    bool pauseInLowPower = false;
};

// The inputs from the values: the snapshot is the third argument (a
// command-line path, relative to the working folder).
ReconnectInputs reconnectInputs(const HostToolValues& values);

// The live displays table: each saved id that is active and has a UUID.
WallpaperSelection::DisplaysTable liveDisplaysTable(const std::set<std::uint32_t>& ids);

// Every reconnect check in order: the message a refusal writes
// (kReconnectChangedMessage, or kReconnectLowPowerMessage last), or nothing
// when the reconnect may go on. Reads the machine and both files afresh.
std::optional<std::string_view> reconnectRefusal(const ReconnectInputs& inputs);

// Returns when the reconnect may go on; otherwise writes its message and
// exits with status 1 (no diagnostic line). Main thread only.
void validateReconnect(const HostToolValues& values);

} // namespace cantovela::host_tool
