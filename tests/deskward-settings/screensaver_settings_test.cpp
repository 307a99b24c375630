// The screen-saver setters: the order their failures are tested in, the
// placement and check target of each setter, skipRestart, the preference
// writer before macOS 14, and the idle time.

#include <functional>

#include <gtest/gtest.h>

#include "deskward-settings/settings_fixture.hpp"
#include "platform/files/refusal.hpp"

namespace dw = deskward;
namespace pl = plat::plist;
namespace pm = plat::machine;
namespace files = plat::files;
namespace prefs = plat::preferences;
using cantovela::testing::installScreensaverModule;
using cantovela::testing::readWallpaperIndex;
using cantovela::testing::screensaverSlot;
using cantovela::testing::SettingsTest;
using cantovela::testing::settings::binary;
using cantovela::testing::settings::debugLine;
using cantovela::testing::settings::described;
using cantovela::testing::settings::fileBytes;
using cantovela::testing::settings::writeBytes;

namespace {

// The target test expects space id 2 to resolve to spaceUuid(2), so these seeded UUIDs line up
// with the spaces of the standard layout; the same n always gives the same UUID.
std::string spaceUuid(int n) {
    return pm::uuidFromSeed("space " + std::to_string(n)).string();
}

// Two displays with one space each; the index has both spaces and a
// desktop picture everywhere, and no screen saver anywhere.
class SetterTest : public SettingsTest {
  protected:
    // Installing only "Alpha" means every setter given "Alpha" finds a module, while "Nope" is the
    // unknown module in the failure rows.
    void SetUp() override {
        relayout(pm::Layout::standard(2));
        installScreensaverModule("Alpha");
    }

    // Both spaces share one Default entry with an empty Displays dictionary, and all three
    // top-level entries have Type "individual"; the target test expects this index's bytes to
    // change after every setter.
    static pl::Dictionary startIndex() {
        pl::Dictionary space{{"Default", pl::Value(pl::Dictionary{{"Type", pl::Value("individual")}})},
                             {"Displays", pl::Value(pl::Dictionary{})}};
        return pl::Dictionary{
            {"AllSpacesAndDisplays", pl::Value(pl::Dictionary{{"Type", pl::Value("individual")}})},
            {"Spaces",
             pl::Value(pl::Dictionary{{spaceUuid(1), pl::Value(space)}, {spaceUuid(2), pl::Value(space)}})},
            {"SystemDefault", pl::Value(pl::Dictionary{{"Type", pl::Value("individual")}})},
        };
    }

    // The returned bytes are what a test compares the file against afterwards: equal bytes mean
    // the setter left the index untouched. Each call overwrites any earlier index, so rows start
    // from the same state.
    plat::Bytes installStartIndex() {
        const plat::Bytes bytes = binary(startIndex());
        writeBytes(indexPath(), bytes);
        return bytes;
    }

    // Out-of-range indices give nullopt instead of failing. On a one-display layout, screen(1) is
    // the same as passing no screen.
    static std::optional<dw::Screen> screen(std::size_t i) {
        const auto screens = dw::allScreens();
        if (i >= screens.size()) return std::nullopt;
        return screens[i];
    }

