// The restore confirmation against a machine root, real pictures and
// stand-in agent processes relaunched by a small supervisor.

#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host-tool/commands/refresh_targets.hpp"
#include "host-tool/commands/restored_desktop.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "platform/core/sleeper.hpp"
#include "platform/process/applications.hpp"
#include "support/eventually.hpp"
#include "support/machine_root.hpp"
#include "targets_fixture.hpp"

namespace cantovela::host_tool {
namespace {

namespace pl = plat::plist;
using testing::eventually;
using testing::TestMachine;
using testing::WallpaperStore;
using namespace testing::targets;
namespace store = testing::store;

// Macintosh paths resolved under the machine root. kSeaLink is a symbolic link to kSea, which the
// constructor creates.
constexpr std::string_view kSea = "/Users/user/Pictures/Sea.bmp";
constexpr std::string_view kField = "/Users/user/Pictures/Field.bmp";
constexpr std::string_view kSeaLink = "/Users/user/Desktop/Sea link.bmp";
constexpr std::string_view kAerials = "com.apple.wallpaper.choice.aerials";
constexpr std::string_view kDynamic = "com.apple.wallpaper.choice.dynamic";

// The store keys its per-display entries by this text, and the tests expect screen 1 of the layout
// to be displayUuid(1).
std::string displayUuid(std::size_t display) {
    return plat::machine::uuidFromSeed("display " + std::to_string(display)).string();
}

// A store entry whose slot shows the picture at macPath.
pl::Dictionary pictureEntry(std::string_view macPath) {
    return store::entry(store::imageSlot(std::string(macPath)));
}

// Two screens, two pictures, the agent's bundle; the store holds the user's
// restored choices: the sea on screen 1, the field on screen 2.
class RestoreMachine {
  public:
    // Field gets red 200 instead of the default 40, so the two pictures have different bytes. Each
    // helper returns "" on success, so any failure shows up as a non-failing expectation with its
    // message.
    explicit RestoreMachine(plat::machine::Layout layout = plat::machine::Layout::standard(2))
        : machine_(std::move(layout), "restore") {
        EXPECT_EQ(writePicture(kSea), "");
        EXPECT_EQ(writePicture(kField, 200), "");
        EXPECT_EQ(linkAt(kSeaLink, kSea), "");
        EXPECT_EQ(installAgentBundle(), "");
        // Builds the store only in memory. Nothing reaches the machine until install(), so tests
        // can change store() first.
        store_.display(displayUuid(1), pictureEntry(kSea)).display(displayUuid(2), pictureEntry(kField));
    }

    TestMachine& machine() { return machine_; }
    WallpaperStore& store() { return store_; }

    // The store must be installed before startValues(), because startValues reads it back from the
    // index path to compute the values.
    HostToolValues install() {
        EXPECT_TRUE(store_.install());
        return startValues();
    }

  private:
    TestMachine machine_;
    WallpaperStore store_;
};

// The pictures of the restored choices, the first behind a link.
void showRestored() {
    EXPECT_EQ(showPicture(0, kSeaLink), "");
    EXPECT_EQ(showPicture(1, kField), "");
}

// Passes on a manual clock: each turn advances it by the slice after a short
// real sleep (so the supervisor's relaunch happens), and runs the script.
struct ManualTurns {
    // Starts at zero and moves only through advance(), so deadlines depend on the number of turns,
    // not on real time.
    plat::ManualClock clock;
    int turns = 0;
    std::function<void(int)> script;

