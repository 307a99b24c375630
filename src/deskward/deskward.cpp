/*
 * Deskward is a facade that hands each call to one of two managers. Screen-saver and idle-time
 * calls go to screensaverManager_. Wallpaper and extension calls, including the screen-saver
 * extension query, go to wallpaperManager_. Space and display queries work only when the
 * screen-saver manager also implements SpaceManaging; otherwise they return empty values. The
 * backup calls use neither manager: they resolve the wallpaper index path themselves and restore
 * through PlistManager::shared().
 */
#include "deskward/deskward.hpp"

#include <filesystem>
#include <limits>
#include <utility>

#include "deskward/errors.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/space_managing.hpp"
#include "deskward/system_paths.hpp"
#include "deskward/wallpaper_manager.hpp"
#include "platform/files/files.hpp"

namespace deskward {

namespace fs = std::filesystem;
namespace files = plat::files;

namespace {

// The default screen-saver manager is built on the shared() PlistManager and PluginkitManager
// instances plus the given runtime, so every default Deskward reads and writes through the same
// plist manager.
std::shared_ptr<const ScreensaverManaging> defaultScreensaverManager(const Runtime& runtime) {
    return std::make_shared<const ScreensaverManager>(PlistManager::shared(), PluginkitManager::shared(),
                                                      runtime);
}

// The wallpaper manager needs the plist manager and the runtime, but no PluginkitManager.
std::shared_ptr<const WallpaperManaging> defaultWallpaperManager(const Runtime& runtime) {
    return std::make_shared<const WallpaperManager>(PlistManager::shared(), runtime);
}

} // namespace

// Delegates to the runtime constructor with Runtime::standard(), so both default managers use the
// standard runtime.
Deskward::Deskward() : Deskward(Runtime::standard()) {}

// Both managers are built on the same runtime, so their output and waits go through one place.
Deskward::Deskward(const Runtime& runtime)
    : screensaverManager_(defaultScreensaverManager(runtime)),
      wallpaperManager_(defaultWallpaperManager(runtime)) {}

// Each null argument is replaced on its own. Passing a test screen-saver manager and a null
// wallpaper manager gives the test manager plus a default wallpaper manager. Those defaults always
// use Runtime::standard(), because this constructor takes no runtime.
Deskward::Deskward(std::shared_ptr<const ScreensaverManaging> screensaverManager,
                   std::shared_ptr<const WallpaperManaging> wallpaperManager)
    : screensaverManager_(screensaverManager ? std::move(screensaverManager)
                                             : defaultScreensaverManager(Runtime::standard())),
      wallpaperManager_(wallpaperManager ? std::move(wallpaperManager)
                                         : defaultWallpaperManager(Runtime::standard())) {}

// ---- Screen savers ----

std::vector<ScreensaverModule> Deskward::listAvailableScreensavers() const {
    // Pure forwarding: the list and its order are whatever the screen-saver manager returns.
    return screensaverManager_->listAvailableScreensavers();
}

std::optional<ScreensaverInfo> Deskward::getActiveScreensaver(const std::optional<Screen>& screen) const {
    return screensaverManager_->getActiveScreensaver(screen);
}

std::vector<std::string> Deskward::getActiveScreensavers() const {
    return screensaverManager_->getActiveScreensavers();
}

plat::Result<void> Deskward::setScreensaver(const std::string& module, const std::optional<Screen>& screen,
                                            bool skipRestart, bool enableDebug, std::stop_token stop) const {
    // The flags and the stop token reach the manager unchanged; Deskward adds no checks, restarts
    // or waits of its own.
    return screensaverManager_->setScreensaver(module, screen, skipRestart, enableDebug, std::move(stop));
}

plat::Result<void> Deskward::setScreensaverEverywhere(const std::string& module, bool skipRestart,
                                                      bool enableDebug, std::stop_token stop) const {
    return screensaverManager_->setScreensaverEverywhere(module, skipRestart, enableDebug, std::move(stop));
}

plat::Result<void> Deskward::setScreensaverForSpace(const std::string& module, const std::string& spaceUUID,
                                                    const std::optional<Screen>& screen, bool skipRestart,
                                                    bool enableDebug, std::stop_token stop) const {
    // The space is named by its UUID string here, while setScreensaverForSpaceID below takes the
    // numeric ID.
    return screensaverManager_->setScreensaverForSpace(module, spaceUUID, screen, skipRestart, enableDebug,
                                                       std::move(stop));
}

plat::Result<void> Deskward::setScreensaverForSpaceID(const std::string& module, std::int64_t spaceID,
                                                      const std::optional<Screen>& screen, bool skipRestart,
                                                      bool enableDebug, std::stop_token stop) const {
    return screensaverManager_->setScreensaverForSpaceID(module, spaceID, screen, skipRestart, enableDebug,
                                                         std::move(stop));
}

plat::Result<void> Deskward::setScreensaverForDisplay(const std::string& module, std::int64_t displayNumber,
                                                      bool skipRestart, bool enableDebug,
                                                      std::stop_token stop) const {
    return screensaverManager_->setScreensaverForDisplay(module, displayNumber, skipRestart, enableDebug,
                                                         std::move(stop));
}

plat::Result<void> Deskward::setScreensaverForDisplaySpace(const std::string& module,
                                                           std::int64_t displayNumber,
                                                           std::int64_t spaceNumber, bool skipRestart,
                                                           bool enableDebug, std::stop_token stop) const {
    return screensaverManager_->setScreensaverForDisplaySpace(module, displayNumber, spaceNumber, skipRestart,
                                                              enableDebug, std::move(stop));
}

// The value comes straight from the screen-saver manager, with no conversion here.
std::int64_t Deskward::getIdleTime() const {
    return screensaverManager_->getIdleTime();
}

plat::Result<void> Deskward::setIdleTime(std::int64_t seconds) const {
    // seconds is passed on unchecked, so range rules, such as for zero or negative values, are the
    // manager's.
    return screensaverManager_->setIdleTime(seconds);
}

// ---- Wallpapers ----

std::optional<WallpaperInfo> Deskward::getCurrentWallpaper(const std::optional<Screen>& screen) const {
    return wallpaperManager_->getCurrentWallpaper(screen);
}

plat::Result<void> Deskward::setWallpaper(const Url& imageURL, const std::optional<Screen>& screen,
                                          WallpaperOptions options) const {
    // options is taken by value and passed straight through.
    return wallpaperManager_->setWallpaper(imageURL, screen, options);
}

plat::Result<void> Deskward::setWallpaperEverywhere(const Url& imageURL, WallpaperOptions options) const {
    return wallpaperManager_->setWallpaperEverywhere(imageURL, options);
}

plat::Result<void> Deskward::setWallpaperForSpace(const Url& imageURL, const std::string& spaceUUID,
                                                  const std::optional<Screen>& screen,
                                                  WallpaperOptions options) const {
    return wallpaperManager_->setWallpaperForSpace(imageURL, spaceUUID, screen, options);
}

plat::Result<void> Deskward::setWallpaperForSpaceID(const Url& imageURL, std::int64_t spaceID,
                                                    const std::optional<Screen>& screen,
                                                    WallpaperOptions options) const {
    return wallpaperManager_->setWallpaperForSpaceID(imageURL, spaceID, screen, options);
}

plat::Result<void> Deskward::setWallpaperForDisplay(const Url& imageURL, std::int64_t displayNumber,
                                                    WallpaperOptions options) const {
    return wallpaperManager_->setWallpaperForDisplay(imageURL, displayNumber, options);
}

plat::Result<void> Deskward::setWallpaperForDisplaySpace(const Url& imageURL, std::int64_t displayNumber,
                                                         std::int64_t spaceNumber,
                                                         WallpaperOptions options) const {
    return wallpaperManager_->setWallpaperForDisplaySpace(imageURL, displayNumber, spaceNumber, options);
}

plat::Result<void> Deskward::setWallpaperExtension(const std::string& bundleID,
                                                   const plat::Bytes& configuration,
                                                   WallpaperExtensionSlot slot,
                                                   const std::optional<plat::plist::Dictionary>& optionValues,
                                                   bool skipRestart, std::stop_token stop) const {
    // Changing the extension is a wallpaper-manager call, even for a screen-saver slot. A nullopt
    // optionValues is passed as is, and the stop token is moved on.
    return wallpaperManager_->setWallpaperExtension(bundleID, configuration, slot, optionValues, skipRestart,
                                                    std::move(stop));
}

std::optional<std::string> Deskward::getCurrentWallpaperExtension(const std::optional<Screen>& screen) const {
    return wallpaperManager_->getCurrentWallpaperExtension(screen);
}

std::optional<std::string>
Deskward::getCurrentScreensaverExtension(const std::optional<Screen>& screen) const {
    // The screen-saver extension query also goes to the wallpaper manager, not the screen-saver
    // manager.
    return wallpaperManager_->getCurrentScreensaverExtension(screen);
}

// ---- Spaces and displays ----

const SpaceManaging* Deskward::spaces() const {
    // The wallpaper manager is never consulted. If the screen-saver manager does not implement
    // SpaceManaging, the cast yields null and every space query below falls back to an empty
    // result.
    return dynamic_cast<const SpaceManaging*>(screensaverManager_.get());
}

std::optional<SpaceInfo> Deskward::getActiveSpace() const {
    const SpaceManaging* manager = spaces();
    // A missing SpaceManaging gives nullopt, which callers cannot tell apart from a manager that
    // finds no active space.
    return manager ? manager->getActiveSpace() : std::nullopt;
}

std::optional<SpaceInfo> Deskward::getSpaceByID(std::int64_t spaceID) const {
    const SpaceManaging* manager = spaces();
    return manager ? manager->getSpaceByID(spaceID) : std::nullopt;
}

std::vector<DisplayInfo> Deskward::listDisplays() const {
    const SpaceManaging* manager = spaces();
    // Without a space manager the display list is empty, not an error.
    return manager ? manager->listDisplays() : std::vector<DisplayInfo>{};
}

plat::plist::Dictionary Deskward::getNativeSpaceTree() const {
    const SpaceManaging* manager = spaces();
    // Without a space manager this is an empty dictionary, which looks the same as an empty tree.
    return manager ? manager->getNativeSpaceTree() : plat::plist::Dictionary{};
}

// ---- Backup ----

BackupInfo Deskward::getBackupInfo() const {
    // Each early return hands back the fields filled so far, leaving the rest at BackupInfo's
    // defaults; no error is reported.
    BackupInfo info;
    auto index = SystemPaths::wallpaperIndexPath();
    // If the index path cannot be resolved, its error is dropped and the default info is returned.
    if (!index) return info;
    const fs::path backup = PlistManager::backupPath(*index);
    // Links are followed, so a symbolic link to a backup file counts as existing.
    info.exists = files::exists(backup, files::Links::follow);
    if (!info.exists) return info;
    auto attributes = files::attributes(backup, files::Links::follow);
    // If the backup exists but its attributes cannot be read, exists is true while date and size
    // keep their defaults.
    if (!attributes) return info;
    // The modification time is converted through seconds since 1970 into a property-list date.
    info.date = plat::plist::Date::fromSecondsSince1970(attributes->modified.secondsSince1970());
    // The size is only set when it fits a signed 64-bit value; a size above 2^63 − 1 leaves the
    // default.
    if (attributes->size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        info.size = static_cast<std::int64_t>(attributes->size);
    return info;
}

plat::Result<void> Deskward::restoreFromBackup() const {
    auto index = SystemPaths::wallpaperIndexPath();
    // Unlike getBackupInfo, a failure to resolve the index path is returned as the error.
    if (!index) return index.error();
    const fs::path backup = PlistManager::backupPath(*index);
    // A missing backup is reported as fileNotFound, carrying the backup's file URL, before any
    // restore is attempted.
    if (!files::exists(backup, files::Links::follow))
        return DeskwardError::fileNotFound(Url::fromFileSystemPath(backup)).toError();
    // The backup is restored over the index through the shared PlistManager directly, bypassing
    // the injected managers, and no agent restart follows here.
    return PlistManager::shared().restore(backup, *index);
}

} // namespace deskward
