// The screen saver in force: the container entry and the places in it that
// give a name, the readers over the native space tree, the check after a
// write, and the "moduleDict" preference before macOS 14.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "deskward/index_fixture.hpp"
#include "deskward/screens.hpp"
#include "deskward/screensaver_index_names.hpp"
#include "deskward/screensaver_manager.hpp"
#include "platform/preferences/preferences.hpp"
#include "support/wallpaper_store.hpp"

namespace dw = deskward;
namespace pl = plat::plist;
namespace pm = plat::machine;
namespace prefs = plat::preferences;
namespace st = cantovela::testing::store;
using cantovela::testing::DeskwardMachine;
using cantovela::testing::WallpaperStore;

namespace {

constexpr const char* kSaverProvider = "com.apple.wallpaper.choice.screen-saver";
constexpr const char* kImageProvider = "com.apple.wallpaper.choice.image";
constexpr const char* kAerialsProvider = "com.apple.wallpaper.choice.aerials";

// A screen-saver slot value naming the module.
pl::Dictionary saver(const std::string& module) {
    return st::slot(kSaverProvider, cantovela::testing::screensaverConfiguration(module));
}
// A slot value whose first choice has this provider and configuration.
pl::Dictionary choiceSlot(const std::string& provider, plat::Bytes configuration = {}) {
    return st::slot(provider, std::move(configuration));
}
// A slot value with "Provider" on the slot value itself.
pl::Dictionary withOwnProvider(pl::Dictionary slot, const std::string& provider) {
    slot.set("Provider", pl::Value(provider));
    return slot;
}
pl::Dictionary idle(pl::Dictionary slot) {
    return st::entry(std::nullopt, std::move(slot));
}
pl::Dictionary linked(pl::Dictionary slot) {
    return st::entry(std::nullopt, std::nullopt, std::move(slot));
}

std::string seeded(const std::string& seed) {
    return pm::uuidFromSeed(seed).string();
}

// Two displays side by side: the first with three spaces (the second
// current), the second with one.
pm::Layout twoDisplays() {
    pm::Layout layout = pm::Layout::standard(2);
    layout.displays[0].spaces = {
        {1, 1, seeded("left 1"), 0}, {2, 2, seeded("left 2"), 0}, {3, 3, seeded("left 3"), 0}};
    layout.displays[0].currentSpace = 1;
    layout.displays[1].spaces = {{4, 4, seeded("right 1"), 0}};
    return layout;
}

class ReadersTest : public ::testing::Test {
  protected:
    explicit ReadersTest(pm::Layout layout = twoDisplays()) : machine_(std::move(layout)) {}

    const pm::Layout& layout() { return machine_.machine().layout(); }
    std::string displayUUID(std::size_t i) { return layout().displays[i].display.uuid->string(); }
    std::string spaceUUID(std::size_t display, std::size_t space) {
        return layout().displays[display].spaces[space].uuid;
    }

    void install(const WallpaperStore& store) { ASSERT_TRUE(store.install().ok()); }

