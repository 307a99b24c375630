// The reconnect checks: every refusal in order, Low Power last, and the
// exiting wrapper.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host-tool/commands/refresh_targets.hpp"
#include "platform/json/json.hpp"
#include "support/machine_root.hpp"
#include "support/temp_dir.hpp"
#include "targets_fixture.hpp"

namespace cantovela::host_tool {
namespace {

namespace pl = plat::plist;
using testing::TestMachine;
using testing::WallpaperStore;
using namespace testing::targets;
namespace store = testing::store;

// Two displays on their first Spaces; the extension on every display; the
// snapshot is the store as the main application saved it.
class ReconnectMachine {
  public:
    // Builds a two-display machine where the live store has the extension entry on every Space and
    // display. Display 2 also gets its own extension entry inside Space 2, with nullopt passed as
    // the second argument. The snapshot is copied only after both changes, so an untouched machine
    // has matching stores and reconnect may go on.
    ReconnectMachine() : machine_(plat::machine::Layout::standard(2), "reconnect") {
        live_.allSpacesAndDisplays(extensionEntry());
        live_.space(spaceOf(2), std::nullopt, {{displayUuid(2), extensionEntry()}});
        snapshot_ = live_;
    }

    TestMachine& machine() { return machine_; }
    WallpaperStore& live() { return live_; }
    WallpaperStore& snapshot() { return snapshot_; }
    // The snapshot file sits inside the machine root, next to the machine's own files. The after
    // hooks remove or overwrite it at this same path.
    std::filesystem::path snapshotPath() const { return machine_.path() / "snapshot.plist"; }

    // Writes both stores and gives the program's values for
    // "--reconnect <map> <snapshot> [--pause-in-low-power]".
    HostToolValues write(bool pause, std::optional<std::string> mapJson = std::nullopt) {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only return from a
        // void function, and this one returns the values.
        EXPECT_TRUE(live_.install());
        EXPECT_TRUE(snapshot_.writeTo(snapshotPath()));
        // The default map pairs each display ID with that display's first Space, as {"1":"<Space
        // 1>","2":"<Space 2>"}. Cases that test malformed maps pass their own text instead.
        const std::string map =
            mapJson.value_or(R"({"1":")" + spaceOf(1) + R"(","2":")" + spaceOf(2) + R"("})");
        HostToolValues values;
        values.extensionIdentifier = extensionId();
        // The order matches the command line: the map is the second argument and the snapshot the
        // third. reconnectInputs reads the snapshot path from that third slot.
        values.arguments = {"--reconnect", map, snapshotPath().string()};
        if (pause) values.arguments.emplace_back("--pause-in-low-power");
        // Each of the next fields is derived from the one before: flags from the arguments, the
        // command from the flags, then the display IDs from the decoded map. They must be filled
        // in this order.
        values.flags = recognizeCommandFlags(values.arguments);
        values.command = commandOf(values.flags);
        values.savedSpaceMap = decodeSavedSpaceMap(map);
        values.savedDisplayIDs = savedDisplayIDsOf(values.savedSpaceMap);
        // Dereferences the optional index path, so the live store's path must exist in the machine
        // root by the time write runs.
        values.wallpaperStoreURL = *WallpaperStore::indexPath();
        return values;
    }

