#pragma once
// The agent as the system's wallpaper service: after each launch it reads
// the user's wallpaper store, sets each screen's desktop picture in the
// workspace state (plat::machine::setDesktopImage) and picks the extension
// to run: the first provider the store names (the screens' desktops in
// screen order, then the screen saver) that is registered with pluginkit.
//
//   auto plan = service::readPlan();            // store and screens now
//   service::applyDesktopImages(plan, report);  // a picture per screen
//   auto provider = service::registeredProvider(plan);
//
// Which entry is in force for a screen follows the store's layout: the
// screen's current Space (managed Spaces) first, then its display entry,
// "AllSpacesAndDisplays" and "SystemDefault". A picture choice sets its
// file, "default" the system's default picture; any other provider leaves
// the screen's picture as it is.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::wallpaper_agent::service {

inline constexpr std::string_view kAgentIdentifier = "com.apple.wallpaper.agent";

struct ScreenChoice {
    plat::machine::Display screen;
    // The provider of the entry in force; nothing when none is found.
    std::optional<std::string> provider;
    // The file URL text the screen is to show; nothing leaves it as it is.
    std::optional<std::string> imageUrl;
};

struct Plan {
    std::vector<ScreenChoice> screens;
    // Each named provider once: the desktops' in screen order, then the
    // screen saver's.
    std::vector<std::string> providers;
};

// The user's store as a dictionary: an empty one when the file does not
// exist. Fails when it exists and cannot be read.
plat::Result<plat::plist::Dictionary> readStore();

// The plan for a store and the given screens.
Plan planFor(const plat::plist::Dictionary& store, const std::vector<plat::machine::Display>& screens);

// readStore() and the machine's screens; an unreadable store counts as
// empty (the report says why).
Plan readPlan(const std::function<void(const std::string&)>& report = {});

// Sets the picture of every screen that has one; a failure is reported and
// the other screens are still set. The number set.
std::size_t applyDesktopImages(const Plan& plan, const std::function<void(const std::string&)>& report = {});

struct Provider {
    std::string identifier;
    std::string macPath;              // as registered
    std::filesystem::path bundlePath; // under the machine root
};

// The first of the plan's providers with a registered bundle that exists
// (the latest registration of an identifier wins); nothing without a
// registry or a match.
std::optional<Provider> registeredProvider(const Plan& plan);

} // namespace cantovela::wallpaper_agent::service
