// The built program's refresh, reload, reconnect and apply-restored commands
// on a machine root with the host bundle installed, the registry tool and a
// machine killall (the real tool, or a script that records its runs or
// changes the machine while the program waits). No agent runs here, so no
// renderer ever starts: the waits that run end after 8 s.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "common/background/background_fixture.hpp"
#include "common/background/wallpaper_background.hpp"
#include "host-tool/commands/refresh_targets.hpp"
#include "host-tool/commands/store_reading.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "host-tool/program/program_support.hpp"
#include "platform/json/json.hpp"
#include "platform/plist/plist.hpp"
#include "platform/ui/x11.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/wallpaper_store.hpp"
#include "support/xvfb.hpp"

namespace cantovela::testing {
namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
using namespace program;
using host_tool::WallpaperSelection;
using namespace std::chrono_literals;

// The real killall, taken from the KILLALL_TOOL build definition; installKillall links the
// machine's killall to it.
inline const fs::path kKillall{KILLALL_TOOL};

// The stderr line of every reconnect refusal, including a changed map given together with the
// pause word.
constexpr std::string_view kChanged = "Active wallpaper changed before reconnect.\n";
// The stderr line when Low Power Mode is on, --pause-in-low-power is given and the change checks
// pass.
constexpr std::string_view kLowPower = "Wallpaper reconnect paused by Low Power Mode.\n";

pl::Dictionary picture() {
    return store::imageSlot("/Users/user/Pictures/Sea.heic");
}

// A store whose every Space and display names the extension desktop, the only state in these tests
// in which a refresh, reload or reconnect goes on to register and restart.
WallpaperStore extensionStore() {
    return WallpaperStore().allSpacesAndDisplays(store::entry(extensionDesktop(), picture()));
}

// A machine with the host bundle installed and the registry tool.
class FlowMachine : public ProgramMachine {
  public:
    explicit FlowMachine(plat::machine::Layout layout = plat::machine::Layout::standard(1))
        : ProgramMachine(std::move(layout)) {
        installBundle();
        installPluginkit();
    }

    // Runs the copy installed on the machine root, the one the registry tool lists, not the
    // build's own.
    Ran runInstalled(const std::vector<std::string>& arguments) { return run(arguments, installedProgram()); }

    fs::path killallPlace() const { return root() / "usr/bin/killall"; }
    fs::path killallLog() const { return root() / "killall.log"; }

    // The machine's killall: the real tool.
    void installKillall() {
        // create_symlink fails when something is already there, so the old killall is removed
        // first.
        fs::remove(killallPlace());
        fs::create_symlink(kKillall, killallPlace());
    }
    // The machine's killall: a script that logs its arguments and then runs
    // the given shell lines.
    void installKillallScript(const std::string& lines = {}) {
        fs::remove(killallPlace());
        // Each run appends its arguments as one line to the log before the given lines run, so a
        // log of "WallpaperAgent\n" means exactly one run, and the lines can change the machine
        // while the program waits.
        writeScript(killallPlace(),
                    "#!/bin/sh\necho \"$@\" >> '" + killallLog().string() + "'\n" + lines + "\n");
    }
    std::string killallRuns() const {
        // No log at all means killall never ran, given as an empty string.
        return fs::exists(killallLog()) ? readText(killallLog()) : std::string();
    }

