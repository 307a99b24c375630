// The wait for the renderers of the host bundle, driven by a manual clock and
// sleeper: an 8-second wait runs in milliseconds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/commands/extension_registration.hpp"
#include "host-tool/commands/restart_flow.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/sleeper.hpp"

namespace cantovela::host_tool {
namespace {

using namespace std::chrono_literals;

// Stands for values.bundledExtensionURL in every test. The probe counts below show that a scanned
// renderer at this path, with a pid not in previousPIDs, is the only kind the wait hands to the
// probe.
const std::filesystem::path kBundle =
    "/Applications/Host.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
// The same extension name inside another host application. In the checks-line test a renderer here
// adds bundled_process_mismatch instead of being probed.
const std::filesystem::path kOtherBundlePath =
    "/Applications/Old.app/Contents/Extensions/CantovelaWallpaperExtension.appex";

// 8 s in passes of 100 ms: the first pass at 0, the last at 7.9 s; the
// deadline test at 8.0 s ends it.
constexpr std::size_t kPassesUntilDeadline = 80;

// One recorded call of the probe seam. Its arguments are kept by value so tests can compare what
// the wait passed after it has returned.
struct Probe {
    std::vector<RendererProcess> renderers;
    std::optional<std::set<std::string>> displays;
    std::optional<std::uint64_t> revision;
    double notBefore = 0;
};

class WaitTest : public ::testing::Test {
  protected:
    // Every seam is replaced here. The manual clock and sleeper make the deadline reachable
    // without real time, and scan and probe replay per-test scripts, so each test only fills the
    // scripts and inputs before calling wait.
    WaitTest() {
        values.command = Command::reload;
        values.bundledExtensionURL = kBundle;
        seams.clock = &clock;
        seams.sleeper = &sleeper;
        // Pops the next scripted scan and repeats the last list once the script is empty, so a
        // test may set lastScan alone to get the same renderers on every pass. The counter gives
        // the number of passes.
        seams.scan = [this] {
            ++scans;
            if (scanScript.empty()) return lastScan;
            lastScan = scanScript.front();
            scanScript.pop_front();
            return lastScan;
        };
        // Records the call, then replays probeScript the same way, repeating the word once the
        // script runs out. lastWord starts as render_surfaces_pending, so an unscripted probe
        // keeps the wait going until the deadline.
        seams.probe = [this](const std::vector<RendererProcess>& renderers,
                             const std::optional<std::set<std::string>>& displays,
                             std::optional<std::uint64_t> revision, double notBefore) {
            probes.push_back({renderers, displays, revision, notBefore});
            if (probeScript.empty()) return lastWord;
            lastWord = probeScript.front();
            probeScript.pop_front();
            return lastWord;
        };
    }

    WaitResult wait() { return waitForRendererReady(values, inputs, seams); }

    HostToolValues values;
    WaitInputs inputs;
    plat::ManualClock clock;
    // Bound to the clock, so each sleep advances the manual uptime; that is how 80 sleeps of 100
    // ms reach the 8-second deadline.
    plat::ManualSleeper sleeper{&clock};
    WaitSeams seams;

    std::deque<std::vector<RendererProcess>> scanScript;
    std::vector<RendererProcess> lastScan;
    std::size_t scans = 0;
    std::deque<std::string> probeScript;
    std::string lastWord = "render_surfaces_pending";
    std::vector<Probe> probes;
};

// The passes, traced. An empty scan gives process_missing. Pid 100 is in previousPIDs and pid 200
// is in another bundle, so both give bundled_process_mismatch without a probe. Then comes another
// empty scan, and finally fresh pid 300 is probed twice, answering pending and then ready. That
// makes six scans and two probes, with the observed words deduplicated and sorted.
TEST_F(WaitTest, ChecksLineListsEachObservedWordOnceSorted) {
    inputs.previousPIDs = {100};
    scanScript = {{}, {{kBundle, 100}}, {{kOtherBundlePath, 200}}, {}, {{kBundle, 300}}, {{kBundle, 300}}};
    probeScript = {"render_surfaces_pending", "ready"};

    const auto result = wait();

    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.checksLine,
              "Native wallpaper checks: result=ready "
              "observed=bundled_process_mismatch,process_missing,ready,render_surfaces_pending");
    EXPECT_EQ(scans, 6u);
    EXPECT_EQ(probes.size(), 2u); // only fresh renderers of the own bundle are probed
    // Five sleeps: one between each pair of the six passes, and none after the ready pass.
    const std::vector<std::chrono::nanoseconds> expected(5, 100ms);
    EXPECT_EQ(sleeper.sleeps(), expected);
}

// Ready on the very first pass returns before the first sleep, so the sleeper is never used.
TEST_F(WaitTest, ReadyOnTheFirstPassSleepsNever) {
    scanScript = {{{kBundle, 7}}};
    probeScript = {"ready"};
    const auto result = wait();
    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.checksLine, "Native wallpaper checks: result=ready observed=ready");
    EXPECT_EQ(sleeper.count(), 0u);
}