    DeskwardMachine machine_;
    const dw::ScreensaverManager manager_;
};

// ---- Container and place order --------------------------------------------------------------

TEST_F(ReadersTest, ContainerAndPlaceOrder) {
    // The first two spaces of the left display and both display UUIDs. The rows pass these as the
    // asked space or as keys under "Displays".
    const std::string s1 = spaceUUID(0, 0);
    const std::string s2 = spaceUUID(0, 1);
    const std::string d1 = displayUUID(0);
    const std::string d2 = displayUUID(1);
    // These UUIDs belong to no connected display. Rows that need ascending order among unknown
    // keys rely on "0A…" sorting before "0B…".
    const std::string unknownA = "0A000000-0000-4000-8000-000000000000";
    const std::string unknownB = "0B000000-0000-4000-8000-000000000000";
    // A screen-saver choice with no configuration decodes to no name. Rows use it to make
    // "AllSpacesAndDisplays" unusable, so the reader moves on to later places.
    const auto notUsable = [] { return idle(choiceSlot(kSaverProvider)); };
    // The space's record itself as the container (its own slots, not "Default").
    const auto direct = [&](WallpaperStore& s, pl::Dictionary record) {
        // Stores the record as the space's whole value under "Spaces". The row then tests the
        // order inside one entry: idle, linked, "Default", then "Displays".
        s.spaceValue(s1, pl::Value(std::move(record)));
    };

    // `asked` is the space UUID handed to `activeScreensaverName`, and the empty string asks for
    // the default space. An empty `expected` means the reader gives no name at all.
    struct Row {
        const char* what;
        std::function<void(WallpaperStore&)> build;
        std::string asked;
        std::optional<std::string> expected;
    };
    // The rows cover the places in this order: a usable "AllSpacesAndDisplays", the asked space,
    // the default space under the empty key, then "SystemDefault". Within one entry the order is
    // idle, linked, the entry's "Default", and then its displays.
    const std::vector<Row> rows = {
        {"all spaces: configured idle wins over the space",
         [&](WallpaperStore& s) {
             // "Aurora" under all spaces beats "Other" on s1, because a usable all-spaces entry is
             // read before the space's own entry.
             s.allSpacesAndDisplays(idle(saver("Aurora"))).space(s1, idle(saver("Other")));
         },
         s1, "Aurora"},
        {"all spaces: for the default space too",
         [&](WallpaperStore& s) {
             s.allSpacesAndDisplays(idle(saver("Aurora"))).space(s1, idle(saver("Other")));
         },
         "", "Aurora"},
        {"all spaces: classic Mac without configuration",
         [&](WallpaperStore& s) {
             // The classic Mac provider gives the fixed name "Classic Mac" even though its choice
             // has no configuration to decode.
             s.allSpacesAndDisplays(idle(choiceSlot(std::string(dw::kClassicMacProvider))))
                 .space(s1, idle(saver("Other")));
         },
         s1, "Classic Mac"},
        {"all spaces: usable through its linked slot",
         [&](WallpaperStore& s) {
             // The idle slot here has nothing to decode, but the linked slot names "Linked". The
             // all-spaces entry is therefore still usable and still wins over s1.
             s.allSpacesAndDisplays(st::entry(std::nullopt, choiceSlot(kSaverProvider), saver("Linked")))
                 .space(s1, idle(saver("Other")));
         },
         s1, "Linked"},
        {"all spaces: automatic from an image provider",
         [&](WallpaperStore& s) {
             // A linked image-provider slot is expected to give "Automatic". That answer beats
             // s1's own "Other".
             s.linked(st::imageSlot("/Library/Desktop Pictures/Hills.heic")).space(s1, idle(saver("Other")));
         },
         s1, "Automatic"},
        {"not usable: the space's entry",
         [&](WallpaperStore& s) { s.allSpacesAndDisplays(notUsable()).space(s1, idle(saver("Other"))); }, s1,
         "Other"},
        {"the default space's entry when the space has none",
         [&](WallpaperStore& s) { s.space("", idle(saver("Fallback"))).space(s2, idle(saver("Other"))); }, s1,
         "Fallback"},
        {"the default space asked by the empty key",
         [&](WallpaperStore& s) { s.space("", idle(saver("Fallback"))); }, "", "Fallback"},
        {"a chosen space without a name does not fall back",
         [&](WallpaperStore& s) {
             // s1 is present but its entry names nothing. The expected empty answer shows that a
             // chosen space stops the search: neither the default space nor "SystemDefault" is
             // consulted.
             s.space(s1, std::nullopt)
                 .space("", idle(saver("Fallback")))
                 .systemDefault(idle(saver("System")));
         },
         s1, std::nullopt},
        {"a default space without a name does not fall back",
         [&](WallpaperStore& s) { s.space("", std::nullopt).systemDefault(idle(saver("System"))); }, s1,
         std::nullopt},
        {"a space that is no dictionary: the default space",
         [&](WallpaperStore& s) { s.spaceValue(s1, pl::Value("x")).space("", idle(saver("Fallback"))); }, s1,
         "Fallback"},
        {"no spaces: system default",
         [&](WallpaperStore& s) { s.allSpacesAndDisplays(notUsable()).systemDefault(idle(saver("System"))); },
         s1, "System"},
        {"empty spaces: system default",
         [&](WallpaperStore& s) { s.set("Spaces", pl::Dictionary{}).systemDefault(idle(saver("System"))); },
         s1, "System"},
        {"nothing applies", [&](WallpaperStore& s) { s.allSpacesAndDisplays(notUsable()); }, s1,
         std::nullopt},
        {"idle before linked",
         [&](WallpaperStore& s) { direct(s, st::entry(std::nullopt, saver("Idle"), saver("Linked"))); }, s1,
         "Idle"},
        {"idle: classic Mac before its configuration",
         [&](WallpaperStore& s) {
             // The classic Mac provider wins even though the choice carries a decodable "Aurora"
             // configuration. The provider is checked before decoding.
             direct(s, idle(choiceSlot(std::string(dw::kClassicMacProvider),
                                       cantovela::testing::screensaverConfiguration("Aurora"))));
         },
         s1, "Classic Mac"},
        {"linked image provider: automatic",
         [&](WallpaperStore& s) { direct(s, linked(st::imageSlot("/Library/Desktop Pictures/A.heic"))); }, s1,
         "Automatic"},
        {"linked dynamic provider: automatic",
         [&](WallpaperStore& s) { direct(s, linked(choiceSlot("com.apple.wallpaper.choice.dynamic"))); }, s1,
         "Automatic"},
        {"linked aerials (a screen-saver provider): the decoded name",
         [&](WallpaperStore& s) {
             // Aerials counts as a screen-saver provider, so its configuration is decoded and the
             // answer is not "Automatic".
             direct(s, linked(choiceSlot(kAerialsProvider,
                                         cantovela::testing::screensaverConfiguration("Aurora"))));
         },
         s1, "Aurora"},
        {"linked other provider: the decoded name",
         [&](WallpaperStore& s) {
             direct(s, linked(choiceSlot("com.example.saver",
                                         cantovela::testing::screensaverConfiguration("Drift"))));
         },
         s1, "Drift"},
        {"linked undecodable configuration: no name",
         [&](WallpaperStore& s) {
             // Undecodable bytes give no name. Since the record is the space's own, the search
             // stops there and does not go on.
             direct(s, linked(choiceSlot(kSaverProvider, plat::Bytes{1, 2, 3})));
         },
         s1, std::nullopt},
        {"default idle", [&](WallpaperStore& s) { s.spaceDefault(s1, idle(saver("Default"))); }, s1,
         "Default"},
        {"default idle: classic Mac",
         [&](WallpaperStore& s) {
             s.spaceDefault(s1, idle(choiceSlot(std::string(dw::kClassicMacProvider))));
         },
         s1, "Classic Mac"},
        {"default linked: the decoded name, image provider or not",
         [&](WallpaperStore& s) {
             // Inside an entry's "Default", a linked slot gives its decoded name even under an
             // image provider. This differs from the space's own linked slot, which gives
             // "Automatic".
             s.spaceDefault(
                 s1, linked(choiceSlot(kImageProvider, cantovela::testing::screensaverConfiguration("Lk"))));
         },
         s1, "Lk"},
        {"default linked: dynamic desktop from its own provider",
         [&](WallpaperStore& s) {
             // No configuration is present here, so the slot's own "Provider" (the Neptune one)
             // answers with "Dynamic Desktop".
             s.spaceDefault(
                 s1, linked(withOwnProvider(choiceSlot(kImageProvider), std::string(dw::kNeptuneProvider))));
         },
         s1, "Dynamic Desktop"},
        {"default linked: its configuration before its own provider",
         [&](WallpaperStore& s) {
             // Both a decodable configuration and an own provider are present. The decoded "Lk"
             // wins.
             s.spaceDefault(s1, linked(withOwnProvider(saver("Lk"), std::string(dw::kNeptuneProvider))));
         },
         s1, "Lk"},
        {"space idle before default",
         [&](WallpaperStore& s) {
             // The record holds its own idle slot plus a "Default" entry. The own slot is read
             // first, so the answer is "Own".
             pl::Dictionary record = idle(saver("Own"));
             record.set("Default", pl::Value(idle(saver("Default"))));
             direct(s, std::move(record));
         },
         s1, "Own"},
        {"a linked image provider in the default entry is not automatic",
         [&](WallpaperStore& s) {
             // In the "Default" entry, a linked image slot with nothing to decode gives no name,
             // not "Automatic".
             s.spaceDefault(s1, linked(st::imageSlot("/Library/Desktop Pictures/A.heic")));
         },
         s1, std::nullopt},
        {"a display keyed Main is never consulted",
         [&](WallpaperStore& s) {
             // The display key "Main" is skipped. With no other display entry, the answer is
             // empty.
             s.space(s1, std::nullopt, {{"Main", idle(saver("Main"))}});
         },
         s1, std::nullopt},
        {"a display entry's idle",
         [&](WallpaperStore& s) {
             // "Main" is still skipped, and d1's idle slot answers instead.
             s.space(s1, std::nullopt, {{"Main", idle(saver("Main"))}, {d1, idle(saver("D1"))}});
         },
         s1, "D1"},
        {"a display entry's linked configuration",
         [&](WallpaperStore& s) {
             s.space(s1, std::nullopt, {{d1, linked(saver("D1 linked"))}});
         },
         s1, "D1 linked"},
        {"a display entry's linked provider: dynamic desktop",
         [&](WallpaperStore& s) {
             s.space(s1, std::nullopt,
                     {{d1, linked(withOwnProvider(choiceSlot(kImageProvider),
                                                  std::string(dw::kNeptuneProvider)))}});
         },
         s1, "Dynamic Desktop"},
        {"connected displays first, in the dictionary's order",
         [&](WallpaperStore& s) {
             // Connected displays are read first, in the dictionary's order. d2 is listed before
             // d1, so "D2" answers, and unknownA is not reached even though it is listed first.
             s.space(s1, std::nullopt,
                     {{unknownA, idle(saver("A"))}, {d2, idle(saver("D2"))}, {d1, idle(saver("D1"))}});
         },
         s1, "D2"},
        {"then the other displays ascending",
         [&](WallpaperStore& s) {
             // d2 is connected but unusable. The unknown keys then go in ascending order, and
             // "0A…" sorts before "0B…", so "A" answers.
             s.space(s1, std::nullopt,
                     {{unknownB, idle(saver("B"))},
                      {d2, idle(choiceSlot(kSaverProvider))},
                      {unknownA, idle(saver("A"))}});
         },
         s1, "A"},
        {"a connected display stored in lower case counts among the others",
         [&](WallpaperStore& s) {
             // The lower-cased key no longer matches the connected UUID, so it is ranked only
             // among the other keys. There the test expects unknownA to come first.
             s.space(s1, std::nullopt,
                     {{st::lowerCaseKey(d1), idle(saver("lower"))}, {unknownA, idle(saver("A"))}});
         },
         s1, "A"},
        {"a display entry that is no dictionary is passed",
         [&](WallpaperStore& s) {
             // d1's value is text and unknownA's "Idle" is text, so both are passed over.
             // unknownB's slot answers.
             pl::Dictionary displays{{d1, pl::Value("x")},
                                     {unknownA, pl::Dictionary{{"Idle", pl::Value("x")}}},
                                     {unknownB, idle(saver("B"))}};
             direct(s, pl::Dictionary{{"Displays", std::move(displays)}});
         },
         s1, "B"},
    };
    // Each row builds a fresh store and installs it over the index. SCOPED_TRACE labels any
    // failure with the row's title.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WallpaperStore store;
        row.build(store);
        install(store);
        EXPECT_EQ(manager_.activeScreensaverName(row.asked), row.expected);
    }
}

