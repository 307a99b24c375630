// Placeholder until the readers land.
#include "deskward/screensaver_manager.hpp"

namespace deskward {

std::optional<ScreensaverInfo> ScreensaverManager::getActiveScreensaver(const std::optional<Screen>&) const {
    return std::nullopt;
}
std::vector<std::string> ScreensaverManager::getActiveScreensavers() const { return {}; }

} // namespace deskward
