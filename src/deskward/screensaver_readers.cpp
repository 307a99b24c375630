// ScreensaverManager: the screen saver in force. From macOS 14 the wallpaper
// index read afresh for every space asked (no cache), joined with the native
// space tree; before, the "moduleDict" preference.
#include <algorithm>
#include <set>
#include <type_traits>
#include <variant>

#include "deskward/screensaver_index_names.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/spaces_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/preferences/preferences.hpp"

namespace deskward {

namespace pl = plat::plist;
namespace prefs = plat::preferences;

namespace {

// Returns the tree's "monitors" list through arrayOfDictionaries, or null when arrayOfDictionaries
// gives none.
const pl::Array* treeMonitors(const pl::Dictionary& tree) {
    return arrayOfDictionaries(tree.find("monitors"));
}

// "moduleDict" with a "moduleName" text as the screen saver it names.
std::optional<ScreensaverInfo> moduleInfo(const pl::Dictionary* moduleDict) {
    if (!moduleDict) return std::nullopt;
    const std::string* name = textValue(moduleDict->find("moduleName"));
    if (!name) return std::nullopt;
    // The module name fills both of the first two fields. The path is added only when "path" is a
    // text value.
    ScreensaverInfo info{*name, *name, std::nullopt, std::nullopt};
    if (const std::string* path = textValue(moduleDict->find("path"))) info.modulePath = *path;
    return info;
}

} // namespace

// The index is read from disk on every call, and any missing path or failed read gives nothing.
// Two callbacks go to screensaverNameInIndex: one decodes configuration bytes into a name, and one
// lists the UUIDs of connected displays. The list is rebuilt each time it is called.
std::optional<std::string> ScreensaverManager::activeScreensaverName(const std::string& spaceUUID) const {
    const auto path = SystemPaths::wallpaperIndexPath();
    if (!path) return std::nullopt;
    const auto index = plistManager_->read(*path);
    if (!index) return std::nullopt;
    const ConfigurationNamer name = [this](std::span<const std::uint8_t> data) -> std::optional<std::string> {
        auto decoded = plistManager_->decodeScreensaverConfiguration(data);
        return decoded ? std::move(*decoded) : std::nullopt;
    };
    const ConnectedDisplayUUIDs connected = [this] {
        std::vector<std::string> out;
        for (DisplayInfo& display : listDisplays())
            if (display.isConnected) out.push_back(std::move(display.uuid));
        return out;
    };
    return screensaverNameInIndex(*index, spaceUUID, name, connected);
}

std::optional<ScreensaverInfo>
ScreensaverManager::getActiveScreensaver(const std::optional<Screen>& screen) const {
    // Before macOS 14 the preference is used and the screen argument is ignored.
    if (!isSonomaOrLater()) return legacyActiveScreensaver();
    const pl::Dictionary tree = getNativeSpaceTree();
    const pl::Array* monitors = treeMonitors(tree);
    if (!monitors) return std::nullopt;

    std::optional<ScreenIdentifier> identifier;
    std::optional<std::string> displayUUID;
    // A screen whose identifier cannot be built is treated as no screen, so every monitor is
    // searched. A screen that has an identifier but no display UUID gives nothing.
    if (screen) identifier = ScreenIdentifier::from(*screen);
    if (identifier) {
        displayUUID = getDisplayUUID(*screen);
        if (!displayUUID) return std::nullopt;
    }
    for (const pl::Value& monitor : *monitors) {
        if (displayUUID) {
            const std::string* uuid = textValue(monitor.find("uuid"));
            if (!uuid || *uuid != *displayUUID) continue;
        }
        const pl::Array* spaces = arrayOfDictionaries(monitor.find("spaces"));
        if (!spaces) continue;
        for (const pl::Value& space : *spaces) {
            const pl::Value* current = space.find("is_current");
            const std::string* uuid = textValue(space.find("uuid"));
            // Only spaces whose "is_current" is true and that carry a UUID are asked. The first
            // one that yields a name decides the result.
            if (!current || current->asBool() != true || !uuid) continue;
            if (auto name = activeScreensaverName(*uuid))
                return ScreensaverInfo{*name, *name, std::nullopt, identifier};
        }
    }
    return std::nullopt;
}

// Asks every space, not only the current ones. The std::set removes duplicate names and returns
// them in sorted order.
std::vector<std::string> ScreensaverManager::getActiveScreensavers() const {
    if (!isSonomaOrLater()) {
        if (auto legacy = legacyActiveScreensaver()) return {std::move(legacy->name)};
        return {};
    }
    const pl::Dictionary tree = getNativeSpaceTree();
    const pl::Array* monitors = treeMonitors(tree);
    if (!monitors) return {};
    std::set<std::string> names;
    for (const pl::Value& monitor : *monitors) {
        const pl::Array* spaces = arrayOfDictionaries(monitor.find("spaces"));
        if (!spaces) continue;
        for (const pl::Value& space : *spaces)
            if (const std::string* uuid = textValue(space.find("uuid")))
                if (auto name = activeScreensaverName(*uuid)) names.insert(std::move(*name));
    }
    return {names.begin(), names.end()};
}

std::optional<ScreensaverInfo> ScreensaverManager::legacyActiveScreensaver() const {
    const auto value =
        prefs::copyValue(kModuleDictKey, kScreensaverDomain, prefs::User::current, prefs::Host::current);
    // The current-user, current-host value is tried first. The user-defaults suite is used only
    // when that value gives no module name.
    if (auto info = moduleInfo(value ? value->asDictionary() : nullptr)) return info;
    const auto defaults = prefs::UserDefaults::suite(kScreensaverDomain);
    if (!defaults) return std::nullopt;
    const auto moduleDict = defaults->dictionary(kModuleDictKey);
    return moduleInfo(moduleDict ? &*moduleDict : nullptr);
}

bool ScreensaverManager::verifyScreensaverApplied(const std::string& expectedModule,
                                                  const ScreensaverTarget& target) const {
    // True only when the space's active name equals the expected module exactly.
    const auto inForOnSpace = [&](const std::string& spaceUUID) {
        const auto name = activeScreensaverName(spaceUUID);
        return name && *name == expectedModule;
    };
    return std::visit(
        [&](const auto& t) -> bool {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, ScreensaverTarget::Display>) {
                return displayHasScreensaver(expectedModule, t.number);
            } else if constexpr (std::is_same_v<T, ScreensaverTarget::Space>) {
                return inForOnSpace(t.uuid);
            } else if constexpr (std::is_same_v<T, ScreensaverTarget::DisplaySpace>) {
                const auto uuid = getSpaceUUID(t.display, t.space);
                return uuid && inForOnSpace(*uuid);
            } else {
                // Any remaining target kind passes when the module appears among the names active
                // on any space.
                const auto names = getActiveScreensavers();
                return std::find(names.begin(), names.end(), expectedModule) != names.end();
            }
        },
        target.value);
}

// Only the first monitor with a matching number is checked, and it decides the result. The result
// is true when any one of its spaces has that name, and false when it has no spaces list.
bool ScreensaverManager::displayHasScreensaver(const std::string& name, std::int64_t displayNumber) const {
    const pl::Dictionary tree = getNativeSpaceTree();
    const pl::Array* monitors = treeMonitors(tree);
    if (!monitors) return false;
    for (const pl::Value& monitor : *monitors) {
        if (integerValue(monitor.find("display_number")) != displayNumber) continue;
        const pl::Array* spaces = arrayOfDictionaries(monitor.find("spaces"));
        if (!spaces) return false;
        for (const pl::Value& space : *spaces) {
            const std::string* uuid = textValue(space.find("uuid"));
            if (!uuid) continue;
            const auto found = activeScreensaverName(*uuid);
            if (found && *found == name) return true;
        }
        return false;
    }
    return false;
}

} // namespace deskward
