#pragma once
// The joins behind the space and display queries, as pure functions of
// their sources: the wallpaper index's "Spaces", the Mission Control spaces,
// the window server's managed display Spaces, the screens and the
// window-server display preferences. ScreensaverManager reads the sources
// afresh on every query and hands them here.
//
// Orders:
// - Spaces: those on the display "Main" first; then spaces with a space id,
//   by id; then the others, by UUID (plain byte order). Stable, so equal
//   keys keep their order. With all or none of the spaces having an id this
//   is the same as ordering by id when both have one and by UUID otherwise,
//   and it stays a strict weak order when only some have one.
// - Monitors of the native tree: those whose first space has an "id64"
//   integer are ordered by it among the positions they hold; the others keep
//   their positions.
// - Displays: connected before unconnected, then by UUID. Stable.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deskward/models.hpp"
#include "deskward/screens.hpp"
#include "deskward/spaces_manager.hpp"
#include "deskward/window_server_displays.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

// The screens of one query, read once.
struct ScreenSet {
    std::vector<Screen> screens;
    std::optional<Screen> main;

    // The machine's screens now.
    static ScreenSet current();
};

// The display id of a UUID text, 0 for none (the machine's display table).
using DisplayIdLookup = std::function<std::uint32_t(std::string_view uuidText)>;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in hex digits of either case, the
// whole text and nothing more.
bool isUUID(std::string_view text);

// ---- Spaces ---------------------------------------------------------------------

// The spaces of the index's "Spaces" dictionary joined with the Mission
// Control spaces, sorted.
std::vector<SpaceInfo> joinSpaces(const plat::plist::Dictionary& indexSpaces,
                                  const std::vector<MissionControlSpace>& missionControl,
                                  bool includeHistorical);
// The order of spaces (a strict weak order).
bool spaceBefore(const SpaceInfo& a, const SpaceInfo& b);
void sortSpaces(std::vector<SpaceInfo>& spaces);

// ---- Displays -------------------------------------------------------------------

struct ScreenDetails {
    std::optional<std::uint32_t> displayID;
    std::optional<Rect> frame;
    bool isMain = false;
    std::optional<std::string> localizedName;
};

ScreenDetails screenDetails(std::string_view displayUUID, const ScreenSet& screens,
                            const DisplayIdLookup& lookup);

std::vector<DisplayInfo> buildDisplays(const std::vector<WindowServerDisplayConfig>& configs,
                                       const std::set<std::string>& knownUUIDs, const ScreenSet& screens,
                                       const DisplayIdLookup& lookup);

// ---- Native space tree ------------------------------------------------------------

// Zero-based position of the screen whose "NSScreenNumber" is the id; -1.
std::int64_t screenIndex(std::uint32_t displayID, const std::vector<Screen>& screens);
// The screen's name (" (Main)" for the main screen), the identifier itself
// when it is no UUID, else "Display " + its first 8 characters + "...".
std::string monitorName(std::string_view identifier, const ScreenSet& screens, const DisplayIdLookup& lookup);

// {"monitors": [...]} from the window server's answer (an array of
// dictionaries; anything else gives no monitors). mainDisplayUUID gives the
// main screen's display UUID for a monitor named "Main"; it is asked at
// most once.
plat::plist::Dictionary
buildNativeSpaceTree(const plat::plist::Value* managedDisplaySpaces, const ScreenSet& screens,
                     const DisplayIdLookup& lookup,
                     const std::function<std::optional<std::string>()>& mainDisplayUUID);

} // namespace deskward
