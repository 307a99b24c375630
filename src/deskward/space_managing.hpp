#pragma once
// The space and display queries a screen-saver manager answers: synchronous,
// never failing (an unreadable source gives an empty list or nothing).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deskward/models.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

class SpaceManaging {
  public:
    virtual ~SpaceManaging() = default;

    virtual std::vector<SpaceInfo> getAllSpaces(bool includeHistorical) const = 0;
    virtual std::vector<SpaceInfo> listSpaces() const = 0;
    virtual std::vector<SpaceInfo> getActiveSpaces() const = 0;
    virtual std::optional<SpaceInfo> getActiveSpace() const = 0;
    virtual std::optional<SpaceInfo> getSpaceByID(std::int64_t spaceID) const = 0;
    // The spaces whose Mission Control display identifier is the text.
    virtual std::vector<SpaceInfo> getSpacesForDisplay(const std::string& displayIdentifier,
                                                       bool includeHistorical) const = 0;
    // The spaces whose index entry lists the display UUID.
    virtual std::vector<SpaceInfo> getSpacesForDisplay(const std::string& displayUUID) const = 0;
    virtual plat::plist::Dictionary getNativeSpaceTree() const = 0;
    virtual std::vector<std::string> getAllSpaceUUIDs(std::int64_t displayNumber) const = 0;
    virtual std::optional<std::string> getSpaceUUID(std::int64_t displayNumber,
                                                    std::int64_t spaceNumber) const = 0;
    virtual std::vector<DisplayInfo> listDisplays() const = 0;
};

} // namespace deskward
