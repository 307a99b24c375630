#include "extension/background/wallpaper_background.hpp"

#include "platform/machine/machine.hpp"

namespace cantovela::background {

const plat::Logger& backgroundLogger() {
    static const plat::Logger logger("com.orelin.Cantovela.LiveWallpaper", "Extension");
    return logger;
}

bool reduceMotionEnabled() {
    return plat::machine::reduceMotion().valueOr(false);
}

} // namespace cantovela::background
