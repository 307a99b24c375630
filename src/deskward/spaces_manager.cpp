/*
 * Reads the Spaces display configuration from a user-defaults suite and flattens its per-monitor
 * records into one list of MissionControlSpace values, sorted by space id. getMissionControlSpaces
 * reads the suite afresh on each call and hands the dictionary to parseSpaces, which walks each
 * monitor's "Spaces" array and its "Collapsed Space" entry. getSpaceByID searches that list. The
 * shared instance is a function-local static built on first use.
 */
#include "deskward/spaces_manager.hpp"

#include <algorithm>

#include "platform/preferences/preferences.hpp"

namespace deskward {

namespace pl = plat::plist;

namespace {

MissionControlSpace spaceFrom(const pl::Value& record, const std::string& displayIdentifier) {
    MissionControlSpace space;
    // A missing or non-integer ManagedSpaceID becomes 0, and a missing uuid leaves the UUID empty.
    space.spaceID = integerValue(record.find("ManagedSpaceID")).value_or(0);
    if (const std::string* uuid = textValue(record.find("uuid"))) space.uuid = *uuid;
    space.displayIdentifier = displayIdentifier;
    return space;
}

} // namespace

const SpacesManager& SpacesManager::shared() {
    static const SpacesManager instance;
    return instance;
}

std::optional<pl::Dictionary> SpacesManager::readSpacesDisplayConfiguration() const {
    const auto defaults = plat::preferences::UserDefaults::suite(kSuiteName);
    if (!defaults) return std::nullopt;
    return defaults->dictionary(kConfigurationKey);
}

std::vector<MissionControlSpace> SpacesManager::parseSpaces(const pl::Dictionary& configuration) {
    std::vector<MissionControlSpace> spaces;
    const pl::Value* management = configuration.find("Management Data");
    if (!management || !management->isDictionary()) return spaces;
    const pl::Array* monitors = arrayOfDictionaries(management->find("Monitors"));
    if (!monitors) return spaces;

    for (const pl::Value& monitor : *monitors) {
        const std::string* identifier = textValue(monitor.find("Display Identifier"));
        // Monitors without a text identifier are grouped under "Unknown".
        const std::string displayIdentifier = identifier ? *identifier : "Unknown";
        const pl::Value* current = monitor.find("Current Space");
        const std::string* currentUuid =
            current && current->isDictionary() ? textValue(current->find("uuid")) : nullptr;

        if (const pl::Array* records = arrayOfDictionaries(monitor.find("Spaces"))) {
            for (const pl::Value& record : *records) {
                MissionControlSpace space = spaceFrom(record, displayIdentifier);
                // A space is current when its uuid equals the uuid of the monitor's "Current
                // Space"; with no current uuid, no space on that monitor is marked current.
                space.isCurrent = currentUuid && *currentUuid == space.uuid;
                spaces.push_back(std::move(space));
            }
        }
        if (const pl::Value* collapsed = monitor.find("Collapsed Space");
            collapsed && collapsed->isDictionary()) {
            MissionControlSpace space = spaceFrom(*collapsed, displayIdentifier);
            space.isCollapsed = true;
            // AutoCreated counts only when it is exactly the integer 1.
            space.isAutoCreated = integerValue(collapsed->find("AutoCreated")) == std::int64_t{1};
            spaces.push_back(std::move(space));
        }
    }
    // The sort is stable, so spaces with equal ids keep monitor order, and spaces whose id
    // defaulted to 0 come first.
    std::stable_sort(
        spaces.begin(), spaces.end(),
        [](const MissionControlSpace& a, const MissionControlSpace& b) { return a.spaceID < b.spaceID; });
    return spaces;
}

std::vector<MissionControlSpace> SpacesManager::getMissionControlSpaces() const {
    const auto configuration = readSpacesDisplayConfiguration();
    if (!configuration) return {};
    return parseSpaces(*configuration);
}

std::optional<MissionControlSpace> SpacesManager::getSpaceByID(std::int64_t spaceID) const {
    // The first space with the id is returned, so of duplicates the earliest after sorting wins.
    for (auto& space : getMissionControlSpaces())
        if (space.spaceID == spaceID) return space;
    return std::nullopt;
}

} // namespace deskward
