// Stopping the previous renderers: real stub processes, signed with the
// extension's identifier, inside bundles under a machine root.

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "flow_support.hpp"
#include "host-tool/commands/readiness_probe.hpp"
#include "host-tool/commands/restart_flow.hpp"
#include "host-tool/commands/restart_flow_test_hooks.hpp"

namespace cantovela::host_tool {
namespace {

using namespace std::chrono_literals;
using testing::flow::ProgramMachine;
namespace fs = std::filesystem;

constexpr std::string_view kHostBundle =
    "/Applications/Host.app/Contents/Extensions/CantovelaWallpaperExtension.appex";
constexpr std::string_view kOtherBundle =
    "/Applications/Old.app/Contents/Extensions/CantovelaWallpaperExtension.appex";

class StopRenderersTest : public ::testing::Test {
  protected:
    StopRenderersTest() { testing::flow::trustBuildKey(machine.root()); }
    ~StopRenderersTest() override { test_hooks::setRendererCheckedHook({}); }

    // The bundle as the scan lists it (real path, links resolved).
    fs::path bundleOf(const std::string& macExecutable) {
        auto bundle = rendererBundleURL(fs::canonical(machine.root() / macExecutable.substr(1)));
        EXPECT_TRUE(bundle);
        return bundle.value_or(fs::path());
    }

    static bool stillRuns(plat::process::Child& child) {
        auto ended = child.waitFor(300ms);
        return ended && !*ended;
    }

    ProgramMachine machine;
};

TEST_F(StopRenderersTest, SignalsOnlyRenderersOfTheListedBundle) {
    const auto host = testing::flow::makeStub(machine.root(), std::string(kHostBundle));
    const auto other = testing::flow::makeStub(machine.root(), std::string(kOtherBundle));
    const auto unsigned_ = testing::flow::makeStub(
        machine.root(), "/Applications/Plain.app/Contents/Extensions/CantovelaWallpaperExtension.appex", "");
    const auto foreign = testing::flow::makeStub(
        machine.root(), "/Applications/Foreign.app/Contents/Extensions/CantovelaWallpaperExtension.appex",
        "com.example.other");
    auto hostChild = testing::flow::startStub(host);
    auto otherChild = testing::flow::startStub(other);
    auto unsignedChild = testing::flow::startStub(unsigned_);
    auto foreignChild = testing::flow::startStub(foreign);
    ASSERT_TRUE(hostChild && otherChild && unsignedChild && foreignChild);
    ASSERT_EQ(tg_wallpaper_process_is_renderer(hostChild->pid()), 1);
    ASSERT_EQ(tg_wallpaper_process_is_renderer(unsignedChild->pid()), 0);

    const std::vector<RendererProcess> listed{
        {bundleOf(host), hostChild->pid()},
        // Listed with the host's bundle, but runs another bundle's copy.
        {bundleOf(host), otherChild->pid()},
        {bundleOf(unsigned_), unsignedChild->pid()},
        {bundleOf(foreign), foreignChild->pid()},
    };
    ASSERT_TRUE(stopRenderers(listed));

    auto ended = hostChild->waitFor(5s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGTERM);
    EXPECT_TRUE(stillRuns(*otherChild));
    EXPECT_TRUE(stillRuns(*unsignedChild));
    EXPECT_TRUE(stillRuns(*foreignChild));
    for (auto* child : {&*otherChild, &*unsignedChild, &*foreignChild})
        (void)child->kill();
}

TEST_F(StopRenderersTest, ARendererGoneBeforeOrDuringTheStopIsNoError) {
    const auto host = testing::flow::makeStub(machine.root(), std::string(kHostBundle));
    auto gone = testing::flow::startStub(host);
    auto endsInHook = testing::flow::startStub(host);
    ASSERT_TRUE(gone && endsInHook);
    const auto bundle = bundleOf(host);
    const pid_t gonePid = gone->pid();
    ASSERT_TRUE(gone->kill());

    bool hookRan = false;
    test_hooks::setRendererCheckedHook([&](pid_t pid) {
        EXPECT_EQ(pid, endsInHook->pid());
        hookRan = true;
        // Ended, not yet reaped: the signal through the pidfd still finds it
        // gone or harmless.
        (void)endsInHook->signal(SIGKILL);
        (void)endsInHook->wait();
    });
    EXPECT_TRUE(stopRenderers({{bundle, gonePid}, {bundle, endsInHook->pid()}}));
    EXPECT_TRUE(hookRan);
}

// The pid of a checked renderer is taken by an unrelated process between the
// checks and the signal: the signal goes through the pidfd of the renderer,
// which is gone, and the newcomer is never signalled.
TEST_F(StopRenderersTest, APidTakenOverAfterTheChecksIsNeverSignalled) {
    const fs::path lastPid = "/proc/sys/kernel/ns_last_pid";
    if (::access(lastPid.c_str(), W_OK) != 0) GTEST_SKIP() << lastPid << " is not writable here";

    const auto host = testing::flow::makeStub(machine.root(), std::string(kHostBundle));
    const auto plain =
        testing::flow::makeStub(machine.root(), "/Applications/Unrelated.app/Contents/MacOS/Unrelated", "");
    auto renderer = testing::flow::startStub(host);
    ASSERT_TRUE(renderer);
    const pid_t pid = renderer->pid();

    std::optional<plat::process::Child> newcomer;
    test_hooks::setRendererCheckedHook([&](pid_t checked) {
        ASSERT_EQ(checked, pid);
        ASSERT_TRUE(renderer->kill()); // ended and reaped: the pid is free
        // Other processes of the machine may take the pid first: try a few
        // times.
        for (int attempt = 0; attempt < 50 && !newcomer; ++attempt) {
            std::ofstream(lastPid) << (pid - 1);
            auto child = testing::flow::startStub(plain);
            ASSERT_TRUE(child);
            if (child->pid() == pid)
                newcomer = std::move(*child);
            else
                (void)child->kill();
        }
    });

    EXPECT_TRUE(stopRenderers({{bundleOf(host), pid}}));
    if (!newcomer) GTEST_SKIP() << "no process could be started under pid " << pid;
    EXPECT_TRUE(stillRuns(*newcomer)) << "the process that took the pid over was signalled";
    (void)newcomer->kill();
}

} // namespace
} // namespace cantovela::host_tool
