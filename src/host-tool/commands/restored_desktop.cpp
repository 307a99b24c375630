/*
 * Confirms that the wallpaper service picked up the restored desktop choices.
 * confirmRestoredDesktop ends the running agents once through terminateWallpaperAgents. It then
 * derives from the in-memory store what each display should show, using restoredDesktopChoices,
 * linkedSpaceChoice and expectedImages. After that it repeats restorePasses between run-loop waits
 * until two passes in a row succeed or the uptime deadline passes. Each pass reloads the store
 * file and the screen list, and it needs a fresh set of agent pids, unchanged linked content, the
 * same active choices and an accepted image on every screen.
 */
#include "host-tool/commands/restored_desktop.hpp"

#include <algorithm>
#include <csignal>

#include "host-tool/commands/refresh_targets.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/process/applications.hpp"
#include "platform/process/handle.hpp"
#include "platform/ui/ui.hpp"

namespace cantovela::host_tool {

namespace pl = plat::plist;

namespace {

// Upper bound of one run-loop turn in runRunLoopFor, so the clock is rechecked often within a
// slice.
constexpr std::chrono::milliseconds kRunLoopSlice{10};

// Null when the key is missing or its value is not a dictionary.
const pl::Dictionary* dictionaryAt(const pl::Dictionary& in, std::string_view key) {
    const pl::Value* value = in.find(key);
    return value ? value->asDictionary() : nullptr;
}

// The "Content" of a linked choice; an empty dictionary when there is none.
pl::Dictionary linkedContent(const std::optional<pl::Dictionary>& linked) {
    // No linked choice and a linked choice without a dictionary Content both give the empty
    // dictionary, so restorePasses treats them as equal.
    if (!linked) return {};
    const pl::Dictionary* content = dictionaryAt(*linked, "Content");
    return content ? *content : pl::Dictionary{};
}

// True for activeDesktop paths under a Space record or the top-level Displays table, e.g.
// {"Spaces", S, "Default", "Desktop"}; paths under AllSpacesAndDisplays or SystemDefault give
// false.
bool startsPerSpaceOrDisplay(const std::vector<std::string>& path) {
    return !path.empty() && (path.front() == "Spaces" || path.front() == "Displays");
}

// Whether the process still runs an agent's executable.
plat::Result<bool> isWallpaperAgent(const plat::process::ProcessHandle& handle) {
    // Re-reads the executable of the opened process; an error here, including the process being
    // gone, goes back to the caller, which decides whether gone counts.
    auto info = handle.info();
    if (!info) return info.error();
    const auto bundle = plat::process::bundleOfExecutable(info->executable);
    // An executable outside any bundle, or a bundle without an identifier, counts as not an agent.
    if (!bundle) return false;
    const auto identifier = plat::process::bundleIdentifier(*bundle);
    return identifier && *identifier == kWallpaperAgentIdentifier;
}

// One check pass of the confirmation.
bool restorePasses(const HostToolValues& values, const std::set<pid_t>& oldAgents,
                   const pl::Dictionary& oldLinkedContent, const RestoredChoices& expectedChoices,
                   const ExpectedImages& expected) {
    // Screens and the store are fetched anew on every pass, so a pass reflects what the service
    // wrote since the previous one.
    auto screens = plat::machine::screens();
    if (!screens) return false;

    // At least one agent must run, and none of the pids recorded before the signal may be among
    // them: a pass needs a relaunched agent.
    const std::set<pid_t> agents = wallpaperAgentPIDs();
    if (agents.empty()) return false;
    if (std::any_of(agents.begin(), agents.end(), [&](pid_t pid) { return oldAgents.contains(pid); }))
        return false;

    auto store = loadWallpaperStore(values.wallpaperStoreURL);
    if (!store) return false;
    // The linked choice's Content must equal the one in the store held at start; any change fails
    // the pass.
    if (!(linkedContent(linkedSpaceChoice(*store)) == oldLinkedContent)) return false;

    // The active choice per display, rebuilt from the reloaded file, must equal the expected table
    // exactly; restoredDesktopChoices also gives nothing while any display's choice still names
    // the extension.
    const auto choices = restoredDesktopChoices(*store, *screens, values.extensionIdentifier);
    if (!choices || !(*choices == expectedChoices)) return false;

    // Every screen must pass; an empty screen list passes this step, as all_of does on no
    // elements.
    return std::all_of(screens->begin(), screens->end(), [&](const plat::machine::Display& screen) {
        return screenShowsExpectedImage(screen, expected);
    });
}

} // namespace

// Example: a 150 ms slice runs about fifteen turns, each asked to stop by now + 10 ms, the last
// one capped at the end time. The clock is read again after every turn, so a turn that returns
// early is followed by another until the slice is used up.
void runRunLoopFor(std::chrono::nanoseconds slice) {
    using Steady = std::chrono::steady_clock;
    const auto end = Steady::now() + slice;
    for (auto now = Steady::now(); now < end; now = Steady::now())
        plat::ui::current().runRunLoop(std::min<Steady::time_point>(now + kRunLoopSlice, end));
}

// Each running application with the agent identifier adds its pid; the set drops duplicates.
std::set<pid_t> wallpaperAgentPIDs() {
    std::set<pid_t> pids;
    for (const auto& application : plat::process::runningApplications(kWallpaperAgentIdentifier))
        pids.insert(application.pid);
    return pids;
}

// Every scanned pid goes into old before any check, so agents skipped as gone or as no longer
// agents still count as old in restorePasses.
std::optional<std::set<pid_t>> terminateWallpaperAgents(const std::function<void(pid_t)>& beforeSignal) {
    std::set<pid_t> old;
    for (const auto& agent : plat::process::runningApplications(kWallpaperAgentIdentifier)) {
        old.insert(agent.pid);
        // The pidfd first, pinned to the instance the scan saw: a pid taken
        // over since then is refused as gone.
        auto handle = plat::process::ProcessHandle::open(agent.pid, agent.startTime);
        if (!handle) {
            // The process exited since the scan: nothing to signal. Any other failure to open
            // aborts with nothing.
            if (plat::process::isGone(handle.error())) continue;
            return std::nullopt;
        }
        // The hook runs once the handle is open, before the identity check and the signal.
        if (beforeSignal) beforeSignal(agent.pid);
        auto stillAgent = isWallpaperAgent(*handle);
        if (!stillAgent) {
            // Gone between the open and the check: skip it. Other errors abort.
            if (plat::process::isGone(stillAgent.error())) continue;
            return std::nullopt;
        }
        // It ran another program since the scan: no agent to end.
        if (!*stillAgent) continue;
        // A failed signal aborts only when the process was not simply gone; agents already
        // signalled in this loop stay signalled.
        if (auto sent = handle->signal(SIGTERM); !sent && !plat::process::isGone(sent.error()))
            return std::nullopt;
    }
    // Holds the pids of all scanned agents, signalled or not.
    return old;
}

// A copy of the linked entry; either level missing or not a dictionary gives nothing.
std::optional<pl::Dictionary> linkedSpaceChoice(const pl::Dictionary& store) {
    const pl::Dictionary* all = dictionaryAt(store, "AllSpacesAndDisplays");
    if (!all) return std::nullopt;
    const pl::Dictionary* linked = dictionaryAt(*all, "Linked");
    if (!linked) return std::nullopt;
    return *linked;
}

std::optional<RestoredChoices> restoredDesktopChoices(const pl::Dictionary& store,
                                                      const std::vector<plat::machine::Display>& screens,
                                                      std::string_view extensionIdentifier) {
    // The display keys mapped to display UUIDs for these screens; a failure here or in reading the
    // managed Spaces gives nothing.
    const auto displays = screenDisplaysTable(screens);
    if (!displays) return std::nullopt;
    const auto managedSpaces = copyManagedDisplaySpaces();
    if (!managedSpaces) return std::nullopt;
    // The current Space of each display key; see WallpaperSelection::currentSpaces for when this
    // fails.
    const auto spaces = WallpaperSelection::currentSpaces(*displays, *managedSpaces);
    if (!spaces) return std::nullopt;

    RestoredChoices choices;
    for (const auto& [key, uuid] : *displays) {
        const auto space = spaces->find(key);
        // Every display needs a current Space and an active desktop entry; one missing fails the
        // whole table.
        if (space == spaces->end()) return std::nullopt;
        auto active = WallpaperSelection::activeDesktop(store, uuid, space->second);
        if (!active) return std::nullopt;
        const auto provider = WallpaperSelection::provider(active->content);
        // A choice with no provider, or one still naming the extension, means the restore has not
        // taken, so the whole result is nothing.
        if (!provider || *provider == extensionIdentifier) return std::nullopt;
        // Keyed by display UUID; two keys with the same UUID keep the later choice.
        choices.insert_or_assign(uuid, std::move(*active));
    }
    return choices;
}

ExpectedImages expectedImages(const RestoredChoices& choices, const pl::Dictionary* oldLinked) {
    ExpectedImages expected;
    for (const auto& [uuid, desktop] : choices) {
        // A choice that names no single picture of its own (aerials, dynamic
        // desktops, Tahoe, picture folders) sets no image the screen can be
        // held to; a linked picture alone does not make one.
        if (staging::restoredBackgroundURLs(desktop.content, nullptr).empty()) {
            expected.insert_or_assign(uuid, std::nullopt);
            continue;
        }
        // For a choice with its own picture, the accepted URLs are those restoredBackgroundURLs
        // gives, with linked ones only when the choice sits under a Space or display. They are
        // stored as absoluteString to compare with screenShowsExpectedImage.
        std::set<std::string> urls;
        // E.g. path {"Spaces", S, "Default", "Desktop"} passes oldLinked; {"AllSpacesAndDisplays",
        // "Desktop"} passes null.
        const pl::Dictionary* linked = startsPerSpaceOrDisplay(desktop.path) ? oldLinked : nullptr;
        for (const auto& url : staging::restoredBackgroundURLs(desktop.content, linked))
            urls.insert(url.absoluteString());
        expected.insert_or_assign(uuid, std::move(urls));
    }
    return expected;
}

// The screen's display record picks the entry; a screen that cannot be mapped, or has no entry,
// fails.
bool screenShowsExpectedImage(const plat::machine::Display& screen, const ExpectedImages& expected) {
    const auto display = screenDisplay(screen);
    if (!display) return false;
    const auto entry = expected.find(display->uuid);
    if (entry == expected.end()) return false;
    // No single picture to hold the screen to, so anything shown passes.
    if (!entry->second) return true;
    const auto shown = staging::desktopImageURL(screen);
    // No URL or a non-file URL fails. Otherwise the URL is standardized and its links resolved
    // before the lookup, so an image reached through a symlink matches its resolved form.
    if (!shown || !shown->isFile()) return false;
    const auto resolved = staging::resolvingSymlinks(shown->standardized());
    return resolved && entry->second->contains(resolved->absoluteString());
}

bool confirmRestoredDesktop(const HostToolValues& values, const RestoreEnvironment& environment) {
    // 1. The store still names the extension: nothing to confirm, nothing
    // signalled.
    if (values.desktopActive || values.idleActive) return false;

    // 2. The old agents, ended once.
    const auto oldAgents = terminateWallpaperAgents(environment.beforeSignal);
    // A failed termination ends the confirmation before any pass runs.
    if (!oldAgents) return false;

    // 3-5. What the relaunched agent must show.
    auto screens = plat::machine::screens();
    if (!screens) return false;
    // Expected choices come from the store held in values, not the file, so every pass compares
    // the reloaded file against the state read at start.
    const auto expectedChoices =
        restoredDesktopChoices(values.wallpaperStore, *screens, values.extensionIdentifier);
    if (!expectedChoices) return false;
    const auto oldLinked = linkedSpaceChoice(values.wallpaperStore);
    const pl::Dictionary oldLinkedContent = linkedContent(oldLinked);
    // oldLinked is a local optional; its address is used only inside expectedImages during this
    // call.
    const ExpectedImages expected = expectedImages(*expectedChoices, oldLinked ? &*oldLinked : nullptr);

    // 6-7. Passes until two in a row pass or the deadline.
    const plat::Clock& clock = environment.clock ? *environment.clock : plat::systemClock();
    // Deadline in the clock's uptime seconds: now + 8.0 for the 8 s timeout.
    const double deadline = clock.uptime() + std::chrono::duration<double>(kRestoreTimeout).count();
    // A failing pass resets passedBefore, so the sequence fail, pass, fail, pass, pass confirms on
    // the fifth pass.
    bool passedBefore = false;
    while (true) {
        const bool passed = restorePasses(values, *oldAgents, oldLinkedContent, *expectedChoices, expected);
        if (passed && passedBefore) return true;
        passedBefore = passed;
        // The wait between passes is 150 ms, through the injected run loop when one is set.
        if (environment.runLoop)
            environment.runLoop(kRestorePassInterval);
        else
            runRunLoopFor(kRestorePassInterval);
        // The deadline is checked only after the wait, so at least one pass always runs.
        if (clock.uptime() >= deadline) return false;
    }
}

} // namespace cantovela::host_tool
