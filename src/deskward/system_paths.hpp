#pragma once
// The places on disk the library works with: the wallpaper index (its
// location depends on the OS version) and the screen-saver module folders,
// and the lookup of a module's bundle by name.
//
// Places are macOS paths of the simulated Mac. Module URLs are file URLs of
// macOS paths (what the index and pluginkit name); the wallpaper index is
// given as the real path under the machine root, since only this process
// opens it. Symbolic links met on the way are resolved under the machine
// root.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deskward/models.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "platform/core/result.hpp"

namespace deskward {

struct SystemPaths {
    static constexpr std::string_view kWallpaperIndexMacPath =
        "~/Library/Application Support/com.apple.wallpaper/Store/Index.plist";
    static constexpr std::string_view kLegacyWallpaperIndexMacPath =
        "~/Library/Preferences/com.apple.desktop.plist";
    static constexpr std::array<std::string_view, 3> kSystemModuleFolders = {
        "/System/Library/Screen Savers", "/Library/Screen Savers", "/System/Library/ExtensionKit/Extensions"};
    // Under the user's home folder.
    static constexpr std::string_view kUserModuleFolder = "Library/Screen Savers";

    // The index path for the running OS version (14.0 and later: the store's
    // Index.plist), read on every call. Fails when the machine gives no OS
    // version or no home folder.
    static plat::Result<std::filesystem::path> wallpaperIndexPath();

    // The module folders that exist, in order: the three system folders,
    // then the user's (left out without a home folder). Folder URLs.
    static std::vector<Url> screensaverModulesDirectories();

    // "<name>.saver", then "<name>.appex", in each folder in order; else the
    // path of the screen-saver extension pluginkit lists under that display
    // name. Nothing for a name that is not one plain path component (empty,
    // ".", "..", or holding "/" or NUL): such a name looks in no folder and
    // asks pluginkit nothing. A failed pluginkit listing gives nothing.
    static std::optional<Url>
    screensaverModuleURL(std::string_view name,
                         const PluginkitManager& pluginkit = PluginkitManager::shared());

    // The home folder's macOS path.
    static std::optional<std::string> homeMacPath();
    // The real path of an absolute macOS path, links resolved under the
    // machine root; nothing for a path that cannot be resolved.
    static std::optional<std::filesystem::path> localPath(std::string_view macPath);
};

} // namespace deskward
