#pragma once
// The screen saver a parsed wallpaper index names for a space: the container
// entry in force (the "AllSpacesAndDisplays" entry when it holds a usable
// choice, else the space's entry, else the default space's, else
// "SystemDefault") and the places in it, in order, that give a name. Only
// that container answers. Pure: the configuration decoder and the connected
// displays are handed in, and the displays are asked for only when the
// container's "Displays" entries are reached.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.hpp"

namespace deskward {

inline constexpr std::string_view kClassicMacProvider = "com.apple.wallpaper.choice.macintosh";
inline constexpr std::string_view kNeptuneProvider = "com.apple.NeptuneOneExtension";
inline constexpr std::string_view kClassicMacName = "Classic Mac";
inline constexpr std::string_view kAutomaticName = "Automatic";
inline constexpr std::string_view kDynamicDesktopName = "Dynamic Desktop";

// The name a choice's "Configuration" data gives; nothing when it gives none
// or cannot be decoded.
using ConfigurationNamer = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;
// The UUIDs of the connected displays.
using ConnectedDisplayUUIDs = std::function<std::vector<std::string>()>;

// The container entry for the space; nullptr when none applies.
const plat::plist::Dictionary* screensaverContainer(const plat::plist::Dictionary& index,
                                                    std::string_view spaceUUID);

// The keys of a "Displays" dictionary in the order they are tried: the UUID
// keys equal to a connected display's UUID in the dictionary's order, then
// the other UUID keys ascending. Keys that are no UUIDs are left out.
std::vector<std::string> displayKeyOrder(const plat::plist::Dictionary& displays,
                                         const std::vector<std::string>& connectedDisplayUUIDs);

// The name the container gives, from its first place that gives one.
std::optional<std::string> screensaverNameInContainer(const plat::plist::Dictionary& container,
                                                      const ConfigurationNamer& name,
                                                      const ConnectedDisplayUUIDs& connectedDisplayUUIDs);

// The name in force for the space ("" asks for the default space).
std::optional<std::string> screensaverNameInIndex(const plat::plist::Dictionary& index,
                                                  std::string_view spaceUUID, const ConfigurationNamer& name,
                                                  const ConnectedDisplayUUIDs& connectedDisplayUUIDs);

} // namespace deskward