    // The run loop captures this. The ManualTurns must outlive the environment and must not be
    // moved while confirmRestoredDesktop runs.
    RestoreEnvironment environment() {
        RestoreEnvironment env;
        env.clock = &clock;
        env.runLoop = [this](std::chrono::nanoseconds slice) {
            // Counted before the script runs, so the script sees turns numbered from 1.
            ++turns;
            if (script) script(turns);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            clock.advance(slice);
        };
        return env;
    }
};

// Turns until the uptime reaches 8 s in 0.15 s steps.
constexpr int kTurnsToDeadline = 54;

TEST(RestoredDesktop, ExtensionStillNamedFailsAtOnceAndSignalsNothing) {
    RestoreMachine m;
    // A slot naming the extension for all spaces and displays makes idleActive true while
    // desktopActive stays false.
    m.store().allSpacesAndDisplays(store::entry(std::nullopt, store::slot(extensionId())));
    const HostToolValues values = m.install();
    ASSERT_FALSE(values.desktopActive);
    ASSERT_TRUE(values.idleActive);

    auto agent = startAgent();
    ASSERT_TRUE(agent);
    ManualTurns turns;
    EXPECT_FALSE(confirmRestoredDesktop(values, turns.environment()));
    // Zero turns means the failure comes before any waiting.
    EXPECT_EQ(turns.turns, 0);
    // Gives a signal, had one been sent, time to land before tryWait checks. An empty tryWait
    // result means the agent is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto ended = agent->tryWait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended) << "the agent was signalled";
    (void)agent->kill();
}

TEST(RestoredDesktop, PictureBehindALinkConfirmedAfterTheRelaunch) {
    RestoreMachine m;
    const HostToolValues values = m.install();
    ASSERT_FALSE(values.desktopActive || values.idleActive);
    // What the old agent showed.
    ASSERT_EQ(showPicture(0, kField), "");
    ASSERT_EQ(showPicture(1, kSea), "");

    AgentSupervisor supervisor(showRestored);
    // With exactly one agent running, firstPid is the one that must be ended.
    ASSERT_TRUE(eventually([] { return wallpaperAgentPIDs().size() == 1; }));
    const pid_t old = supervisor.firstPid();

    EXPECT_TRUE(confirmRestoredDesktop(values)); // the real clock and run loop
    const auto endings = supervisor.endings();
    ASSERT_FALSE(endings.empty());
    // The first agent ended by SIGTERM, so the old agent was signalled rather than exiting on its
    // own.
    EXPECT_EQ(endings.front().signal, SIGTERM);
    EXPECT_FALSE(wallpaperAgentPIDs().contains(old));
}

// A choice that names no picture of its own sets no image the screen can be
// held to, whatever the linked choice holds: confirmed without any image.
TEST(RestoredDesktop, AerialAndDynamicChoicesConfirm) {
    RestoreMachine m;
    m.store()
        .linked(store::imageSlot(std::string(kSea)))
        .display(displayUuid(1), store::entry(store::slot(std::string(kAerials))))
        .display(displayUuid(2), store::entry(store::slot(std::string(kDynamic))));
    const HostToolValues values = m.install();

    AgentSupervisor supervisor;
    ASSERT_TRUE(eventually([] { return wallpaperAgentPIDs().size() == 1; }));
    ManualTurns turns;
    EXPECT_TRUE(confirmRestoredDesktop(values, turns.environment()));
    // At least one relaunch shows the old agent was still ended before confirmation.
    EXPECT_GE(supervisor.relaunches(), 1);
}

TEST(RestoredDesktop, NoAgentAtStartAndTwoPassingPassesInARow) {
    RestoreMachine m;
    const HostToolValues values = m.install();
    // No agent is running when the old agents are ended, so nothing is signalled at first.
    ASSERT_TRUE(wallpaperAgentPIDs().empty());

    std::optional<plat::process::Child> agent;
    ManualTurns turns;
    // Pass 1 fails (no agent); 2 passes; 3 fails (a wrong picture); 4 and 5
    // pass: confirmed after the fourth turn, not the third.
    turns.script = [&](int turn) {
        if (turn == 1) {
            auto started = startAgent();
            // A failure here leaves the lambda only, and the outer ASSERT_TRUE(agent) then catches
            // it.
            ASSERT_TRUE(started);
            agent.emplace(std::move(*started));
            showRestored();
        } else if (turn == 2) {
            // Screen index 1 was restored to the field, so showing the sea there makes the next
            // pass fail.
            ASSERT_EQ(showPicture(1, kSea), "");
        } else if (turn == 3) {
            ASSERT_EQ(showPicture(1, kField), "");
        }
    };
    EXPECT_TRUE(confirmRestoredDesktop(values, turns.environment()));
    EXPECT_EQ(turns.turns, 4);
    ASSERT_TRUE(agent);
    auto ended = agent->tryWait();
    ASSERT_TRUE(ended);
    // This agent started after the ending step, so it must still be running.
    EXPECT_FALSE(*ended) << "the agent that started after the signals was signalled";
    (void)agent->kill();
}

// The real supervisor relaunches the agent; the restored choices name no
// picture, so nothing has to set one.
TEST(RestoredDesktop, AerialConfirmedUnderTheSupervisor) {
    RestoreMachine m;
    m.store()
        .display(displayUuid(1), store::entry(store::slot(std::string(kAerials))))
        .display(displayUuid(2), store::entry(store::slot(std::string(kDynamic))));
    const HostToolValues values = m.install();

    // The supervisor binary is copied into the machine root under /usr/sbin. It is started by that
    // macOS-style path, as the agent is.
    const auto supervisorPath = m.machine().path() / "usr" / "sbin" / "launchd-sim";
    std::filesystem::create_directories(supervisorPath.parent_path());
    std::filesystem::copy_file(LAUNCHD_SIM, supervisorPath);
    const auto log = m.machine().path() / "launchd-sim.log";
    auto supervisor = plat::process::spawn(plat::process::Command{
        "/usr/sbin/launchd-sim",
        {"--log", log.string(), "--delay-ms", "20", "--", std::string(kAgentExecutable), "600"},
        std::nullopt});
    ASSERT_TRUE(supervisor);
    ASSERT_TRUE(eventually([] { return wallpaperAgentPIDs().size() == 1; }));
    // Only one agent is running, so the first pid in the set is the old agent.
    const pid_t old = *wallpaperAgentPIDs().begin();

    EXPECT_TRUE(confirmRestoredDesktop(values));
    const auto now = wallpaperAgentPIDs();
    EXPECT_EQ(now.size(), 1u);
    EXPECT_FALSE(now.contains(old));

    ASSERT_TRUE(supervisor->signal(SIGTERM));
    auto ended = supervisor->wait();
    ASSERT_TRUE(ended);
    // Ending the supervisor with SIGTERM must still give a successful exit.
    EXPECT_TRUE(ended->succeeded());
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Signal 15 is SIGTERM; the supervisor's log must record that the old agent ended by it.
    EXPECT_NE(text.find("exit " + std::to_string(old) + " signal 15"), std::string::npos) << text;
}

TEST(RestoredDesktop, AlternatingPassesNeverConfirm) {
    RestoreMachine m;
    const HostToolValues values = m.install();
    AgentSupervisor supervisor(showRestored);
    ASSERT_TRUE(eventually([] { return wallpaperAgentPIDs().size() == 1; }));

    ManualTurns turns;
    turns.script = [&](int turn) {
        // Wait for the relaunch first so the passes alternate from then on.
        if (turn == 1) {
            // Before the relaunch the old agent's pictures decide the first passes, so the
            // alternation starts only after it.
            ASSERT_TRUE(eventually([&] { return supervisor.relaunches() >= 1; }));
        }
        // Odd turns show the sea where the field was restored, so the next pass fails; even turns
        // restore the field, so it passes. No two passes in a row ever match, and the wait runs
        // all 54 turns.
        ASSERT_EQ(showPicture(1, turn % 2 ? kSea : kField), "");
    };
    EXPECT_FALSE(confirmRestoredDesktop(values, turns.environment()));
    EXPECT_EQ(turns.turns, kTurnsToDeadline);
}

TEST(RestoredDesktop, UserChangesTheStoreMeanwhile) {
    RestoreMachine m;
    const HostToolValues values = m.install();
    // The relaunched agent finds another picture the user picked meanwhile.
    AgentSupervisor supervisor([] {
        // A second store holding the field on both screens. The values still expect the sea on
        // screen 1, so no pass can match.
        WallpaperStore changed;
        changed.display(displayUuid(1), pictureEntry(kField)).display(displayUuid(2), pictureEntry(kField));
        EXPECT_TRUE(changed.install());
        EXPECT_EQ(showPicture(0, kField), "");
        EXPECT_EQ(showPicture(1, kField), "");
    });
    ASSERT_TRUE(eventually([] { return wallpaperAgentPIDs().size() == 1; }));

    ManualTurns turns;
    EXPECT_FALSE(confirmRestoredDesktop(values, turns.environment()));
    EXPECT_EQ(turns.turns, kTurnsToDeadline);
    EXPECT_GE(supervisor.relaunches(), 1);
}

TEST(RestoredDesktop, LinkedChoiceChangedMeanwhile) {
    RestoreMachine m;
    m.store().linked(store::imageSlot(std::string(kSea)));
    const HostToolValues values = m.install();
    AgentSupervisor supervisor([&] {
        // Rewrites only the linked slot and installs it. The screens still get the restored
        // pictures, yet confirmation is expected to fail.
        m.store().linked(store::imageSlot(std::string(kField)));
        EXPECT_TRUE(m.store().install());
        showRestored();
    });
    ASSERT_TRUE(eventually([] { return wallpaperAgentPIDs().size() == 1; }));
    ManualTurns turns;
    EXPECT_FALSE(confirmRestoredDesktop(values, turns.environment()));
}

// A display connected during the wait has no expected entry: never confirmed.
TEST(RestoredDesktop, DisplayConnectedDuringTheWait) {
    auto layout = plat::machine::Layout::standard(3);
    // The third display exists but is not a screen at start, so the start values carry no entry
    // for it.
    layout.displays[2].display.isScreen = false;
    RestoreMachine m(layout);
    m.store().display(displayUuid(3), pictureEntry(kSea));
    const HostToolValues values = m.install();
    AgentSupervisor supervisor([&] {
        // Turns the third display into a screen and writes the layout, so it appears in the middle
        // of the wait.
        m.machine().layout().displays[2].display.isScreen = true;
        m.machine().write();
        showRestored();
        EXPECT_EQ(showPicture(2, kSea), "");
    });
    ASSERT_TRUE(eventually([] { return wallpaperAgentPIDs().size() == 1; }));
    ManualTurns turns;
    EXPECT_FALSE(confirmRestoredDesktop(values, turns.environment()));
    EXPECT_EQ(turns.turns, kTurnsToDeadline);
}

TEST(RestoredDesktop, ScreensWithoutChoicesOrSpacesFailAtOnce) {
    RestoreMachine m;
    // Removing the layout's spaces key makes confirmation fail before any turn.
    m.machine().layout().extra["managedDisplaySpaces"] = nullptr;
    m.machine().write();
    const HostToolValues values = m.install();
    ManualTurns turns;
    EXPECT_FALSE(confirmRestoredDesktop(values, turns.environment()));
    EXPECT_EQ(turns.turns, 0);
}

// ---- The pieces ----

TEST(RestoredDesktopChoices, EveryScreensEntryOrNothing) {
    RestoreMachine m;
    // The per-display entries from the constructor stay in place. Display 2's is replaced by an
    // aerial choice, which has no picture.
    m.store().allSpacesAndDisplays(pictureEntry(kField));
    m.store().display(displayUuid(2), store::entry(store::slot(std::string(kAerials))));
    (void)m.install();
    auto screens = plat::machine::screens();
    ASSERT_TRUE(screens);
    const auto& s = m.store().dictionary();

    const auto choices = restoredDesktopChoices(s, *screens, extensionId());
    ASSERT_TRUE(choices);
    ASSERT_EQ(choices->size(), 2u);
    // Display 1's per-display entry is chosen over the all-spaces one, as its path shows.
    EXPECT_EQ(choices->at(displayUuid(1)).path,
              (std::vector<std::string>{"Displays", displayUuid(1), "Desktop"}));
    EXPECT_EQ(WallpaperSelection::provider(choices->at(displayUuid(2)).content), std::string(kAerials));

    // The extension on one display: nothing.
    WallpaperStore withExtension = m.store();
    withExtension.display(displayUuid(2), extensionEntry());
    EXPECT_FALSE(restoredDesktopChoices(withExtension.dictionary(), *screens, extensionId()));
    // A screen without a UUID: nothing.
    auto noUuid = *screens;
    noUuid[1].uuid.reset();
    EXPECT_FALSE(restoredDesktopChoices(s, noUuid, extensionId()));
    // No screens: nothing.
    EXPECT_FALSE(restoredDesktopChoices(s, {}, extensionId()));
    // A choice without a provider: nothing.
    WallpaperStore noProvider = m.store();
    // A slot whose content dictionary is empty has no provider.
    noProvider.display(displayUuid(1), store::entry(store::slotOf({pl::Dictionary{}})));
    EXPECT_FALSE(restoredDesktopChoices(noProvider.dictionary(), *screens, extensionId()));
}

TEST(LinkedSpaceChoice, TheLinkedDictionaryOrNothing) {
    WallpaperStore s;
    // An empty store and a store with only an all-spaces entry both give nothing. Only an explicit
    // linked slot gives a value.
    EXPECT_FALSE(linkedSpaceChoice(s.dictionary()));
    s.allSpacesAndDisplays(pictureEntry(kSea));
    EXPECT_FALSE(linkedSpaceChoice(s.dictionary()));
    s.linked(store::imageSlot(std::string(kSea)));
    const auto linked = linkedSpaceChoice(s.dictionary());
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, store::imageSlot(std::string(kSea)));
    // A non-dictionary value under AllSpacesAndDisplays also gives nothing rather than an error.
    s.set("AllSpacesAndDisplays", pl::Value("text"));
    EXPECT_FALSE(linkedSpaceChoice(s.dictionary()));
}

std::string resolved(std::string_view macPath) {
    // Follows symbolic links, so kSeaLink and kSea come out as the same URL text.
    auto url = staging::resolvingSymlinks(plat::machine::Url::fromFileSystemPath(std::string(macPath)));
    return url ? url->absoluteString() : "unresolved";
}

TEST(ExpectedImages, OwnPictureAndTheLinkedOneOnlyForPerDisplayOrSpaceChoices) {
    RestoreMachine m;
    const pl::Dictionary linked = store::imageSlot(std::string(kField));
    // Pulls the Content dictionary out of a slot. It assumes that key exists and holds a
    // dictionary.
    const auto content = [](const pl::Dictionary& slot) { return *slot.find("Content")->asDictionary(); };
    const pl::Dictionary sea = content(store::imageSlot(std::string(kSea)));

    RestoredChoices choices{
        {"PER-DISPLAY", {{"Displays", "PER-DISPLAY", "Desktop"}, sea}},
        {"PER-SPACE", {{"Spaces", "S", "Default", "Desktop"}, sea}},
        {"ALL", {{"AllSpacesAndDisplays", "Desktop"}, sea}},
        {"AERIAL", {{"Displays", "AERIAL", "Desktop"}, content(store::slot(std::string(kAerials)))}},
        {"FOLDER",
         {{"Displays", "FOLDER", "Desktop"}, content(store::imageFolderSlot("/Users/user/Pictures"))}},
        {"LINK", {{"Displays", "LINK", "Desktop"}, content(store::imageSlot(std::string(kSeaLink)))}},
    };
    // Per-display and per-space choices allow their own picture and the linked one. The all-spaces
    // choice allows only its own. Aerial and folder choices give nullopt, meaning any image.
    const ExpectedImages expected = expectedImages(choices, &linked);
    const std::set<std::string> both{resolved(kSea), resolved(kField)};
    EXPECT_EQ(expected.at("PER-DISPLAY"), both);
    EXPECT_EQ(expected.at("PER-SPACE"), both);
    EXPECT_EQ(expected.at("ALL"), std::set<std::string>{resolved(kSea)});
    EXPECT_EQ(expected.at("AERIAL"), std::nullopt);
    EXPECT_EQ(expected.at("FOLDER"), std::nullopt);
    // The link's picture resolves to the sea, so its set equals the other per-display sets.
    EXPECT_EQ(expected.at("LINK"), both);
    EXPECT_EQ(resolved(kSeaLink), resolved(kSea));

    // Without a linked choice, a per-display choice allows only its own picture.
    EXPECT_EQ(expectedImages(choices, nullptr).at("PER-DISPLAY"), std::set<std::string>{resolved(kSea)});
}

struct ScreenCase {
    const char* name;
    std::optional<std::string_view> shown; // the workspace's picture of screen 1
    // Whether screen 1's UUID has an entry in the expected map.
    bool withEntry;
    bool anyImage; // the entry names no picture
    bool screenHasUuid;
    // What screenShowsExpectedImage must return.
    bool expected;
};

class ScreenTestCases : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenTestCases, ShowsAnExpectedImage) {
    const ScreenCase& c = GetParam();
    RestoreMachine m;
    if (c.shown) {
        ASSERT_EQ(showPicture(0, *c.shown), "");
    }
    auto screens = plat::machine::screens();
    ASSERT_TRUE(screens);
    plat::machine::Display screen = (*screens)[0];
    if (!c.screenHasUuid) screen.uuid.reset();