    // The value of the first line starting with the debug text, or "".
    std::string debugValue(std::string_view text) const {
        // The rfind(prefix, 0) == 0 test below is a starts-with check. A missing line yields "",
        // which never equals the non-empty values the tests expect.
        const std::string prefix = debugLine(text);
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        return "";
    }
};

using Call = std::function<plat::Result<void>(const dw::ScreensaverManager&)>;

// ---- Failure order --------------------------------------------------------------------------------

TEST_F(SetterTest, FailuresComeInTheirOrderAndLeaveTheIndexUntouched) {
    // good installs startIndex, unreadable writes bytes that are not a property list, and missing
    // leaves no index file at all.
    enum class Index { good, unreadable, missing };
    // The plistReadError expectations name this path, so the error is expected to carry the index
    // path of the running system.
    const std::string path(cantovela::testing::kWallpaperIndexMacPath);
    struct Row {
        const char* name;
        Index index;
        Call call;
        std::string failure;
    };
    // Each row pairs an index state with the first error expected. Together the rows fix the check
    // order: a space id is looked up before the module is checked; the index is read before the
    // module for the other setters; and the module is checked before a display or a display's
    // space is looked up.
    const Row rows[] = {
        {"space id without a space, unreadable index", Index::unreadable,
         [](const auto& m) { return m.setScreensaverForSpaceID("Nope", 99, std::nullopt, false, false); },
         dw::DeskwardError::spaceNotFound().describe()},
        {"space id without a space, missing index", Index::missing,
         [](const auto& m) { return m.setScreensaverForSpaceID("Alpha", 99, std::nullopt, false, false); },
         dw::DeskwardError::spaceNotFound().describe()},
        {"everywhere, unreadable index, unknown module", Index::unreadable,
         [](const auto& m) { return m.setScreensaverEverywhere("Nope", false, false); },
         dw::DeskwardError::plistReadError(path).describe()},
        {"screen, missing index", Index::missing,
         [](const auto& m) { return m.setScreensaverForScreen("Alpha", screen(0), false, false); },
         dw::DeskwardError::plistReadError(path).describe()},
        // Space ids are found through the index's spaces: none in an
        // unreadable index.
        {"space id of the machine, unreadable index", Index::unreadable,
         [](const auto& m) { return m.setScreensaverForSpaceID("Alpha", 1, std::nullopt, false, false); },
         dw::DeskwardError::spaceNotFound().describe()},
        {"space, unreadable index", Index::unreadable,
         [](const auto& m) {
             return m.setScreensaverForSpace("Nope", spaceUuid(1), std::nullopt, false, false);
         },
         dw::DeskwardError::plistReadError(path).describe()},
        {"display, unreadable index", Index::unreadable,
         [](const auto& m) { return m.setScreensaverForDisplay("Nope", 7, false, false); },
         dw::DeskwardError::plistReadError(path).describe()},
        {"display space, unreadable index", Index::unreadable,
         [](const auto& m) { return m.setScreensaverForDisplaySpace("Nope", 1, 9, false, false); },
         dw::DeskwardError::plistReadError(path).describe()},
        {"everywhere, unknown module", Index::good,
         [](const auto& m) { return m.setScreensaverEverywhere("Nope", false, false); },
         dw::DeskwardError::screensaverNotFound("Nope").describe()},
        {"space, unknown module", Index::good,
         [](const auto& m) {
             return m.setScreensaverForSpace("Nope", spaceUuid(1), screen(0), false, false);
         },
         dw::DeskwardError::screensaverNotFound("Nope").describe()},
        {"display space, unknown module before a missing space", Index::good,
         [](const auto& m) { return m.setScreensaverForDisplaySpace("Nope", 1, 9, false, false); },
         dw::DeskwardError::screensaverNotFound("Nope").describe()},
        {"display space, missing space", Index::good,
         [](const auto& m) { return m.setScreensaverForDisplaySpace("Alpha", 1, 2, false, false); },
         dw::DeskwardError::spaceNotFoundOnDisplay(1, 2).describe()},
        {"display, unknown module before a missing display", Index::good,
         [](const auto& m) { return m.setScreensaverForDisplay("Nope", 7, false, false); },
         dw::DeskwardError::screensaverNotFound("Nope").describe()},
        {"display, missing display", Index::good,
         [](const auto& m) { return m.setScreensaverForDisplay("Alpha", 7, false, false); },
         dw::DeskwardError::displayNotFound(7).describe()},
    };
    // These bytes cannot be parsed as a property list, so any read of the index fails.
    const plat::Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The whole index folder is removed so that a "missing" row really has no file and no
        // earlier row's index carries over.
        std::filesystem::remove_all(indexPath().parent_path());
        std::optional<plat::Bytes> before;
        if (row.index == Index::good) before = installStartIndex();
        if (row.index == Index::unreadable) {
            writeBytes(indexPath(), garbage);
            before = garbage;
        }
        // Debug is false in every row, so any printed line would come from the failure path
        // itself.
        auto result = row.call(manager());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(described(result.error()), row.failure);
        // A failed setter must neither rewrite an existing index nor create a missing one.
        if (before)
            EXPECT_EQ(fileBytes(indexPath()), *before);
        else
            EXPECT_FALSE(files::exists(indexPath(), files::Links::follow));
        // No failure may leave a backup behind.
        EXPECT_FALSE(files::exists(backupPath(), files::Links::follow));
    }
    // Across all rows nothing is printed and the agent is never restarted.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(killallRuns().empty());
}

