#pragma once
// The program's process-wide values: computed once by the entry point, in
// order, before any command that reads them runs, and never changed after.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host-tool/commands/command_line.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::host_tool {

// The extension bundle's place inside the host bundle's "Contents" folder.
inline constexpr std::string_view kBundledExtensionPath = "Extensions/CantovelaWallpaperExtension.appex";
// The system wallpaper store under the user's home folder.
inline constexpr std::string_view kWallpaperStorePath =
    "Library/Application Support/com.apple.wallpaper/Store/Index.plist";

struct HostToolValues {
    // The extension's bundle identifier: the provider the activation plan
    // names and the store is compared with.
    std::string extensionIdentifier;
    // The process arguments without the program path.
    std::vector<std::string> arguments;
    CommandFlags flags;
    Command command = Command::invalid;
    // Reconnect only: display key -> Space UUID, when the map decodes.
    std::optional<std::map<std::string, std::string>> savedSpaceMap;
    // The keys of savedSpaceMap that are display ids.
    std::set<std::uint32_t> savedDisplayIDs;
    // The extension bundle inside the host bundle (a real path).
    std::filesystem::path bundledExtensionURL;
    // The user's wallpaper store file (a real path under the machine root).
    std::filesystem::path wallpaperStoreURL;
    // The store as read at start.
    plat::plist::Dictionary wallpaperStore;
    // Each screen's display UUID in upper case, in screen order.
    std::vector<std::string> displayUUIDs;
    // Some display's desktop uses the extension.
    bool desktopActive = false;
    // The screen saver uses the extension.
    bool idleActive = false;
};

// The reconnect map: a JSON object whose values are all strings; nothing
// for anything else (no message: the reconnect checks refuse it).
std::optional<std::map<std::string, std::string>> decodeSavedSpaceMap(std::string_view json);
// The keys of the map that parse as display ids; empty without a map.
std::set<std::uint32_t> savedDisplayIDsOf(const std::optional<std::map<std::string, std::string>>& map);

// The extension bundle of a host executable at
// <host>/Contents/MacOS/<name>: <host>/Contents/Extensions/CantovelaWallpaperExtension.appex.
std::filesystem::path bundledExtensionFor(const std::filesystem::path& executable);
// bundledExtensionFor() of the running executable; without /proc/self/exe,
// of the program path given (made absolute, links resolved).
std::filesystem::path locateBundledExtension(std::string_view programPath);

// The machine user's home folder plus kWallpaperStorePath.
plat::Result<std::filesystem::path> wallpaperStorePath();

// The display UUID of every screen (upper case), in screen order; a screen
// without an id or a UUID is skipped, and an unreadable machine description
// gives no screens.
std::vector<std::string> currentDisplayUUIDs();

// Some display's desktop uses the extension (displays in order, stopping at
// the first yes); with no displays, the deep search of the whole store.
// Undetermined counts as no.
bool desktopUsesExtension(const plat::plist::Dictionary& store, const std::vector<std::string>& displayUUIDs);

// "active", "desktop-only", "screensaver-only" or "inactive".
std::string_view statusWord(bool desktopActive, bool idleActive);

} // namespace cantovela::host_tool