    // Display 2's entry is always there, so the "NoEntry" cases test a missing key, not an empty
    // map.
    ExpectedImages expected{{displayUuid(2), std::set<std::string>{resolved(kField)}}};
    if (c.withEntry)
        expected.emplace(displayUuid(1),
                         c.anyImage ? std::nullopt : std::optional(std::set<std::string>{resolved(kSea)}));
    EXPECT_EQ(screenShowsExpectedImage(screen, expected), c.expected);
}

// Trace: ChoiceNamesNoPictureAnyShown puts a nullopt entry on screen 1, so the field counts even
// though only the sea is expected elsewhere. NoEntryAndNoPicture sets anyImage, but without an
// entry the flag is unused, so the result is false.
const ScreenCase kScreenCases[] = {
    {"TheAllowedPicture", kSea, true, false, true, true},
    {"BehindALink", kSeaLink, true, false, true, true},
    {"AnotherPicture", kField, true, false, true, false},
    {"NoPictureShown", std::nullopt, true, false, true, false},
    {"NoEntry", kSea, false, false, true, false},
    {"NoEntryAndNoPicture", std::nullopt, false, true, true, false},
    {"ChoiceNamesNoPicture", std::nullopt, true, true, true, true},
    {"ChoiceNamesNoPictureAnyShown", kField, true, true, true, true},
    {"ScreenWithoutUuid", kSea, true, false, false, false},
};