// The probe must receive displays, revision and notBefore from the inputs unchanged, together with
// the scanned renderer list.
TEST_F(WaitTest, ProbeGetsTheInputsDisplaysRevisionAndNotBefore) {
    inputs.displays = std::set<std::string>{"5", "7"};
    inputs.revision = 42;
    inputs.notBefore = 1234.5;
    scanScript = {{{kBundle, 7}}};
    probeScript = {"ready"};
    ASSERT_TRUE(wait().result);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].displays, inputs.displays);
    EXPECT_EQ(probes[0].revision, std::optional<std::uint64_t>(42));
    EXPECT_EQ(probes[0].notBefore, 1234.5);
    EXPECT_EQ(probes[0].renderers, (std::vector<RendererProcess>{{kBundle, 7}}));
}

// Time-outs: the code and the checks line follow the last word only.
struct TimeoutCase {
    const char* name;
    std::vector<RendererProcess> renderers; // every pass
    std::set<pid_t> previous;
    std::deque<std::string> words; // probe words, the last one repeats
    // The expected error code: 2 for these time-outs, and 4 when the last word is
    // active_space_unavailable.
    std::int64_t code;
    std::string checks;
};

// Lets gtest name a failing parameter by its name field instead of printing its bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class WaitTimeoutTest : public WaitTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(WaitTimeoutTest, EndsAtEightSecondsOfUptime) {
    const auto& c = GetParam();
    // Set directly rather than through scanScript, so each of the 80 passes sees the same
    // renderers.
    lastScan = c.renderers;
    inputs.previousPIDs = c.previous;
    probeScript = c.words;
    // The wall clock jumping back does not move the deadline.
    clock.setWallNanoseconds(0);

    const auto result = wait();

    ASSERT_FALSE(result.result);
    EXPECT_EQ(result.result.error().domain, kRegistrationErrorDomain);
    EXPECT_EQ(result.result.error().code, c.code);
    EXPECT_EQ(result.result.error().description, "Wallpaper renderer did not become ready");
    EXPECT_EQ(result.checksLine, c.checks);
    // There are 80 scans and 80 sleeps because the pass at 7.9 s is followed by one more sleep to
    // 8.0 s, where the deadline test ends the wait without another scan.
    EXPECT_EQ(scans, kPassesUntilDeadline);
    EXPECT_EQ(sleeper.count(), kPassesUntilDeadline);
}

// The rows, traced. No renderer gives process_missing. A renderer whose pid is in the previous set
// gives bundled_process_mismatch and is never probed. A probe moving from identity mismatch to
// pending reports pending but lists both words. Ending on active_space_unavailable switches the
// code to 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitTimeoutTest,
    ::testing::Values(
        TimeoutCase{"NoRenderer",
                    {},
                    {},
                    {},
                    2,
                    "Native wallpaper checks: result=process_missing observed=process_missing"},
        TimeoutCase{
            "OnlyPreviousRenderer",
            {{kBundle, 9}},
            {9},
            {},
            2,
            "Native wallpaper checks: result=bundled_process_mismatch observed=bundled_process_mismatch"},
        TimeoutCase{"PendingAfterIdentityMismatch",
                    {{kBundle, 9}},
                    {},
                    {"renderer_identity_mismatch", "render_surfaces_pending"},
                    2,
                    "Native wallpaper checks: result=render_surfaces_pending "
                    "observed=render_surfaces_pending,renderer_identity_mismatch"},
        TimeoutCase{"SpacesUnavailableLast",
                    {{kBundle, 9}},
                    {},
                    {"render_surfaces_pending", "active_space_unavailable"},
                    4,
                    "Native wallpaper checks: result=active_space_unavailable "
                    "observed=active_space_unavailable,render_surfaces_pending"}),
    [](const auto& info) { return std::string(info.param.name); });

