/*
 * Wraps the machine's display records as Screen values and exposes the screen list, the main
 * screen, screen numbers, the UUID-to-id lookup and the managed Spaces. Each call reads
 * plat::machine afresh.
 */
#include "deskward/screens.hpp"

#include <limits>

namespace deskward {

namespace machine = plat::machine;
namespace pl = plat::plist;

pl::Dictionary Screen::deviceDescription() const {
    pl::Dictionary description;
    // A display without an id gives an empty description, so screenNumber then gives nothing.
    if (display_.id) description.set("NSScreenNumber", pl::Value(*display_.id));
    return description;
}

std::vector<Screen> allScreens() {
    std::vector<Screen> out;
    auto screens = machine::screens();
    if (!screens) return out;
    out.reserve(screens->size());
    for (auto& display : *screens)
        out.emplace_back(std::move(display));
    return out;
}

std::optional<Screen> mainScreen() {
    auto main = machine::mainScreen();
    // A failed read and a machine that reports no main screen both give nothing.
    if (!main || !*main) return std::nullopt;
    return Screen(std::move(**main));
}

std::optional<std::uint32_t> screenNumber(const Screen& screen) {
    const pl::Dictionary description = screen.deviceDescription();
    const pl::Value* number = description.find("NSScreenNumber");
    if (!number) return std::nullopt;
    const auto value = number->asUInt64();
    // Values above 4294967295 are rejected rather than cut short by the cast.
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::uint32_t displayIdForUuid(std::string_view uuidText) {
    return machine::displayId(uuidText);
}

std::optional<pl::Value> copyManagedDisplaySpaces() {
    return machine::managedDisplaySpaces();
}

} // namespace deskward