TEST_F(ReadersTest, AnUnreadableOrMissingIndexGivesNoName) {
    // No index file has been installed yet, so there is no name.
    EXPECT_EQ(manager_.activeScreensaverName(""), std::nullopt) << "no index";
    const auto path = cantovela::testing::wallpaperIndexPath();
    // The index's directory does not exist yet and must be made before the file can be written.
    ASSERT_TRUE(plat::files::createDirectory(path.parent_path()).ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(path, plat::asBytes(std::string_view("not a plist"))).ok());
    EXPECT_EQ(manager_.activeScreensaverName(""), std::nullopt);
    // When the index cannot be parsed, the list reader gives an empty list and the per-screen
    // reader gives nothing.
    EXPECT_TRUE(manager_.getActiveScreensavers().empty());
    EXPECT_FALSE(manager_.getActiveScreensaver(std::nullopt));
    // A well-formed plist whose root is an array is also rejected.
    ASSERT_TRUE(plat::files::writeFileAtomically(path, st::plistBytes(pl::Value(pl::Array{}))).ok());
    EXPECT_EQ(manager_.activeScreensaverName(""), std::nullopt) << "an index that is no dictionary";
}

TEST_F(ReadersTest, EachCallReadsTheIndexAnew) {
    install(WallpaperStore().allSpacesAndDisplays(idle(saver("First"))));
    EXPECT_EQ(manager_.activeScreensaverName(""), "First");
    // The second install replaces the file, and the very next read sees it. The manager keeps no
    // cached copy between calls.
    install(WallpaperStore().allSpacesAndDisplays(idle(saver("Second"))));
    EXPECT_EQ(manager_.activeScreensaverName(""), "Second");
    EXPECT_EQ(manager_.getActiveScreensavers(), (std::vector<std::string>{"Second"}));
}

