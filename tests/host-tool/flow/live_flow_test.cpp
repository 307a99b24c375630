// The built program against the whole service: a machine laid out by
// machine-setup (registry tool, killall, the agent's WallpaperAgent.app
// copy), the host bundle installed under /Applications, the agent kept
// running by launchd-sim, the real extension it launches, and main-app-sim
// serving the control socket and answering readiness queries.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "common/background/background_fixture.hpp"
#include "host-tool/commands/readiness_probe.hpp"
#include "host-tool/commands/refresh_targets.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "host-tool/program/program_support.hpp"
#include "host-tool/service/service_support.hpp"
#include "platform/json/json.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing {
namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
using namespace service;
using host_tool::WallpaperSelection;
using program::extensionDesktop;
using namespace std::chrono_literals;

const fs::path kHostProgram{CANTOVELA_HOST_PROGRAM};
const fs::path kHostBundle = kHostProgram.parent_path().parent_path().parent_path();
const fs::path kMainAppSim{MAIN_APP_SIM};
const fs::path kSigningPublicKey{SIGNING_PUBLIC_KEY};
constexpr std::string_view kInstalledProgram =
    "/Applications/CantovelaLiveWallpaper.app/Contents/MacOS/CantovelaLiveWallpaper";
constexpr std::string_view kGroup = "ZQ8R2MV6KT.com.orelin.Cantovela";

struct Answer {
    int status = -1;
    std::string out;
    std::string err;
};

