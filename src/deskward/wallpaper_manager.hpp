#pragma once
// The wallpaper manager: the desktop picture of the whole system, a space, a
// display or a space of a display (image choices in the wallpaper index from
// macOS 14, the workspace's desktop image before), the picture in force, and
// wallpaper extensions as providers of the desktop and the screen saver.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "deskward/managing.hpp"
#include "deskward/models.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/runtime.hpp"
#include "deskward/screensaver_manager.hpp"
#include "platform/core/encoding.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

class WallpaperManager : public WallpaperManaging {
  public:
    // Its own screen-saver manager on the same property-list manager and
    // runtime, for the space and display queries.
    explicit WallpaperManager(const PlistManager& plistManager = PlistManager::shared(),
                              Runtime runtime = Runtime::standard())
        : WallpaperManager(plistManager, ScreensaverManager(plistManager, PluginkitManager::shared(), runtime),
                           runtime) {}
    WallpaperManager(const PlistManager& plistManager, ScreensaverManager screensaverManager, Runtime runtime)
        : plistManager_(&plistManager), screensaverManager_(std::move(screensaverManager)),
          runtime_(std::move(runtime)) {}

    const PlistManager& plistManager() const { return *plistManager_; }
    const ScreensaverManager& screensaverManager() const { return screensaverManager_; }
    const Runtime& runtime() const { return runtime_; }

    plat::Result<void> setWallpaper(const Url& imageURL, const std::optional<Screen>& screen,
                                    WallpaperOptions options) const override;
    std::optional<WallpaperInfo> getCurrentWallpaper(const std::optional<Screen>& screen) const override;
    plat::Result<void> setWallpaperForSpace(const Url& imageURL, const std::string& spaceUUID,
                                            const std::optional<Screen>& screen,
                                            WallpaperOptions options) const override;
    plat::Result<void> setWallpaperForSpaceID(const Url& imageURL, std::int64_t spaceID,
                                              const std::optional<Screen>& screen,
                                              WallpaperOptions options) const override;
    plat::Result<void> setWallpaperEverywhere(const Url& imageURL, WallpaperOptions options) const override;
    plat::Result<void> setWallpaperForDisplay(const Url& imageURL, std::int64_t displayNumber,
                                              WallpaperOptions options) const override;
    plat::Result<void> setWallpaperForDisplaySpace(const Url& imageURL, std::int64_t displayNumber,
                                                   std::int64_t spaceNumber, WallpaperOptions options) const override;
    plat::Result<void> setWallpaperExtension(const std::string& bundleID, const plat::Bytes& configuration,
                                             WallpaperExtensionSlot slot,
                                             const std::optional<plat::plist::Dictionary>& optionValues,
                                             bool skipRestart, std::stop_token stop = {}) const override;
    std::optional<std::string> getCurrentWallpaperExtension(const std::optional<Screen>& screen) const override;
    std::optional<std::string> getCurrentScreensaverExtension(const std::optional<Screen>& screen) const override;

  private:
    const PlistManager* plistManager_;
    ScreensaverManager screensaverManager_;
    Runtime runtime_;
};

} // namespace deskward
