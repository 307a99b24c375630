#pragma once
// The display arrangement the window server keeps in the preference domain
// "com.apple.windowserver.displays" (current user, current host), key
// "DisplaySets": the modes of its saved configurations and the set of every
// display UUID it knows ("Underscan"). Read afresh on every call; a missing
// or malformed preference gives an empty list or set. Integers as in
// spaces_manager.hpp.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "deskward/models.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

struct WindowServerDisplayConfig {
    std::string uuid;
    Size resolution;
    std::int64_t refreshRate = 0;
    std::int64_t scale = 0;
    std::int64_t configVersion = 0;
    bool isInCurrentConfig = false;

    friend bool operator==(const WindowServerDisplayConfig&, const WindowServerDisplayConfig&) = default;
};

class WindowServerDisplayManager {
  public:
    static constexpr std::string_view kDomain = "com.apple.windowserver.displays";
    static constexpr std::string_view kDisplaySetsKey = "DisplaySets";

    static const WindowServerDisplayManager& shared();

    std::vector<WindowServerDisplayConfig> getWindowServerDisplays() const;
    std::set<std::string> getAllKnownDisplayUUIDs() const;

    std::optional<plat::plist::Dictionary> readDisplaySets() const;
    static std::vector<WindowServerDisplayConfig>
    parseDisplayConfigs(const plat::plist::Dictionary& displaySets);
    static std::set<std::string> knownDisplayUUIDs(const plat::plist::Dictionary& displaySets);
};

} // namespace deskward
