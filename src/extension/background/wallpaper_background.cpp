#include "extension/background/wallpaper_background.hpp"

#include "platform/machine/machine.hpp"

namespace cantovela::background {

const plat::Logger& backgroundLogger() {
    static const plat::Logger logger("com.orelin.Cantovela.LiveWallpaper", "Extension");
    return logger;
}

std::optional<std::string> displayKeyFor(std::uint32_t displayID) {
    return displayKey(displayID);
}

bool reduceMotionEnabled() {
    return plat::machine::reduceMotion().valueOr(false);
}

} // namespace cantovela::background
