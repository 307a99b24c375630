// The screen-saver setters and the idle time.
//
// Every index setter runs the same chain: read the index, find the module,
// build its configuration, place it, and hand the new index to
// writeWithAutoRollback. Nothing is written before that last step, so a
// failure on the way leaves the index untouched.

#include <filesystem>
#include <functional>
#include <utility>

#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/preferences/preferences.hpp"

namespace deskward {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace prefs = plat::preferences;

namespace {

// What the chain has before it places the module.
struct Prepared {
    // The path where the index was read, so that the write goes back to the same file.
    fs::path path;
    pl::Dictionary index;
    plat::Bytes configuration;
};

// The index, the module and its configuration, in this order of failure.
plat::Result<Prepared> prepare(const ScreensaverManager& manager, const std::string& module) {
    // A read failure reports the macOS form of the resolved real path rather than the path as
    // given.
    auto path = SystemPaths::wallpaperIndexPath();
    if (!path) return path.error();
    auto index = manager.plistManager().read(*path);
    if (!index) return DeskwardError::plistReadError(plat::macPathOfRealPath(path->string())).toError();
    const auto moduleURL = SystemPaths::screensaverModuleURL(module, manager.pluginkit());
    if (!moduleURL) return DeskwardError::screensaverNotFound(module).toError();
    auto configuration = manager.plistManager().createScreensaverConfiguration(*moduleURL);
    if (!configuration) return configuration.error();
    return Prepared{std::move(*path), std::move(*index), std::move(*configuration)};
}

using Placement = std::function<plat::Result<pl::Dictionary>(pl::Dictionary, const plat::Bytes&)>;

// Places the module and writes the result with its check.
plat::Result<void> placeAndWrite(const ScreensaverManager& manager, Prepared prepared, const Placement& place,
                                 const std::string& module, const ScreensaverTarget& target, bool skipRestart,
                                 bool enableDebug, std::stop_token stop) {
    // The placement takes the index by value. Its error returns before writeWithAutoRollback, so
    // nothing is written.
    auto placed = place(std::move(prepared.index), prepared.configuration);
    if (!placed) return placed.error();
    // Restarting is requested unless skipRestart is set. The module and target are passed along
    // for the check after writing.
    return manager.writeWithAutoRollback(std::move(*placed), prepared.path, !skipRestart,
                                         ScreensaverManager::kSettleSeconds, enableDebug, module, target,
                                         std::move(stop));
}

// prepare followed by placeAndWrite. An error from prepare stops the chain before any placement
// runs.
plat::Result<void> runChain(const ScreensaverManager& manager, const std::string& module,
                            const Placement& place, const ScreensaverTarget& target, bool skipRestart,
                            bool enableDebug, std::stop_token stop) {
    auto prepared = prepare(manager, module);
    if (!prepared) return prepared.error();
    return placeAndWrite(manager, std::move(*prepared), place, module, target, skipRestart, enableDebug,
                         std::move(stop));
}

// The placement on one space, for one display or the displays it finds.
Placement spacePlacement(const ScreensaverManager& manager, std::string spaceUUID,
                         std::optional<std::string> displayUUID) {
    // The manager is captured by reference, so the returned callable must not outlive it. The
    // UUIDs are moved into the callable.
    return [&manager, spaceUUID = std::move(spaceUUID), displayUUID = std::move(displayUUID)](
               pl::Dictionary index, const plat::Bytes& configuration) -> plat::Result<pl::Dictionary> {
        return manager.placeScreensaver(std::move(index), spaceUUID, configuration, displayUUID);
    };
}

// A macOS path of a module URL, without a folder's trailing "/".
std::string modulePath(const Url& url) {
    // Trailing slashes are stripped, so "/Library/Screen Savers/Foo.saver/" becomes
    // "/Library/Screen Savers/Foo.saver". A lone "/" is kept because the loop needs a size above
    // 1.
    std::string path = url.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Sets one key of the screen-saver domain for the current user and host and
// synchronizes it; invalidConfiguration(failureText) when it cannot be saved.
plat::Result<void> savePreference(std::string_view key, pl::Value value, const std::string& failureText) {
    const std::string_view domain = ScreensaverManager::kScreensaverDomain;
    // Synchronizing runs only after setValue succeeds. Either step failing gives the same error.
    if (!prefs::setValue(key, std::move(value), domain, prefs::User::current, prefs::Host::current) ||
        !prefs::synchronize(domain, prefs::User::current, prefs::Host::current))
        return DeskwardError::invalidConfiguration(failureText).toError();
    return plat::success();
}

} // namespace

plat::Result<void> ScreensaverManager::setScreensaver(const std::string& module,
                                                      const std::optional<Screen>& screen, bool skipRestart,
                                                      bool enableDebug, std::stop_token stop) const {
    // Before macOS 14 only the legacy preference is written; the screen, restart, debug and stop
    // arguments are ignored.
    if (!isSonomaOrLater()) return setLegacyScreensaver(module);
    if (screen) return setScreensaverForScreen(module, screen, skipRestart, enableDebug, std::move(stop));
    return setScreensaverEverywhere(module, skipRestart, enableDebug, std::move(stop));
}

plat::Result<void> ScreensaverManager::setScreensaverEverywhere(const std::string& module, bool skipRestart,
                                                                bool enableDebug,
                                                                std::stop_token stop) const {
    // The version is checked again here because this setter can also be called directly.
    if (!isSonomaOrLater()) return setLegacyScreensaver(module);
    const Placement place = [this](pl::Dictionary index, const plat::Bytes& configuration) {
        return placeScreensaverEverywhere(std::move(index), configuration);
    };
    return runChain(*this, module, place, ScreensaverTarget::everywhere(), skipRestart, enableDebug,
                    std::move(stop));
}

plat::Result<void> ScreensaverManager::setScreensaverForScreen(const std::string& module,
                                                               const std::optional<Screen>& screen,
                                                               bool skipRestart, bool enableDebug,
                                                               std::stop_token stop) const {
    // The empty space UUID places on the default space and every connected
    // display; the screen's display does not narrow it.
    std::optional<std::string> displayUUID;
    // The verification target is the default space, so the check compares the name active on the
    // "" space.
    if (screen) displayUUID = getDisplayUUID(*screen);
    return runChain(*this, module, spacePlacement(*this, "", std::move(displayUUID)),
                    ScreensaverTarget::space(""), skipRestart, enableDebug, std::move(stop));
}

plat::Result<void> ScreensaverManager::setScreensaverForSpaceID(const std::string& module,
                                                                std::int64_t spaceID,
                                                                const std::optional<Screen>& screen,
                                                                bool skipRestart, bool enableDebug,
                                                                std::stop_token stop) const {
    // An unknown space ID fails before the index is read.
    const auto space = getSpaceByID(spaceID);
    if (!space) return DeskwardError::spaceNotFound().toError();
    // A space with an empty UUID falls back to setScreensaver. Without a screen, that is the
    // everywhere placement.
    if (space->uuid.empty()) return setScreensaver(module, screen, skipRestart, enableDebug, std::move(stop));
    std::optional<std::string> displayUUID;
    if (screen) displayUUID = getDisplayUUID(*screen);
    return runChain(*this, module, spacePlacement(*this, space->uuid, std::move(displayUUID)),
                    ScreensaverTarget::space(space->uuid), skipRestart, enableDebug, std::move(stop));
}

plat::Result<void> ScreensaverManager::setScreensaverForSpace(const std::string& module,
                                                              const std::string& spaceUUID,
                                                              const std::optional<Screen>& screen,
                                                              bool skipRestart, bool enableDebug,
                                                              std::stop_token stop) const {
    // An empty UUID is handled as the default space through setScreensaverForScreen.
    if (spaceUUID.empty())
        return setScreensaverForScreen(module, screen, skipRestart, enableDebug, std::move(stop));
    std::optional<std::string> displayUUID;
    if (screen) displayUUID = getDisplayUUID(*screen);
    return runChain(*this, module, spacePlacement(*this, spaceUUID, std::move(displayUUID)),
                    ScreensaverTarget::space(spaceUUID), skipRestart, enableDebug, std::move(stop));
}

plat::Result<void> ScreensaverManager::setScreensaverForDisplay(const std::string& module,
                                                                std::int64_t displayNumber, bool skipRestart,
                                                                bool enableDebug,
                                                                std::stop_token stop) const {
    // The display number is captured by value. A displayNotFound error from the placement stops
    // the chain before writing.
    const Placement place = [this, displayNumber](pl::Dictionary index, const plat::Bytes& configuration) {
        return placeScreensaverOnDisplay(std::move(index), displayNumber, configuration);
    };
    return runChain(*this, module, place, ScreensaverTarget::display(displayNumber), skipRestart, enableDebug,
                    std::move(stop));
}

plat::Result<void> ScreensaverManager::setScreensaverForDisplaySpace(const std::string& module,
                                                                     std::int64_t displayNumber,
                                                                     std::int64_t spaceNumber,
                                                                     bool skipRestart, bool enableDebug,
                                                                     std::stop_token stop) const {
    // The module is resolved before the space.
    auto prepared = prepare(*this, module);
    if (!prepared) return prepared.error();
    // A missing space is reported only after the index and module have resolved. No display is
    // passed, so every display listed in that space gets the slot, or the connected screens when
    // none are listed.
    const auto spaceUUID = getSpaceUUID(displayNumber, spaceNumber);
    if (!spaceUUID) return DeskwardError::spaceNotFoundOnDisplay(displayNumber, spaceNumber).toError();
    return placeAndWrite(*this, std::move(*prepared), spacePlacement(*this, *spaceUUID, std::nullopt), module,
                         ScreensaverTarget::displaySpace(displayNumber, spaceNumber), skipRestart,
                         enableDebug, std::move(stop));
}

plat::Result<void> ScreensaverManager::setLegacyScreensaver(const std::string& module) const {
    // No module is no failure here: the name is written with an empty path.
    const auto moduleURL = SystemPaths::screensaverModuleURL(module, pluginkit());
    // Without a found module the path is empty. The type is always written as 0.
    pl::Dictionary moduleDict{{"moduleName", pl::Value(module)},
                              {"path", pl::Value(moduleURL ? modulePath(*moduleURL) : std::string())},
                              {"type", pl::Value(std::int64_t{0})}};
    return savePreference(kModuleDictKey, pl::Value(std::move(moduleDict)),
                          "Failed to save screensaver preference");
}

std::int64_t ScreensaverManager::getIdleTime() const {
    const auto value =
        prefs::copyValue(kIdleTimeKey, kScreensaverDomain, prefs::User::current, prefs::Host::current);
    // The result is 0 both when the key is missing and when its value is not an integer, so 0
    // cannot tell those cases apart.
    if (!value) return 0;
    return value->asInt64().value_or(0);
}

plat::Result<void> ScreensaverManager::setIdleTime(std::int64_t seconds) const {
    // Zero is accepted; only negative values are rejected, and that happens before anything is
    // written.
    if (seconds < 0) return DeskwardError::invalidConfiguration("Idle time cannot be negative").toError();
    return savePreference(kIdleTimeKey, pl::Value(seconds), "Failed to save idle time preference");
}

} // namespace deskward
