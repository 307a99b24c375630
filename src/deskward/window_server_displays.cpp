/*
 * Reads the window server's display arrangement preference and turns it into per-display mode
 * records and a set of known display UUIDs. readDisplaySets fetches the dictionary for the current
 * user and host, and the two public getters read it again on each call before passing it to the
 * static parsers. The parsers look only at the dictionary they are given. parseDisplayConfigs
 * makes two passes over "Configs": the first finds the current configuration's UUIDs, and the
 * second collects a mode record per display from every configuration.
 */
#include "deskward/window_server_displays.hpp"

#include <algorithm>

#include "deskward/spaces_manager.hpp"
#include "platform/preferences/preferences.hpp"

namespace deskward {

namespace pl = plat::plist;
namespace prefs = plat::preferences;

// A function-local static, so it is built once on the first call and its initialisation is
// thread-safe.
const WindowServerDisplayManager& WindowServerDisplayManager::shared() {
    static const WindowServerDisplayManager instance;
    return instance;
}

std::optional<pl::Dictionary> WindowServerDisplayManager::readDisplaySets() const {
    auto value = prefs::copyValue(kDisplaySetsKey, kDomain, prefs::User::current, prefs::Host::current);
    // A missing value, or one that is not a dictionary, gives nothing, and both getters then
    // return empty results.
    if (!value || !value->isDictionary()) return std::nullopt;
    return std::move(*value->asDictionary());
}

std::vector<WindowServerDisplayConfig>
WindowServerDisplayManager::parseDisplayConfigs(const pl::Dictionary& displaySets) {
    std::vector<WindowServerDisplayConfig> out;
    const pl::Array* configs = arrayOfDictionaries(displaySets.find("Configs"));
    // Without a "Configs" array there is nothing to parse, and the list is empty.
    if (!configs) return out;

    // The current configuration is the first config whose "ConfigVersion" is exactly 1. The break
    // ends the search at that config even when it has no "DisplayConfig", so later version-1
    // configs are never consulted.
    std::set<std::string> current;
    for (const pl::Value& config : *configs) {
        if (integerValue(config.find("ConfigVersion")) != std::int64_t{1}) continue;
        if (const pl::Array* displays = arrayOfDictionaries(config.find("DisplayConfig")))
            for (const pl::Value& display : *displays)
                if (const std::string* uuid = textValue(display.find("UUID"))) current.insert(*uuid);
        break;
    }

    // UUIDs of current-config displays that already have a record; later occurrences of them in
    // any config are skipped. Displays outside the current set get a record for every occurrence,
    // so they can repeat.
    std::set<std::string> taken;
    for (const pl::Value& config : *configs) {
        const pl::Array* displays = arrayOfDictionaries(config.find("DisplayConfig"));
        const auto version = integerValue(config.find("ConfigVersion"));
        // Here any integer version is accepted, unlike the search above; configs without a version
        // or a display array add nothing.
        if (!displays || !version) continue;
        for (const pl::Value& display : *displays) {
            const std::string* uuid = textValue(display.find("UUID"));
            const pl::Value* info = display.find("CurrentInfo");
            if (!uuid || !info || !info->isDictionary()) continue;
            const auto wide = integerValue(info->find("Wide"));
            const auto high = integerValue(info->find("High"));
            const auto hz = integerValue(info->find("Hz"));
            const auto scale = integerValue(info->find("Scale"));
            // A display missing any of the four mode integers gets no record.
            if (!wide || !high || !hz || !scale) continue;
            if (taken.contains(*uuid)) continue;
            // Membership in the current set, not the config being read. If a current display first
            // appears in an older config, that older mode is the one kept and flagged as current.
            const bool inCurrent = current.contains(*uuid);
            out.push_back({*uuid, Size{static_cast<double>(*wide), static_cast<double>(*high)}, *hz, *scale,
                           *version, inCurrent});
            if (inCurrent) taken.insert(*uuid);
        }
    }
    // Current-config displays come first, then UUID order. The sort is stable, so repeated records
    // of one non-current UUID keep the order of the configs.
    std::stable_sort(out.begin(), out.end(),
                     [](const WindowServerDisplayConfig& a, const WindowServerDisplayConfig& b) {
                         if (a.isInCurrentConfig != b.isInCurrentConfig) return a.isInCurrentConfig;
                         return a.uuid < b.uuid;
                     });
    return out;
}

std::set<std::string> WindowServerDisplayManager::knownDisplayUUIDs(const pl::Dictionary& displaySets) {
    std::set<std::string> out;
    // The known UUIDs are the keys of the "Underscan" dictionary; its values are not read.
    const pl::Value* underscan = displaySets.find("Underscan");
    if (!underscan || !underscan->isDictionary()) return out;
    for (const auto& [key, value] : *underscan->asDictionary())
        out.insert(key);
    return out;
}

std::vector<WindowServerDisplayConfig> WindowServerDisplayManager::getWindowServerDisplays() const {
    const auto sets = readDisplaySets();
    if (!sets) return {};
    return parseDisplayConfigs(*sets);
}

std::set<std::string> WindowServerDisplayManager::getAllKnownDisplayUUIDs() const {
    const auto sets = readDisplaySets();
    if (!sets) return {};
    return knownDisplayUUIDs(*sets);
}

} // namespace deskward
