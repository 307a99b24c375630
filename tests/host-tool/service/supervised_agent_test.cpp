// The wallpaper service made real: WallpaperAgent installed by machine-setup
// and kept running by launchd-sim; killall ends it, launchd-sim brings it
// back, and the new agent takes the store again: the screens' pictures, and
// the registered extension, whose old process ends with the old agent.

#include <gtest/gtest.h>

#include <algorithm>

#include "cantovela/signing_identities.hpp"
#include "host-tool/service/service_support.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"
#include "platform/machine/desktop_image.hpp"
#include "platform/machine/url.hpp"
#include "support/wallpaper_store.hpp"

namespace {

using namespace cantovela::testing;
using namespace cantovela::testing::service;

const std::string kExtensionId{cantovela::build::EXTENSION_ID};
const std::string kDefaultDesktopUrl = "file:///System/Library/CoreServices/DefaultDesktop.heic";

// The one running agent's pid, once there is exactly one.
std::optional<pid_t> agentPid() {
    const auto agents = applications(kAgentIdentifier);
    if (agents.size() != 1) return std::nullopt;
    return agents.front().pid;
}

// Every screen's picture URL as the workspace reports it ("" for none).
std::vector<std::string> pictures() {
    std::vector<std::string> out;
    auto screens = plat::machine::screens();
    if (!screens) return out;
    for (const auto& screen : *screens) {
        auto image = plat::machine::desktopImage(screen);
        out.push_back(image && *image ? (*image)->url : std::string());
    }
    return out;
}

class SupervisedAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_.setup({"--display", "160x90@2", "--display", "120x80", "--wallpaper-agent",
                        kWallpaperAgent.string(), "--killall", kKillall.string(), "--pluginkit",
                        kPluginkit.string(), "--framework", kExtensionKit.string()});
    }

    void killAgents() {
        const Ran ran = machine_.run("/usr/bin/killall", {"WallpaperAgent"});
        EXPECT_EQ(ran.status, 0) << ran.output;
    }

    ServiceMachine machine_;
    TempDir logs_{"svcagent"};
};

TEST_F(SupervisedAgent, SetsThePicturesOfTheStoreAfterEachLaunch) {
    {
        auto place = plat::machine::resolve("/Library/Desktop Pictures/Sea.png");
        ASSERT_TRUE(place);
        fs::create_directories(place->parent_path());
        auto image = plat::Image::make(2, 2, plat::PixelFormat::rgba8Premultiplied,
                                       std::vector<std::uint8_t>(16, 90), 8);
        ASSERT_TRUE(image);
        ASSERT_TRUE(plat::writePng(**image, *place));
    }
    const std::string sea =
        plat::machine::Url::fromFileSystemPath("/Library/Desktop Pictures/Sea.png").absoluteString();
    WallpaperStore pictureStore;
    pictureStore.allSpacesAndDisplays(store::entry(store::imageSlot("/Library/Desktop Pictures/Sea.png")));
    ASSERT_TRUE(pictureStore.install());

    Supervisor supervisor(machine_, logs_ / "launchd.log", kAgentProgram);
    ASSERT_TRUE(supervisor.ok());
    ASSERT_TRUE(eventually([&] {
        return pictures() == std::vector<std::string>{sea, sea};
    })) << readText(logs_ / "launchd.log");
    ASSERT_TRUE(eventually([] { return agentPid().has_value(); }));
    const pid_t first = *agentPid();
    EXPECT_EQ(supervisor.current(), first) << "the supervised process is the system's agent";

    // The user picks the default picture; the service takes it once ended.
    WallpaperStore defaultStore;
    defaultStore.allSpacesAndDisplays(store::entryWith("Desktop", "default"));
    ASSERT_TRUE(defaultStore.install());
    killAgents();
    ASSERT_TRUE(eventually([&] {
        const auto now = agentPid();
        return now && *now != first &&
               pictures() == std::vector<std::string>{kDefaultDesktopUrl, kDefaultDesktopUrl};
    })) << readText(logs_ / "launchd.log");
    EXPECT_FALSE(running(first));
    EXPECT_GE(supervisor.launched().size(), 2u);

    const auto ended = supervisor.stop();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->succeeded());
    EXPECT_TRUE(plat::process::machineProcessesNamed("WallpaperAgent").empty());
}

// The store names the extension; the agent runs the copy the registry
// holds. Killed with killall, the agent comes back with a new extension
// process, and the old one ends with the old agent.
TEST_F(SupervisedAgent, RunsTheRegisteredExtensionAndItDiesWithTheAgent) {
    const fs::path installed = machine_.place(kInstalledExtension);
    fs::create_directories(installed.parent_path());
    fs::copy(kExtensionBundle, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const Ran registered = machine_.run("/usr/bin/pluginkit", {"-a", std::string(kInstalledExtension)});
    ASSERT_EQ(registered.status, 0) << registered.output;

    WallpaperStore extensionStore;
    extensionStore.allSpacesAndDisplays(
        store::entryWith({{"Desktop", kExtensionId}, {"Idle", kExtensionId}}));
    ASSERT_TRUE(extensionStore.install());

    Supervisor supervisor(machine_, logs_ / "launchd.log", kAgentProgram);
    ASSERT_TRUE(supervisor.ok());
    const auto oneExtension = [] {
        const auto running = applications(kExtensionId);
        return running.size() == 1 ? std::optional(running.front()) : std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return agentPid() && oneExtension(); })) << readText(logs_ / "launchd.log");
    const pid_t firstAgent = *agentPid();
    const auto firstExtension = *oneExtension();
    std::error_code ec;
    EXPECT_EQ(fs::canonical(firstExtension.bundle, ec), fs::canonical(installed, ec))
        << "the registered copy runs";

    killAgents();
    ASSERT_TRUE(eventually([&] {
        const auto agent = agentPid();
        const auto extension = oneExtension();
        return agent && *agent != firstAgent && extension && extension->pid != firstExtension.pid;
    })) << readText(logs_ / "launchd.log");
    EXPECT_TRUE(eventually([&] { return !running(firstExtension.pid, firstExtension.startTime); }))
        << "the old extension outlived its agent";
    // The extension's desktop keeps whatever picture the screens had.
    EXPECT_EQ(pictures(), (std::vector<std::string>{"", ""}));

    // Stopping the service ends agent and extension.
    const auto secondExtension = *oneExtension();
    const auto ended = supervisor.stop();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->succeeded());
    EXPECT_TRUE(eventually([&] { return !running(secondExtension.pid, secondExtension.startTime); }));
    EXPECT_TRUE(plat::process::machineProcessesNamed("WallpaperAgent").empty());
}

} // namespace