// ---- Targets --------------------------------------------------------------------------------------

TEST_F(SetterTest, EachSetterChecksItsTarget) {
    struct Row {
        const char* name;
        Call call;
        std::string target;
    };
    // Only the "space" row captures by reference, because it needs s1; the other lambdas capture
    // nothing.
    const std::string s1 = spaceUuid(1), s2 = spaceUuid(2);
    // The expected targets show that a given screen always maps to the empty-UUID space
    // ("space(\"\")"), while the general setter without a screen targets everywhere.
    const Row rows[] = {
        {"general, with a screen",
         [](const auto& m) { return m.setScreensaver("Alpha", screen(1), false, true); }, "space(\"\")"},
        {"general, without a screen",
         [](const auto& m) { return m.setScreensaver("Alpha", std::nullopt, false, true); }, "everywhere"},
        {"everywhere", [](const auto& m) { return m.setScreensaverEverywhere("Alpha", false, true); },
         "everywhere"},
        {"screen", [](const auto& m) { return m.setScreensaverForScreen("Alpha", screen(1), false, true); },
         "space(\"\")"},
        {"screen, none given",
         [](const auto& m) { return m.setScreensaverForScreen("Alpha", std::nullopt, false, true); },
         "space(\"\")"},
        {"space id",
         [](const auto& m) { return m.setScreensaverForSpaceID("Alpha", 2, screen(1), false, true); },
         "space(\"" + s2 + "\")"},
        {"space",
         [&](const auto& m) { return m.setScreensaverForSpace("Alpha", s1, std::nullopt, false, true); },
         "space(\"" + s1 + "\")"},
        {"space, empty UUID",
         [](const auto& m) { return m.setScreensaverForSpace("Alpha", "", std::nullopt, false, true); },
         "space(\"\")"},
        {"display", [](const auto& m) { return m.setScreensaverForDisplay("Alpha", 2, false, true); },
         "display(2)"},
        {"display space",
         [](const auto& m) { return m.setScreensaverForDisplaySpace("Alpha", 2, 2, false, true); },
         "displaySpace(display: 2, space: 2)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Lines are cleared and the run count is taken before the call, so the +1 check below
        // counts only this row's restart.
        const plat::Bytes before = installStartIndex();
        clearLines();
        const auto runs = killallRuns().size();

        // The last argument is true, so the setter prints the Target, Expected module and
        // verification lines that debugValue reads.
        ASSERT_TRUE(row.call(manager()).ok());
        EXPECT_EQ(debugValue("Target: "), row.target);
        EXPECT_EQ(debugValue("Expected module: "), "Alpha");
        EXPECT_EQ(debugValue("Semantic verification result: "), "SUCCESS");
        // The final printed line marks that the write-with-rollback path ran to its end without
        // rolling back.
        EXPECT_EQ(lines().back(), debugLine("writeWithAutoRollback completed"));
        EXPECT_NE(fileBytes(indexPath()), before);
        EXPECT_EQ(killallRuns().size(), runs + 1);
    }
    // Each of the ten setters sleeps once, for three seconds, after its restart, so the sleeper
    // records ten 3 s entries in order.
    EXPECT_EQ(sleeper_.sleeps(),
              std::vector<std::chrono::nanoseconds>(std::size(rows), std::chrono::seconds(3)));
}

// Display 0 is given a single space with id 1 and an empty UUID field. A space id naming that
// desktop then behaves like setScreensaver: space("") with a screen, everywhere without one.
TEST_F(SetterTest, SpaceIdOfTheFirstDesktopActsAsTheGeneralSetter) {
    pm::Layout layout = pm::Layout::standard(2);
    layout.displays[0].spaces = {{1, 1, "", 0}};
    relayout(layout);
    for (const bool withScreen : {true, false}) {
        SCOPED_TRACE(withScreen);
        installStartIndex();
        clearLines();
        const auto given = withScreen ? screen(0) : std::nullopt;
        ASSERT_TRUE(manager().setScreensaverForSpaceID("Alpha", 1, given, false, true).ok());
        EXPECT_EQ(debugValue("Target: "), withScreen ? "space(\"\")" : "everywhere");
        EXPECT_EQ(debugValue("Semantic verification result: "), "SUCCESS");
    }
}

// With skipRestart true and debug false, the index is still written, as activeScreensaverName
// shows, but there is no restart, no sleep and no output.
TEST_F(SetterTest, SkipRestartWritesWithoutRestartOrCheck) {
    installStartIndex();
    ASSERT_TRUE(manager().setScreensaverForSpace("Alpha", spaceUuid(1), std::nullopt, true, false).ok());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(killallRuns().empty());
    EXPECT_TRUE(sleeper_.sleeps().empty());
    EXPECT_EQ(manager().activeScreensaverName(spaceUuid(1)), "Alpha");

    // With debug: the write lines and nothing about a restart.
    ASSERT_TRUE(manager().setScreensaverForDisplay("Alpha", 1, true, true).ok());
    // The first call printed nothing, so all 7 lines come from this debug call, and none of them
    // concerns a restart.
    EXPECT_EQ(debugValue("Restart agent: "), "false");
    EXPECT_EQ(lines().size(), 7u);
    EXPECT_TRUE(killallRuns().empty());
}

// Scripting killall to report another idle provider makes the semantic check fail. The rollback
// must restore the index bytes from just before this setter, not the older backup, and must leave
// the backup as it was. The call still returns ok.
TEST_F(SetterTest, FailedCheckPutsBackTheIndexOfBeforeTheSetter) {
    // A backup from an earlier write holds an older index.
    const plat::Bytes older = binary(pl::Dictionary{{"Marker", pl::Value("older")}});
    writeBytes(backupPath(), older);
    const plat::Bytes before = installStartIndex();
    killall_.script({"idle-provider com.example.other"});

    ASSERT_TRUE(manager().setScreensaverEverywhere("Alpha", false, false).ok());
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "⚠️ Semantic verification failed - screensaver configuration did not apply correctly",
                  "🔧 Auto-rolling back...",
                  "✅ Auto-rollback completed successfully",
              }));
    EXPECT_EQ(fileBytes(indexPath()), before);
    EXPECT_EQ(fileBytes(backupPath()), older);
    // There are two agent restarts: one after the write and one after the rollback.
    EXPECT_EQ(killallRuns(), (std::vector<std::string>{"WallpaperAgent", "WallpaperAgent"}));
}