class LiveFlowTest : public ::testing::Test {
  protected:
    // readiness: main-app-sim's scripted answers by query (the last
    // repeats); empty: automatic.
    // agentDelay: launchd-sim's relaunch delay.
    void start(const std::vector<std::string>& readiness, std::chrono::milliseconds agentDelay = 50ms) {
        machine.setup({"--display", "320x200@1", "--app-group", std::string(kGroup), "--trust-key",
                       kSigningPublicKey.string(), "--framework", kExtensionKit.string(), "--pluginkit",
                       kPluginkit.string(), "--killall", kKillall.string(), "--wallpaper-agent",
                       kWallpaperAgent.string()});
        if (HasFatalFailure()) return;
        const fs::path installed = machine.place("/Applications/CantovelaLiveWallpaper.app");
        fs::create_directories(installed.parent_path());
        fs::copy(kHostBundle, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_TRUE(
            WallpaperStore().allSpacesAndDisplays(store::entry(extensionDesktop(), std::nullopt)).install());
        const auto registered = run({"--register"});
        ASSERT_EQ(registered.status, 0) << registered.err;

        std::vector<std::string> simArguments{"--generate"};
        if (!readiness.empty()) {
            std::string list;
            for (const auto& word : readiness)
                list += (list.empty() ? "\"" : ",\"") + word + "\"";
            const fs::path script = machine.root() / "control-script.json";
            service::writeText(script, "{\"control\": {\"readiness\": [" + list + "]}}");
            simArguments = {"--control-script", script.string()};
        }
        auto sim = machine.spawnBuilt(kMainAppSim, simArguments);
        ASSERT_TRUE(sim) << sim.error().debugDescription();
        mainApp.emplace(std::move(*sim));
        const auto container = plat::machine::appGroupContainerUrl(kGroup);
        ASSERT_TRUE(container && container->fileSystemPath());
        const fs::path controlSocket = *container->fileSystemPath() / "ipc/c.sock";
        ASSERT_TRUE(eventually([&] { return fs::exists(controlSocket); })) << controlSocket;

        auto supervised = machine.spawnBuilt(kLaunchdSim, {"--log", launchdLog().string(), "--delay-ms",
                                                           std::to_string(agentDelay.count()), "--",
                                                           std::string(kAgentProgram)});
        ASSERT_TRUE(supervised) << supervised.error().debugDescription();
        supervisor.emplace(std::move(*supervised));
        // The agent has launched the extension.
        ASSERT_TRUE(eventually([] { return !host_tool::runningRendererProcesses().empty(); }));
    }

    void TearDown() override {
        if (supervisor) {
            (void)supervisor->signal(SIGTERM);
            auto ended = supervisor->waitFor(30s);
            if (!ended || !*ended) (void)supervisor->kill();
        }
        if (mainApp) (void)mainApp->kill();
    }

    fs::path launchdLog() const { return machine.root() / "launchd.log"; }
    std::size_t agentLaunches() const { return launches(launchdLog()).size(); }
    std::size_t agentExits() const {
        const std::string log = readText(launchdLog());
        std::size_t exits = 0;
        for (std::size_t at = log.find("exit "); at != std::string::npos; at = log.find("exit ", at + 1))
            ++exits;
        return exits;
    }
    fs::path storeFile() const {
        return machine.place("/Users/user/Library/Application Support/com.apple.wallpaper/Store/Index.plist");
    }

    Answer run(std::vector<std::string> arguments) {
        const fs::path out = machine.root() / "out.txt";
        const fs::path err = machine.root() / "err.txt";
        service::writeText(machine.place("/usr/libexec/host-run"),
                           "#!/bin/sh\nout=\"$1\"; err=\"$2\"; shift 2\nexec \"$@\" >\"$out\" 2>\"$err\"\n",
                           true);
        arguments.insert(arguments.begin(),
                         {out.string(), err.string(), machine.place(kInstalledProgram).string()});
        const Ran ran = machine.run("/usr/libexec/host-run", arguments);
        return {ran.status, readText(out), readText(err)};
    }

    // A small PNG at a macOS path.
    void writePicture(std::string_view macPath) {
        const fs::path place = machine.place(macPath);
        fs::create_directories(place.parent_path());
        writeBytes(place, pngBytes(*solidImage(16, 12, Colour{30, 40, 220})));
    }

    std::vector<pid_t> rendererPIDs() {
        std::vector<pid_t> pids;
        for (const auto& renderer : host_tool::runningRendererProcesses())
            pids.push_back(renderer.pid);
        return pids;
    }

    ServiceMachine machine;
    std::optional<plat::process::Child> mainApp;
    std::optional<plat::process::Child> supervisor; // launchd-sim
};

bool isReadyChecksLine(const std::string& err) {
    return err.starts_with("Native wallpaper checks: result=ready observed=") && err.ends_with("\n") &&
           err.find('\n') == err.size() - 1;
}

TEST_F(LiveFlowTest, RefreshNotReadyRestartsThenReadyAnswersAtOnceThenReloadAndReconnect) {
    start({"pending", "automatic"});
    if (HasFatalFailure()) return;
    const auto launchesBefore = agentLaunches();
    const auto renderersBefore = rendererPIDs();

    // Not ready: registered, old renderers stopped, the agent restarted.
    auto answer = run({"--refresh"});
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "CANTOVELA_REFRESH_V1 ready\n");
    EXPECT_TRUE(isReadyChecksLine(answer.err)) << answer.err;
    EXPECT_GT(agentLaunches(), launchesBefore);
    for (const pid_t old : renderersBefore)
        EXPECT_FALSE(running(old)) << old;