// Each case's name becomes the test suffix, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenTestCases, ::testing::ValuesIn(kScreenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Ending the old agents ----

TEST(TerminateWallpaperAgents, EndsEveryAgentAndNothingElse) {
    TestMachine machine(plat::machine::Layout::standard(1));
    ASSERT_EQ(installAgentBundle(), "");
    // Same executable name, different bundle identifier. Only the agent's identifier marks a
    // process as an agent.
    ASSERT_EQ(installSleeperBundle("/Applications/Other.app", "com.example.other", "WallpaperAgent"), "");
    auto first = startAgent();
    auto second = startAgent();
    auto other = plat::process::spawn(plat::process::Command{
        "/Applications/Other.app/Contents/MacOS/WallpaperAgent", {"600"}, std::nullopt});
    ASSERT_TRUE(first && second && other);

    const auto old = terminateWallpaperAgents();
    ASSERT_TRUE(old);
    // Exactly the two agents are reported, and each ended by SIGTERM.
    EXPECT_EQ(*old, (std::set<pid_t>{first->pid(), second->pid()}));
    for (auto* agent : {&*first, &*second}) {
        auto ended = agent->wait();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->signal, SIGTERM);
    }
    auto still = other->tryWait();
    ASSERT_TRUE(still);
    // An empty tryWait result means the other bundle's process is still running.
    EXPECT_FALSE(*still);
    (void)other->kill();
    EXPECT_TRUE(wallpaperAgentPIDs().empty());
}

