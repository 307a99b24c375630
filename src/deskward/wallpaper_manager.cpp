// Placeholder until the wallpaper manager lands.
#include "deskward/wallpaper_manager.hpp"

namespace deskward {

namespace {
plat::Error notYet() { return DeskwardError::unsupportedOperation("not built yet").toError(); }
} // namespace

plat::Result<void> WallpaperManager::setWallpaper(const Url&, const std::optional<Screen>&, WallpaperOptions) const {
    return notYet();
}
std::optional<WallpaperInfo> WallpaperManager::getCurrentWallpaper(const std::optional<Screen>&) const {
    return std::nullopt;
}
plat::Result<void> WallpaperManager::setWallpaperForSpace(const Url&, const std::string&,
                                                          const std::optional<Screen>&, WallpaperOptions) const {
    return notYet();
}
plat::Result<void> WallpaperManager::setWallpaperForSpaceID(const Url&, std::int64_t, const std::optional<Screen>&,
                                                            WallpaperOptions) const {
    return notYet();
}
plat::Result<void> WallpaperManager::setWallpaperEverywhere(const Url&, WallpaperOptions) const { return notYet(); }
plat::Result<void> WallpaperManager::setWallpaperForDisplay(const Url&, std::int64_t, WallpaperOptions) const {
    return notYet();
}
plat::Result<void> WallpaperManager::setWallpaperForDisplaySpace(const Url&, std::int64_t, std::int64_t,
                                                                 WallpaperOptions) const {
    return notYet();
}
plat::Result<void> WallpaperManager::setWallpaperExtension(const std::string&, const plat::Bytes&,
                                                           WallpaperExtensionSlot,
                                                           const std::optional<plat::plist::Dictionary>&, bool,
                                                           std::stop_token) const {
    return notYet();
}
std::optional<std::string> WallpaperManager::getCurrentWallpaperExtension(const std::optional<Screen>&) const {
    return std::nullopt;
}
std::optional<std::string> WallpaperManager::getCurrentScreensaverExtension(const std::optional<Screen>&) const {
    return std::nullopt;
}

} // namespace deskward