TEST_F(SetterTest, DatesOfTheEntryComeFromTheRuntimeClock) {
    installStartIndex();
    // The wall clock is set 978,307,200 + 1000 seconds past its epoch. Both entry dates are
    // expected to read 1000.0, so the index dates count seconds from a reference 978,307,200
    // seconds later than the clock's epoch.
    clock_.setWallNanoseconds(std::int64_t{1'000'000'000} * 978'307'200 + std::int64_t{1'000'000'000} * 1000);
    ASSERT_TRUE(manager().setScreensaverForSpace("Alpha", spaceUuid(1), std::nullopt, true, false).ok());
    const pl::Dictionary index = readWallpaperIndex();
    // The path followed is Spaces → space 1 → Default → Idle; every step is assumed to be present
    // after a successful write.
    const pl::Value* idle = index.find("Spaces")
                                ->asDictionary()
                                ->find(spaceUuid(1))
                                ->asDictionary()
                                ->find("Default")
                                ->asDictionary()
                                ->find("Idle");
    ASSERT_TRUE(idle && idle->asDictionary());
    EXPECT_EQ(idle->asDictionary()->find("LastSet")->asDate(), pl::Date{1000.0});
    EXPECT_EQ(idle->asDictionary()->find("LastUse")->asDate(), pl::Date{1000.0});
}

// ---- Before macOS 14 ------------------------------------------------------------------------------

class LegacySetterTest : public SetterTest {
  protected:
    // Version 13.6.1 puts the layout before macOS 14; relayout runs again here because this SetUp
    // replaces the base one, then the module is installed as in the base.
    void SetUp() override {
        pm::Layout layout = pm::Layout::standard(2);
        layout.osVersion = "13.6.1";
        relayout(layout);
        installScreensaverModule("Alpha");
    }

