#include "extension/host/extension_logger.hpp"

#include "extension/background/wallpaper_background.hpp"

namespace cantovela::host {

// One logger object for the whole extension; the background library below
// the host owns it.
const plat::Logger& extensionLogger() {
    return background::backgroundLogger();
}

} // namespace cantovela::host
