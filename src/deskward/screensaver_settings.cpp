// Placeholder until the setters land.
#include "deskward/screensaver_manager.hpp"

namespace deskward {

namespace {
plat::Error notYet() { return DeskwardError::unsupportedOperation("not built yet").toError(); }
} // namespace

plat::Result<void> ScreensaverManager::setScreensaver(const std::string&, const std::optional<Screen>&, bool,
                                                      bool, std::stop_token) const {
    return notYet();
}
plat::Result<void> ScreensaverManager::setScreensaverEverywhere(const std::string&, bool, bool,
                                                                std::stop_token) const {
    return notYet();
}
plat::Result<void> ScreensaverManager::setScreensaverForSpaceID(const std::string&, std::int64_t,
                                                                const std::optional<Screen>&, bool, bool,
                                                                std::stop_token) const {
    return notYet();
}
plat::Result<void> ScreensaverManager::setScreensaverForSpace(const std::string&, const std::string&,
                                                              const std::optional<Screen>&, bool, bool,
                                                              std::stop_token) const {
    return notYet();
}
plat::Result<void> ScreensaverManager::setScreensaverForDisplay(const std::string&, std::int64_t, bool, bool,
                                                                std::stop_token) const {
    return notYet();
}
plat::Result<void> ScreensaverManager::setScreensaverForDisplaySpace(const std::string&, std::int64_t,
                                                                     std::int64_t, bool, bool,
                                                                     std::stop_token) const {
    return notYet();
}
plat::Result<void> ScreensaverManager::setScreensaverForScreen(const std::string&, const std::optional<Screen>&,
                                                               bool, bool, std::stop_token) const {
    return notYet();
}
plat::Result<void> ScreensaverManager::setLegacyScreensaver(const std::string&) const { return notYet(); }
plat::Result<void> ScreensaverManager::writeWithAutoRollback(const plat::plist::Dictionary&,
                                                             const std::filesystem::path&, bool, double, bool,
                                                             const std::optional<std::string>&,
                                                             const std::optional<ScreensaverTarget>&,
                                                             std::stop_token) const {
    return notYet();
}
std::int64_t ScreensaverManager::getIdleTime() const { return 0; }
plat::Result<void> ScreensaverManager::setIdleTime(std::int64_t) const { return notYet(); }

} // namespace deskward