    // The screen-saver domain's file of the current user and host.
    static std::optional<pl::Dictionary> savedDomain() {
        auto path = prefs::domainPath(dw::ScreensaverManager::kScreensaverDomain, prefs::User::current,
                                      prefs::Host::current);
        // nullopt covers three cases: no resolvable domain path, an unreadable file, or a
        // top-level value that is not a dictionary.
        if (!path) return std::nullopt;
        auto value = pl::readFile(*path);
        if (!value || !value->asDictionary()) return std::nullopt;
        return *value->asDictionary();
    }
    static std::filesystem::path domainFolder() {
        auto path = prefs::domainPath(dw::ScreensaverManager::kScreensaverDomain, prefs::User::current,
                                      prefs::Host::current);
        // With no domain path this yields an empty path, which the refusal rule would then be
        // given as its folder.
        return path ? path->parent_path() : std::filesystem::path();
    }

    // This builds the shape the legacy setters store under the module key: the module name, its
    // bundle path, and type 0.
    static pl::Value moduleDict(const std::string& name, const std::string& path) {
        return pl::Value(pl::Dictionary{{"moduleName", pl::Value(name)},
                                        {"path", pl::Value(path)},
                                        {"type", pl::Value(std::int64_t{0})}});
    }
};

TEST_F(LegacySetterTest, GeneralSettersWriteTheModulePreference) {
    struct Row {
        const char* name;
        Call call;
        const char* module;
        const char* path;
    };
    // An unknown module given with a screen is still saved, with an empty path. "Alpha" gets its
    // bundle path under /Library/Screen Savers. Each row overwrites the previous row's value.
    const Row rows[] = {
        {"general, without a screen",
         [](const auto& m) { return m.setScreensaver("Alpha", std::nullopt, false, true); }, "Alpha",
         "/Library/Screen Savers/Alpha.saver"},
        {"general, with a screen",
         [](const auto& m) { return m.setScreensaver("Nope", screen(0), false, true); }, "Nope", ""},
        {"everywhere", [](const auto& m) { return m.setScreensaverEverywhere("Alpha", false, false); },
         "Alpha", "/Library/Screen Savers/Alpha.saver"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.call(manager()).ok());
        const auto domain = savedDomain();
        ASSERT_TRUE(domain);
        const pl::Value* saved = domain->find(dw::ScreensaverManager::kModuleDictKey);
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, moduleDict(row.module, row.path));
    }
    // No index is read or written, nothing is restarted or printed.
    EXPECT_FALSE(files::exists(indexPath(), files::Links::follow));
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(killallRuns().empty());
    EXPECT_TRUE(sleeper_.sleeps().empty());
}

// With a single space whose UUID field is empty, space id 1 behaves like the general setter and
// writes the module preference. The index is only read, so its bytes stay as installed and nothing
// is restarted.
TEST_F(LegacySetterTest, SpaceIdOfTheFirstDesktopWritesThePreference) {
    pm::Layout layout = pm::Layout::standard(1);
    layout.osVersion = "13.0";
    layout.displays[0].spaces = {{1, 1, "", 0}};
    relayout(layout);
    // The space is found through the index at the running system's path.
    const plat::Bytes index = installStartIndex();
    ASSERT_TRUE(manager().setScreensaverForSpaceID("Alpha", 1, std::nullopt, false, false).ok());
    EXPECT_EQ(*savedDomain()->find(dw::ScreensaverManager::kModuleDictKey),
              moduleDict("Alpha", "/Library/Screen Savers/Alpha.saver"));
    EXPECT_EQ(fileBytes(indexPath()), index);
    EXPECT_TRUE(killallRuns().empty());
}

TEST_F(LegacySetterTest, IndexSettersEditTheIndexOfTheRunningSystem) {
    // Before 14 the index path is the desktop preference file.
    EXPECT_EQ(indexPath().filename(), "com.apple.desktop.plist");
    const plat::Bytes before = installStartIndex();
    // skipRestart is true, so only the index is edited; the domain file is never created.
    ASSERT_TRUE(manager().setScreensaverForSpace("Alpha", spaceUuid(1), std::nullopt, true, false).ok());
    EXPECT_NE(fileBytes(indexPath()), before);
    EXPECT_FALSE(savedDomain());
}

