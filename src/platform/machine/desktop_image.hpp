#pragma once
// The desktop picture of each screen as the workspace reports and sets it:
// a URL and an options dictionary per screen, kept in a state file beside
// machine.json ("desktop-images.plist", an XML property list
//   {"Screens": {<screen key>: {"URL": text, "Options": dictionary}}}).
// Every read reads the file again. Setting locks "desktop-images.plist.lock"
// beside it, rereads the file, changes the one screen and replaces the file
// in one step, so concurrent setters of this machine lose nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/value.hpp"

namespace plat::machine {

inline constexpr std::string_view kDesktopImageStateFile = "desktop-images.plist";
inline constexpr std::size_t kMaxDesktopImageStateBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxDesktopImageUrlBytes = 16384;

// The workspace's option keys.
inline constexpr std::string_view kDesktopImageScalingKey = "NSWorkspaceDesktopImageScalingKey";
inline constexpr std::string_view kDesktopImageAllowClippingKey = "NSWorkspaceDesktopImageAllowClippingKey";
inline constexpr std::string_view kDesktopImageFillColorKey = "NSWorkspaceDesktopImageFillColorKey";

struct DesktopImage {
    // Absolute URL text as set ("file:///Users/user/Pictures/Sea.heic").
    std::string url;
    plist::Dictionary options;
};

// The key of a screen in the state: its UUID in upper case, else "id <n>"
// for its display id, else "index <n>" for its place in "displays".
std::string screenKey(const Display& screen);

// The screen's desktop picture; nothing when none was set. Fails with
// invalidState when the state file is malformed or over
// kMaxDesktopImageStateBytes, with the file error when it cannot be read.
Result<std::optional<DesktopImage>> desktopImage(const Display& screen);

// Sets the screen's desktop picture. url must be a file URL with an
// absolute path (at most kMaxDesktopImageUrlBytes). Fails with noMachineRoot
// without MACHINE_ROOT, unknownScreen for a screen machine.json does not
// list as a screen, invalidState for a malformed state file (left as it
// is), or the file error of the lock, read or write.
Result<void> setDesktopImage(const Display& screen, std::string_view url, plist::Dictionary options = {});

} // namespace plat::machine
