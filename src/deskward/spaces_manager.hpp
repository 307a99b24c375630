#pragma once
// The Mission Control layout the system keeps in the user preference domain
// "com.apple.spaces" ("SpacesDisplayConfiguration"), as a flat list of
// spaces: each monitor's desktops and its collapsed space, sorted by space
// id. Read afresh on every call; a missing or malformed preference gives an
// empty list, a missing field its default.
//
// Integers here are property-list integers that fit signed 64 bits; a real,
// a boolean or a larger unsigned value counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskward/plist_values.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

struct MissionControlSpace {
    std::int64_t spaceID = 0;
    std::string uuid;
    std::string displayIdentifier;
    bool isCurrent = false;
    bool isCollapsed = false;
    bool isAutoCreated = false;

    bool isHistorical() const { return isCollapsed || isAutoCreated; }

    friend bool operator==(const MissionControlSpace&, const MissionControlSpace&) = default;
};

class SpacesManager {
  public:
    static constexpr std::string_view kSuiteName = "com.apple.spaces";
    static constexpr std::string_view kConfigurationKey = "SpacesDisplayConfiguration";

    static const SpacesManager& shared();

    std::vector<MissionControlSpace> getMissionControlSpaces() const;
    std::optional<MissionControlSpace> getSpaceByID(std::int64_t spaceID) const;

    // The preference's dictionary, or nothing.
    std::optional<plat::plist::Dictionary> readSpacesDisplayConfiguration() const;
    static std::vector<MissionControlSpace> parseSpaces(const plat::plist::Dictionary& configuration);
};

} // namespace deskward