// ---- Over the native space tree ---------------------------------------------------------------

TEST_F(ReadersTest, ActiveScreensaverOfAScreenOrOfTheFirstCurrentSpace) {
    // The two displays of the default layout appear as two screens, in layout order.
    const auto screens = dw::allScreens();
    ASSERT_EQ(screens.size(), 2u);
    // Current spaces: left 2 and right 1.
    install(WallpaperStore()
                .space(spaceUUID(0, 0), idle(saver("Left one")))
                .space(spaceUUID(0, 1), idle(saver("Left two")))
                .space(spaceUUID(1, 0), idle(saver("Right"))));

    // With no screen, the first display's current space is read, here left 2. The last field
    // carries a screen identifier only when a screen was asked for.
    EXPECT_EQ(manager_.getActiveScreensaver(std::nullopt),
              (dw::ScreensaverInfo{"Left two", "Left two", std::nullopt, std::nullopt}));
    EXPECT_EQ(manager_.getActiveScreensaver(screens[0]),
              (dw::ScreensaverInfo{"Left two", "Left two", std::nullopt, dw::ScreenIdentifier{1}}));
    EXPECT_EQ(manager_.getActiveScreensaver(screens[1]),
              (dw::ScreensaverInfo{"Right", "Right", std::nullopt, dw::ScreenIdentifier{2}}));

    // The first monitor's current space has no name: the next monitor's.
    install(WallpaperStore()
                .space(spaceUUID(0, 0), idle(saver("Left one")))
                .space(spaceUUID(1, 0), idle(saver("Right"))));
    // Left 2 now has no entry, so the search moves to the next monitor's current space, right 1.
    EXPECT_EQ(manager_.getActiveScreensaver(std::nullopt),
              (dw::ScreensaverInfo{"Right", "Right", std::nullopt, std::nullopt}));
    // When a screen is named, only its own current space is consulted. There is no move to other
    // monitors.
    EXPECT_FALSE(manager_.getActiveScreensaver(screens[0])) << "only the screen's current space counts";

    // A screen the machine does not know has no display UUID.
    pm::Display stranger;
    // Id 77 matches no display of the layout. No display UUID is found, so no answer is given.
    stranger.id = 77;
    stranger.name = "Stranger";
    EXPECT_FALSE(manager_.getActiveScreensaver(dw::Screen(stranger)));
    // A screen without a number: every monitor, and no screen in the answer.
    pm::Display unnumbered;
    // A screen with no id set is handled like no screen: every monitor is tried, and the answer
    // names no screen.
    unnumbered.name = "No number";
    EXPECT_EQ(manager_.getActiveScreensaver(dw::Screen(unnumbered)),
              (dw::ScreensaverInfo{"Right", "Right", std::nullopt, std::nullopt}));
}

