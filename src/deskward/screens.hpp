#pragma once
// The screens, display ids and window-server Spaces the library reads, from
// the simulated Mac (plat::machine): the screen list and main screen, each
// screen's device description, display UUID to id, and the window server's
// managed display Spaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

// One screen of the machine, in the order the machine lists its screens.
class Screen {
  public:
    explicit Screen(plat::machine::Display display) : display_(std::move(display)) {}

    const plat::machine::Display& display() const { return display_; }
    const std::string& localizedName() const { return display_.name; }
    const plat::machine::Rect& frame() const { return display_.frame; }
    // "NSScreenNumber" (the display id, an integer) when the display has an
    // id; nothing else is relied on.
    plat::plist::Dictionary deviceDescription() const;

    // The same screen of the machine.
    friend bool operator==(const Screen& a, const Screen& b) {
        return a.display_.index == b.display_.index && a.display_.id == b.display_.id &&
               a.display_.uuid == b.display_.uuid;
    }

  private:
    plat::machine::Display display_;
};

// Every screen; empty when the machine cannot be read.
std::vector<Screen> allScreens();
// The main screen; nothing without screens.
std::optional<Screen> mainScreen();

// The screen's "NSScreenNumber" when it is an integer that fits 32 unsigned
// bits.
std::optional<std::uint32_t> screenNumber(const Screen& screen);

// The display id of a UUID text; 0 when the text is no UUID or no display
// has it.
std::uint32_t displayIdForUuid(std::string_view uuidText);

// The window server's managed display Spaces of the machine; nothing when
// it gives none.
std::optional<plat::plist::Value> copyManagedDisplaySpaces();

} // namespace deskward
