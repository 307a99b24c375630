#include "extension/host/extension_logger.hpp"

namespace cantovela::host {

const plat::Logger& extensionLogger() {
    static const plat::Logger logger("com.orelin.Cantovela.LiveWallpaper", "Extension");
    return logger;
}

} // namespace cantovela::host