class SharedSpacesReadersTest : public ReadersTest {
  protected:
    // With separate spaces off, both displays share one list of spaces.
    static pm::Layout sharedSpaces() {
        pm::Layout layout = pm::Layout::standard(2);
        layout.separateSpaces = false;
        layout.sharedSpaces = {{1, 1, seeded("shared 1"), 0}, {2, 2, seeded("shared 2"), 0}};
        return layout;
    }
    SharedSpacesReadersTest() : ReadersTest(sharedSpaces()) {}
};

TEST_F(SharedSpacesReadersTest, AScreenNotAmongTheMonitorsHasNone) {
    const auto screens = dw::allScreens();
    ASSERT_EQ(screens.size(), 2u);
    install(WallpaperStore().allSpacesAndDisplays(idle(saver("Everywhere"))));
    // The one monitor "Main" stands for the main screen's display.
    EXPECT_EQ(manager_.getActiveScreensaver(screens[0]),
              (dw::ScreensaverInfo{"Everywhere", "Everywhere", std::nullopt, dw::ScreenIdentifier{1}}));
    // Only the main screen maps to the single monitor, so the second screen gets nothing.
    EXPECT_FALSE(manager_.getActiveScreensaver(screens[1]));
    EXPECT_EQ(manager_.getActiveScreensaver(std::nullopt),
              (dw::ScreensaverInfo{"Everywhere", "Everywhere", std::nullopt, std::nullopt}));
    // The display number here is the monitor's, so 1 exists and 2 does not.
    EXPECT_TRUE(manager_.displayHasScreensaver("Everywhere", 1));
    EXPECT_FALSE(manager_.displayHasScreensaver("Everywhere", 2)) << "no monitor numbered 2";
}

