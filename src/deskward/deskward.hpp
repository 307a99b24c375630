#pragma once
// The library's front object: lists, reads and sets screen savers, desktop
// pictures and wallpaper extension providers, reads and writes the idle
// time, answers space and display queries, and inspects or restores the
// wallpaper index's ".backup" copy.
//
// Every operation but the backup ones forwards unchanged to one of the two
// managers; their errors reach the caller unchanged. The space queries need
// a screen-saver manager that also offers SpaceManaging and answer empty
// without one. The facade has no state of its own, takes no locks and does
// not serialise calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "deskward/managing.hpp"
#include "deskward/models.hpp"
#include "deskward/runtime.hpp"
#include "deskward/screens.hpp"
#include "deskward/space_managing.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

// What getBackupInfo() finds at "<index>.backup".
struct BackupInfo {
    bool exists = false;
    // The modification date; absent without a backup or when its attributes
    // cannot be read.
    std::optional<plat::plist::Date> date;
    // The size in bytes; absent as the date is.
    std::optional<std::int64_t> size;
    friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

class Deskward {
  public:
    // A ScreensaverManager, and a WallpaperManager with a second
    // ScreensaverManager of its own, all on PlistManager::shared() and the
    // standard runtime.
    Deskward();
    // The same managers on the given runtime (clock, sleeper, line sink).
    explicit Deskward(const Runtime& runtime);
    // Keeps the two managers. A null one is replaced by the default manager.
    Deskward(std::shared_ptr<const ScreensaverManaging> screensaverManager,
             std::shared_ptr<const WallpaperManaging> wallpaperManager);

    const std::shared_ptr<const ScreensaverManaging>& screensaverManager() const {
        return screensaverManager_;
    }
    const std::shared_ptr<const WallpaperManaging>& wallpaperManager() const { return wallpaperManager_; }

    // ---- Screen savers ----

    std::vector<ScreensaverModule> listAvailableScreensavers() const;
    std::optional<ScreensaverInfo> getActiveScreensaver(const std::optional<Screen>& screen) const;
    std::vector<std::string> getActiveScreensavers() const;
    plat::Result<void> setScreensaver(const std::string& module, const std::optional<Screen>& screen,
                                      bool skipRestart, bool enableDebug, std::stop_token stop = {}) const;
    plat::Result<void> setScreensaverEverywhere(const std::string& module, bool skipRestart, bool enableDebug,
                                                std::stop_token stop = {}) const;
    plat::Result<void> setScreensaverForSpace(const std::string& module, const std::string& spaceUUID,
                                              const std::optional<Screen>& screen, bool skipRestart,
                                              bool enableDebug, std::stop_token stop = {}) const;
    plat::Result<void> setScreensaverForSpaceID(const std::string& module, std::int64_t spaceID,
                                                const std::optional<Screen>& screen, bool skipRestart,
                                                bool enableDebug, std::stop_token stop = {}) const;
    plat::Result<void> setScreensaverForDisplay(const std::string& module, std::int64_t displayNumber,
                                                bool skipRestart, bool enableDebug,
                                                std::stop_token stop = {}) const;
    plat::Result<void> setScreensaverForDisplaySpace(const std::string& module, std::int64_t displayNumber,
                                                     std::int64_t spaceNumber, bool skipRestart,
                                                     bool enableDebug, std::stop_token stop = {}) const;
    std::int64_t getIdleTime() const;
    plat::Result<void> setIdleTime(std::int64_t seconds) const;

    // ---- Wallpapers ----

    std::optional<WallpaperInfo> getCurrentWallpaper(const std::optional<Screen>& screen) const;
    plat::Result<void> setWallpaper(const Url& imageURL, const std::optional<Screen>& screen,
                                    WallpaperOptions options) const;
    plat::Result<void> setWallpaperEverywhere(const Url& imageURL, WallpaperOptions options) const;
    plat::Result<void> setWallpaperForSpace(const Url& imageURL, const std::string& spaceUUID,
                                            const std::optional<Screen>& screen,
                                            WallpaperOptions options) const;
    plat::Result<void> setWallpaperForSpaceID(const Url& imageURL, std::int64_t spaceID,
                                              const std::optional<Screen>& screen,
                                              WallpaperOptions options) const;
    plat::Result<void> setWallpaperForDisplay(const Url& imageURL, std::int64_t displayNumber,
                                              WallpaperOptions options) const;
    plat::Result<void> setWallpaperForDisplaySpace(const Url& imageURL, std::int64_t displayNumber,
                                                   std::int64_t spaceNumber, WallpaperOptions options) const;
    plat::Result<void> setWallpaperExtension(const std::string& bundleID, const plat::Bytes& configuration,
                                             WallpaperExtensionSlot slot,
                                             const std::optional<plat::plist::Dictionary>& optionValues,
                                             bool skipRestart, std::stop_token stop = {}) const;
    std::optional<std::string> getCurrentWallpaperExtension(const std::optional<Screen>& screen) const;
    std::optional<std::string> getCurrentScreensaverExtension(const std::optional<Screen>& screen) const;

    // ---- Spaces and displays (empty without SpaceManaging) ----

    std::optional<SpaceInfo> getActiveSpace() const;
    std::optional<SpaceInfo> getSpaceByID(std::int64_t spaceID) const;
    std::vector<DisplayInfo> listDisplays() const;
    plat::plist::Dictionary getNativeSpaceTree() const;

    // ---- Backup of the wallpaper index ----

    // Never fails: without an index path, or without a file at
    // "<index>.backup", exists is false.
    BackupInfo getBackupInfo() const;
    // Puts a copy of "<index>.backup" in place of the index; the backup
    // stays. fileNotFound (the backup's URL) without a backup, the index
    // then untouched; the index path's error and the copy's errors
    // unchanged. The wallpaper agent is not restarted.
    plat::Result<void> restoreFromBackup() const;

  private:
    const SpaceManaging* spaces() const;

    std::shared_ptr<const ScreensaverManaging> screensaverManager_;
    std::shared_ptr<const WallpaperManaging> wallpaperManager_;
};

} // namespace deskward
