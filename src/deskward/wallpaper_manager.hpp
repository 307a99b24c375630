#pragma once
// The wallpaper manager: the desktop picture of the whole system, a space, a
// display or a space of a display (image choices in the wallpaper index from
// macOS 14, the workspace's desktop image before), the picture in force, and
// wallpaper extensions as providers of the desktop and the screen saver.

#include <chrono>
#include <cstdint>
#include <filesystem>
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
    // The provider of an image choice.
    static constexpr std::string_view kImageProvider = "com.apple.wallpaper.choice.image";
    // The wait after the agent's restart, before an extension setter checks
    // the index.
    static constexpr std::chrono::seconds kExtensionSettle{3};

    // A display as the readers ask for it: its id and, when known, its UUID.
    struct DisplayRef {
        std::uint32_t displayID = 0;
        std::optional<std::string> uuid;
    };

    // Its own screen-saver manager on the same property-list manager and
    // runtime, for the space and display queries.
    explicit WallpaperManager(const PlistManager& plistManager = PlistManager::shared(),
                              Runtime runtime = Runtime::standard())
        : WallpaperManager(plistManager,
                           ScreensaverManager(plistManager, PluginkitManager::shared(), runtime), runtime) {}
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
                                                   std::int64_t spaceNumber,
                                                   WallpaperOptions options) const override;
    plat::Result<void> setWallpaperExtension(const std::string& bundleID, const plat::Bytes& configuration,
                                             WallpaperExtensionSlot slot,
                                             const std::optional<plat::plist::Dictionary>& optionValues,
                                             bool skipRestart, std::stop_token stop = {}) const override;
    std::optional<std::string>
    getCurrentWallpaperExtension(const std::optional<Screen>& screen) const override;
    std::optional<std::string>
    getCurrentScreensaverExtension(const std::optional<Screen>& screen) const override;

    // ---- Pictures ----
    // The picture setters check that the picture exists first (fileNotFound),
    // read the index (plistReadError with its path), write it whole and
    // restart the wallpaper agent; they never wait and never roll back.

    // The picture in force for a space of the index (the unnamed space ""
    // when the space has no entry): the space-wide picture, else the
    // display's. An unreadable index, or an entry without a picture, gives
    // nothing; options that do not decode give fill.
    std::optional<WallpaperInfo> wallpaperInfo(const std::string& spaceUUID,
                                               const std::optional<DisplayRef>& display) const;
    // Before macOS 14: the workspace's desktop picture of the screen, style
    // fill; nothing without a screen.
    std::optional<WallpaperInfo> legacyCurrentWallpaper(const std::optional<Screen>& screen) const;
    // Before macOS 14: the workspace's desktop picture of the screen, or of
    // every screen in order; the first failure ends the loop.
    plat::Result<void> setLegacyDesktopImage(const Url& imageURL, const std::optional<Screen>& screen) const;
    // {"Content": {"Choices": [{"Configuration", "Files": [], "Provider":
    // kImageProvider}], "EncodedOptionValues"}, "LastSet", "LastUse"}, dated
    // now.
    plat::plist::Dictionary makeImageEntry(const plat::Bytes& configuration,
                                           const plat::Bytes& options) const;

    // ---- Extension providers ----

    // The provider of a slot ("Desktop" or "Idle"): "AllSpacesAndDisplays",
    // else the first space's "Default" in the index's order, else
    // "SystemDefault". Nothing for an unreadable index.
    std::optional<std::string> currentProvider(std::string_view slot) const;
    // {"Content": {"Choices": [{"Provider", "Configuration", "Files": []}],
    // "EncodedOptionValues": {"values": option values}, "Shuffle": "$null"},
    // "LastSet", "LastUse"}, dated now; no option values give {}.
    plat::Result<plat::plist::Dictionary>
    makeExtensionEntry(const std::string& bundleID, const plat::Bytes& configuration,
                       const std::optional<plat::plist::Dictionary>& optionValues) const;
    // The "Crop" placement on opaque black (an empty colour space when it
    // cannot be encoded).
    static plat::plist::Dictionary defaultExtensionOptionValues();
    // An "individual" container from an existing one (or none): a "Linked"
    // choice (unless its provider is "default") split into "Desktop" and
    // "Idle", the new entries set, and a missing slot taking the other
    // slot's entry.
    static plat::plist::Dictionary makeIndividualEntry(const plat::plist::Dictionary* existing,
                                                       const std::optional<plat::plist::Dictionary>& desktop,
                                                       const std::optional<plat::plist::Dictionary>& idle);
    // "AllSpacesAndDisplays", "SystemDefault" and every space's "Default"
    // made individual containers with the new entries; nothing else changes.
    static plat::plist::Dictionary
    placeExtensionEverywhere(plat::plist::Dictionary index,
                             const std::optional<plat::plist::Dictionary>& desktop,
                             const std::optional<plat::plist::Dictionary>& idle);
    // The "Provider" of an entry's first choice, or nothing.
    static std::optional<std::string> providerOf(const plat::plist::Value* entry);

  private:
    struct Index {
        std::filesystem::path path;
        plat::plist::Dictionary dictionary;
    };
    struct ImageBlobs {
        plat::Bytes configuration;
        plat::Bytes options;
    };

    // The index and its path; plistReadError with the path when it cannot
    // be read.
    plat::Result<Index> readIndex() const;
    plat::Result<ImageBlobs> imageBlobs(const Url& imageURL, const WallpaperOptions& options) const;
    // fileNotFound with the URL unless its path names an item of the machine.
    static plat::Result<void> checkPicture(const Url& imageURL);
    // Writes the index and restarts the agent.
    plat::Result<void> writeAndRestart(Index index) const;
    void restartWallpaperAgent() const;

    const PlistManager* plistManager_;
    ScreensaverManager screensaverManager_;
    Runtime runtime_;
};

} // namespace deskward