TEST_F(ReadersTest, ActiveScreensaversEachOnceAscending) {
    // Three spaces name "Zeta" and one names "Alpha".
    install(WallpaperStore()
                .space(spaceUUID(0, 0), idle(saver("Zeta")))
                .space(spaceUUID(0, 1), idle(saver("Zeta")))
                .space(spaceUUID(0, 2), idle(saver("Zeta")))
                .space(spaceUUID(1, 0), idle(saver("Alpha"))));
    // Each name is expected once, in ascending order, so "Alpha" comes before "Zeta".
    EXPECT_EQ(manager_.getActiveScreensavers(), (std::vector<std::string>{"Alpha", "Zeta"}));

    // A space without a name is left out; the default space is not a space of the tree.
    install(WallpaperStore()
                .space(spaceUUID(0, 0), idle(saver("Mid")))
                .space(spaceUUID(0, 1), std::nullopt)
                .space("", idle(saver("Unused"))));
    // Left 2 has an entry that names nothing and is left out. Left 3 and right 1 have no entry, so
    // they take the default space's "Unused". The list is then sorted.
    EXPECT_EQ(manager_.getActiveScreensavers(), (std::vector<std::string>{"Mid", "Unused"}))
        << "spaces without their own entry take the default space's";
    // Only left 1 names anything, and there is no default entry, so the other spaces add nothing.
    install(WallpaperStore().space(spaceUUID(0, 0), idle(saver("Only"))));
    EXPECT_EQ(manager_.getActiveScreensavers(), (std::vector<std::string>{"Only"}));
}

TEST_F(ReadersTest, VerifyPerTarget) {
    using Target = dw::ScreensaverTarget;
    // Left 3 has an entry that names nothing, so no target that points at it can match.
    install(WallpaperStore()
                .space(spaceUUID(0, 0), idle(saver("Left")))
                .space(spaceUUID(0, 1), idle(saver("Middle")))
                .space(spaceUUID(0, 2), std::nullopt)
                .space(spaceUUID(1, 0), idle(saver("Right"))));
    struct Row {
        std::string module;
        Target target;
        bool expected;
    };
    // A display target matches any space on that display, not only the current one, so "Left" on
    // display 1 is true. Display numbers start at 1, so 0 and 3 fail. Names are case-sensitive. A
    // display-space target uses the space's own number from the layout, not its position: right 1
    // is numbered 4, so (2, 4) matches and (2, 1) does not.
    const std::vector<Row> rows = {
        {"Left", Target::display(1), true},
        {"Middle", Target::display(1), true},
        {"Right", Target::display(1), false},
        {"Right", Target::display(2), true},
        {"Left", Target::display(3), false},
        {"Left", Target::display(0), false},
        {"Left", Target::space(spaceUUID(0, 0)), true},
        {"left", Target::space(spaceUUID(0, 0)), false},
        {"Left", Target::space(spaceUUID(0, 1)), false},
        {"Left", Target::space(spaceUUID(0, 2)), false},
        {"Left", Target::space(""), false},
        {"Middle", Target::displaySpace(1, 2), true},
        {"Right", Target::displaySpace(2, 4), true},
        {"Right", Target::displaySpace(2, 1), false},
        {"Left", Target::displaySpace(1, 9), false},
        {"Left", Target::displaySpace(5, 1), false},
        {"Right", Target::everywhere(), true},
        {"Middle", Target::everywhere(), true},
        {"Nowhere", Target::everywhere(), false},
    };
    for (const Row& row : rows) {
        // The target's `describe` text is added to the trace so the failing row can be told apart.
        SCOPED_TRACE(row.module + " " + row.target.describe());
        EXPECT_EQ(manager_.verifyScreensaverApplied(row.module, row.target), row.expected);
    }
}

// ---- Before macOS 14 ----------------------------------------------------------------------------

class LegacyReadersTest : public ReadersTest {
  protected:
    static pm::Layout sonomaBefore() {
        pm::Layout layout = twoDisplays();
        // An OS version below 14 switches the manager to reading the "moduleDict" preference.
        layout.osVersion = "13.6";
        return layout;
    }
    LegacyReadersTest() : ReadersTest(sonomaBefore()) {}

