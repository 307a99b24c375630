/*
 * Turns the raw space and display sources into sorted SpaceInfo and DisplayInfo lists and a
 * numbered native space tree, using only the inputs handed in. joinSpaces merges the wallpaper
 * index's space dictionary with the Mission Control records by UUID, then sorts the result with
 * spaceBefore. buildDisplays makes one DisplayInfo per known display UUID, filling it from
 * screenDetails and the window-server configs. buildNativeSpaceTree reorders the monitors,
 * resolves a "Main" identifier through a callback and numbers the spaces. Display ids come only
 * from the DisplayIdLookup passed in.
 */
#include "deskward/space_queries.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/encoding.hpp"
#include "platform/core/unicode.hpp"

namespace deskward {

namespace pl = plat::plist;

namespace {

constexpr std::string_view kMain = "Main";

// A character counts as hex when hexDigitValue gives a non-negative value.
bool isHexDigit(char c) {
    return plat::hexDigitValue(c) >= 0;
}

// The "id64" of the first entry of a monitor's "Spaces" array.
std::optional<std::int64_t> firstSpaceId(const pl::Value& monitor) {
    // Only the first entry matters. An empty or missing array, or a first entry without an integer
    // id64, gives nothing, and that monitor then keeps its position.
    const pl::Value* spaces = monitor.find("Spaces");
    const pl::Array* array = spaces ? spaces->asArray() : nullptr;
    if (!array || array->empty()) return std::nullopt;
    return integerValue(array->front().find("id64"));
}

} // namespace

ScreenSet ScreenSet::current() {
    return ScreenSet{allScreens(), mainScreen()};
}

bool isUUID(std::string_view text) {
    // Checks for exactly 36 characters, dashes at 8, 13, 18 and 23 and hex everywhere else; a
    // 32-digit text with no dashes fails on length alone.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

// ---- Spaces ---------------------------------------------------------------------

bool spaceBefore(const SpaceInfo& a, const SpaceInfo& b) {
    // Spaces with an id put an empty view in the last slot, so two spaces with equal ids compare
    // equal and keep their input order. For example, a Main space with id 5 keys as (0,0,5,"") and
    // an id-less space elsewhere keys as (1,1,0,uuid).
    const auto key = [](const SpaceInfo& s) {
        const bool main = s.displayIdentifier == kMain;
        const bool hasId = s.spaceID.has_value();
        return std::make_tuple(main ? 0 : 1, hasId ? 0 : 1, hasId ? *s.spaceID : 0,
                               hasId ? std::string_view() : std::string_view(s.uuid));
    };
    return key(a) < key(b);
}

void sortSpaces(std::vector<SpaceInfo>& spaces) {
    std::stable_sort(spaces.begin(), spaces.end(), spaceBefore);
}

std::vector<SpaceInfo> joinSpaces(const pl::Dictionary& indexSpaces,
                                  const std::vector<MissionControlSpace>& missionControl,
                                  bool includeHistorical) {
    // The views point into missionControl, which must outlive this call. With a duplicate UUID,
    // emplace keeps the first record.
    std::unordered_map<std::string_view, const MissionControlSpace*> byUuid;
    for (const MissionControlSpace& space : missionControl)
        byUuid.emplace(space.uuid, &space);

    std::vector<SpaceInfo> out;
    std::unordered_set<std::string> appended;
    for (const auto& [key, value] : indexSpaces) {
        // Entries that are not dictionaries are dropped.
        if (!value.isDictionary()) continue;
        std::vector<std::string> displayUUIDs;
        // The display UUIDs are the keys of "Displays", in dictionary order.
        if (const pl::Value* displays = value.find("Displays"); displays && displays->isDictionary()) {
            displayUUIDs.reserve(displays->asDictionary()->size());
            for (const auto& entry : *displays->asDictionary())
                displayUUIDs.push_back(entry.first);
        }
        SpaceInfo info;
        info.uuid = key;
        info.displayUUIDs = std::move(displayUUIDs);
        // A Mission Control match supplies the id, display identifier, current flag and historical
        // flag; a historical match is dropped unless includeHistorical is set.
        if (const auto found = byUuid.find(key); found != byUuid.end()) {
            const MissionControlSpace& mc = *found->second;
            info.isHistorical = mc.isHistorical();
            if (info.isHistorical && !includeHistorical) continue;
            info.spaceID = mc.spaceID;
            info.displayIdentifier = mc.displayIdentifier;
            info.isCurrent = mc.isCurrent;
        } else if (key.empty() || key == "SystemDefault") {
            info.isHistorical = false;
        } else {
            // Any other index-only key counts as historical and appears only when
            // includeHistorical is set.
            if (!includeHistorical) continue;
            info.isHistorical = true;
        }
        appended.insert(key);
        out.push_back(std::move(info));
    }
    // Mission Control spaces missing from the index are appended with no display UUIDs. The
    // appended set also stops a second record with the same UUID from being added.
    for (const MissionControlSpace& mc : missionControl) {
        if (appended.contains(mc.uuid)) continue;
        if (mc.isHistorical() && !includeHistorical) continue;
        SpaceInfo info;
        info.uuid = mc.uuid;
        info.spaceID = mc.spaceID;
        info.displayIdentifier = mc.displayIdentifier;
        info.isCurrent = mc.isCurrent;
        info.isHistorical = mc.isHistorical();
        appended.insert(mc.uuid);
        out.push_back(std::move(info));
    }
    sortSpaces(out);
    return out;
}

// ---- Displays -------------------------------------------------------------------

ScreenDetails screenDetails(std::string_view displayUUID, const ScreenSet& screens,
                            const DisplayIdLookup& lookup) {
    ScreenDetails details;
    // A text that does not parse as a UUID, or a lookup result of 0, leaves every field empty. A
    // found id that no screen carries keeps displayID but has no name or frame.
    if (!plat::Uuid::parse(displayUUID)) return details;
    const std::uint32_t id = lookup(displayUUID);
    if (id == 0) return details;
    details.displayID = id;
    for (const Screen& screen : screens.screens) {
        if (screenNumber(screen) != id) continue;
        details.localizedName = screen.localizedName();
        details.frame = screen.frame();
        details.isMain = screens.main && screen == *screens.main;
        break;
    }
    return details;
}

std::vector<DisplayInfo> buildDisplays(const std::vector<WindowServerDisplayConfig>& configs,
                                       const std::set<std::string>& knownUUIDs, const ScreenSet& screens,
                                       const DisplayIdLookup& lookup) {
    std::vector<DisplayInfo> out;
    out.reserve(knownUUIDs.size());
    for (const std::string& uuid : knownUUIDs) {
        const ScreenDetails details = screenDetails(uuid, screens, lookup);
        DisplayInfo info;
        info.uuid = uuid;
        info.displayID = details.displayID;
        info.frame = details.frame;
        info.isMain = details.isMain;
        // displayID is only set when it is nonzero, so this amounts to whether the lookup found
        // the display.
        info.isConnected = details.displayID && *details.displayID != 0;
        info.displayName = details.localizedName;
        // The first config with the same UUID is used; without one, the resolution, refresh rate,
        // scale and config version keep their defaults.
        const auto config =
            std::find_if(configs.begin(), configs.end(),
                         [&uuid](const WindowServerDisplayConfig& c) { return c.uuid == uuid; });
        if (config != configs.end()) {
            info.resolution = config->resolution;
            info.refreshRate = config->refreshRate;
            info.scale = config->scale;
            info.configVersion = config->configVersion;
        }
        out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
        if (a.isConnected != b.isConnected) return a.isConnected;
        return a.uuid < b.uuid;
    });
    return out;
}

// ---- Native space tree ------------------------------------------------------------

std::int64_t screenIndex(std::uint32_t displayID, const std::vector<Screen>& screens) {
    // A result of -1 becomes display_number 0 in the tree.
    for (std::size_t i = 0; i < screens.size(); ++i)
        if (screenNumber(screens[i]) == displayID) return static_cast<std::int64_t>(i);
    return -1;
}

std::string monitorName(std::string_view identifier, const ScreenSet& screens,
                        const DisplayIdLookup& lookup) {
    // Identifiers that are not UUIDs, such as "Main" left unresolved, are returned as they stand.
    if (!plat::Uuid::parse(identifier)) return std::string(identifier);
    const std::uint32_t id = lookup(identifier);
    if (id != 0) {
        for (const Screen& screen : screens.screens) {
            if (screenNumber(screen) != id) continue;
            const bool main = screens.main && screen == *screens.main;
            return screen.localizedName() + (main ? " (Main)" : "");
        }
    }
    // For an unmatched UUID beginning "1A2B3C4D-", this gives "Display 1A2B3C4D...".
    return "Display " + std::string(plat::unicode::graphemePrefix(identifier, 8)) + "...";
}

pl::Dictionary buildNativeSpaceTree(const pl::Value* managedDisplaySpaces, const ScreenSet& screens,
                                    const DisplayIdLookup& lookup,
                                    const std::function<std::optional<std::string>()>& mainDisplayUUID) {
    pl::Array monitorsOut;
    const pl::Array* monitors = arrayOfDictionaries(managedDisplaySpaces);
    // Input that is not an array of dictionaries still gives a "monitors" key, holding an empty
    // array.
    if (!monitors) return pl::Dictionary{{"monitors", pl::Value(std::move(monitorsOut))}};

    // Monitors with a first-space id, ordered by it within their own positions.
    std::vector<const pl::Value*> order;
    order.reserve(monitors->size());
    // keyed holds the positions of monitors that have an id. Once the ids are sorted, those
    // positions are refilled in id order: monitors A (id 9), B (no id) and C (id 3) become C, B,
    // A.
    std::vector<std::size_t> keyed;
    std::vector<std::pair<std::int64_t, const pl::Value*>> keys;
    for (const pl::Value& monitor : *monitors) {
        if (const auto id = firstSpaceId(monitor)) {
            keyed.push_back(order.size());
            keys.emplace_back(*id, &monitor);
        }
        order.push_back(&monitor);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i)
        order[keyed[i]] = keys[i].second;

    // The outer optional records whether the callback has been asked, and the inner one holds its
    // answer.
    std::optional<std::optional<std::string>> mainUuid; // asked once
    // The counter is shared across monitors, so space numbers are unique within the whole tree.
    std::int64_t counter = 1;
    for (const pl::Value* monitor : order) {
        const std::string* identifierText = textValue(monitor->find("Display Identifier"));
        const pl::Array* spaces = arrayOfDictionaries(monitor->find("Spaces"));
        const pl::Value* current = monitor->find("Current Space");
        const auto currentId =
            current && current->isDictionary() ? integerValue(current->find("id64")) : std::nullopt;
        // A monitor lacking an identifier, a spaces array or an integer current id is left out
        // entirely.
        if (!identifierText || !spaces || !currentId) continue;

        std::string identifier = *identifierText;
        // "Main" is replaced only when a main screen exists and the callback yields a UUID.
        if (identifier == kMain && screens.main) {
            if (!mainUuid) mainUuid = mainDisplayUUID();
            if (*mainUuid) identifier = **mainUuid;
        }
        const std::uint32_t id = plat::Uuid::parse(identifier) ? lookup(identifier) : 0;
        const std::int64_t displayNumber = screenIndex(id, screens.screens) + 1;

        pl::Array spacesOut;
        for (const pl::Value& space : *spaces) {
            const pl::Value* id64 = space.find("id64");
            const pl::Value* managed = space.find("ManagedSpaceID");
            const std::string* uuid = textValue(space.find("uuid"));
            const auto id64Value = integerValue(id64);
            // Spaces lacking an integer id64, an integer ManagedSpaceID or a text uuid are skipped
            // without using up a number.
            if (!id64Value || !integerValue(managed) || !uuid) continue;
            spacesOut.push_back(pl::Dictionary{{"space_number", pl::Value(counter++)},
                                               {"id", *id64},
                                               {"managed_id", *managed},
                                               {"uuid", pl::Value(*uuid)},
                                               {"is_current", pl::Value(*id64Value == *currentId)}});
        }
        pl::Dictionary monitorOut;
        monitorOut.appendUnchecked("name", pl::Value(monitorName(identifier, screens, lookup)));
        monitorOut.appendUnchecked("uuid", pl::Value(identifier));
        monitorOut.appendUnchecked("display_number", pl::Value(displayNumber));
        monitorOut.appendUnchecked("spaces", pl::Value(std::move(spacesOut)));
        monitorsOut.push_back(pl::Value(std::move(monitorOut)));
    }
    return pl::Dictionary{{"monitors", pl::Value(std::move(monitorsOut))}};
}

} // namespace deskward
