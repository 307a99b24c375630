// Placeholder until the readers land.
#include "deskward/screensaver_manager.hpp"

namespace deskward {

std::optional<ScreensaverInfo> ScreensaverManager::getActiveScreensaver(const std::optional<Screen>&) const {
    return std::nullopt;
}
std::vector<std::string> ScreensaverManager::getActiveScreensavers() const { return {}; }
std::optional<std::string> ScreensaverManager::activeScreensaverName(const std::string&) const {
    return std::nullopt;
}
std::optional<ScreensaverInfo> ScreensaverManager::legacyActiveScreensaver() const { return std::nullopt; }
bool ScreensaverManager::verifyScreensaverApplied(const std::string&, const ScreensaverTarget&) const {
    return false;
}
bool ScreensaverManager::displayHasScreensaver(const std::string&, std::int64_t) const { return false; }

} // namespace deskward
