#pragma once
// A whole simulated Mac laid out in one step: machine.json and the
// preference domains the system keeps about the same displays and Spaces,
// written so that they agree:
//   machine.json  "displays", "managedDisplaySpaces" (the window server's
//                 monitors), "hostUUID", "osVersion", settings
//   com.apple.spaces (current user, any host)
//                 "SpacesDisplayConfiguration" -> "Management Data" ->
//                 "Monitors": the same monitors, plus collapsed spaces
//   com.apple.windowserver.displays (current user, current host)
//                 "DisplaySets": one current configuration (ConfigVersion 1)
//                 with every active display that has a UUID, and
//                 "Underscan" keyed by every display UUID
//   the global domain  "AppleInterfaceStyle" when an appearance is given,
//                 and any further global keys
// Tests lay out their machines with it (tests/support/machine_root.hpp),
// and so does tools/machine-setup. It lives with the preferences because it
// writes domains; its types belong to the machine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/value.hpp"

namespace plat::machine {

inline constexpr std::string_view kSpacesDomain = "com.apple.spaces";
inline constexpr std::string_view kSpacesConfigurationKey = "SpacesDisplayConfiguration";
inline constexpr std::string_view kWindowServerDisplaysDomain = "com.apple.windowserver.displays";
inline constexpr std::string_view kDisplaySetsKey = "DisplaySets";
inline constexpr std::string_view kMainDisplayIdentifier = "Main";

// One Space (desktop) as the window server and the Spaces preference record
// it: {"ManagedSpaceID", "id64", "type", "uuid"}.
struct LayoutSpace {
    std::int64_t id64 = 0;
    std::int64_t managedSpaceId = 0;
    std::string uuid; // "" is the machine's first desktop
    std::int64_t type = 0;
};

struct LayoutDisplay {
    Display display;
    // Its desktops when Spaces are per display; the first is current unless
    // currentSpace says otherwise.
    std::vector<LayoutSpace> spaces;
    std::size_t currentSpace = 0;
    // A collapsed space of the monitor in the Spaces preference only.
    std::optional<LayoutSpace> collapsedSpace;
    bool collapsedAutoCreated = false;
    std::int64_t refreshRate = 60;
};

struct Layout {
    std::string osVersion{kDefaultOsVersion};
    Uuid hostUuid;
    std::string user = "user";
    std::vector<LayoutDisplay> displays;
    // "Displays have separate Spaces". When false, one monitor named "Main"
    // holds sharedSpaces for every screen.
    bool separateSpaces = true;
    std::vector<LayoutSpace> sharedSpaces;
    std::size_t sharedCurrentSpace = 0;
    // With separate Spaces: the main screen's monitor is named "Main"
    // instead of by its UUID.
    bool mainMonitorNamedMain = false;
    bool reduceMotion = false;
    bool lowPowerMode = false;
    std::vector<std::string> protectedFolders;
    // "AppleInterfaceStyle" of the global domain ("Dark"); absent: removed.
    std::optional<std::string> interfaceStyle;
    // Further keys of the global domain ("AppleLanguages", ...).
    plist::Dictionary globalPreferences;
    // Further machine.json keys; they replace keys of the same name.
    json::Value extra = json::Value::object();

    // A machine with `count` screens side by side (1920 x 1080 points,
    // scale 2, ids 1 ... count, the first main), one Space each (ids and
    // ManagedSpaceIDs 1 ... count), and UUIDs made from fixed seeds, so two
    // standard layouts of the same size are equal.
    static Layout standard(std::size_t count);

    // The window server's monitors ("managedDisplaySpaces").
    json::Value managedDisplaySpaces() const;
    // machine.json as written.
    json::Value machineDescription() const;
    // The value of "SpacesDisplayConfiguration".
    plist::Dictionary spacesConfiguration() const;
    // The value of "DisplaySets".
    plist::Dictionary displaySets() const;

    // Writes machine.json, then the domains, under the current machine root.
    // Fails with noMachineRoot without MACHINE_ROOT or when it names "/"
    // (the real root is never laid out), or with the first write's error.
    Result<void> write() const;
};

// A UUID made from a seed text (the first 16 bytes of its SHA-256 with the
// version 4 and variant bits set).
Uuid uuidFromSeed(std::string_view seed);

} // namespace plat::machine