  private:
    TestMachine machine_;
    WallpaperStore live_;
    WallpaperStore snapshot_;
};

// Holds one table row. change runs before the files exist and may replace the map text. after runs
// once write has produced the files, so it can delete or corrupt them. refusal is the expected
// message, or nullopt when reconnect may go on.
struct ReconnectCase {
    const char* name;
    bool pause;
    // Changes the machine and stores before they are written; may give the
    // reconnect map text.
    std::function<std::optional<std::string>(ReconnectMachine&)> change;
    // Changes after the files are written.
    std::function<void(ReconnectMachine&)> after;
    std::optional<std::string_view> refusal;
};

// A change that alters nothing and keeps the default map text.
auto none() {
    return [](ReconnectMachine&) -> std::optional<std::string> { return std::nullopt; };
}
// Applies f to the machine layout and rewrites the machine files so the reconnect checks read the
// edit. It returns nullopt to keep the default map.
template <class F> auto layoutChange(F f) {
    return [f](ReconnectMachine& m) -> std::optional<std::string> {
        f(m.machine().layout());
        m.machine().write();
        return std::nullopt;
    };
}

class ReconnectCases : public ::testing::TestWithParam<ReconnectCase> {};

// Each case runs change, then write, then after, and compares reconnectRefusal's result with the
// expected refusal.
TEST_P(ReconnectCases, RefusesOrGoesOn) {
    const ReconnectCase& c = GetParam();
    ReconnectMachine m;
    const auto map = c.change(m);
    HostToolValues values = m.write(c.pause, map);
    // Rows that give {} leave after empty, so it is called only when set.
    if (c.after) c.after(m);
    EXPECT_EQ(reconnectRefusal(reconnectInputs(values)), c.refusal);
}

const ReconnectCase kReconnectCases[] = {
    {"Unchanged", false, none(), {}, std::nullopt},
    {"PauseWithLowPowerOff", true, none(), {}, std::nullopt},
    {"LowPowerOnWithoutPause", false, layoutChange([](auto& l) { l.lowPowerMode = true; }), {}, std::nullopt},
    {"LowPowerOnWithPause",
     true,
     layoutChange([](auto& l) { l.lowPowerMode = true; }),
     {},
     kReconnectLowPowerMessage},
    // The pause is tested last: a changed wallpaper gives the change message.
    {"LowPowerOnAndWallpaperChanged",
     true,
     [](ReconnectMachine& m) -> std::optional<std::string> {
         // Low Power is on and the wallpaper differs from the snapshot at the same time. The
         // expected change message shows that the wallpaper checks run before the Low Power check.
         m.machine().layout().lowPowerMode = true;
         m.machine().write();
         m.live().allSpacesAndDisplays(kPictureEntry);
         return std::nullopt;
     },
     {},
     kReconnectChangedMessage},
    {"MapNotAnObjectOfStrings",
     false,
     [](auto&) -> std::optional<std::string> { return R"({"1": 5})"; },
     {},
     kReconnectChangedMessage},
    {"MapNotJson",
     false,
     [](auto&) -> std::optional<std::string> { return "{"; },
     {},
     kReconnectChangedMessage},
    {"SnapshotMissing", false, none(), [](ReconnectMachine& m) { std::filesystem::remove(m.snapshotPath()); },
     kReconnectChangedMessage},
    {"SnapshotNotAPropertyList", false, none(),
     [](ReconnectMachine&) {
         // Overwrites the snapshot, at a path relative to the machine root, with two bytes that
         // form no property list. An empty string from writeAt means the write succeeded.
         ASSERT_EQ(writeAt("/snapshot.plist", plat::Bytes{'n', 'o'}), "");
     },
     kReconnectChangedMessage},
    {"SnapshotNotADictionary", false, none(),
     [](ReconnectMachine& m) {
         // A well-formed binary property list whose root is an array rather than a dictionary.
         auto bytes = pl::write(pl::Value(pl::Array{}), pl::Format::binary);
         ASSERT_TRUE(plat::files::writeFileAtomically(m.snapshotPath(), *bytes));
     },
     kReconnectChangedMessage},
    {"SnapshotWithoutTheExtension",
     false,
     [](ReconnectMachine& m) -> std::optional<std::string> {
         // Both stores get the picture entry everywhere, so they still agree with each other. The
         // change message is still expected, showing that agreement alone is not enough: the
         // snapshot must contain the extension.
         m.snapshot().allSpacesAndDisplays(kPictureEntry);
         m.live().allSpacesAndDisplays(kPictureEntry);
         return std::nullopt;
     },
     {},
     kReconnectChangedMessage},
    {"LiveStoreMissing", false, none(),
     [](ReconnectMachine&) { std::filesystem::remove(*WallpaperStore::indexPath()); },
     kReconnectChangedMessage},
    {"LiveStoreNotAPropertyList", false, none(),
     [](ReconnectMachine&) {
         // Replaces the live index with a short byte run that is not a complete property list.
         ASSERT_EQ(writeAt(WallpaperStore::kIndexMacPath, plat::Bytes{'b', 'p', 'l', 'i', 's', 't'}), "");
     },
     kReconnectChangedMessage},
    {"EntryChanged",
     false,
     [](ReconnectMachine& m) -> std::optional<std::string> {
         // Only display 2's entry inside Space 2 changes, from the extension to the picture.
         m.live().space(spaceOf(2), std::nullopt, {{displayUuid(2), kPictureEntry}});
         return std::nullopt;
     },
     {},
     kReconnectChangedMessage},
    // The same content in force from another place of the store.
    {"EntryMoved",
     false,
     [](ReconnectMachine& m) -> std::optional<std::string> {
         // Adds a display-level extension entry for display 1, leaving the Space-level entries as
         // they are. The same content now in force from another place still counts as a change.
         m.live().display(displayUuid(1), extensionEntry());
         return std::nullopt;
     },
     {},
     kReconnectChangedMessage},
    {"DisplayGone",
     false,
     layoutChange([](auto& l) { l.displays.pop_back(); }),
     {},
     kReconnectChangedMessage},
    {"DisplayInactive",
     false,
     layoutChange([](auto& l) { l.displays[1].display.isActive = false; }),
     {},
     kReconnectChangedMessage},
    {"DisplayWithoutUuid",
     false,
     layoutChange([](auto& l) { l.displays[1].display.uuid.reset(); }),
     {},
     kReconnectChangedMessage},
    {"SpaceChanged",
     false,
     layoutChange([](auto& l) {
         // Display 1 gets a second Space and makes it current. Its current Space no longer equals
         // the Space the map saved for display "1".
         l.displays[0].spaces.push_back({7, 7, "ANOTHER-SPACE", 0});
         l.displays[0].currentSpace = 1;
     }),
     {},
     kReconnectChangedMessage},
    {"SpacesAbsent",
     false,
     layoutChange([](auto& l) { l.extra["managedDisplaySpaces"] = nullptr; }),
     {},
     kReconnectChangedMessage},
    {"SpacesNotDictionaries",
     false,
     layoutChange([](auto& l) { l.extra["managedDisplaySpaces"] = plat::json::Value::array({"a"}); }),
     {},
     kReconnectChangedMessage},
};

// Names each instance after its row's name, so failures point at the case.
INSTANTIATE_TEST_SUITE_P(Cases, ReconnectCases, ::testing::ValuesIn(kReconnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReconnectInputs, TakesTheSnapshotFromTheThirdArgument) {
    HostToolValues values;
    values.arguments = {"--reconnect", "{}", "saved/snapshot.plist", "--pause-in-low-power"};
    values.flags = recognizeCommandFlags(values.arguments);
    values.wallpaperStoreURL = "/somewhere/Index.plist";
    values.extensionIdentifier = "ext";
    const auto inputs = reconnectInputs(values);
    ASSERT_TRUE(inputs.snapshotPath);
    // A relative snapshot argument is resolved against the current working folder.
    EXPECT_EQ(*inputs.snapshotPath, std::filesystem::current_path() / "saved" / "snapshot.plist");
    EXPECT_TRUE(inputs.pauseInLowPower);
    EXPECT_EQ(inputs.wallpaperStorePath, "/somewhere/Index.plist");
    EXPECT_EQ(inputs.extensionIdentifier, "ext");

    // Keeping only the first two arguments drops the snapshot argument, which leaves snapshotPath
    // empty.
    values.arguments.resize(2);
    EXPECT_FALSE(reconnectInputs(values).snapshotPath);
}

// SNAPSHOT is a path of this machine: outside the machine root it is read
// where it is, a relative one against the working folder.
TEST(ReconnectInputs, ASnapshotOutsideTheRootIsReadWhereItIs) {
    ReconnectMachine m;
    HostToolValues values = m.write(false);
    testing::TempDir outside("reconnect-outside");
    // The snapshot is moved out of the machine root and named by absolute path. It still matches,
    // so it is read at that exact place.
    std::filesystem::rename(m.snapshotPath(), outside / "snapshot.plist");
    values.arguments[2] = (outside / "snapshot.plist").string();
    EXPECT_EQ(reconnectRefusal(reconnectInputs(values)), std::nullopt);

    // Changes the working folder for this scope and restores it in the destructor. The restore
    // happens even when an expectation fails, so later tests keep the original folder.
    struct WorkingFolder {
        std::filesystem::path saved = std::filesystem::current_path();
        explicit WorkingFolder(const std::filesystem::path& to) { std::filesystem::current_path(to); }
        ~WorkingFolder() { std::filesystem::current_path(saved); }
    } working(outside.path());
    values.arguments[2] = "snapshot.plist";
    EXPECT_EQ(reconnectRefusal(reconnectInputs(values)), std::nullopt);
}

TEST(LiveDisplays, ActiveDisplaysWithAUuidOnly) {
    // Display 2 is inactive, display 3 has no UUID, display 4 is not a screen, and 99 is not on
    // the machine. Only 1 and 4 are kept, each keyed by its ID string.
    auto layout = plat::machine::Layout::standard(4);
    layout.displays[1].display.isActive = false;
    layout.displays[2].display.uuid.reset();
    layout.displays[3].display.isScreen = false; // still a display
    TestMachine machine(layout);
    EXPECT_EQ(liveDisplaysTable({1, 2, 3, 4, 99}),
              (WallpaperSelection::DisplaysTable{{"1", displayUuid(1)}, {"4", displayUuid(4)}}));
}

// The wrapper: the message and status 1, nothing else on standard error.
TEST(ValidateReconnectDeathTest, RefusalWritesTheMessageAndExits) {
    // Under the threadsafe style, gtest re-runs the test binary to produce the death test's child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ReconnectMachine m;
    m.live().allSpacesAndDisplays(kPictureEntry);
    HostToolValues values = m.write(true);
    // The anchors allow nothing on standard error except this single line.
    EXPECT_EXIT(validateReconnect(values), ::testing::ExitedWithCode(1),
                "^Active wallpaper changed before reconnect\\.\n$");
}

TEST(ValidateReconnectDeathTest, LowPowerWritesItsMessageAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ReconnectMachine m;
    // Only Low Power is on and the pause flag is given, so Low Power is the single refusal.
    m.machine().layout().lowPowerMode = true;
    m.machine().write();
    HostToolValues values = m.write(true);
    EXPECT_EXIT(validateReconnect(values), ::testing::ExitedWithCode(1),
                "^Wallpaper reconnect paused by Low Power Mode\\.\n$");
}

// A refusal ends the process; here it ends only the child the death test
// runs, so it fails this test alone. The child marks a return with a status
// the program never exits with, so an exit of its own (0, 1 or 2) fails too.
TEST(ValidateReconnectDeathTest, ReturnsWhenTheReconnectMayGoOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr int kReturned = 42;
    ReconnectMachine m;
    HostToolValues values = m.write(true);
    // Checks in the parent that no refusal is expected, so the death test below checks only that
    // the wrapper returns.
    EXPECT_EQ(reconnectRefusal(reconnectInputs(values)), std::nullopt);
    EXPECT_EXIT(
        {
            validateReconnect(values);
            std::_Exit(kReturned);
        },
        ::testing::ExitedWithCode(kReturned), "^$");
}

} // namespace
} // namespace cantovela::host_tool