TEST_F(LegacySetterTest, UnsavedPreferenceFails) {
    // Refusing every create under the domain folder with EACCES makes the module preference
    // impossible to save.
    files::ScopedRefusal refusal(
        files::RefusalRule{.call = files::Call::create, .error = EACCES, .under = domainFolder()});
    auto result = manager().setScreensaver("Alpha", std::nullopt, false, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(described(result.error()),
              dw::DeskwardError::invalidConfiguration("Failed to save screensaver preference").describe());
    // A non-zero refusal count shows that the save did reach the refused create call, rather than
    // failing for some other reason.
    EXPECT_GT(refusal.refusals(), 0u);
    EXPECT_FALSE(savedDomain());
}

// ---- Idle time ------------------------------------------------------------------------------------

TEST_F(LegacySetterTest, IdleTimeRows) {
    const auto stored = []() -> std::optional<pl::Value> {
        const auto domain = savedDomain();
        if (!domain) return std::nullopt;
        const pl::Value* value = domain->find(dw::ScreensaverManager::kIdleTimeKey);
        return value ? std::optional(*value) : std::nullopt;
    };
    const auto m = manager();
    // With no stored value, the idle time reads as 0.
    EXPECT_EQ(m.getIdleTime(), 0);

    // A negative time is rejected before anything is saved, so no domain file appears.
    auto negative = m.setIdleTime(-1);
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(described(negative.error()),
              dw::DeskwardError::invalidConfiguration("Idle time cannot be negative").describe());
    EXPECT_FALSE(savedDomain());

    // 1 << 40 is 1,099,511,627,776 seconds, so a value beyond 32 bits must round-trip through the
    // preference unchanged; 0 is stored as a value too.
    for (const std::int64_t seconds : {std::int64_t{600}, std::int64_t{0}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(seconds);
        ASSERT_TRUE(m.setIdleTime(seconds).ok());
        EXPECT_EQ(stored(), pl::Value(seconds));
        EXPECT_EQ(m.getIdleTime(), seconds);
    }

    // What another writer left: only an integer counts.
    const auto put = [](std::optional<pl::Value> value, prefs::Host host) {
        // A nullopt value removes the key. Synchronizing afterwards makes the change visible to
        // the next getIdleTime read.
        ASSERT_TRUE(prefs::setValue(dw::ScreensaverManager::kIdleTimeKey, std::move(value),
                                    dw::ScreensaverManager::kScreensaverDomain, prefs::User::current, host)
                        .ok());
        ASSERT_TRUE(
            prefs::synchronize(dw::ScreensaverManager::kScreensaverDomain, prefs::User::current, host).ok());
    };
    // A string holding digits is not an integer, so it reads as 0.
    put(pl::Value("300"), prefs::Host::current);
    EXPECT_EQ(m.getIdleTime(), 0);
    // A real number is not accepted either, even a whole one like 300.0.
    put(pl::Value(300.0), prefs::Host::current);
    EXPECT_EQ(m.getIdleTime(), 0);
    put(std::nullopt, prefs::Host::current);
    // With the current-host value removed, an integer stored for any host still reads as 0, so
    // only the current host's value is consulted.
    put(pl::Value(std::int64_t{120}), prefs::Host::any);
    EXPECT_EQ(m.getIdleTime(), 0);
}

// This runs on the base layout, so the idle time is saved the same way from macOS 14 onward.
TEST_F(SetterTest, UnsavedIdleTimeFails) {
    const auto m = manager();
    ASSERT_TRUE(m.setIdleTime(300).ok());
    auto path = prefs::domainPath(dw::ScreensaverManager::kScreensaverDomain, prefs::User::current,
                                  prefs::Host::current);
    ASSERT_TRUE(path);
    const plat::Bytes saved = fileBytes(*path);
    {
        // The file already exists, yet refusing only creates is enough to fail the save. The save
        // therefore makes a create call, and a refused save must leave the 300 file untouched.
        files::ScopedRefusal refusal(
            files::RefusalRule{.call = files::Call::create, .error = EACCES, .under = path->parent_path()});
        auto result = m.setIdleTime(900);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(described(result.error()),
                  dw::DeskwardError::invalidConfiguration("Failed to save idle time preference").describe());
    }
    EXPECT_EQ(fileBytes(*path), saved);
}

} // namespace
