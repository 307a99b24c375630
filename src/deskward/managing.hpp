/*
 * Declares the screen-saver and wallpaper managers as pure interfaces whose methods are all const,
 * so one shared manager can be called through a const pointer. Results that can fail come back as
 * plat::Result, while the getters return optional or plain values and so cannot report an error.
 * The screen-saver setters and setWallpaperExtension take a stop token; the plain wallpaper
 * setters take none.
 */
#pragma once
// The two interfaces the facade forwards to. Setters that wait (for the
// wallpaper agent to settle) take a stop token: a stop request ends the wait
// with cancelledError() and nothing after it runs. Every other setter never
// waits.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "deskward/models.hpp"
#include "deskward/screens.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

class ScreensaverManaging {
  public:
    // Virtual so that a manager held through a shared_ptr to this interface is destroyed as its
    // concrete type.
    virtual ~ScreensaverManaging() = default;

    // The screen is optional; the same module and flags recur in every screen-saver setter, which
    // differ only in how the target is chosen.
    virtual plat::Result<void> setScreensaver(const std::string& module, const std::optional<Screen>& screen,
                                              bool skipRestart, bool enableDebug,
                                              std::stop_token stop = {}) const = 0;
    virtual std::optional<ScreensaverInfo> getActiveScreensaver(const std::optional<Screen>& screen) const = 0;
    // A list of plain strings, unlike getActiveScreensaver, which returns a ScreensaverInfo for
    // one screen.
    virtual std::vector<std::string> getActiveScreensavers() const = 0;
    // Idle time is in whole seconds; only the setter can fail, and getIdleTime must return some
    // number even when nothing can be read.
    virtual plat::Result<void> setIdleTime(std::int64_t seconds) const = 0;
    virtual std::int64_t getIdleTime() const = 0;
    virtual std::vector<ScreensaverModule> listAvailableScreensavers() const = 0;
    // A space can be addressed by numeric ID here or by UUID string in setScreensaverForSpace;
    // both also take an optional screen.
    virtual plat::Result<void> setScreensaverForSpaceID(const std::string& module, std::int64_t spaceID,
                                                        const std::optional<Screen>& screen, bool skipRestart,
                                                        bool enableDebug, std::stop_token stop = {}) const = 0;
    virtual plat::Result<void> setScreensaverForSpace(const std::string& module, const std::string& spaceUUID,
                                                      const std::optional<Screen>& screen, bool skipRestart,
                                                      bool enableDebug, std::stop_token stop = {}) const = 0;
    virtual plat::Result<void> setScreensaverEverywhere(const std::string& module, bool skipRestart,
                                                        bool enableDebug, std::stop_token stop = {}) const = 0;
    // Display and space numbers are int64 counts chosen by the caller, distinct from the space ID
    // and UUID forms above.
    virtual plat::Result<void> setScreensaverForDisplay(const std::string& module, std::int64_t displayNumber,
                                                        bool skipRestart, bool enableDebug,
                                                        std::stop_token stop = {}) const = 0;
    virtual plat::Result<void> setScreensaverForDisplaySpace(const std::string& module,
                                                             std::int64_t displayNumber,
                                                             std::int64_t spaceNumber, bool skipRestart,
                                                             bool enableDebug,
                                                             std::stop_token stop = {}) const = 0;
};

class WallpaperManaging {
  public:
    virtual ~WallpaperManaging() = default;

    // WallpaperOptions is passed by value to each wallpaper setter, so an implementation may
    // change its copy freely.
    virtual plat::Result<void> setWallpaper(const Url& imageURL, const std::optional<Screen>& screen,
                                            WallpaperOptions options) const = 0;
    virtual std::optional<WallpaperInfo> getCurrentWallpaper(const std::optional<Screen>& screen) const = 0;
    virtual plat::Result<void> setWallpaperForSpace(const Url& imageURL, const std::string& spaceUUID,
                                                    const std::optional<Screen>& screen,
                                                    WallpaperOptions options) const = 0;
    virtual plat::Result<void> setWallpaperForSpaceID(const Url& imageURL, std::int64_t spaceID,
                                                      const std::optional<Screen>& screen,
                                                      WallpaperOptions options) const = 0;
    virtual plat::Result<void> setWallpaperEverywhere(const Url& imageURL, WallpaperOptions options) const = 0;
    virtual plat::Result<void> setWallpaperForDisplay(const Url& imageURL, std::int64_t displayNumber,
                                                      WallpaperOptions options) const = 0;
    virtual plat::Result<void> setWallpaperForDisplaySpace(const Url& imageURL, std::int64_t displayNumber,
                                                           std::int64_t spaceNumber,
                                                           WallpaperOptions options) const = 0;
    // Sets a wallpaper extension provider from its bundle ID and configuration bytes into the
    // given slot; option values are optional, and skipRestart controls whether the setter restarts
    // anything afterwards.
    virtual plat::Result<void> setWallpaperExtension(const std::string& bundleID, const plat::Bytes& configuration,
                                                     WallpaperExtensionSlot slot,
                                                     const std::optional<plat::plist::Dictionary>& optionValues,
                                                     bool skipRestart, std::stop_token stop = {}) const = 0;
    virtual std::optional<std::string> getCurrentWallpaperExtension(const std::optional<Screen>& screen) const = 0;
    // The screen-saver extension query sits on the wallpaper interface, so the facade forwards it
    // to the wallpaper manager.
    virtual std::optional<std::string> getCurrentScreensaverExtension(const std::optional<Screen>& screen) const = 0;
};

} // namespace deskward