    // Writes the key at the current-host level and then synchronizes, so the manager's next read
    // sees the change. Passing nothing clears the host value, which the last steps rely on.
    static void setHostModuleDict(std::optional<pl::Value> value) {
        const std::string_view domain = dw::ScreensaverManager::kScreensaverDomain;
        ASSERT_TRUE(prefs::setValue(dw::ScreensaverManager::kModuleDictKey, std::move(value), domain,
                                    prefs::User::current, prefs::Host::current)
                        .ok());
        ASSERT_TRUE(prefs::synchronize(domain, prefs::User::current, prefs::Host::current).ok());
    }
    // Writes through the domain's suite and synchronizes for any host. The host-level value, when
    // present, is found first.
    static void setSuiteModuleDict(std::optional<pl::Value> value) {
        const auto suite = prefs::UserDefaults::suite(dw::ScreensaverManager::kScreensaverDomain);
        ASSERT_TRUE(suite.has_value());
        ASSERT_TRUE(suite->set(dw::ScreensaverManager::kModuleDictKey, std::move(value)).ok());
        ASSERT_TRUE(prefs::synchronize(dw::ScreensaverManager::kScreensaverDomain, prefs::User::current,
                                       prefs::Host::any)
                        .ok());
    }
};

TEST_F(LegacyReadersTest, ModuleDictOfTheHostThenOfTheSuite) {
    // The index is not read before macOS 14.
    install(WallpaperStore().allSpacesAndDisplays(idle(saver("Indexed"))));
    const auto screens = dw::allScreens();
    ASSERT_FALSE(screens.empty());

    EXPECT_FALSE(manager_.legacyActiveScreensaver()) << "missing from both";
    EXPECT_FALSE(manager_.getActiveScreensaver(std::nullopt));
    EXPECT_FALSE(manager_.getActiveScreensaver(screens[0]));
    EXPECT_TRUE(manager_.getActiveScreensavers().empty());

    // The path is a number rather than text, so the info carries no path.
    setSuiteModuleDict(pl::Value(pl::Dictionary{{"moduleName", pl::Value("Suite")}, {"path", pl::Value(7)}}));
    const dw::ScreensaverInfo suite{"Suite", "Suite", std::nullopt, std::nullopt};
    EXPECT_EQ(manager_.legacyActiveScreensaver(), suite) << "a path that is no text is left out";

    // The suite's search finds the host's value first.
    setHostModuleDict(pl::Value(pl::Dictionary{{"path", pl::Value("/Library/Screen Savers/Host.saver")}}));
    // The host value is found first and lacks "moduleName". The test expects nothing, not the
    // suite's "Suite".
    EXPECT_FALSE(manager_.legacyActiveScreensaver()) << "the host's without a module name";

    setHostModuleDict(pl::Value(pl::Dictionary{{"moduleName", pl::Value("Host")},
                                               {"path", pl::Value("/Library/Screen Savers/Host.saver")},
                                               {"type", pl::Value(0)}}));
    const dw::ScreensaverInfo host{"Host", "Host", std::string("/Library/Screen Savers/Host.saver"),
                                   std::nullopt};
    EXPECT_EQ(manager_.legacyActiveScreensaver(), host);
    // On the legacy path the screen argument does not change the answer.
    EXPECT_EQ(manager_.getActiveScreensaver(screens[0]), host) << "the screen is not used";
    EXPECT_EQ(manager_.getActiveScreensavers(), (std::vector<std::string>{"Host"}));
    // An everywhere target matches the one legacy module.
    EXPECT_TRUE(manager_.verifyScreensaverApplied("Host", dw::ScreensaverTarget::everywhere()));

    setHostModuleDict(pl::Value("Host"));
    // A host value that is text is found first and yields nothing.
    EXPECT_FALSE(manager_.legacyActiveScreensaver()) << "a host value that is no dictionary";
    setHostModuleDict(std::nullopt);
    // Once the host value is cleared, the suite's value answers again.
    EXPECT_EQ(manager_.legacyActiveScreensaver(), suite);
    EXPECT_EQ(manager_.getActiveScreensavers(), (std::vector<std::string>{"Suite"}));
}

// ---- The pure reader ---------------------------------------------------------------------------

// Configuration data "name:X" names X.
std::optional<std::string> textNamer(std::span<const std::uint8_t> data) {
    const std::string text(data.begin(), data.end());
    if (!text.starts_with("name:")) return std::nullopt;
    // Five is the length of "name:", so "name:All" yields "All". Any other data gives no name.
    return text.substr(5);
}

plat::Bytes named(const std::string& name) {
    const std::string text = "name:" + name;
    return plat::Bytes(text.begin(), text.end());
}

