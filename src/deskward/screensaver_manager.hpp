#pragma once
// The screen-saver manager: the screen saver chosen for the whole system, a
// display, a space or a space of a display (the "Idle" slot of the wallpaper
// index from macOS 14, the "moduleDict" preference before), written with a
// check after the wallpaper agent's restart and a rollback when it did not
// apply; the idle time; the screen saver in force; and the read-only
// queries: Spaces and displays (joined from the wallpaper index, the Mission
// Control preference, the window server's managed Spaces, the screens and
// the window-server display preference) and the installed screen-saver
// modules (module folders and pluginkit). Every query reads its sources
// afresh and never fails: an unreadable source gives an empty list or
// nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "deskward/managing.hpp"
#include "deskward/models.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "deskward/runtime.hpp"
#include "deskward/screens.hpp"
#include "deskward/space_managing.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

struct ScreenSet;

class ScreensaverManager : public ScreensaverManaging, public SpaceManaging {
  public:
    // The preference domain and keys of the screen saver.
    static constexpr std::string_view kScreensaverDomain = "com.apple.screensaver";
    static constexpr std::string_view kModuleDictKey = "moduleDict";
    static constexpr std::string_view kIdleTimeKey = "idleTime";
    // The wait after the agent's restart, before the check.
    static constexpr double kSettleSeconds = 3.0;

    explicit ScreensaverManager(const PlistManager& plistManager = PlistManager::shared(),
                                const PluginkitManager& pluginkit = PluginkitManager::shared(),
                                Runtime runtime = Runtime::standard())
        : plistManager_(&plistManager), pluginkit_(&pluginkit), runtime_(std::move(runtime)) {}

    const PlistManager& plistManager() const { return *plistManager_; }
    const PluginkitManager& pluginkit() const { return *pluginkit_; }
    const Runtime& runtime() const { return runtime_; }

    // ---- Setters ----
    // Each index setter reads the index (plistReadError with the index path
    // when it cannot), finds the module (screensaverNotFound with its name),
    // builds its configuration, places it and hands the new index to
    // writeWithAutoRollback with the settle time kSettleSeconds.

    // macOS 14 and later: with a screen setScreensaverForScreen, without one
    // setScreensaverEverywhere. Before: the "moduleDict" preference.
    plat::Result<void> setScreensaver(const std::string& module, const std::optional<Screen>& screen,
                                      bool skipRestart, bool enableDebug, std::stop_token stop = {}) const override;
    plat::Result<void> setScreensaverEverywhere(const std::string& module, bool skipRestart, bool enableDebug,
                                                std::stop_token stop = {}) const override;
    // The default space and every connected display (target space("")).
    plat::Result<void> setScreensaverForScreen(const std::string& module, const std::optional<Screen>& screen,
                                               bool skipRestart, bool enableDebug,
                                               std::stop_token stop = {}) const;
    plat::Result<void> setScreensaverForSpaceID(const std::string& module, std::int64_t spaceID,
                                                const std::optional<Screen>& screen, bool skipRestart,
                                                bool enableDebug, std::stop_token stop = {}) const override;
    plat::Result<void> setScreensaverForSpace(const std::string& module, const std::string& spaceUUID,
                                              const std::optional<Screen>& screen, bool skipRestart,
                                              bool enableDebug, std::stop_token stop = {}) const override;
    plat::Result<void> setScreensaverForDisplay(const std::string& module, std::int64_t displayNumber,
                                                bool skipRestart, bool enableDebug,
                                                std::stop_token stop = {}) const override;
    plat::Result<void> setScreensaverForDisplaySpace(const std::string& module, std::int64_t displayNumber,
                                                     std::int64_t spaceNumber, bool skipRestart, bool enableDebug,
                                                     std::stop_token stop = {}) const override;
    // Before macOS 14: "moduleDict" = {"moduleName", "path" (empty without
    // a module), "type" 0} for the current user and host, synchronized;
    // invalidConfiguration("Failed to save screensaver preference").
    plat::Result<void> setLegacyScreensaver(const std::string& module) const;

    // "idleTime" of the current user and host; 0 when absent or not an
    // integer.
    std::int64_t getIdleTime() const override;
    // invalidConfiguration("Idle time cannot be negative") below 0;
    // invalidConfiguration("Failed to save idle time preference") when the
    // preference cannot be synchronized.
    plat::Result<void> setIdleTime(std::int64_t seconds) const override;

    // ---- Write with automatic rollback ----

    // Writes the index (PlistManager::write) and, with restartAgent, restarts
    // the wallpaper agent, settles for settleSeconds (a non-finite, negative
    // or too large value waits 0 s) and checks that expectedModule is in
    // force for the target; when it is not, puts back the index as it was
    // just before this write (the ".backup" copy when there was no index) and
    // restarts the agent again. Progress lines go to the runtime's sink.
    plat::Result<void> writeWithAutoRollback(const plat::plist::Dictionary& index,
                                             const std::filesystem::path& path, bool restartAgent,
                                             double settleSeconds, bool enableDebug,
                                             const std::optional<std::string>& expectedModule,
                                             const std::optional<ScreensaverTarget>& target,
                                             std::stop_token stop = {}) const;
    // The same for an index the caller gives away (written without a copy).
    plat::Result<void> writeWithAutoRollback(plat::plist::Dictionary&& index,
                                             const std::filesystem::path& path, bool restartAgent,
                                             double settleSeconds, bool enableDebug,
                                             const std::optional<std::string>& expectedModule,
                                             const std::optional<ScreensaverTarget>& target,
                                             std::stop_token stop = {}) const;