    // Ready: one probe, nothing restarted.
    const auto launches = agentLaunches();
    answer = run({"--refresh"});
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, "CANTOVELA_REFRESH_V1 ready\n");
    EXPECT_EQ(answer.err, "");
    EXPECT_EQ(agentLaunches(), launches);

    // A reload restarts the agent even when ready: warm.
    answer = run({"--reload"});
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "reloaded (warm)\n");
    EXPECT_TRUE(isReadyChecksLine(answer.err)) << answer.err;
    EXPECT_GT(agentLaunches(), launches);

    // A reload of the listed displays.
    const auto uuid = plat::machine::displayUuid(1);
    ASSERT_TRUE(uuid);
    answer = run({"--reload", uuid->string()});
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "reloaded (warm)\n");

    // A reconnect with the saved Spaces and a snapshot of the store.
    auto store = host_tool::loadWallpaperStore(storeFile());
    ASSERT_TRUE(store);
    const auto targets = host_tool::refreshTargets(*store);
    ASSERT_TRUE(targets);
    plat::json::Value map = plat::json::Value::object();
    for (const auto& [key, space] : targets->spaceMap)
        map[key] = space;
    const fs::path snapshot = machine.root() / "snapshot.plist";
    fs::copy_file(storeFile(), snapshot);
    // Low Power Mode is off: the pause word changes nothing.
    answer = run({"--reconnect", plat::json::write(map), snapshot.string(), "--pause-in-low-power"});
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "reconnected\n");
    EXPECT_TRUE(isReadyChecksLine(answer.err)) << answer.err;
}

TEST_F(LiveFlowTest, ReloadWhoseFirstProbeIsPendingIsCold) {
    start({"pending", "automatic"});
    if (HasFatalFailure()) return;
    const auto answer = run({"--reload"});
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.out, "reloaded (cold)\n");
    EXPECT_TRUE(isReadyChecksLine(answer.err)) << answer.err;
}

// The main application wrote the user's own choices back; the agent is
// restarted and confirms them.
TEST_F(LiveFlowTest, ApplyRestoredConfirmsAPictureAndAnAerial) {
    start({});
    if (HasFatalFailure()) return;

    // While the store still names the extension: refused at once, the agent
    // left alone.
    const auto exits = agentExits();
    const auto refused = run({"--apply-restored"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "WallpaperAgent did not confirm the restored desktop choices.\n");
    EXPECT_EQ(agentExits(), exits);

    writePicture("/Users/user/Pictures/Sea.png");
    struct Case {
        const char* name;
        pl::Dictionary desktop;
    };
    const Case cases[] = {
        {"picture", store::imageSlot("/Users/user/Pictures/Sea.png")},
        // No picture to compare the screen with: only the store and the new
        // agent are checked.
        {"aerial", store::slot("com.apple.wallpaper.choice.aerials")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WallpaperStore().allSpacesAndDisplays(store::entry(c.desktop, std::nullopt)).install());
        const auto launches = agentLaunches();
        const auto answer = run({"--apply-restored"});
        EXPECT_EQ(answer.status, 0) << answer.err;
        EXPECT_EQ(answer.out, "restored\n");
        EXPECT_EQ(answer.err, "");
        EXPECT_GT(agentLaunches(), launches);
    }
}

TEST_F(LiveFlowTest, ApplyRestoredFailsWhenTheUserChangesTheStoreMeanwhile) {
    // The agent comes back 2 s after it ends: the store changes before.
    start({}, 2000ms);
    if (HasFatalFailure()) return;
    writePicture("/Users/user/Pictures/Sea.png");
    writePicture("/Users/user/Pictures/Other.png");
    ASSERT_TRUE(WallpaperStore()
                    .allSpacesAndDisplays(
                        store::entry(store::imageSlot("/Users/user/Pictures/Sea.png"), std::nullopt))
                    .install());
    const auto exitsBefore = agentExits();
    auto running = std::async(std::launch::async, [this] { return run({"--apply-restored"}); });
    // The program has read the store and ended the agent; the next agent
    // starts 2 s later.
    EXPECT_TRUE(eventually([&] { return agentExits() > exitsBefore; }));
    ASSERT_TRUE(WallpaperStore()
                    .allSpacesAndDisplays(
                        store::entry(store::imageSlot("/Users/user/Pictures/Other.png"), std::nullopt))
                    .install());
    const auto answer = running.get();
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.out, "");
    EXPECT_EQ(answer.err, "WallpaperAgent did not confirm the restored desktop choices.\n");
}

} // namespace
} // namespace cantovela::testing