// Refresh: the store and the targets are read again on every pass.
class RefreshWaitTest : public WaitTest {
  protected:
    // A refresh reads the store and the targets on each pass. The fresh pid 7 in lastScan is
    // probed whenever those reads let the pass go on. Store reads are counted, and the store can
    // be made to fail with ENOENT.
    RefreshWaitTest() {
        values.command = Command::refresh;
        inputs.refreshTargets = initial;
        lastScan = {{kBundle, 7}};
        seams.readStore = [this]() -> plat::Result<plat::plist::Dictionary> {
            ++storeReads;
            if (storeFails) return plat::Error::posix(ENOENT);
            return plat::plist::Dictionary{};
        };
        // Replays targetScript like the other seams, repeating the last targets once the script is
        // empty; std::nullopt means no targets were found in the store.
        seams.targets = [this](const plat::plist::Dictionary&) -> std::optional<RefreshTargets> {
            if (targetScript.empty()) return lastTargets;
            lastTargets = targetScript.front();
            targetScript.pop_front();
            return lastTargets;
        };
    }

    // Targets "1" and "2", not idle, with each display on its own space. The change test alters
    // one of these three fields at a time.
    const RefreshTargets initial{{"1", "2"}, false, {{"1", "SPACE-A"}, {"2", "SPACE-B"}}};
    // Starts at initial, so an unscripted seam reports the same targets on every pass.
    std::optional<RefreshTargets> lastTargets = initial;
    std::deque<std::optional<RefreshTargets>> targetScript;
    bool storeFails = false;
    std::size_t storeReads = 0;
};

// inputs.displays is {"99"}, yet each probe is asked about initial.targets. The store is read once
// per pass, so two passes mean two reads.
TEST_F(RefreshWaitTest, EachPassAsksAboutTheTargetsReadAgain) {
    inputs.displays = std::set<std::string>{"99"};
    probeScript = {"render_surfaces_pending", "ready"};
    ASSERT_TRUE(wait().result);
    ASSERT_EQ(probes.size(), 2u);
    for (const auto& probe : probes)
        EXPECT_EQ(probe.displays, initial.targets);
    EXPECT_EQ(storeReads, 2u);
}

// Traced for each change: pass 1 reads initial and probes pending, pass 2 reads no targets, and
// pass 3 reads the change and ends with code 5 before any further sleep. That gives 3 scans and 2
// sleeps.
TEST_F(RefreshWaitTest, ChangedTargetsIdleFlagOrSpacesEndTheWaitAtOnce) {
    RefreshTargets fewerTargets = initial;
    fewerTargets.targets.erase("2");
    RefreshTargets idle = initial;
    idle.idle = true;
    RefreshTargets otherSpace = initial;
    otherSpace.spaceMap["2"] = "SPACE-C";
    for (const auto& changed : {fewerTargets, idle, otherSpace}) {
        SCOPED_TRACE(::testing::PrintToString(changed.targets) + (changed.idle ? " idle" : ""));
        // The three iterations share one fixture, so the counters and scripts are reset here and
        // the sleep count is measured as a difference.
        scans = 0;
        probes.clear();
        lastTargets = initial;
        targetScript = {initial, std::nullopt, changed};
        probeScript = {"render_surfaces_pending"};
        const auto sleepsBefore = sleeper.count();

        const auto result = wait();

        ASSERT_FALSE(result.result);
        EXPECT_EQ(result.result.error().domain, kRegistrationErrorDomain);
        EXPECT_EQ(result.result.error().code, 5);
        EXPECT_EQ(result.result.error().description, "Active wallpaper targets changed");
        EXPECT_FALSE(result.checksLine); // no checks line for a change
        EXPECT_EQ(scans, 3u);
        EXPECT_EQ(sleeper.count() - sleepsBefore, 2u);
    }
}

