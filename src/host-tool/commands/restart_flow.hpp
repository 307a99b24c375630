#pragma once
// Refresh, reload and reconnect: the first readiness probe, the early
// answers, the agent restart (registration, stopping the old renderers,
// "/usr/bin/killall WallpaperAgent") and the wait for the renderers of the
// host bundle to report ready.
//
// Threads: the flow runs on the main thread; the wait runs on the utility
// executor while the main thread turns the run loop in 10 ms slices (the
// overlay keeps drawing). Every outcome of the wait, success or failure, is
// handed back to the main thread, which writes the answer and exits; a
// failure exits without fading the overlay.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "host-tool/commands/host_values.hpp"
#include "host-tool/commands/readiness_probe.hpp"
#include "host-tool/commands/refresh_targets.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/core/sleeper.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::host_tool {

inline constexpr std::string_view kKillallPath = "/usr/bin/killall";
inline constexpr std::string_view kAgentProcessName = "WallpaperAgent";

// The wait: a pass every 100 ms until 8 s of uptime have passed.
inline constexpr std::chrono::nanoseconds kReadinessPassInterval{100'000'000};
inline constexpr double kReadinessDeadlineSeconds = 8.0;

namespace flow_message {
inline constexpr std::string_view stopRendererFailed = "Cannot stop the previous bundled wallpaper renderer.";
inline constexpr std::string_view restartFailed = "Cannot restart WallpaperAgent: ";
inline constexpr std::string_view refreshFailed = "Wallpaper refresh failed: ";
inline constexpr std::string_view notReady = "Wallpaper renderer did not become ready";
inline constexpr std::string_view targetsChanged = "Active wallpaper targets changed";
} // namespace flow_message

// Codes of the wait's errors (registration domain).
namespace wait_code {
inline constexpr std::int64_t timedOut = 2;          // any last word but the one below
inline constexpr std::int64_t spacesUnavailable = 4; // last word "active_space_unavailable"
inline constexpr std::int64_t targetsChanged = 5;    // refresh only
} // namespace wait_code

// Words the wait adds to the probe's.
namespace wait_word {
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view processMissing = "process_missing";
inline constexpr std::string_view bundledProcessMismatch = "bundled_process_mismatch";
inline constexpr std::string_view activeSpaceUnavailable = "active_space_unavailable";
} // namespace wait_word

// The staged manifest's revision: nothing without a container, for a
// manifest that cannot be read under the reading rules (over 65,536 bytes,
// undecodable, version other than 1), or one without a revision.
std::optional<std::uint64_t> manifestRevision();

// What the wait is handed.
struct WaitInputs {
    std::set<pid_t> previousPIDs;
    double notBefore = 0; // seconds since 1970
    // The display keys to ask about; nothing asks about the screens whose
    // desktop uses the extension.
    std::optional<std::set<std::string>> displays;
    // Refresh only: the targets computed at start; each pass recomputes them.
    std::optional<RefreshTargets> refreshTargets;
    std::optional<std::uint64_t> revision;
};

// What the wait calls; each left empty uses the real one.
struct WaitSeams {
    const plat::Clock* clock = nullptr; // uptime for the deadline
    plat::Sleeper* sleeper = nullptr;
    std::function<std::vector<RendererProcess>()> scan;
    std::function<std::string(const std::vector<RendererProcess>&,
                              const std::optional<std::set<std::string>>&,
                              std::optional<std::uint64_t> revision, double notBefore)>
        probe;
    std::function<plat::Result<plat::plist::Dictionary>()> readStore;
    std::function<std::optional<RefreshTargets>(const plat::plist::Dictionary&)> targets;
};

struct WaitResult {
    // Success, or the registration domain's error with code 2, 4 or 5.
    plat::Result<void> result;
    // "Native wallpaper checks: result=<word> observed=<words>" (no
    // newline); nothing when the targets changed.
    std::optional<std::string> checksLine;
};

// The wait: passes until a probe says "ready" or 8 s of uptime have passed.
WaitResult waitForRendererReady(const HostToolValues& values, const WaitInputs& inputs,
                                const WaitSeams& seams = {});

// The checks line for a result word and the words seen.
std::string checksLine(std::string_view word, const std::set<std::string>& observed);

// The answer of a finished wait, as the main thread writes it.
struct FlowAnswer {
    std::string out;         // standard output
    std::string err;         // standard error (after the checks line)
    bool diagnostic = false; // a "renderer_ready" diagnostic line of the error comes first
    int status = 0;
};
FlowAnswer waitAnswer(const HostToolValues& values, bool warm, const plat::Result<void>& result);

// SIGTERM to each listed renderer still running the listed bundle. For each:
// a pidfd is opened first, then the signature and bundle checks run on that
// process, then the signal goes through the pidfd, so a pid taken over by
// another process after the scan is never signalled. A renderer gone at any
// point (ESRCH) is no error; one that fails a check (or whose executable
// cannot be read) is left alone. Fails with the first error other than
// ESRCH of opening a pidfd or of the signal.
plat::Result<void> stopRenderers(const std::vector<RendererProcess>& renderers);

// Runs "/usr/bin/killall WallpaperAgent" and waits for it (its status is
// ignored). Fails only when it cannot be launched.
plat::Result<void> restartWallpaperAgent();

// The flow of refresh, reload and reconnect from the revision on, for the
// process-wide values; refreshTargets: the refresh's targets (refresh
// only). Ends the process.
[[noreturn]] void runRestartFlow(const HostToolValues& values,
                                 const std::optional<RefreshTargets>& refreshTargets);

} // namespace cantovela::host_tool
