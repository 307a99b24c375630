/*
 * Derives the per-process host values from raw inputs: the reconnect argument becomes a map of
 * strings and the set of its keys that parse as display ids, the executable's location gives the
 * bundled extension's path, the machine's home folder gives the wallpaper store's path, and the
 * screens and the store together decide whether a desktop uses the extension. The functions share
 * no state and only return what they compute, so the entry point can call them in whatever order
 * its values need.
 */
#include "host-tool/commands/host_values.hpp"

#include <cerrno>
#include <system_error>

#include "host-tool/commands/display_keys.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/machine/machine.hpp"

namespace cantovela::host_tool {

namespace fs = std::filesystem;

namespace {

// An object of strings is one level deep.
constexpr std::size_t kMaxSpaceMapDepth = 1;

} // namespace

std::optional<std::map<std::string, std::string>> decodeSavedSpaceMap(std::string_view json) {
    // The depth limit turns any nested array or object into a parse failure, so only a flat JSON
    // object can reach the loop below.
    auto parsed = plat::json::parse(json, kMaxSpaceMapDepth);
    if (!parsed || plat::json::kindOf(*parsed) != plat::json::Kind::object) return std::nullopt;
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : parsed->items()) {
        const std::string* text = plat::json::asString(value);
        // One value that is not a string, such as {"1":"A","2":3}, rejects the whole map rather
        // than only dropping that entry.
        if (!text) return std::nullopt;
        map.emplace(key, *text);
    }
    return map;
}

std::set<std::uint32_t> savedDisplayIDsOf(const std::optional<std::map<std::string, std::string>>& map) {
    std::set<std::uint32_t> ids;
    if (!map) return ids;
    for (const auto& [key, space] : *map)
        if (auto id = parseDisplayKey(key)) ids.insert(*id);
    return ids;
}

fs::path bundledExtensionFor(const fs::path& executable) {
    // Two levels up from the executable is the Contents folder: /X.app/Contents/MacOS/tool gives
    // /X.app/Contents/Extensions/CantovelaWallpaperExtension.appex.
    return executable.parent_path().parent_path() / std::string(kBundledExtensionPath);
}

fs::path locateBundledExtension(std::string_view programPath) {
    if (auto executable = plat::Bundle::runningExecutablePath()) return bundledExtensionFor(*executable);
    std::error_code ec;
    fs::path given{std::string(programPath)};
    fs::path resolved = fs::weakly_canonical(fs::absolute(given, ec), ec);
    // If making the path absolute or resolving it reports an error, the given path is only tidied
    // by text, so a result is always returned.
    return bundledExtensionFor(ec ? given.lexically_normal() : resolved);
}

plat::Result<fs::path> wallpaperStorePath() {
    auto home = plat::machine::homeDirectory();
    // A missing home folder is passed on as the error; no partial path is built.
    if (!home) return home.error();
    return *home / std::string(kWallpaperStorePath);
}

std::vector<std::string> currentDisplayUUIDs() {
    std::vector<std::string> uuids;
    auto screens = plat::machine::screens();
    if (!screens) return uuids;
    for (const auto& screen : *screens)
        if (screen.id && screen.uuid) uuids.push_back(screen.uuid->string());
    return uuids;
}

bool desktopUsesExtension(const plat::plist::Dictionary& store,
                          const std::vector<std::string>& displayUUIDs) {
    if (displayUUIDs.empty())
        return WallpaperSelection::anyEntryUsesExtension("Desktop", plat::plist::Value(store)) ==
               ProviderState::yes;
    for (const auto& display : displayUUIDs)
        if (WallpaperSelection::displayUsesExtension("Desktop", store, display, std::nullopt) ==
            ProviderState::yes)
            return true;
    return false;
}

std::string_view statusWord(bool desktopActive, bool idleActive) {
    if (desktopActive && idleActive) return "active";
    if (desktopActive) return "desktop-only";
    if (idleActive) return "screensaver-only";
    return "inactive";
}

} // namespace cantovela::host_tool