    bool registered() {
        return registeredCopies().find(std::string(kInstalledExtension)) != std::string::npos;
    }
};

// A run and its wall time, taken from the steady clock so the 8 s bounds do not depend on the
// system clock.
struct Timed {
    Ran ran;
    std::chrono::milliseconds took;
};

Timed timedRun(FlowMachine& machine, const std::vector<std::string>& arguments) {
    const auto start = std::chrono::steady_clock::now();
    Ran ran = machine.runInstalled(arguments);
    return {std::move(ran),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// ---- Early answers: nothing registered, nothing restarted ------------------

TEST(HostFlow, EarlyAnswersRegisterAndRestartNothing) {
    // noSpaces drops managedDisplaySpaces from the layout and noUuid drops the second display's
    // UUID; either one leaves a store naming the extension without usable targets.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool extension; // the store's desktop uses the extension
        bool noSpaces;
        bool noUuid;
        std::string out;
    };
    // A store naming the extension but without Space data or a display UUID gives deferred; a
    // plain picture store gives inactive; reload answers inactive without the refresh prefix.
    const std::vector<Case> cases{
        {"refresh without Spaces", {"--refresh"}, true, true, false, "CANTOVELA_REFRESH_V1 deferred\n"},
        {"refresh with a screen without UUID",
         {"--refresh"},
         true,
         false,
         true,
         "CANTOVELA_REFRESH_V1 deferred\n"},
        {"refresh without targets", {"--refresh"}, false, false, false, "CANTOVELA_REFRESH_V1 inactive\n"},
        {"reload with nothing active", {"--reload"}, false, false, false, "inactive\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layout = plat::machine::Layout::standard(2);
        if (c.noSpaces) layout.extra["managedDisplaySpaces"] = nullptr;
        if (c.noUuid) layout.displays[1].display.uuid.reset();
        FlowMachine machine(std::move(layout));
        // A logging killall, so any restart would show in killallRuns; the empty log below proves
        // none happened.
        machine.installKillallScript();
        ASSERT_TRUE((c.extension ? extensionStore()
                                 : WallpaperStore().allSpacesAndDisplays(store::entry(picture(), picture())))
                        .install());

        const Ran ran = machine.runInstalled(c.arguments);

        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(machine.killallRuns(), "");
        EXPECT_FALSE(machine.registered());
    }
}

// Refusal comes at once: under 3 s and with no killall run, so no restart and no wait take place.
TEST(HostFlow, ApplyRestoredRefusesAtOnceWhileTheStoreNamesTheExtension) {
    FlowMachine machine;
    machine.installKillallScript();
    ASSERT_TRUE(extensionStore().install());
    const auto timed = timedRun(machine, {"--apply-restored"});
    EXPECT_EQ(timed.ran.status, 1);
    EXPECT_EQ(timed.ran.out, "");
    EXPECT_EQ(timed.ran.err, "WallpaperAgent did not confirm the restored desktop choices.\n");
    EXPECT_LT(timed.took, 3s);
    EXPECT_EQ(machine.killallRuns(), "");
}

// ---- Reconnect checks ---------------------------------------------------------

class ReconnectTest : public ::testing::Test {
  protected:
    // Builds a reconnect that would pass: the Space map comes from the installed store as
    // refreshTargets derives it, and the snapshot is a byte copy of that same store.
    ReconnectTest() {
        machine.installKillallScript();
        EXPECT_TRUE(extensionStore().install());
        // The live Space map, as the main application saved it.
        auto store = host_tool::loadWallpaperStore(machine.storePath());
        EXPECT_TRUE(store);
        auto targets = store ? host_tool::refreshTargets(*store) : std::nullopt;
        EXPECT_TRUE(targets);
        // Without targets the map stays empty, and the refusal test stops at its first assertion.
        if (targets) spaceMap = targets->spaceMap;
        fs::copy_file(machine.storePath(), snapshot());
    }

    fs::path snapshot() const { return machine.root() / "snapshot.plist"; }
    // Encodes a display-to-Space map as a JSON object of strings, the first argument of
    // --reconnect, for example {"1":"<uuid>"}.
    std::string mapJson(const std::map<std::string, std::string>& map) const {
        plat::json::Value object = plat::json::Value::object();
        for (const auto& [key, value] : map)
            object[key] = value;
        return plat::json::write(object);
    }

    FlowMachine machine;
    std::map<std::string, std::string> spaceMap;
};

// Each case spoils one input of an otherwise passing reconnect; all must fail with the same change
// message and status 1.
TEST_F(ReconnectTest, RefusalsRegisterAndRestartNothing) {
    ASSERT_FALSE(spaceMap.empty());
    auto otherSpace = spaceMap;
    // The first display now points at a Space UUID the machine does not have.
    otherSpace.begin()->second = "0F0F0F0F-0000-4000-8000-000000000000";
    auto goneDisplay = spaceMap;
    // Display 77 is not in the one-display layout.
    goneDisplay["77"] = spaceMap.begin()->second;
    const fs::path garbage = machine.root() / "garbage.plist";
    program::writeText(garbage, "not a property list");
    const fs::path changedSnapshot = machine.root() / "changed.plist";
    // A snapshot whose entry is a plain picture, unlike the installed extension store.
    ASSERT_TRUE(
        WallpaperStore().allSpacesAndDisplays(store::entry(picture(), picture())).writeTo(changedSnapshot));
    struct Case {
        const char* name;
        std::string map;
        fs::path snapshot;
    };
    const std::vector<Case> cases{
        {"map not an object", "[]", snapshot()},
        {"map of numbers", R"({"1":2})", snapshot()},
        {"no snapshot", mapJson(spaceMap), machine.root() / "missing.plist"},
        {"snapshot not a property list", mapJson(spaceMap), garbage},
        {"display gone", mapJson(goneDisplay), snapshot()},
        {"Space changed", mapJson(otherSpace), snapshot()},
        {"entry changed", mapJson(spaceMap), changedSnapshot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = machine.runInstalled({"--reconnect", c.map, c.snapshot.string()});
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, kChanged);
    }
    // Checked once after all cases: no case restarted the agent or registered the extension.
    EXPECT_EQ(machine.killallRuns(), "");
    EXPECT_FALSE(machine.registered());
}

TEST_F(ReconnectTest, LowPowerPausesOnlyWithThePauseWordAndAfterTheChangeChecks) {
    // Written out so the program reads Low Power Mode from the machine.
    machine.machine().layout().lowPowerMode = true;
    machine.machine().write();
    auto otherSpace = spaceMap;
    otherSpace.begin()->second = "0F0F0F0F-0000-4000-8000-000000000000";

    Ran ran =
        machine.runInstalled({"--reconnect", mapJson(spaceMap), snapshot().string(), "--pause-in-low-power"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, kLowPower);

    // A changed map with the pause word still gives the change message, so the change checks run
    // before the Low Power pause.
    ran = machine.runInstalled(
        {"--reconnect", mapJson(otherSpace), snapshot().string(), "--pause-in-low-power"});
    EXPECT_EQ(ran.err, kChanged);
    EXPECT_EQ(machine.killallRuns(), "");

    // Without the pause word Low Power changes nothing: the checks pass, the
    // extension is registered and the agent restarted; with no renderer
    // ever, the wait fails after 8 s.
    const auto timed = timedRun(machine, {"--reconnect", mapJson(spaceMap), snapshot().string()});
    EXPECT_EQ(timed.ran.status, 1);
    EXPECT_EQ(timed.ran.out, "");
    EXPECT_EQ(timed.ran.err, "Native wallpaper checks: result=process_missing observed=process_missing\n" +
                                 diagnostic(2, "CantovelaWallpaperRegistration", "renderer_ready") +
                                 "Wallpaper refresh failed: Wallpaper renderer did not become ready\n");
    // At least the full 8 s wait, since no renderer ever appears.
    EXPECT_GE(timed.took, 8s);
    // Exactly one killall run, naming WallpaperAgent.
    EXPECT_EQ(machine.killallRuns(), "WallpaperAgent\n");
    EXPECT_TRUE(machine.registered());
}

// ---- The restart and the wait ---------------------------------------------------

// A killall that cannot be launched is reported as Foundation reports it:
// the file error of the reason, the POSIX error beneath.
TEST(HostFlow, AKillallThatCannotBeLaunchedFailsTheRestart) {
    struct Case {
        const char* name;
        bool present;
        long long code;
        std::string description;
    };
    // The expected code and description come through in the diagnostic line and the final error
    // line.
    const std::vector<Case> cases = {
        {"missing", false, 260, "The file “killall” couldn’t be opened because there is no such file."},
        {"not executable", true, 257,
         "The file “killall” couldn’t be opened because you don’t have permission to view it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlowMachine machine;
        ASSERT_TRUE(extensionStore().install());
        // Missing case: no file at all; the other case puts a text file with no program in its
        // place.
        fs::remove(machine.killallPlace());
        if (c.present) program::writeText(machine.killallPlace(), "not a program");
        const Ran ran = machine.runInstalled({"--reload"});
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, diagnostic(c.code, "NSCocoaErrorDomain", "renderer_ready") +
                               "Cannot restart WallpaperAgent: " + c.description + "\n");
        // The extension is registered even though the restart failed, so registration comes before
        // the killall launch.
        EXPECT_TRUE(machine.registered());
    }
}

TEST(HostFlow, RefreshWithoutAnyRendererTimesOut) {
    FlowMachine machine;
    // The real killall, which starts and ends normally, so only the missing renderer makes the
    // wait run out.
    machine.installKillall();
    ASSERT_TRUE(extensionStore().install());
    const auto timed = timedRun(machine, {"--refresh"});
    // A refresh timeout is status 0 with a timeout answer, unlike reload and reconnect, which exit
    // 1.
    EXPECT_EQ(timed.ran.status, 0);
    EXPECT_EQ(timed.ran.out, "CANTOVELA_REFRESH_V1 timeout\n");
    EXPECT_EQ(timed.ran.err, "Native wallpaper checks: result=process_missing observed=process_missing\n");
    EXPECT_GE(timed.took, 8s);
    // The upper bound catches a wait that does not end near its 8 s limit.
    EXPECT_LT(timed.took, 20s);
    EXPECT_TRUE(machine.registered());
}

// A reload with the overlay, on a real X server when Xvfb is installed: the
// overlay is on screen while the program waits; no renderer ever comes, so
// the program fails after 8 s, from its main thread, without fading.
TEST(HostFlow, ReloadWithOverlayAndWithoutAnyRendererFails) {
    FlowMachine machine;
    machine.installKillallScript();
    ASSERT_TRUE(extensionStore().install());

    // A staged poster for the screen.
    const auto directory = background::WallpaperBackground::directory();
    ASSERT_TRUE(directory && directory->fileSystemPath());
    const fs::path folder = *directory->fileSystemPath();
    fs::create_directories(folder);
    // A 64x48 red poster keyed by the first display's UUID, so the overlay has something to show
    // for that screen.
    writeBytes(folder / "poster.png", pngBytes(*solidImage(64, 48, Colour{220, 30, 30})));
    background::WallpaperBackgroundManifest manifest;
    manifest.revision = 3;
    manifest.displays[machine.machine().layout().displays[0].display.uuid->string()] =
        backgroundEntry("poster.png");
    auto json = manifest.encode();
    ASSERT_TRUE(json);
    program::writeText(folder / "manifest.json", *json);

    std::optional<Xvfb> xvfb;
    std::optional<ScopedEnv> display;
    std::unique_ptr<plat::ui::X11UserInterface> view;
    // Only with Xvfb installed: the program then gets DISPLAY pointing at the server, and the test
    // opens its own connection to look at windows.
    if (xvfbProgram()) {
        xvfb.emplace();
        ASSERT_TRUE(xvfb->ok());
        display.emplace("DISPLAY", xvfb->name().c_str());
        view = plat::ui::X11UserInterface::open(xvfb->name());
        ASSERT_TRUE(view);
    }

    // Runs on another thread so this thread can look for the overlay while the program waits.
    auto running = std::async(std::launch::async, [&] { return timedRun(machine, {"--reload"}); });
    if (view) {
        EXPECT_TRUE(eventually([&] {
            for (const auto& window : view->windowList())
                if (window.onScreen) return true;
            return false;
        })) << "no overlay window on screen";
    }
    // Waits for the program to end; the run's timing and output are checked only after this.
    const auto timed = running.get();

    EXPECT_EQ(timed.ran.status, 1);
    EXPECT_EQ(timed.ran.out, "");
    EXPECT_EQ(timed.ran.err, "Native wallpaper checks: result=process_missing observed=process_missing\n" +
                                 diagnostic(2, "CantovelaWallpaperRegistration", "renderer_ready") +
                                 "Wallpaper refresh failed: Wallpaper renderer did not become ready\n");
    EXPECT_EQ(timed.ran.rest, "");
    EXPECT_GE(timed.took, 8s);
    EXPECT_EQ(machine.killallRuns(), "WallpaperAgent\n");
    EXPECT_TRUE(machine.registered());
}

TEST(HostFlow, RefreshWhoseStoreTurnsUnreadableIsDeferred) {
    FlowMachine machine;
    ASSERT_TRUE(extensionStore().install());
    // The restart spoils the store: every pass of the wait fails to read it.
    machine.installKillallScript("printf 'not a property list' > '" + machine.storePath().string() + "'");
    const auto timed = timedRun(machine, {"--refresh"});
    EXPECT_EQ(timed.ran.status, 0);
    EXPECT_EQ(timed.ran.out, "CANTOVELA_REFRESH_V1 deferred\n");
    EXPECT_EQ(timed.ran.err,
              "Native wallpaper checks: result=active_space_unavailable observed=active_space_unavailable\n");
    // Deferred only after the full wait, not at the first failed read.
    EXPECT_GE(timed.took, 8s);
}

TEST(HostFlow, RefreshWhoseSpaceChangesWhileWaitingAnswersChanged) {
    auto layout = plat::machine::Layout::standard(1);
    // A second Space, 901, on the first display; the machine starts with the first Space current.
    layout.displays[0].spaces.push_back({901, 901, "6A1B2C3D-0000-4000-8000-000000000901", 0});
    FlowMachine machine(layout);
    ASSERT_TRUE(extensionStore().install());
    // The next machine description: the second Space is current. The
    // restart puts it in place by a rename a little later, while the
    // program waits.
    layout.displays[0].currentSpace = 1;
    const fs::path next = machine.root() / "machine.json.next";
    program::writeText(next, plat::json::write(layout.machineDescription()));
    // The rename runs in the background 0.3 s later so killall returns at once and the Space
    // changes while the program is already waiting.
    machine.installKillallScript("(sleep 0.3; mv '" + next.string() + "' '" +
                                 (machine.root() / "machine.json").string() + "') >/dev/null 2>&1 &");

    const auto timed = timedRun(machine, {"--refresh"});

    EXPECT_EQ(timed.ran.status, 0);
    EXPECT_EQ(timed.ran.out, "CANTOVELA_REFRESH_V1 changed\n");
    EXPECT_EQ(timed.ran.err, ""); // no checks line for a change
    // The change ends the wait early, well before the 8 s limit.
    EXPECT_LT(timed.took, 6s);
    // The next description is gone, so the rename did happen during the run.
    EXPECT_FALSE(fs::exists(next));
}

} // namespace
} // namespace cantovela::testing
