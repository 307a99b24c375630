/*
 * Turns the machine's screens and managed Spaces into display tables and refresh targets, and
 * checks whether a reconnect may go on. screenDisplay gives each screen's id and UUID text,
 * screenDisplaysTable keys them by decimal id, and refreshTargets joins that table with each
 * display's current Space to find the desktops that use the extension. reconnectInputs copies what
 * the check needs out of the process-wide values, reconnectRefusal compares the saved Spaces and
 * snapshot store with the live machine and store file, and validateReconnect exits on a refusal.
 * Nothing is cached: every call reads the machine again.
 */
#include "host-tool/commands/refresh_targets.hpp"

#include "host-tool/commands/answers.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/staging/background_stager.hpp"
#include "host-tool/staging/staging_paths.hpp"

namespace cantovela::host_tool {

namespace pl = plat::plist;

namespace {

// Only the desktop slot decides the targets; the screen saver is read separately into idle.
constexpr std::string_view kDesktopSlot = "Desktop";

} // namespace

std::optional<ScreenDisplay> screenDisplay(const plat::machine::Display& screen) {
    if (!screen.id || !screen.uuid) return std::nullopt;
    return ScreenDisplay{*screen.id, screen.uuid->string()};
}

std::optional<WallpaperSelection::DisplaysTable>
screenDisplaysTable(const std::vector<plat::machine::Display>& screens) {
    WallpaperSelection::DisplaysTable table;
    for (const auto& screen : screens) {
        const auto display = screenDisplay(screen);
        // A single screen without an id or UUID discards the whole table, so refreshTargets never
        // works from a partial list of screens.
        if (!display) return std::nullopt;
        // The key is the id in decimal, for example id 2 becomes "2"; a repeated id keeps the
        // later screen's UUID.
        table.insert_or_assign(std::to_string(display->id), display->uuid);
    }
    return table;
}

std::optional<RefreshTargets> refreshTargets(const pl::Dictionary& store,
                                             const std::vector<plat::machine::Display>& screens,
                                             const std::optional<pl::Array>& managedSpaces) {
    const auto displays = screenDisplaysTable(screens);
    if (!displays || !managedSpaces) return std::nullopt;
    auto spaces = WallpaperSelection::currentSpaces(*displays, *managedSpaces);
    // An empty Spaces map counts as a failure, just like one that cannot be built.
    if (!spaces || spaces->empty()) return std::nullopt;

    RefreshTargets out;
    for (const auto& [key, uuid] : *displays) {
        const auto space = spaces->find(key);
        // Every display must have a current Space; one missing yields nothing rather than a
        // partial target set.
        if (space == spaces->end()) return std::nullopt;
        if (WallpaperSelection::displayUsesExtension(kDesktopSlot, store, uuid, space->second) ==
            ProviderState::yes)
            out.targets.insert(key);
    }
    // The idle flag is taken from the store alone, whether or not any display is targeted.
    out.idle = WallpaperSelection::screensaverUsesExtension(store);
    out.spaceMap = std::move(*spaces);
    return out;
}

std::optional<RefreshTargets> refreshTargets(const pl::Dictionary& store) {
    auto screens = plat::machine::screens();
    if (!screens) return std::nullopt;
    // Any screen without an id or UUID gives nothing before the Spaces are
    // looked at.
    if (!screenDisplaysTable(*screens)) return std::nullopt;
    return refreshTargets(store, *screens, copyManagedDisplaySpaces());
}

std::vector<std::string> displayIDStrings(const std::set<std::uint32_t>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (std::uint32_t id : ids)
        out.push_back(std::to_string(id));
    return out;
}

std::optional<std::string> selectedDisplayID(const plat::machine::Display& screen,
                                             const std::set<std::string>& uuids) {
    const auto display = screenDisplay(screen);
    if (!display || !uuids.contains(display->uuid)) return std::nullopt;
    return std::to_string(display->id);
}

std::optional<std::string> providerDisplayID(const HostToolValues& values,
                                             const plat::machine::Display& screen) {
    const auto display = screenDisplay(screen);
    if (!display) return std::nullopt;
    // Passing no Space asks whether the desktop uses the extension on any Space.
    if (WallpaperSelection::displayUsesExtension(kDesktopSlot, values.wallpaperStore, display->uuid,
                                                 std::nullopt) != ProviderState::yes)
        return std::nullopt;
    return std::to_string(display->id);
}

std::optional<pl::Array> copyManagedDisplaySpaces() {
    auto list = plat::machine::managedDisplaySpaces();
    if (!list) return std::nullopt;
    pl::Array* array = list->asArray();
    if (!array) return std::nullopt;
    for (const pl::Value& element : *array)
        if (!element.isDictionary()) return std::nullopt;
    return std::move(*array);
}

ReconnectInputs reconnectInputs(const HostToolValues& values) {
    ReconnectInputs inputs;
    inputs.savedSpaceMap = values.savedSpaceMap;
    inputs.savedDisplayIDs = values.savedDisplayIDs;
    // The snapshot is read only when there is a third argument; a path that cannot be resolved
    // leaves snapshotPath empty, which reconnectRefusal later refuses.
    if (values.arguments.size() > 2)
        if (auto path = staging::commandLinePath(staging::commandLineFileURL(values.arguments[2])))
            inputs.snapshotPath = std::move(*path);
    inputs.wallpaperStorePath = values.wallpaperStoreURL;
    inputs.extensionIdentifier = values.extensionIdentifier;
    inputs.pauseInLowPower = values.flags.pauseInLowPower;
    return inputs;
}

WallpaperSelection::DisplaysTable liveDisplaysTable(const std::set<std::uint32_t>& ids) {
    WallpaperSelection::DisplaysTable live;
    for (std::uint32_t id : ids) {
        // Saved displays that are inactive or have no UUID are dropped without any error, so the
        // later Space comparison sees only the live ones.
        if (!plat::machine::displayIsActive(id)) continue;
        const auto uuid = plat::machine::displayUuid(id);
        if (!uuid) continue;
        live.emplace(std::to_string(id), uuid->string());
    }
    return live;
}

std::optional<std::string_view> reconnectRefusal(const ReconnectInputs& inputs) {
    // Every failure below gives the same changed message, so the order of checks matters only for
    // reading cost and for keeping the Low Power message last.
    const auto live = liveDisplaysTable(inputs.savedDisplayIDs);
    if (!inputs.savedSpaceMap) return kReconnectChangedMessage;
    if (!inputs.snapshotPath) return kReconnectChangedMessage;
    const auto snapshot = loadWallpaperStore(*inputs.snapshotPath);
    if (!snapshot) return kReconnectChangedMessage;
    if (inputs.wallpaperStorePath.empty()) return kReconnectChangedMessage;
    const auto store = loadWallpaperStore(inputs.wallpaperStorePath);
    if (!store) return kReconnectChangedMessage;
    const auto managedSpaces = copyManagedDisplaySpaces();
    if (!managedSpaces) return kReconnectChangedMessage;
    if (!WallpaperSelection::sameSpaces(*inputs.savedSpaceMap, live, *managedSpaces))
        return kReconnectChangedMessage;
    if (!WallpaperSelection::sameActiveDesktops(*snapshot, *store, live, *inputs.savedSpaceMap,
                                                inputs.extensionIdentifier))
        return kReconnectChangedMessage;
    // Low Power is tested last. A machine description that cannot be read
    // here counts as Low Power off, as the earlier checks just read it.
    if (inputs.pauseInLowPower) {
        const auto lowPower = plat::machine::lowPowerMode();
        if (lowPower && *lowPower) return kReconnectLowPowerMessage;
    }
    return std::nullopt;
}

void validateReconnect(const HostToolValues& values) {
    // The inputs are rebuilt on each call, so each of the flow's repeated checks reads the files
    // and the machine again.
    if (const auto refusal = reconnectRefusal(reconnectInputs(values))) {
        printErrorLine(*refusal);
        exitProcess(1);
    }
}

} // namespace cantovela::host_tool
