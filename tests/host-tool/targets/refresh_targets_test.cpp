// Refresh targets and the display functions against machine roots.

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host-tool/commands/refresh_targets.hpp"
#include "platform/json/json.hpp"
#include "support/machine_root.hpp"
#include "targets_fixture.hpp"

namespace cantovela::host_tool {
namespace {

namespace pl = plat::plist;
using testing::TestMachine;
using testing::WallpaperStore;
using namespace testing::targets;
namespace store = testing::store;

// One table row. change edits the layout and the store before the machine is created. expected is
// nullopt when refreshTargets must give nothing at all.
struct TargetsCase {
    const char* name;
    std::function<void(plat::machine::Layout&, WallpaperStore&)> change;
    std::optional<RefreshTargets> expected;
};

// Builds the expected result for the standard two-display layout: the given targets, the idle
// flag, and each display ID mapped to its first Space.
RefreshTargets both(std::set<std::string> targets, bool idle = false) {
    return RefreshTargets{std::move(targets), idle, {{"1", spaceOf(1)}, {"2", spaceOf(2)}}};
}

class RefreshTargetsCases : public ::testing::TestWithParam<TargetsCase> {};

TEST_P(RefreshTargetsCases, FromTheMachineAndTheStore) {
    const TargetsCase& c = GetParam();
    auto layout = plat::machine::Layout::standard(2);
    WallpaperStore s;
    s.allSpacesAndDisplays(extensionEntry());
    c.change(layout, s);
    // The machine is built only after change has run, so it is written with the edited layout.
    TestMachine machine(layout);
    EXPECT_EQ(refreshTargets(s.dictionary()), c.expected);
}

const TargetsCase kTargetsCases[] = {
    {"ExtensionEverywhere", [](auto&, auto&) {}, both({"1", "2"})},
    {"PerSpaceChoice",
     [](auto&, WallpaperStore& s) {
         // The picture is set everywhere, then the extension is set for Space 1 alone, so only
         // display "1" is a target.
         s.allSpacesAndDisplays(kPictureEntry)
             .space(spaceOf(1), extensionEntry())
             .space(spaceOf(2), kPictureEntry);
     },
     both({"1"})},
    {"PerDisplayInSpace",
     [](auto&, WallpaperStore& s) {
         // A per-display entry in Space 2 makes display "2" the only target, with no Space-wide
         // entry.
         s.allSpacesAndDisplays(kPictureEntry)
             .space(spaceOf(2), std::nullopt, {{displayUuid(2), extensionEntry()}});
     },
     both({"2"})},
    {"ScreenSaverOnly",
     [](auto&, WallpaperStore& s) {
         // The extension sits only in the entry's second slot, behind an image slot. The result
         // has no targets and the idle flag set to true.
         s.allSpacesAndDisplays(
             store::entry(store::imageSlot("/Users/user/Pictures/Sea.bmp"), store::slot(extensionId())));
     },
     both({}, true)},
    {"ScreenWithoutUuid", [](plat::machine::Layout& l, auto&) { l.displays[1].display.uuid.reset(); },
     std::nullopt},
    {"ScreenWithoutId", [](plat::machine::Layout& l, auto&) { l.displays[0].display.id.reset(); },
     std::nullopt},
    {"SpacesAbsent", [](plat::machine::Layout& l, auto&) { l.extra["managedDisplaySpaces"] = nullptr; },
     std::nullopt},
    {"SpacesNotAList",
     [](plat::machine::Layout& l, auto&) { l.extra["managedDisplaySpaces"] = plat::json::Value::object(); },
     std::nullopt},
    {"SpacesElementNoDictionary",
     [](plat::machine::Layout& l, auto&) {
         // Appends a string, so one element of the Space list is not a dictionary.
         auto list = l.managedDisplaySpaces();
         list.push_back("monitor");
         l.extra["managedDisplaySpaces"] = list;
     },
     std::nullopt},
    // The second display's key has no Space: nothing, not a partial result.
    {"DisplayWithoutCurrentSpace", [](plat::machine::Layout& l, auto&) { l.displays[1].spaces.clear(); },
     std::nullopt},
    {"DisplayMissingFromSpaces",
     [](plat::machine::Layout& l, auto&) {
         // Removing the second element leaves display 2 without an entry in the Space list.
         auto list = l.managedDisplaySpaces();
         list.erase(1);
         l.extra["managedDisplaySpaces"] = list;
     },
     std::nullopt},
    // One shared "Main" element serves both displays; both can be targets.
    {"SharedMainSpaces",
     [](plat::machine::Layout& l, WallpaperStore& s) {
         // With separate Spaces off, both displays share one Space. Both map to it and both become
         // targets.
         l.separateSpaces = false;
         l.sharedSpaces = {{9, 9, "SHARED-SPACE", 0}};
         s.allSpacesAndDisplays(kPictureEntry).space("SHARED-SPACE", extensionEntry());
     },
     RefreshTargets{{"1", "2"}, false, {{"1", "SHARED-SPACE"}, {"2", "SHARED-SPACE"}}}},
    // A display that is no screen is not among the displays.
    {"DisplayThatIsNoScreen", [](plat::machine::Layout& l, auto&) { l.displays[1].display.isScreen = false; },
     RefreshTargets{{"1"}, false, {{"1", spaceOf(1)}}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefreshTargetsCases, ::testing::ValuesIn(kTargetsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With zero displays the result is nothing, not an empty set of targets.
TEST(RefreshTargets, NoScreensGivesNothing) {
    TestMachine machine(plat::machine::Layout::standard(0));
    WallpaperStore s;
    s.allSpacesAndDisplays(extensionEntry());
    EXPECT_EQ(refreshTargets(s.dictionary()), std::nullopt);
}

TEST(RefreshTargets, ReadsTheMachineAfreshOnEveryCall) {
    TestMachine machine(plat::machine::Layout::standard(2));
    WallpaperStore s;
    s.allSpacesAndDisplays(kPictureEntry).space("OTHER-SPACE", extensionEntry());
    // The extension is set only on OTHER-SPACE, which is not yet current on any display, so no
    // targets result.
    EXPECT_EQ(refreshTargets(s.dictionary()), both({}));

    // Adding OTHER-SPACE to display 1 and making it current makes display "1" a target on the next
    // call. This shows that nothing read earlier is reused.
    machine.layout().displays[0].spaces.push_back({5, 5, "OTHER-SPACE", 0});
    machine.layout().displays[0].currentSpace = 1;
    machine.write();
    EXPECT_EQ(refreshTargets(s.dictionary()),
              (RefreshTargets{{"1"}, false, {{"1", "OTHER-SPACE"}, {"2", spaceOf(2)}}}));
}

TEST(ManagedDisplaySpaces, TheMachinesListOrNothing) {
    TestMachine machine(plat::machine::Layout::standard(2));
    auto list = copyManagedDisplaySpaces();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    const pl::Value* identifier = (*list)[1].find("Display Identifier");
    ASSERT_TRUE(identifier && identifier->asString());
    EXPECT_EQ(*identifier->asString(), displayUuid(2));

    // An empty array yields an empty list rather than nothing.
    machine.layout().extra["managedDisplaySpaces"] = plat::json::Value::array();
    machine.write();
    list = copyManagedDisplaySpaces();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    machine.layout().extra.erase("managedDisplaySpaces");
    // Elements that are numbers instead of dictionaries make the whole list absent.
    machine.layout().extra["managedDisplaySpaces"] = plat::json::Value::array({1, 2});
    machine.write();
    EXPECT_FALSE(copyManagedDisplaySpaces());
}

TEST(DisplayFunctions, IdStringsInSetOrder) {
    EXPECT_EQ(displayIDStrings({}), std::vector<std::string>{});
    // IDs are sorted as numbers, not as text. As text, "4294967295" would come before "69733248".
    EXPECT_EQ(displayIDStrings({4294967295u, 1, 69733248}),
              (std::vector<std::string>{"1", "69733248", "4294967295"}));
}

TEST(DisplayFunctions, SelectedDisplayMatchesTheUuidExactly) {
    plat::machine::Display screen;
    screen.id = 69733248;
    screen.uuid = plat::machine::uuidFromSeed("display 1");
    const std::string upper = screen.uuid->string();

    EXPECT_EQ(selectedDisplayID(screen, {upper}), "69733248");
    EXPECT_EQ(selectedDisplayID(screen, {"other", upper}), "69733248");
    // The UUID match is case-sensitive, so a lower-cased key does not select the display.
    EXPECT_EQ(selectedDisplayID(screen, {store::lowerCaseKey(upper)}), std::nullopt);
    EXPECT_EQ(selectedDisplayID(screen, {}), std::nullopt);

    // A display missing either its ID or its UUID is never selected.
    plat::machine::Display noId = screen;
    noId.id.reset();
    EXPECT_EQ(selectedDisplayID(noId, {upper}), std::nullopt);
    plat::machine::Display noUuid = screen;
    noUuid.uuid.reset();
    EXPECT_EQ(selectedDisplayID(noUuid, {upper}), std::nullopt);
}

TEST(DisplayFunctions, ProviderDisplayReadsTheStoreOfStartInAnySpace) {
    TestMachine machine(plat::machine::Layout::standard(3));
    WallpaperStore s;
    // Display 1 has a display-level extension entry under its UUID, display 2 under a lower-cased
    // key, and display 3 has only the picture.
    s.allSpacesAndDisplays(kPictureEntry)
        .display(displayUuid(1), extensionEntry())
        .display(store::lowerCaseKey(displayUuid(2)), extensionEntry());
    HostToolValues values;
    values.wallpaperStore = s.dictionary();

    auto screens = plat::machine::screens();
    ASSERT_TRUE(screens);
    ASSERT_EQ(screens->size(), 3u);
    EXPECT_EQ(providerDisplayID(values, (*screens)[0]), "1");
    EXPECT_EQ(providerDisplayID(values, (*screens)[1]), "2"); // display keys match ignoring case
    EXPECT_EQ(providerDisplayID(values, (*screens)[2]), std::nullopt);

    // Without a UUID there is nothing to look up in the store, so no ID is returned.
    plat::machine::Display noUuid = (*screens)[0];
    noUuid.uuid.reset();
    EXPECT_EQ(providerDisplayID(values, noUuid), std::nullopt);
}

} // namespace
} // namespace cantovela::host_tool