TEST(TerminateWallpaperAgents, AnAgentGoneBeforeTheSignalIsNoFailure) {
    TestMachine machine(plat::machine::Layout::standard(1));
    ASSERT_EQ(installAgentBundle(), "");
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    const pid_t pid = agent->pid();
    // The hook runs with the pid between the scan and the signal. Killing the agent there leaves
    // nothing to signal, yet its pid is still reported.
    const auto old = terminateWallpaperAgents([&](pid_t) { (void)agent->kill(); });
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, std::set<pid_t>{pid});
}

// The agent's pid taken over between the scan and the signal: the newcomer
// is never signalled. Needs a writable ns_last_pid (root).
TEST(TerminateWallpaperAgents, ARecycledPidIsNeverSignalled) {
    TestMachine machine(plat::machine::Layout::standard(1));
    ASSERT_EQ(installAgentBundle(), "");
    {
        std::ofstream probe("/proc/sys/kernel/ns_last_pid");
        // Opening the file for writing is the test of permission; without it there is no way to
        // steer the next pid.
        if (!probe) {
            GTEST_SKIP() << "ns_last_pid is not writable here";
        }
    }
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    const pid_t pid = agent->pid();
    std::optional<plat::process::Child> newcomer;
    const auto old = terminateWallpaperAgents([&](pid_t) {
        (void)agent->kill();
        // Another agent under the same pid: the same bundle, so only the
        // pidfd tells the two apart.
        for (int attempt = 0; attempt < 50 && !newcomer; ++attempt) {
            {
                std::ofstream last("/proc/sys/kernel/ns_last_pid");
                // Setting the last pid to pid - 1 makes the kernel hand out pid next in this pid
                // namespace.
                last << (pid - 1);
            }
            auto started = startAgent();
            if (!started) continue;
            // Other processes may take the pid first. Children with a different pid are killed,
            // and up to 50 tries are made.
            if (started->pid() == pid)
                newcomer.emplace(std::move(*started));
            else
                (void)started->kill();
        }
    });
    if (!newcomer) {
        GTEST_SKIP() << "the pid could not be taken over";
    }
    ASSERT_TRUE(old);
    // Gives a stray signal time to arrive before checking that the newcomer still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto ended = newcomer->tryWait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended) << "the process that took the pid over was signalled";
    (void)newcomer->kill();
}

} // namespace
} // namespace cantovela::host_tool