    // ---- Placement ----
    // Each takes the index and gives the edited copy; only the display
    // placement (and the everywhere placement through it) fails, with
    // displayNotFound.

    // {"Content": {"Choices": [{"Configuration", "Files": [], "Provider":
    // "com.apple.wallpaper.choice.screen-saver"}]}, "LastSet", "LastUse"}.
    plat::plist::Dictionary makeScreensaverEntry(const plat::Bytes& configuration) const;
    plat::Result<plat::plist::Dictionary> placeScreensaverEverywhere(plat::plist::Dictionary index,
                                                                     const plat::Bytes& configuration) const;
    plat::plist::Dictionary placeScreensaverOnDefaultSpace(plat::plist::Dictionary index,
                                                           const plat::Bytes& configuration) const;
    plat::plist::Dictionary placeScreensaver(plat::plist::Dictionary index, const std::string& spaceUUID,
                                             const plat::Bytes& configuration,
                                             const std::optional<std::string>& displayUUID) const;
    plat::Result<plat::plist::Dictionary> placeScreensaverOnDisplay(plat::plist::Dictionary index,
                                                                    std::int64_t displayNumber,
                                                                    const plat::Bytes& configuration) const;
    // No "Spaces", not a dictionary, or an empty one.
    static bool spacesAreEmpty(const plat::plist::Dictionary& index);
    // The entry's "Desktop" dictionary, else its "Linked" dictionary.
    static std::optional<plat::plist::Dictionary> existingDesktopChoice(const plat::plist::Dictionary& entry);

    // ---- Readers ----

    // The screen saver in force for a space ("" asks for the default space).
    std::optional<std::string> activeScreensaverName(const std::string& spaceUUID) const;
    std::optional<ScreensaverInfo> getActiveScreensaver(const std::optional<Screen>& screen) const override;
    // Every name in force on any space, ascending, each once.
    std::vector<std::string> getActiveScreensavers() const override;
    // Before macOS 14: the "moduleDict" preference, else the suite's.
    std::optional<ScreensaverInfo> legacyActiveScreensaver() const;
    bool verifyScreensaverApplied(const std::string& expectedModule, const ScreensaverTarget& target) const;
    bool displayHasScreensaver(const std::string& name, std::int64_t displayNumber) const;

    // ---- Spaces and displays ----

    std::vector<SpaceInfo> getAllSpaces(bool includeHistorical) const override;
    std::vector<SpaceInfo> listSpaces() const override { return getAllSpaces(true); }
    std::vector<SpaceInfo> getActiveSpaces() const override { return getAllSpaces(false); }
    // The current space; else the index's space with the empty UUID.
    std::optional<SpaceInfo> getActiveSpace() const override;
    std::optional<SpaceInfo> getSpaceByID(std::int64_t spaceID) const override;
    std::vector<SpaceInfo> getSpacesForDisplay(const std::string& displayIdentifier,
                                               bool includeHistorical) const override;
    std::vector<SpaceInfo> getSpacesForDisplay(const std::string& displayUUID) const override;
    plat::plist::Dictionary getNativeSpaceTree() const override;
    std::vector<std::string> getAllSpaceUUIDs(std::int64_t displayNumber) const override;
    std::optional<std::string> getSpaceUUID(std::int64_t displayNumber,
                                            std::int64_t spaceNumber) const override;
    std::vector<DisplayInfo> listDisplays() const override;
    // The UUID of the display listed with the screen's number.
    std::optional<std::string> getDisplayUUID(const Screen& screen) const;

    static bool isUUID(std::string_view text);
    // The keys that are UUIDs, in order.
    static std::vector<std::string> uuidKeys(const plat::plist::Dictionary& dictionary);
    static plat::plist::Dictionary uuidEntries(const plat::plist::Dictionary& dictionary);

    // ---- Modules ----

    // The screen-saver app extensions pluginkit lists ("legacyScreenSaver"
    // left out); empty when the listing fails.
    std::vector<ScreensaverModule> listExtensionModules() const;
    // The ".saver" bundles under the module folders, each folder walked in
    // name order without entering packages, hidden items or folder links;
    // anything under "Default Collections" left out.
    std::vector<ScreensaverModule> listBundleModules() const;
    // The extensions, then the bundles.
    std::vector<ScreensaverModule> listAvailableScreensavers() const override;

  private:
    std::vector<DisplayInfo> listDisplays(const ScreenSet& screens) const;

    const PlistManager* plistManager_;
    const PluginkitManager* pluginkit_;
    Runtime runtime_;
};

} // namespace deskward