// With the store failing on every pass, no probe runs and active_space_unavailable is the only
// word. The deadline therefore ends the wait with code 4 after 80 reads.
TEST_F(RefreshWaitTest, UnreadableStoreEveryPassTimesOutWithCode4) {
    storeFails = true;
    const auto result = wait();
    ASSERT_FALSE(result.result);
    EXPECT_EQ(result.result.error().code, 4);
    EXPECT_EQ(result.checksLine,
              "Native wallpaper checks: result=active_space_unavailable observed=active_space_unavailable");
    EXPECT_TRUE(probes.empty());
    EXPECT_EQ(storeReads, kPassesUntilDeadline);
}

// Two passes without targets add active_space_unavailable but keep the wait going. The third pass
// reads initial again, so nothing has changed and the probe answers ready.
TEST_F(RefreshWaitTest, NoTargetsIsAWordNotAChange) {
    targetScript = {std::nullopt, std::nullopt, initial};
    probeScript = {"ready"};
    const auto result = wait();
    ASSERT_TRUE(result.result);
    EXPECT_EQ(result.checksLine,
              "Native wallpaper checks: result=ready observed=active_space_unavailable,ready");
}

// The answers the main thread writes for each outcome.
TEST(WaitAnswer, EveryCommandAndOutcome) {
    // One row per command and outcome. For refresh, registration codes 5, 4 and 2 become answer
    // words on stdout with status 0, while code 1 or a foreign domain is a diagnostic with status
    // 1. Reload fails on code 2 and reconnect on code 4, although refresh treats those codes as
    // answers.
    struct Case {
        Command command;
        bool warm;
        std::optional<std::pair<std::string, std::int64_t>> error;
        std::string out;
        std::string err;
        bool diagnostic;
        int status;
    };
    const std::string reg(kRegistrationErrorDomain);
    const std::vector<Case> cases{
        {Command::refresh, false, std::nullopt, "CANTOVELA_REFRESH_V1 ready", "", false, 0},
        {Command::refresh, false, std::pair{reg, std::int64_t{5}}, "CANTOVELA_REFRESH_V1 changed", "", false,
         0},
        {Command::refresh, false, std::pair{reg, std::int64_t{4}}, "CANTOVELA_REFRESH_V1 deferred", "", false,
         0},
        {Command::refresh, false, std::pair{reg, std::int64_t{2}}, "CANTOVELA_REFRESH_V1 timeout", "", false,
         0},
        {Command::refresh, false, std::pair{reg, std::int64_t{1}}, "", "Wallpaper refresh failed: boom", true,
         1},
        {Command::refresh, false, std::pair{std::string("NSPOSIXErrorDomain"), std::int64_t{2}}, "",
         "Wallpaper refresh failed: boom", true, 1},
        {Command::reload, true, std::nullopt, "reloaded (warm)", "", false, 0},
        {Command::reload, false, std::nullopt, "reloaded (cold)", "", false, 0},
        {Command::reload, false, std::pair{reg, std::int64_t{2}}, "", "Wallpaper refresh failed: boom", true,
         1},
        {Command::reconnect, false, std::nullopt, "reconnected", "", false, 0},
        {Command::reconnect, false, std::pair{reg, std::int64_t{4}}, "", "Wallpaper refresh failed: boom",
         true, 1},
    };
    for (const auto& c : cases) {
        HostToolValues values;
        values.command = c.command;
        plat::Result<void> result;
        // Left default-constructed for the success rows. The error rows carry their domain, their
        // code and the description "boom", which the failure text repeats.
        if (c.error) result = plat::Error(c.error->first, c.error->second, "boom");
        const auto answer = waitAnswer(values, c.warm, result);
        // Tags each row's failures with its expected output so the failing row can be found.
        SCOPED_TRACE(c.out + c.err);
        EXPECT_EQ(answer.out, c.out);
        EXPECT_EQ(answer.err, c.err);
        EXPECT_EQ(answer.diagnostic, c.diagnostic);
        EXPECT_EQ(answer.status, c.status);
    }
}

} // namespace
} // namespace cantovela::host_tool
