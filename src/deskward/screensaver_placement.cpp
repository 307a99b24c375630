// Placeholder until the placements land.
#include "deskward/screensaver_manager.hpp"

namespace deskward {

namespace pl = plat::plist;

pl::Dictionary ScreensaverManager::makeScreensaverEntry(const plat::Bytes&) const { return {}; }
plat::Result<pl::Dictionary> ScreensaverManager::placeScreensaverEverywhere(pl::Dictionary index,
                                                                            const plat::Bytes&) const {
    return index;
}
pl::Dictionary ScreensaverManager::placeScreensaverOnDefaultSpace(pl::Dictionary index, const plat::Bytes&) const {
    return index;
}
pl::Dictionary ScreensaverManager::placeScreensaver(pl::Dictionary index, const std::string&, const plat::Bytes&,
                                                    const std::optional<std::string>&) const {
    return index;
}
plat::Result<pl::Dictionary> ScreensaverManager::placeScreensaverOnDisplay(pl::Dictionary index, std::int64_t,
                                                                           const plat::Bytes&) const {
    return index;
}
bool ScreensaverManager::spacesAreEmpty(const pl::Dictionary&) { return true; }
std::optional<pl::Dictionary> ScreensaverManager::existingDesktopChoice(const pl::Dictionary&) {
    return std::nullopt;
}

} // namespace deskward