TEST(ScreensaverIndexNamesTest, DisplaysAreAskedForOnlyWhenTheirEntriesAreReached) {
    int asked = 0;
    // Counts how often the connected displays are asked for, to show the lookup is lazy.
    const dw::ConnectedDisplayUUIDs connected = [&asked] {
        ++asked;
        return std::vector<std::string>{"DDDDDDDD-0000-4000-8000-000000000000"};
    };
    // The all-spaces slot answers at once, so the display list is never requested.
    const pl::Dictionary early{{"AllSpacesAndDisplays", idle(choiceSlot(kSaverProvider, named("All")))}};
    EXPECT_EQ(dw::screensaverNameInIndex(early, "S", textNamer, connected), "All");
    EXPECT_EQ(asked, 0);

    pl::Dictionary displays{
        {"dddddddd-0000-4000-8000-000000000000", idle(choiceSlot(kSaverProvider, named("lower")))},
        {"Main", idle(choiceSlot(kSaverProvider, named("Main")))},
        {"DDDDDDDD-0000-4000-8000-000000000000", idle(choiceSlot(kSaverProvider, named("D")))}};
    // Space "S" is not in the index, so the search reaches "SystemDefault" and its displays. That
    // is where the display list is first needed.
    const pl::Dictionary late{{"SystemDefault", pl::Dictionary{{"Displays", displays}}}};
    EXPECT_EQ(dw::screensaverNameInIndex(late, "S", textNamer, connected), "D");
    EXPECT_EQ(asked, 1);
    // Connected keys come first, then the rest in ascending order. "Main" is left out of the order
    // entirely.
    EXPECT_EQ(dw::displayKeyOrder(displays, {"DDDDDDDD-0000-4000-8000-000000000000"}),
              (std::vector<std::string>{"DDDDDDDD-0000-4000-8000-000000000000",
                                        "dddddddd-0000-4000-8000-000000000000"}));
    // With no connected displays, the order is plain ascending. Upper-case 'D' (0x44) sorts before
    // 'd' (0x64), so the upper-case key answers "D".
    EXPECT_EQ(dw::screensaverNameInIndex(late, "S", textNamer, {}), "D")
        << "no connected displays: ascending, upper case first";
    EXPECT_EQ(
        dw::screensaverNameInIndex(late, "S", textNamer, [] { return std::vector<std::string>{"Main"}; }),
        "D")
        << "a connected display named Main is still no UUID";
    // Without a decoder, no configuration can be turned into a name.
    EXPECT_EQ(dw::screensaverNameInIndex(late, "S", {}, connected), std::nullopt) << "no decoder";
}

TEST(ScreensaverIndexNamesTest, WrongTypesGiveNoNameAtTheirPlace) {
    const pl::Value fine = pl::Value(choiceSlot(kSaverProvider, named("Fine")));
    const auto contentWith = [](pl::Value choices) {
        return pl::Value(pl::Dictionary{{"Content", pl::Dictionary{{"Choices", std::move(choices)}}}});
    };
    // Each value is a malformed slot: text, a non-dictionary "Content", an empty or non-dictionary
    // choice, a text configuration, a numeric provider, or a choice list that also holds a number.
    // The test expects none of them to give a name.
    const std::vector<pl::Value> broken = {
        pl::Value("text"),
        pl::Value(pl::Dictionary{{"Content", pl::Value(1)}}),
        contentWith(pl::Value(pl::Array{})),
        contentWith(pl::Value(pl::Array{pl::Value(1)})),
        contentWith(
            pl::Value(pl::Array{pl::Value(pl::Dictionary{{"Configuration", pl::Value("name:Text")}})})),
        contentWith(pl::Value(pl::Array{pl::Value(pl::Dictionary{{"Provider", pl::Value(3)}})})),
        contentWith(pl::Value(pl::Array{
            pl::Value(pl::Dictionary{{"Configuration", pl::Value(named("Second"))}}), pl::Value(2)})),
    };
    for (std::size_t i = 0; i < broken.size(); ++i) {
        SCOPED_TRACE(i);
        // A broken idle slot: the linked slot answers.
        const pl::Dictionary index{{"SystemDefault", pl::Dictionary{{"Idle", broken[i]}, {"Linked", fine}}}};
        // Inside one entry, a broken idle slot gives way to the entry's linked slot.
        EXPECT_EQ(dw::screensaverNameInIndex(index, "", textNamer, {}), "Fine");
        // A broken idle slot is not usable: "AllSpacesAndDisplays" is passed over.
        const pl::Dictionary passed{{"AllSpacesAndDisplays", pl::Dictionary{{"Idle", broken[i]}}},
                                    {"SystemDefault", pl::Dictionary{{"Idle", fine}}}};
        EXPECT_EQ(dw::screensaverNameInIndex(passed, "", textNamer, {}), "Fine");
    }
}

} // namespace
