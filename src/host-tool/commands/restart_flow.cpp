#include "host-tool/commands/restart_flow.hpp"

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <utility>

#include "common/background/wallpaper_background.hpp"
#include "host-tool/commands/answers.hpp"
#include "host-tool/commands/extension_registration.hpp"
#include "host-tool/commands/restart_flow_test_hooks.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "host-tool/commands/wallpaper_transition.hpp"
#include "host-tool/staging/background_stager.hpp"
#include "platform/dispatch/utility.hpp"
#include "platform/lazy/lazy.hpp"
#include "platform/machine/machine.hpp"
#include "platform/process/handle.hpp"
#include "platform/process/spawn.hpp"
#include "platform/ui/ui.hpp"

namespace cantovela::host_tool {

namespace {

std::function<void(pid_t)>& rendererCheckedHook() {
    static std::function<void(pid_t)> hook;
    return hook;
}

plat::Error waitError(std::int64_t code, std::string_view description) {
    return plat::Error(std::string(kRegistrationErrorDomain), code, std::string(description));
}

bool isRefresh(const HostToolValues& values) {
    return values.command == Command::refresh;
}
bool isReload(const HostToolValues& values) {
    return values.command == Command::reload;
}
bool isReconnect(const HostToolValues& values) {
    return values.command == Command::reconnect;
}

// "--reload DISPLAYS": the listed display UUIDs.
std::optional<std::set<std::string>> listedReloadDisplays(const HostToolValues& values) {
    if (!isReload(values) || values.arguments.size() != 2) return std::nullopt;
    return staging::displayKeyList(values.arguments[1]);
}

// The ids of the screens whose UUID is listed (possibly none).
std::set<std::string> reloadSelection(const std::set<std::string>& uuids) {
    std::set<std::string> selection;
    auto screens = plat::machine::screens();
    if (!screens) return selection;
    for (const auto& screen : *screens)
        if (auto id = selectedDisplayID(screen, uuids)) selection.insert(*id);
    return selection;
}

// The overlay's displays: the listed ones for "--reload DISPLAYS", else
// the displays whose desktop uses the extension.
std::set<std::string> transitionDisplays(const HostToolValues& values) {
    if (auto listed = listedReloadDisplays(values)) return *listed;
    std::set<std::string> displays;
    for (const auto& uuid : values.displayUUIDs)
        if (WallpaperSelection::displayUsesExtension("Desktop", values.wallpaperStore, uuid, std::nullopt) ==
            ProviderState::yes)
            displays.insert(uuid);
    return displays;
}

// Writes the answer of a finished wait and exits. The overlay is faded
// only on success.
[[noreturn]] void answerWait(const HostToolValues& values, bool warm, const WaitResult& outcome,
                             WallpaperTransition* overlay) {
    if (outcome.checksLine) printErrorLine(*outcome.checksLine);
    const auto answer = waitAnswer(values, warm, outcome.result);
    if (answer.diagnostic && !outcome.result) emitDiagnostic(outcome.result.error(), phase::rendererReady);
    if (!answer.out.empty()) printLine(answer.out);
    if (!answer.err.empty()) printErrorLine(answer.err);
    if (answer.status == 0 && overlay) {
        std::fflush(stdout);
        overlay->finish();
    }
    exitProcess(answer.status);
}

} // namespace

namespace test_hooks {
void setRendererCheckedHook(std::function<void(pid_t)> hook) {
    rendererCheckedHook() = std::move(hook);
}
} // namespace test_hooks

std::optional<std::uint64_t> manifestRevision() {
    const auto directory = background::WallpaperBackground::directory();
    if (!directory) return std::nullopt;
    const auto manifest = background::readManifest(*directory);
    if (!manifest) return std::nullopt;
    return manifest->revision;
}

std::string checksLine(std::string_view word, const std::set<std::string>& observed) {
    std::string line = "Native wallpaper checks: result=";
    line += word;
    line += " observed=";
    bool first = true;
    for (const auto& seen : observed) { // std::set: ascending string order
        if (!first) line += ',';
        line += seen;
        first = false;
    }
    return line;
}

WaitResult waitForRendererReady(const HostToolValues& values, const WaitInputs& inputs,
                                const WaitSeams& seams) {
    const plat::Clock& clock = seams.clock ? *seams.clock : plat::systemClock();
    plat::Sleeper& sleeper = seams.sleeper ? *seams.sleeper : plat::systemSleeper();
    const auto scan = seams.scan ? seams.scan : [] { return runningRendererProcesses(); };
    const auto probe =
        seams.probe ? seams.probe
                    : [&values](const std::vector<RendererProcess>& renderers,
                                const std::optional<std::set<std::string>>& displays,
                                std::optional<std::uint64_t> revision, double notBefore) {
                          return queryRendererReadiness(values, renderers, displays, revision, notBefore);
                      };
    const auto readStore = seams.readStore ? seams.readStore : [&values] {
        return loadWallpaperStore(values.wallpaperStoreURL);
    };
    const auto targetsOf = seams.targets ? seams.targets : [](const plat::plist::Dictionary& store) {
        return refreshTargets(store);
    };

    const double start = clock.uptime();
    std::set<std::string> observed;
    std::string last;
    for (bool first = true;; first = false) {
        if (!first && clock.uptime() >= start + kReadinessDeadlineSeconds) break;
        const auto renderers = scan();
        auto displays = inputs.displays;
        std::optional<std::string> word;
        if (inputs.refreshTargets) {
            auto store = readStore();
            std::optional<RefreshTargets> now;
            if (store) now = targetsOf(*store);
            if (!now) {
                word = std::string(wait_word::activeSpaceUnavailable);
            } else if (*now != *inputs.refreshTargets) {
                return {waitError(wait_code::targetsChanged, flow_message::targetsChanged), std::nullopt};
            } else {
                displays = now->targets;
            }
        }
        if (!word) {
            if (!renderersAreFreshBundled(renderers, values.bundledExtensionURL, inputs.previousPIDs))
                word = std::string(renderers.empty() ? wait_word::processMissing
                                                     : wait_word::bundledProcessMismatch);
            else
                word = probe(renderers, displays, inputs.revision, inputs.notBefore);
        }
        last = *word;
        observed.insert(last);
        if (last == wait_word::ready) return {plat::Result<void>(), checksLine(last, observed)};
        sleeper.sleepFor(kReadinessPassInterval);
    }
    const auto code =
        last == wait_word::activeSpaceUnavailable ? wait_code::spacesUnavailable : wait_code::timedOut;
    return {waitError(code, flow_message::notReady), checksLine(last, observed)};
}

FlowAnswer waitAnswer(const HostToolValues& values, bool warm, const plat::Result<void>& result) {
    FlowAnswer answer;
    if (result) {
        if (isRefresh(values))
            answer.out = "CANTOVELA_REFRESH_V1 ready";
        else if (isReconnect(values))
            answer.out = "reconnected";
        else
            answer.out = warm ? "reloaded (warm)" : "reloaded (cold)";
        return answer;
    }
    const auto& error = result.error();
    if (isRefresh(values) && error.domain == kRegistrationErrorDomain) {
        const char* word = error.code == wait_code::targetsChanged      ? "changed"
                           : error.code == wait_code::spacesUnavailable ? "deferred"
                           : error.code == wait_code::timedOut          ? "timeout"
                                                                        : nullptr;
        if (word) {
            answer.out = std::string("CANTOVELA_REFRESH_V1 ") + word;
            return answer;
        }
    }
    answer.diagnostic = true;
    answer.err = std::string(flow_message::refreshFailed) + error.description;
    answer.status = 1;
    return answer;
}

plat::Result<void> stopRenderers(const std::vector<RendererProcess>& renderers) {
    for (const auto& renderer : renderers) {
        // The pidfd first: it names this process instance from now on. Not
        // being able to open one is a failure to signal.
        auto handle = plat::process::ProcessHandle::open(renderer.pid);
        if (!handle) {
            if (plat::process::isGone(handle.error())) continue;
            return handle.error();
        }
        // The checks, on the process the pidfd holds: its signature, and
        // the bundle of its current executable.
        if (tg_wallpaper_process_is_renderer(renderer.pid) != 1) continue;
        // A process whose executable cannot be read fails the bundle test.
        auto info = handle->info();
        if (!info) continue;
        const auto bundle = rendererBundleURL(info->executable);
        if (!bundle || bundle->lexically_normal() != renderer.bundleURL.lexically_normal()) continue;
        // A pid taken over since the pidfd was opened fails the signal with
        // ESRCH: the held process is gone.
        if (auto& hook = rendererCheckedHook()) hook(renderer.pid);
        if (auto sent = handle->signal(SIGTERM); !sent) {
            if (plat::process::isGone(sent.error())) continue;
            return sent.error();
        }
    }
    return {};
}

plat::Result<void> restartWallpaperAgent() {
    // The tool's own lines would mix with the answer lines: they go nowhere.
    plat::process::SpawnOptions options;
    options.output = plat::process::Stream::nullDevice;
    auto child = plat::process::spawn(
        {std::string(kKillallPath), {std::string(kAgentProcessName)}, std::nullopt}, options);
    if (!child) return child.error();
    (void)child->wait(); // its status does not matter: no agent running is no error
    return {};
}

void runRestartFlow(const HostToolValues& values, const std::optional<RefreshTargets>& targets) {
    // 1. The staged manifest's revision.
    const auto revision = manifestRevision();

    // 2. "--reload DISPLAYS": the selected screens' ids.
    std::optional<std::set<std::string>> selection;
    if (auto listed = listedReloadDisplays(values)) selection = reloadSelection(*listed);

    // 3-4. Early answers and the reconnect's first check.
    if (isRefresh(values)) {
        if (!targets) {
            printRefreshResult("deferred");
            exitProcess(0);
        }
        if (targets->targets.empty() && !targets->idle) {
            printRefreshResult("inactive");
            exitProcess(0);
        }
    }
    if (isReconnect(values)) validateReconnect(values);
    if (isReload(values) && !values.desktopActive && !values.idleActive) {
        printLine("inactive");
        exitProcess(0);
    }

    // The renderers and the main application are known by their signatures,
    // checked with libcrypto: a failure to load it fails the flow.
    if (auto loaded = plat::lazy::load(plat::lazy::Library::crypto); !loaded)
        answerWait(values, false, WaitResult{loaded.error(), std::nullopt}, nullptr);

    // 5. The time the answers must be newer than, and the running renderers.
    const double notBefore = plat::systemClock().wallSeconds();
    const auto renderers = runningRendererProcesses();

    // 6. The first probe (refresh and reload).
    bool ready = false;
    if (!isReconnect(values)) {
        std::optional<std::set<std::string>> displays = selection;
        if (isRefresh(values)) displays = targets->targets;
        ready = queryRendererReadiness(values, renderers, displays, revision, 0) == wait_word::ready;
        if (isRefresh(values) && ready) {
            printRefreshResult("ready");
            exitProcess(0);
        }
    }

    // 7-8. The overlay, for a reload while the desktop uses the extension.
    std::unique_ptr<WallpaperTransition> overlay;
    if (isReload(values) && values.desktopActive)
        overlay = std::make_unique<WallpaperTransition>(transitionDisplays(values),
                                                        background::WallpaperBackground::directory());

    // 9-10. Registration, and the reconnect's second check.
    if (!ready) registerBundledProvider(values.bundledExtensionURL);
    if (isReconnect(values)) validateReconnect(values);

    // 11-12. The old renderers.
    std::set<pid_t> previousPIDs;
    if (!ready) {
        for (const auto& renderer : renderers)
            previousPIDs.insert(renderer.pid);
        if (!stopRenderers(renderers)) {
            printErrorLine(flow_message::stopRendererFailed);
            exitProcess(1);
        }
    }

    // 13-16. The agent restart; the reconnect checks a third time just
    // before it.
    if (isReconnect(values)) validateReconnect(values);
    if (auto restarted = restartWallpaperAgent(); !restarted) {
        emitDiagnostic(restarted.error(), phase::rendererReady);
        printErrorLine(std::string(flow_message::restartFailed) + restarted.error().description);
        exitProcess(1);
    }

    // 17. The wait, on the utility executor.
    WaitInputs inputs;
    inputs.previousPIDs = std::move(previousPIDs);
    inputs.notBefore = notBefore;
    inputs.revision = revision;
    if (isReconnect(values)) {
        const auto ids = displayIDStrings(values.savedDisplayIDs);
        inputs.displays = std::set<std::string>(ids.begin(), ids.end());
    } else {
        inputs.displays = selection;
    }
    if (isRefresh(values)) inputs.refreshTargets = targets;

    auto outcome = std::make_shared<std::promise<WaitResult>>();
    auto finished = outcome->get_future();
    plat::dispatch::utility().async([&values, inputs = std::move(inputs), outcome] {
        outcome->set_value(waitForRendererReady(values, inputs));
    });

    // 18. The main thread turns the run loop (the overlay keeps drawing)
    // until the wait hands its outcome over.
    auto& ui = plat::ui::current();
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        ui.runRunLoop(std::chrono::steady_clock::now() + kRunLoopSlice);

    // 19. The answer; the overlay fades out on success only.
    answerWait(values, ready, finished.get(), overlay.get());
}

} // namespace cantovela::host_tool
