#pragma once
// The screen-saver manager's read-only queries: Spaces and displays (joined
// from the wallpaper index, the Mission Control preference, the window
// server's managed Spaces, the screens and the window-server display
// preference) and the installed screen-saver modules (module folders and
// pluginkit). Every query reads its sources afresh and never fails: an
// unreadable source gives an empty list or nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deskward/models.hpp"
#include "deskward/plist_manager.hpp"
#include "deskward/pluginkit_manager.hpp"
#include "deskward/screens.hpp"
#include "deskward/space_managing.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

struct ScreenSet;

class ScreensaverManager : public SpaceManaging {
  public:
    explicit ScreensaverManager(const PlistManager& plistManager = PlistManager::shared(),
                                const PluginkitManager& pluginkit = PluginkitManager::shared())
        : plistManager_(&plistManager), pluginkit_(&pluginkit) {}

    const PlistManager& plistManager() const { return *plistManager_; }
    const PluginkitManager& pluginkit() const { return *pluginkit_; }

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
    std::vector<ScreensaverModule> listAvailableScreensavers() const;

  private:
    std::vector<DisplayInfo> listDisplays(const ScreenSet& screens) const;

    const PlistManager* plistManager_;
    const PluginkitManager* pluginkit_;
};

} // namespace deskward
