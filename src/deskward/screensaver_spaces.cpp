// ScreensaverManager: the space and display queries.
#include "deskward/screensaver_manager.hpp"

#include "deskward/space_queries.hpp"
#include "deskward/spaces_manager.hpp"
#include "deskward/system_paths.hpp"
#include "deskward/window_server_displays.hpp"

namespace deskward {

namespace pl = plat::plist;

namespace {

// The lookup is built once, on first use, as a function-local static, so every query hands the
// same DisplayIdLookup to the join functions; it forwards each UUID text to displayIdForUuid.
const DisplayIdLookup& machineLookup() {
    static const DisplayIdLookup lookup = [](std::string_view uuid) { return displayIdForUuid(uuid); };
    return lookup;
}

// The monitors of a native tree.
const pl::Array* treeMonitors(const pl::Dictionary& tree) {
    const pl::Value* monitors = tree.find("monitors");
    return monitors ? monitors->asArray() : nullptr;
}

// Returns the first monitor whose "display_number" equals the number, and nullptr when there is no
// "monitors" array or no match. The number is the one-based screen position written by
// buildNativeSpaceTree, or 0 when the monitor's display is not among the screens.
const pl::Value* monitorNumbered(const pl::Dictionary& tree, std::int64_t displayNumber) {
    const pl::Array* monitors = treeMonitors(tree);
    if (!monitors) return nullptr;
    for (const pl::Value& monitor : *monitors)
        if (integerValue(monitor.find("display_number")) == displayNumber) return &monitor;
    return nullptr;
}

} // namespace

// Reads the wallpaper index afresh on each call. A missing path, an unreadable file or a "Spaces"
// value that is not a dictionary gives an empty list rather than an error.
std::vector<SpaceInfo> ScreensaverManager::getAllSpaces(bool includeHistorical) const {
    const auto path = SystemPaths::wallpaperIndexPath();
    if (!path) return {};
    const auto index = plistManager_->read(*path);
    if (!index) return {};
    const pl::Value* spaces = index->find("Spaces");
    if (!spaces || !spaces->isDictionary()) return {};
    return joinSpaces(*spaces->asDictionary(), SpacesManager::shared().getMissionControlSpaces(),
                      includeHistorical);
}

// Historical spaces are included. A space flagged current wins; failing that, the first entry with
// an empty UUID in spaceBefore order is returned.
std::optional<SpaceInfo> ScreensaverManager::getActiveSpace() const {
    std::vector<SpaceInfo> spaces = getAllSpaces(true);
    for (SpaceInfo& space : spaces)
        if (space.isCurrent) return std::move(space);
    for (SpaceInfo& space : spaces)
        if (space.uuid.empty()) return std::move(space);
    return std::nullopt;
}

// Historical spaces are searched too, and with duplicate ids the first in sorted order wins.
// Index-only spaces carry no spaceID, so they never match.
std::optional<SpaceInfo> ScreensaverManager::getSpaceByID(std::int64_t spaceID) const {
    for (SpaceInfo& space : getAllSpaces(true))
        if (space.spaceID == spaceID) return std::move(space);
    return std::nullopt;
}

std::vector<SpaceInfo> ScreensaverManager::getSpacesForDisplay(const std::string& displayIdentifier,
                                                               bool includeHistorical) const {
    std::vector<SpaceInfo> out;
    for (SpaceInfo& space : getAllSpaces(includeHistorical))
        if (space.displayIdentifier == displayIdentifier) out.push_back(std::move(space));
    return out;
}

// Unlike the overload above, this one always includes historical spaces. It matches through
// SpaceInfo::contains against the index entry's display UUIDs.
std::vector<SpaceInfo> ScreensaverManager::getSpacesForDisplay(const std::string& displayUUID) const {
    std::vector<SpaceInfo> out;
    for (SpaceInfo& space : getAllSpaces(true))
        if (space.contains(displayUUID)) out.push_back(std::move(space));
    return out;
}

// The screens are read once here and shared by the tree builder and the callback, so both see the
// same snapshot. The callback maps the main screen's number to a display UUID through
// listDisplays; the builder calls it at most once, and only for a monitor named "Main". A null
// managed-spaces pointer yields {"monitors": []}.
pl::Dictionary ScreensaverManager::getNativeSpaceTree() const {
    const ScreenSet screens = ScreenSet::current();
    const auto managed = copyManagedDisplaySpaces();
    return buildNativeSpaceTree(managed ? &*managed : nullptr, screens, machineLookup(),
                                [this, &screens]() -> std::optional<std::string> {
                                    if (!screens.main) return std::nullopt;
                                    const auto number = screenNumber(*screens.main);
                                    if (!number) return std::nullopt;
                                    for (DisplayInfo& display : listDisplays(screens))
                                        if (display.displayID == number) return std::move(display.uuid);
                                    return std::nullopt;
                                });
}

// The whole tree is rebuilt on each call. Spaces with no text "uuid", or an empty one, are
// skipped.
std::vector<std::string> ScreensaverManager::getAllSpaceUUIDs(std::int64_t displayNumber) const {
    std::vector<std::string> out;
    const pl::Dictionary tree = getNativeSpaceTree();
    const pl::Value* monitor = monitorNumbered(tree, displayNumber);
    if (!monitor) return out;
    const pl::Value* spaces = monitor->find("spaces");
    if (!spaces || !spaces->asArray()) return out;
    for (const pl::Value& space : *spaces->asArray())
        if (const std::string* uuid = textValue(space.find("uuid")); uuid && !uuid->empty())
            out.push_back(*uuid);
    return out;
}

// spaceNumber is the counter from buildNativeSpaceTree, which starts at 1 and runs on across
// monitors, not a position within this monitor. Entries with that number but no uuid text are
// passed over, and an empty uuid ends the search with nothing.
std::optional<std::string> ScreensaverManager::getSpaceUUID(std::int64_t displayNumber,
                                                            std::int64_t spaceNumber) const {
    const pl::Dictionary tree = getNativeSpaceTree();
    const pl::Value* monitor = monitorNumbered(tree, displayNumber);
    if (!monitor) return std::nullopt;
    const pl::Value* spaces = monitor->find("spaces");
    if (!spaces || !spaces->asArray()) return std::nullopt;
    for (const pl::Value& space : *spaces->asArray()) {
        const std::string* uuid = textValue(space.find("uuid"));
        if (integerValue(space.find("space_number")) != spaceNumber || !uuid) continue;
        if (uuid->empty()) return std::nullopt;
        return *uuid;
    }
    return std::nullopt;
}

std::vector<DisplayInfo> ScreensaverManager::listDisplays() const {
    return listDisplays(ScreenSet::current());
}

// A failed read of the display sets gives an empty list. Otherwise each known UUID becomes one
// DisplayInfo, with its config fields filled when parseDisplayConfigs has a matching entry.
std::vector<DisplayInfo> ScreensaverManager::listDisplays(const ScreenSet& screens) const {
    const auto& manager = WindowServerDisplayManager::shared();
    const auto sets = manager.readDisplaySets();
    if (!sets) return {};
    return buildDisplays(WindowServerDisplayManager::parseDisplayConfigs(*sets),
                         WindowServerDisplayManager::knownDisplayUUIDs(*sets), screens, machineLookup());
}

// Screens and display sets are read anew here; a screen without a number gives nothing.
std::optional<std::string> ScreensaverManager::getDisplayUUID(const Screen& screen) const {
    const auto number = screenNumber(screen);
    if (!number) return std::nullopt;
    for (DisplayInfo& display : listDisplays())
        if (display.displayID == number) return std::move(display.uuid);
    return std::nullopt;
}

bool ScreensaverManager::isUUID(std::string_view text) {
    return deskward::isUUID(text);
}

// Keeps only the keys that pass isUUID, in the dictionary's iteration order.
std::vector<std::string> ScreensaverManager::uuidKeys(const pl::Dictionary& dictionary) {
    std::vector<std::string> out;
    for (const auto& [key, value] : dictionary)
        if (isUUID(key)) out.push_back(key);
    return out;
}

pl::Dictionary ScreensaverManager::uuidEntries(const pl::Dictionary& dictionary) {
    pl::Dictionary out;
    for (const auto& [key, value] : dictionary)
        if (isUUID(key)) out.appendUnchecked(key, value);
    return out;
}

} // namespace deskward
