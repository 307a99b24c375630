// Placing a screen-saver choice in the wallpaper index: the slot value, the
// two tests, and each placement's targets on a machine with two displays
// and their Spaces, compared as property-list trees.

#include <atomic>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "deskward/errors.hpp"
#include "deskward/screensaver_manager.hpp"
#include "platform/core/clock.hpp"
#include "platform/json/json.hpp"
#include "support/machine_root.hpp"

namespace dw = deskward;
namespace pl = plat::plist;
namespace pm = plat::machine;
using cantovela::testing::TestMachine;

namespace {

// ---- Fixture --------------------------------------------------------------------------------

// The moment the manager's clock shows, as seconds since 2001.
constexpr double kNow = 7.5e8;
// Moves the 2001-based kNow onto the 1970 epoch that the clock counts in. The sum is 750,000,000 +
// 978,307,200 = 1,728,307,200 s, and times 10^9 that fits in int64, so dates the manager writes
// read back as exactly 7.5e8.
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;
constexpr std::int64_t kNowNanoseconds =
    (static_cast<std::int64_t>(kNow) + kSecondsFrom1970To2001) * 1'000'000'000;

// Five bytes passed to every placement. Expected slot values carry them unchanged under the
// choice's "Configuration" key.
const plat::Bytes kConfiguration{'s', 'a', 'v', 'e', 'r'};

// Turns a seed phrase into a UUID string. The expected trees use these strings as the keys the
// manager writes for the layout's displays and Spaces, so they must agree with what the layout
// reports.
std::string seeded(const std::string& seed) {
    return pm::uuidFromSeed(seed).string();
}

// The machine's displays and Spaces: display 1 with the Spaces S1 and S1b,
// display 2 with S2. D3 is a display UUID no screen shows.
const std::string D1 = seeded("display 1");
const std::string D2 = seeded("display 2");
// Only ever appears as a key inside an index. No placement is expected to add or refresh it as a
// connected display.
const std::string D3 = seeded("display 3");
const std::string S1 = seeded("space 1");
const std::string S1b = seeded("space 1b");
const std::string S2 = seeded("space 2");
// A space key kept in an index that no monitor lists. Every placement below is expected to leave
// its record exactly as it was.
const std::string HISTORICAL = seeded("space gone");

// Starts from the stock two-display layout and appends S1b to the first display's spaces. Display
// 1 therefore has two Spaces to cover and display 2 has one.
pm::Layout twoDisplays() {
    pm::Layout layout = pm::Layout::standard(2);
    layout.displays[0].spaces.push_back({3, 3, S1b, 0});
    return layout;
}

// A wall clock that moves on by one second every time it is read.
class TickingClock final : public plat::Clock {
  public:
    // fetch_add returns the value before adding. The first read gives kNowNanoseconds, the next
    // kNow + 1 s, and so on, so no two slot values built through this clock share a date.
    std::int64_t wallNanoseconds() const override { return wall_.fetch_add(1'000'000'000); }
    // Only the wall clock is meant to move here; the monotonic reading stays fixed at zero.
    std::int64_t monotonicNanoseconds() const override { return 0; }

  private:
    // Mutable so the const override can advance it. Atomic so concurrent reads still each get
    // their own second.
    mutable std::atomic<std::int64_t> wall_{kNowNanoseconds};
};

// The runtime keeps only the clock's address, so the clock must outlive any manager built from it.
// Printing is silenced so placements produce no output.
dw::Runtime runtimeWith(const plat::Clock& clock) {
    dw::Runtime runtime;
    runtime.clock = &clock;
    runtime.print = [](std::string_view) {};
    return runtime;
}

// A machine laid out for the placements and a manager whose clock stands
// at kNow.
struct Placement {
    // The layout is moved into the TestMachine, which builds the simulated machine that the
    // manager's queries see.
    explicit Placement(pm::Layout layout = twoDisplays()) : machine(std::move(layout)) {}

    TestMachine machine;
    // Declared before manager, so it is constructed first and its address is valid when
    // runtimeWith(clock) runs. It never advances by itself, so every slot built through this
    // fixture equals E().
    plat::ManualClock clock{kNowNanoseconds};
    // Members initialize in declaration order: machine, then clock, then manager. Reordering them
    // would hand the manager an unconstructed clock.
    dw::ScreensaverManager manager{dw::PlistManager::shared(), dw::PluginkitManager::shared(),
                                   runtimeWith(clock)};
};

// ---- Index builders ---------------------------------------------------------------------------

// The slot value the manager builds at kNow.
pl::Value E() {
    // The expected choice has the configuration bytes, an empty Files array and the screen-saver
    // provider, and nothing else.
    pl::Dictionary choice{{"Configuration", pl::Value(kConfiguration)},
                          {"Files", pl::Array{}},
                          {"Provider", "com.apple.wallpaper.choice.screen-saver"}};
    // LastSet and LastUse both equal kNow because the fixture clock stands still. Every "Idle"
    // value a placement writes must match this tree.
    return pl::Dictionary{{"Content", pl::Dictionary{{"Choices", pl::Array{pl::Value(std::move(choice))}}}},
                          {"LastSet", pl::Date{kNow}},
                          {"LastUse", pl::Date{kNow}}};
}

// A desktop picture's slot value.
pl::Value desk(const std::string& name) {
    pl::Dictionary choice{{"Provider", "com.apple.wallpaper.choice.image"},
                          {"Files", pl::Array{pl::Dictionary{{"relative", "file:///" + name + ".heic"}}}}};
    // LastSet of 1.0 and no LastUse, so a desktop slot can never be mistaken for a freshly built
    // screen-saver slot.
    return pl::Dictionary{{"Content", pl::Dictionary{{"Choices", pl::Array{pl::Value(std::move(choice))}}}},
                          {"LastSet", pl::Date{1.0}}};
}

// An earlier screen-saver choice.
pl::Value oldIdle() {
    // Configuration "old" and dates of 2.0 make this differ from E(). The tests can then tell a
    // replaced Idle slot from one left alone.
    pl::Dictionary choice{{"Configuration", pl::Value(plat::Bytes{'o', 'l', 'd'})},
                          {"Files", pl::Array{}},
                          {"Provider", "com.apple.wallpaper.choice.screen-saver"}};
    return pl::Dictionary{{"Content", pl::Dictionary{{"Choices", pl::Array{pl::Value(std::move(choice))}}}},
                          {"LastSet", pl::Date{2.0}},
                          {"LastUse", pl::Date{2.0}}};
}

// Builds a record whose "Type" is "individual", then sets each given slot in the order listed.
pl::Dictionary individual(std::initializer_list<pl::Dictionary::Entry> slots = {}) {
    pl::Dictionary entry{{"Type", "individual"}};
    for (const auto& [key, value] : slots)
        entry.set(key, value);
    return entry;
}

// What "AllSpacesAndDisplays" becomes when the index has Spaces: type "idle" with only the new
// Idle slot, so its old Desktop and Idle are dropped.
const pl::Dictionary kIdleEntry{{"Type", "idle"}, {"Idle", E()}};

// ---- Operations ---------------------------------------------------------------------------------

using Operation = std::function<plat::Result<pl::Dictionary>(const dw::ScreensaverManager&, pl::Dictionary)>;

// Placement across the whole index, with the fixed configuration bytes.
Operation everywhere() {
    return [](const dw::ScreensaverManager& m, pl::Dictionary index) {
        return m.placeScreensaverEverywhere(std::move(index), kConfiguration);
    };
}
// Placement into the default space, stored under the empty key "".
Operation defaultSpace() {
    return [](const dw::ScreensaverManager& m, pl::Dictionary index) -> plat::Result<pl::Dictionary> {
        return m.placeScreensaverOnDefaultSpace(std::move(index), kConfiguration);
    };
}
// uuid and display are captured by value, so the Operation stays usable after its arguments are
// gone. The tests show that an empty uuid behaves as the default-space placement and ignores the
// display.
Operation space(std::string uuid, std::optional<std::string> display = std::nullopt) {
    return [uuid, display](const dw::ScreensaverManager& m,
                           pl::Dictionary index) -> plat::Result<pl::Dictionary> {
        return m.placeScreensaver(std::move(index), uuid, kConfiguration, display);
    };
}
// Placement by display number. The number is not checked here; unknown numbers come back as an
// error Result.
Operation display(std::int64_t number) {
    return [number](const dw::ScreensaverManager& m, pl::Dictionary index) {
        return m.placeScreensaverOnDisplay(std::move(index), number, kConfiguration);
    };
}

// One placement case: the operation, the index it starts from, and the whole tree it must return.
struct Row {
    const char* label;
    Operation operation;
    // Operations take the index by value, so each row's index is copied in and stays as written.
    pl::Dictionary index;
    pl::Dictionary expected;
};

// Runs each row under its label. ASSERT_TRUE returns from runRows, so the first failed Result
// stops the remaining rows.
void runRows(const dw::ScreensaverManager& manager, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto placed = row.operation(manager, row.index);
        // Checked before *placed is dereferenced; the error's debug description is shown on
        // failure.
        ASSERT_TRUE(placed.ok()) << placed.error().debugDescription();
        EXPECT_EQ(pl::Value(*placed), pl::Value(row.expected));
    }
}

// ---- Slot value and tests -----------------------------------------------------------------------

TEST(ScreensaverPlacementTest, SlotValueCarriesTheConfigurationAndTheMomentOfBuilding) {
    // A fresh manager on a stand-still clock at kNow, separate from the Placement fixture.
    plat::ManualClock clock{kNowNanoseconds};
    const dw::ScreensaverManager manager(dw::PlistManager::shared(), dw::PluginkitManager::shared(),
                                         runtimeWith(clock));
    // Built at kNow from kConfiguration, so it must equal E() exactly.
    const pl::Dictionary slot = manager.makeScreensaverEntry(kConfiguration);
    EXPECT_EQ(pl::Value(slot), E());
    // No option values and no shuffle.
    EXPECT_FALSE(slot.find("Content")->find("EncodedOptionValues"));
    // The slot has no Shuffle key; E() has none either.
    EXPECT_FALSE(slot.find("Content")->find("Shuffle"));

    // Advancing by five seconds shows that dates are read from the clock on each call, not fixed
    // when the manager is built: 7.5e8 + 5.
    clock.advance(std::chrono::seconds(5));
    // Empty configuration bytes still give a "Configuration" key, holding empty Bytes rather than
    // nothing.
    const pl::Dictionary later = manager.makeScreensaverEntry({});
    EXPECT_EQ(later.find("LastSet")->asDate()->seconds, kNow + 5);
    EXPECT_EQ(later.find("LastUse")->asDate()->seconds, kNow + 5);
    EXPECT_EQ(*later.find("Content")->find("Choices")->asArray()->at(0).find("Configuration"),
              pl::Value(plat::Bytes{}));
}

// spacesAreEmpty treats a missing "Spaces", a non-dictionary (a string or an array) and an empty
// dictionary as empty. Any key at all, even "" or one whose value is no record, makes it
// non-empty.
TEST(ScreensaverPlacementTest, SpacesAreEmptyAndExistingDesktopChoice) {
    const std::pair<pl::Dictionary, bool> spaces[] = {
        {{}, true},
        {{{"Spaces", "junk"}}, true},
        {{{"Spaces", pl::Array{pl::Dictionary{}}}}, true},
        {{{"Spaces", pl::Dictionary{}}}, true},
        {{{"Spaces", pl::Dictionary{{"", pl::Dictionary{}}}}}, false},
        {{{"Spaces", pl::Dictionary{{S1, "not a record"}}}}, false},
    };
    // Each index row is checked against its expected flag.
    for (const auto& [index, empty] : spaces)
        EXPECT_EQ(dw::ScreensaverManager::spacesAreEmpty(index), empty);

    // expected is nullopt when existingDesktopChoice must find nothing.
    struct ChoiceRow {
        const char* label;
        pl::Dictionary entry;
        std::optional<pl::Value> expected;
    };
    // The rows fix the order of lookup: "Desktop" before "Linked", a non-dictionary "Desktop"
    // skipped in favour of "Linked", "Idle" never used, and key names matched case-sensitively.
    const ChoiceRow choices[] = {
        {"Desktop before Linked", individual({{"Desktop", desk("A")}, {"Linked", desk("B")}}), desk("A")},
        {"Linked when Desktop is absent", individual({{"Linked", desk("B")}}), desk("B")},
        {"a Desktop that is no dictionary counts as absent",
         individual({{"Desktop", 1}, {"Linked", desk("B")}}), desk("B")},
        {"neither", individual({{"Idle", oldIdle()}, {"Linked", "junk"}}), std::nullopt},
        {"keys compared exactly", pl::Dictionary{{"desktop", desk("A")}, {"linked", desk("B")}},
         std::nullopt},
    };
    // Each row runs under its own trace label.
    for (const ChoiceRow& row : choices) {
        SCOPED_TRACE(row.label);
        const auto choice = dw::ScreensaverManager::existingDesktopChoice(row.entry);
        // Presence is compared first, so dereferencing row.expected below only happens when both
        // sides have a value.
        ASSERT_EQ(choice.has_value(), row.expected.has_value());
        if (choice) {
            EXPECT_EQ(pl::Value(*choice), *row.expected);
        }
    }
}

// ---- Indexes without spaces (case A) -------------------------------------------------------------

TEST(ScreensaverPlacementTest, WholeIndexPlacementsWithoutSpaces) {
    // Case A covers indexes whose "Spaces" is missing, empty or not a dictionary.
    Placement p;
    // Both the "Extra" key and the old Idle are absent from the expected result. The rebuilt
    // record keeps only Type, the Desktop and the new Idle.
    const pl::Dictionary oldAll = individual({{"Desktop", desk("A")}, {"Idle", oldIdle()}, {"Extra", 1}});
    // "Displays" is carried through untouched. SystemDefault's own Desktop "C" and "Other" are
    // discarded in favour of the record built from AllSpacesAndDisplays.
    const pl::Dictionary withDesktop{{"AllSpacesAndDisplays", oldAll},
                                     {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("B")}})}}},
                                     {"SystemDefault", individual({{"Desktop", desk("C")}, {"Other", 2}})}};
    // The same record is written to both AllSpacesAndDisplays and SystemDefault.
    const pl::Dictionary keptDesktop = individual({{"Desktop", desk("A")}, {"Idle", E()}});
    const pl::Dictionary expectedWithDesktop{
        {"AllSpacesAndDisplays", keptDesktop},
        {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("B")}})}}},
        {"SystemDefault", keptDesktop}};

    // The source has no Type and only "Linked". The result moves that choice to "Desktop" and adds
    // Type "individual".
    const pl::Dictionary linkedOnly{{"AllSpacesAndDisplays", pl::Dictionary{{"Linked", desk("L")}}}};
    const pl::Dictionary movedLinked = individual({{"Desktop", desk("L")}, {"Idle", E()}});
    // Used when no usable desktop choice exists: the record holds only the new Idle.
    const pl::Dictionary bare = individual({{"Idle", E()}});

    std::vector<Row> rows;
    // Without Spaces, all three operations give identical trees. That includes a space placement
    // with the empty UUID, whose display D1 is not used.
    const std::pair<const char*, Operation> operations[] = {
        {"everywhere", everywhere()}, {"default space", defaultSpace()}, {"empty space UUID", space("", D1)}};
    for (const auto& [name, operation] : operations) {
        rows.push_back({name, operation, withDesktop, expectedWithDesktop});
        rows.push_back({name,
                        operation,
                        linkedOnly,
                        {{"AllSpacesAndDisplays", movedLinked}, {"SystemDefault", movedLinked}}});
        // An empty index gains both whole-index keys.
        rows.push_back({name, operation, {}, {{"AllSpacesAndDisplays", bare}, {"SystemDefault", bare}}});
        // An empty "Spaces" dictionary counts as no Spaces and is kept. A non-dictionary
        // AllSpacesAndDisplays is replaced by the bare record.
        rows.push_back(
            {name,
             operation,
             {{"Spaces", pl::Dictionary{}}, {"AllSpacesAndDisplays", "junk"}},
             {{"Spaces", pl::Dictionary{}}, {"AllSpacesAndDisplays", bare}, {"SystemDefault", bare}}});
        // A "Spaces" string is left as is. A Desktop of 3 is no dictionary, so it counts as absent
        // and the result is bare.
        rows.push_back({name,
                        operation,
                        {{"Spaces", "junk"}, {"AllSpacesAndDisplays", individual({{"Desktop", 3}})}},
                        {{"Spaces", "junk"}, {"AllSpacesAndDisplays", bare}, {"SystemDefault", bare}}});
    }
    // All fifteen rows run against the one fixture manager.
    runRows(p.manager, rows);

    // Keys replaced in place keep their position.
    const auto placed = p.manager.placeScreensaverEverywhere(withDesktop, kConfiguration);
    // Checked before the tree is walked for its key order.
    ASSERT_TRUE(placed.ok());
    // Collected in iteration order to test placement.
    std::vector<std::string> keys;
    for (const auto& [key, value] : *placed)
        keys.push_back(key);
    // SystemDefault already existed, so it stays after "Displays" instead of moving to the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"AllSpacesAndDisplays", "Displays", "SystemDefault"}));
}

// ---- Whole-index placements with spaces (case B) -------------------------------------------------

// An index with spaces: the default space, S1 of display 1 with a display
// entry and a "Main" key, a space no monitor has, and wrong types for S2
// and SystemDefault when asked.
pl::Dictionary spacedIndex(bool wrongTypes) {
    // The "" entry is the default space. Its "Main" and D3 display keys test which display entries
    // a placement keeps, drops or adds.
    pl::Dictionary spaces{
        {"", pl::Dictionary{{"Default", individual({{"Desktop", desk("C")}})},
                            {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("C1")}})},
                                                        {"Main", individual({{"Desktop", desk("CM")}})},
                                                        {D3, individual({{"Desktop", desk("C3")}})}}}}},
        {S1, pl::Dictionary{{"Default", individual({{"Desktop", desk("D")}, {"Idle", oldIdle()}})},
                            {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("E")}})},
                                                        {"Main", individual({{"Desktop", desk("F")}})}}}}},
        {HISTORICAL, pl::Dictionary{{"Default", individual({{"Desktop", desk("G")}})}}},
    };
    // Only in the wrong-types variant is S2 present, with the integer 5 standing where a record
    // belongs.
    if (wrongTypes) spaces.set(S2, pl::Value(5));
    // SystemDefault is a record with Desktop "H", or the string "junk" when wrongTypes is set.
    return pl::Dictionary{
        {"AllSpacesAndDisplays", individual({{"Desktop", desk("A")}, {"Idle", oldIdle()}})},
        {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("B")}})}}},
        {"Spaces", std::move(spaces)},
        {"SystemDefault", wrongTypes ? pl::Value("junk") : pl::Value(individual({{"Desktop", desk("H")}}))},
    };
}

// Case B covers indexes that have Spaces, placed across all of them or into the default space.
TEST(ScreensaverPlacementTest, WholeIndexPlacementsWithSpaces) {
    Placement p;
    // Copies are taken from a fresh spacedIndex so that later rows cannot alter them.
    const pl::Dictionary unchangedDefault = *spacedIndex(false).find("Spaces")->find("")->asDictionary();
    const pl::Dictionary unchangedHistorical =
        *spacedIndex(false).find("Spaces")->find(HISTORICAL)->asDictionary();
    // S1 keeps its Desktops. Default and the D1 entry get the new Idle, and the old Idle is
    // replaced. "Main" is left as it was.
    const pl::Dictionary placedS1{
        {"Default", individual({{"Desktop", desk("D")}, {"Idle", E()}})},
        {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("E")}, {"Idle", E()}})},
                                    {"Main", individual({{"Desktop", desk("F")}})}}}};
    // The record for a monitor's space that the index lacks: a Default plus one entry for that
    // monitor's display, each holding only the new Idle.
    const auto fresh = [](const std::string& displayUUID) {
        return pl::Dictionary{{"Default", individual({{"Idle", E()}})},
                              {"Displays", pl::Dictionary{{displayUUID, individual({{"Idle", E()}})}}}};
    };
    // S1b and S2 are created for their monitors, while "" and HISTORICAL stay unchanged. With
    // wrong types, S2's 5 becomes a fresh record and the junk SystemDefault becomes a bare one.
    const auto everywhereExpected = [&](bool wrongTypes) {
        return pl::Dictionary{
            {"AllSpacesAndDisplays", kIdleEntry},
            {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("B")}})}}},
            {"Spaces", pl::Dictionary{{"", unchangedDefault},
                                      {S1, placedS1},
                                      {HISTORICAL, unchangedHistorical},
                                      {S1b, fresh(D1)},
                                      {S2, fresh(D2)}}},
            {"SystemDefault",
             wrongTypes ? individual({{"Idle", E()}}) : individual({{"Desktop", desk("H")}, {"Idle", E()}})},
        };
    };

    // The default space: its display entries are new records for the
    // connected displays; "Main" goes, the unconnected D3 stays.
    const pl::Dictionary placedDefault{
        {"Default", individual({{"Desktop", desk("C")}, {"Idle", E()}})},
        {"Displays", pl::Dictionary{{D1, individual({{"Idle", E()}})},
                                    {D3, individual({{"Desktop", desk("C3")}})},
                                    {D2, individual({{"Idle", E()}})}}}};
    // In the default-space placement, S1 keeps its old Idle: only the "" space changes.
    const pl::Dictionary unchangedS1 = *spacedIndex(false).find("Spaces")->find(S1)->asDictionary();
    // Even when placing only in the default space, AllSpacesAndDisplays becomes kIdleEntry and
    // SystemDefault gains the new Idle.
    const pl::Dictionary defaultExpected{
        {"AllSpacesAndDisplays", kIdleEntry},
        {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("B")}})}}},
        {"Spaces", pl::Dictionary{{"", placedDefault}, {S1, unchangedS1}, {HISTORICAL, unchangedHistorical}}},
        {"SystemDefault", individual({{"Desktop", desk("H")}, {"Idle", E()}})},
    };

    // Without the default space it is made.
    pl::Dictionary noDefault = spacedIndex(false);
    // With "" removed, the placement must create the default space itself.
    noDefault.find("Spaces")->asDictionary()->erase("");
    pl::Dictionary noDefaultExpected = defaultExpected;
    // The expected tree drops the original "" record too, then sets a new one.
    noDefaultExpected.find("Spaces")->asDictionary()->erase("");
    // The new default space holds a Default and entries for both connected displays, D1 and D2.
    noDefaultExpected.find("Spaces")->asDictionary()->set(
        "", pl::Dictionary{{"Default", individual({{"Idle", E()}})},
                           {"Displays", pl::Dictionary{{D1, individual({{"Idle", E()}})},
                                                       {D2, individual({{"Idle", E()}})}}}});

    // The empty-UUID row passes "Main" as the display and still equals the default-space result,
    // so the display is ignored there.
    runRows(p.manager, {
                           {"everywhere: every space of both monitors", everywhere(), spacedIndex(false),
                            everywhereExpected(false)},
                           {"everywhere: values of the wrong type replaced", everywhere(), spacedIndex(true),
                            everywhereExpected(true)},
                           {"default space", defaultSpace(), spacedIndex(false), defaultExpected},
                           {"empty space UUID: the display UUID is not used", space("", "Main"),
                            spacedIndex(false), defaultExpected},
                           {"default space made when missing", defaultSpace(), noDefault, noDefaultExpected},
                       });
}

// The managed Spaces list is set to an empty array, a string, or an array whose one entry has a
// numeric identifier and no Spaces.
TEST(ScreensaverPlacementTest, EverywhereWithoutMonitorsIsTheDefaultSpacePlacement) {
    // Each form is expected to yield no monitors.
    for (const char* managed : {"[]", "\"junk\"", "[{\"Display Identifier\": 1}]"}) {
        SCOPED_TRACE(managed);
        pm::Layout layout = twoDisplays();
        // Overrides the layout's own managed Spaces before the machine is built.
        layout.extra["managedDisplaySpaces"] = *plat::json::parse(managed);
        Placement p(layout);
        // Confirms the premise: the space tree reports an empty monitor list.
        const pl::Dictionary tree = p.manager.getNativeSpaceTree();
        const pl::Value* monitors = tree.find("monitors");
        ASSERT_TRUE(monitors && monitors->asArray());
        ASSERT_TRUE(monitors->asArray()->empty());

        // Both variants are tried, so wrong types also pass through the fallback.
        for (const pl::Dictionary& index : {spacedIndex(false), spacedIndex(true)}) {
            const auto placed = p.manager.placeScreensaverEverywhere(index, kConfiguration);
            ASSERT_TRUE(placed.ok());
            // With no monitors, placing everywhere gives the same tree as placing on the default
            // space.
            EXPECT_EQ(pl::Value(*placed),
                      pl::Value(p.manager.placeScreensaverOnDefaultSpace(index, kConfiguration)));
            // Gets the display entries of the default space from the placed tree.
            const pl::Value* defaultSpaceDisplays = placed->find("Spaces")->find("")->find("Displays");
            // D2 still gets an entry even though the monitor list is empty.
            EXPECT_TRUE(defaultSpaceDisplays->find(D2)) << "the connected displays get the default space";
            // S1b exists only on a monitor, so with no monitors it is never created.
            EXPECT_FALSE(placed->find("Spaces")->find(S1b)) << "no monitor's spaces are made";
        }
    }
}

// ---- One space ----------------------------------------------------------------------------------

TEST(ScreensaverPlacementTest, SpacePlacementTargets) {
    // Placements targeting one space, given by UUID, with or without a display.
    Placement p;
    // These keys must come through every single-space placement unchanged.
    const pl::Dictionary around{{"AllSpacesAndDisplays", individual({{"Desktop", desk("A")}})},
                                {"SystemDefault", individual({{"Desktop", desk("H")}})}};
    // around plus "Spaces" = {S1: record}.
    const auto withS1 = [&](pl::Dictionary record) {
        // Every index built here also holds a default space with an empty Default, so S1 is never
        // the only key.
        pl::Dictionary index = around;
        // Sets "Spaces" to the "" record plus S1, whatever record S1 is given.
        index.set("Spaces",
                  pl::Dictionary{{"", pl::Dictionary{{"Default", individual()}}}, {S1, std::move(record)}});
        return index;
    };
    // S1's displays mix a UUID that is connected (D1), a non-UUID key ("Main") and an unconnected
    // UUID (D3). D3's record has no Type.
    const pl::Dictionary twoUuidKeys{
        {"Default", individual({{"Desktop", desk("D")}})},
        {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("E1")}})},
                                    {"Main", individual({{"Desktop", desk("M")}})},
                                    {D3, pl::Dictionary{{"Desktop", desk("E3")}, {"Idle", oldIdle()}}}}}};
    // Default keeps its Desktop and gains the new Idle.
    const pl::Dictionary placedDefault = individual({{"Desktop", desk("D")}, {"Idle", E()}});
    // The entries written when a space gets every connected display.
    const pl::Dictionary connectedDisplays{{D1, individual({{"Idle", E()}})},
                                           {D2, individual({{"Idle", E()}})}};

    // An index without "Spaces" must gain just the targeted space.
    pl::Dictionary withoutSpaces = around;
    pl::Dictionary withoutSpacesExpected = around;
    // S2 is added with a Default and both connected displays.
    withoutSpacesExpected.set("Spaces",
                              pl::Dictionary{{S2, pl::Dictionary{{"Default", individual({{"Idle", E()}})},
                                                                 {"Displays", connectedDisplays}}}});

    // With a display given, only that key gains a record, added or replaced, and "Main" goes
    // unless it is the one named. With none, each UUID key gets the new Idle and keeps its other
    // keys. If no UUID key exists, the connected displays are added.
    runRows(p.manager,
            {
                {"the display of a screen", space(S1, D2), withS1(twoUuidKeys),
                 withS1({{"Default", placedDefault},
                         {"Displays",
                          pl::Dictionary{{D1, individual({{"Desktop", desk("E1")}})},
                                         {D3, pl::Dictionary{{"Desktop", desk("E3")}, {"Idle", oldIdle()}}},
                                         {D2, individual({{"Idle", E()}})}}}})},
                {"a display key that is no UUID is kept when given", space(S1, "Main"), withS1(twoUuidKeys),
                 withS1({{"Default", placedDefault},
                         {"Displays",
                          pl::Dictionary{{D1, individual({{"Desktop", desk("E1")}})},
                                         {D3, pl::Dictionary{{"Desktop", desk("E3")}, {"Idle", oldIdle()}}},
                                         {"Main", individual({{"Idle", E()}})}}}})},
                {"no screen: every display listed, their other keys kept", space(S1), withS1(twoUuidKeys),
                 withS1({{"Default", placedDefault},
                         {"Displays",
                          pl::Dictionary{{D1, individual({{"Desktop", desk("E1")}, {"Idle", E()}})},
                                         {D3, pl::Dictionary{{"Desktop", desk("E3")}, {"Idle", E()}}}}}})},
                {"no screen and no UUID listed: every connected display", space(S1),
                 withS1({{"Displays", pl::Dictionary{{"Main", individual({{"Desktop", desk("M")}})}}}}),
                 withS1({{"Displays", connectedDisplays}, {"Default", individual({{"Idle", E()}})}})},
                {"a listed display that is no record becomes one", space(S1),
                 withS1({{"Default", "junk"}, {"Displays", pl::Dictionary{{D3, "junk"}}}}),
                 withS1({{"Default", individual({{"Idle", E()}})},
                         {"Displays", pl::Dictionary{{D3, individual({{"Idle", E()}})}}}})},
                {"an index without spaces gets the space", space(S2), withoutSpaces, withoutSpacesExpected},
                {"display and space: as a space without a screen", space(S1), withS1(twoUuidKeys),
                 withS1({{"Default", placedDefault},
                         {"Displays",
                          pl::Dictionary{{D1, individual({{"Desktop", desk("E1")}, {"Idle", E()}})},
                                         {D3, pl::Dictionary{{"Desktop", desk("E3")}, {"Idle", E()}}}}}})},
            });

    // The space key is compared exactly: a lower-case UUID is another space.
    const pl::Dictionary index = withS1(twoUuidKeys);
    // Lower-casing the UUID gives a key that differs from S1 only in letter case.
    std::string lowered = S1;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // No display is given, so the lowered space is treated like any new space.
    const pl::Dictionary placed = p.manager.placeScreensaver(index, lowered, kConfiguration, std::nullopt);
    // S1 itself is untouched, and the lowered key gets a fresh record with both connected
    // displays.
    EXPECT_EQ(pl::Value(*placed.find("Spaces")->find(S1)), pl::Value(twoUuidKeys));
    EXPECT_EQ(
        pl::Value(*placed.find("Spaces")->find(lowered)),
        pl::Value(pl::Dictionary{{"Default", individual({{"Idle", E()}})}, {"Displays", connectedDisplays}}));
}

// ---- One display --------------------------------------------------------------------------------

TEST(ScreensaverPlacementTest, DisplayPlacementCoversEverySpaceOfItsMonitor) {
    // Placements by display number cover every Space listed on that number's monitor.
    Placement p;
    // The wrong-types variant is used, so S2 holds 5 and SystemDefault holds "junk".
    const pl::Dictionary index = spacedIndex(true);
    const pl::Dictionary unchangedDefault = *index.find("Spaces")->find("")->asDictionary();
    const pl::Dictionary unchangedHistorical = *index.find("Spaces")->find(HISTORICAL)->asDictionary();
    // Only "Spaces" differs between input and expected tree. Display placements leave
    // AllSpacesAndDisplays, Displays and SystemDefault as they were.
    const auto withSpaces = [&](pl::Dictionary spaces) {
        pl::Dictionary out = index;
        out.set("Spaces", std::move(spaces));
        return out;
    };
    // Same as in the everywhere placement: "Main" is kept.
    const pl::Dictionary placedS1{
        {"Default", individual({{"Desktop", desk("D")}, {"Idle", E()}})},
        {"Displays", pl::Dictionary{{D1, individual({{"Desktop", desk("E")}, {"Idle", E()}})},
                                    {"Main", individual({{"Desktop", desk("F")}})}}}};
    // Same fresh record as before, for a monitor's space that is missing or is no record.
    const auto fresh = [](const std::string& displayUUID) {
        return pl::Dictionary{{"Default", individual({{"Idle", E()}})},
                              {"Displays", pl::Dictionary{{displayUUID, individual({{"Idle", E()}})}}}};
    };
    // Display 2's placement leaves S1 exactly as the input had it.
    const pl::Dictionary unchangedS1 = *index.find("Spaces")->find(S1)->asDictionary();

    // Display 1 updates S1 and creates S1b, leaving the 5 under S2. Display 2 replaces that 5 with
    // a fresh record and touches nothing else.
    runRows(p.manager,
            {
                {"display 1: S1 and S1b, \"Main\" kept", display(1), index,
                 withSpaces({{"", unchangedDefault},
                             {S1, placedS1},
                             {HISTORICAL, unchangedHistorical},
                             {S2, 5},
                             {S1b, fresh(D1)}})},
                {"display 2: S2 replaced", display(2), index,
                 withSpaces({{"", unchangedDefault},
                             {S1, unchangedS1},
                             {HISTORICAL, unchangedHistorical},
                             {S2, fresh(D2)}})},
                {"an index without spaces", display(2), pl::Dictionary{{"SystemDefault", 1}},
                 pl::Dictionary{{"SystemDefault", 1}, {"Spaces", pl::Dictionary{{S2, fresh(D2)}}}}},
            });
}

// Display number 0 and numbers that match no monitor.
TEST(ScreensaverPlacementTest, DisplayNumberZeroAndUnknownNumbers) {
    // Two more monitors that no screen shows: display number 0 finds the
    // first of them only.
    pm::Layout layout = twoDisplays();
    // Starts from the layout's own managed Spaces so that the two real displays stay first.
    plat::json::Value managed = layout.managedDisplaySpaces();
    const std::string X = seeded("display 7");
    const std::string Y = seeded("display 8");
    const std::string SX = seeded("space 7");
    const std::string SY = seeded("space 8");
    // Each entry gives a display identifier, its one space UUID and the id used in that space's
    // record.
    const std::tuple<std::string, std::string, int> extraMonitors[] = {{X, SX, 7}, {Y, SY, 8}};
    for (const auto& [identifier, spaceUUID, id] : extraMonitors) {
        // The same record serves as the monitor's only space and its current space.
        plat::json::Value record = {{"ManagedSpaceID", id}, {"id64", id}, {"type", 0}, {"uuid", spaceUUID}};
        // Appends the monitor after the existing ones, so X and Y become the third and fourth.
        managed.push_back({{"Display Identifier", identifier},
                           {"Spaces", plat::json::Value::array({record})},
                           {"Current Space", record}});
    }
    // Replaces the layout's managed Spaces before the machine is built.
    layout.extra["managedDisplaySpaces"] = managed;
    Placement p(layout);
    const pl::Dictionary tree = p.manager.getNativeSpaceTree();
    const pl::Value* monitors = tree.find("monitors");
    // Both real monitors plus X and Y are listed.
    ASSERT_TRUE(monitors && monitors->asArray() && monitors->asArray()->size() == 4);
    // X, which no screen shows, is numbered 0.
    EXPECT_EQ(monitors->asArray()->at(2).find("display_number")->asInt64(), 0);

    // SY already has a record; display 0 must not touch it.
    const pl::Dictionary index{{"Spaces", pl::Dictionary{{SY, individual()}}}};
    const auto fresh = [](const std::string& displayUUID) {
        return pl::Dictionary{{"Default", individual({{"Idle", E()}})},
                              {"Displays", pl::Dictionary{{displayUUID, individual({{"Idle", E()}})}}}};
    };
    // Only SX is created, with X as its display, so number 0 resolves to the first unshown monitor
    // alone.
    runRows(p.manager, {{"display 0", display(0), index,
                         pl::Dictionary{{"Spaces", pl::Dictionary{{SY, individual()}, {SX, fresh(X)}}}}}});

    // Neither 3 nor -1 nor a huge value matches any monitor.
    for (const std::int64_t number : {std::int64_t{3}, std::int64_t{-1}, std::int64_t{9'000'000'000'000}}) {
        SCOPED_TRACE(number);
        const pl::Dictionary before = spacedIndex(false);
        pl::Dictionary index = before;
        // index is passed as a named copy so it can be compared with before afterwards.
        const auto placed = p.manager.placeScreensaverOnDisplay(index, number, kConfiguration);
        ASSERT_FALSE(placed.ok());
        // The error is displayNotFound, carrying the same number that was asked for.
        EXPECT_EQ(dw::DeskwardError::from(placed.error()), dw::DeskwardError::displayNotFound(number));
        // A failed placement leaves the index as it was given.
        EXPECT_EQ(pl::Value(index), pl::Value(before));
    }
}

// ---- Separate records -----------------------------------------------------------------------------

// Every "Idle" value under value.
void collectIdle(const pl::Value& value, std::vector<const pl::Value*>& out) {
    // Recurses only through dictionaries, so arrays are not searched, and it does not descend into
    // an "Idle" value once found.
    if (const pl::Dictionary* d = value.asDictionary()) {
        for (const auto& [key, child] : *d) {
            if (key == "Idle")
                out.push_back(&child);
            else
                collectIdle(child, out);
        }
    }
}

// Every stored slot value must come from its own build, with its own dates.
TEST(ScreensaverPlacementTest, EachStoredSlotValueIsBuiltWithItsOwnDates) {
    TestMachine machine(twoDisplays());
    // Each clock read is one second later, so counting the distinct LastSet dates counts the
    // builds.
    TickingClock clock;
    const dw::ScreensaverManager manager(dw::PlistManager::shared(), dw::PluginkitManager::shared(),
                                         runtimeWith(clock));
    struct Case {
        const char* label;
        Operation operation;
        pl::Dictionary index;
        std::size_t slots;
    };
    // Count check for "space without a screen" on an empty index: Default, D1 and D2 gives 3. For
    // display 1: S1 and S1b, each with a Default and D1, gives 4.
    const Case cases[] = {
        // AllSpacesAndDisplays and SystemDefault are one record here.
        {"everywhere without spaces", everywhere(), {}, 1},
        // AllSpacesAndDisplays, S1, S1b, S2 (Default and display each), SystemDefault.
        {"everywhere with spaces", everywhere(), spacedIndex(false), 8},
        // AllSpacesAndDisplays, the default space's Default, D1, D2, SystemDefault.
        {"default space", defaultSpace(), spacedIndex(false), 5},
        {"space without a screen", space(S1), {}, 3},
        {"display", display(1), {}, 4},
    };
    // Each case runs under its own trace label.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from its own copy of the index.
        const auto placed = c.operation(manager, c.index);
        // Checked before the placed tree is searched.
        ASSERT_TRUE(placed.ok());
        // Wrapped in a Value so that collectIdle can walk it.
        const pl::Value tree(*placed);
        std::vector<const pl::Value*> idle;
        collectIdle(tree, idle);
        std::set<double> dates;
        for (const pl::Value* slot : idle) {
            // Old slots left in place, such as S1's in the default-space case, are not new builds
            // and are skipped.
            if (*slot == oldIdle()) continue;
            // Found, together with LastUse below, on each newly built slot.
            const auto set = slot->find("LastSet")->asDate();
            ASSERT_TRUE(set);
            // Both dates come from a single clock read, so they are equal even with the ticking
            // clock.
            EXPECT_EQ(slot->find("LastUse")->asDate(), set);
            // Never earlier than the clock's starting point.
            EXPECT_GE(set->seconds, kNow);
            dates.insert(set->seconds);
        }
        // Equal counts mean each slot was built separately. Everywhere without Spaces shares one
        // build between its two keys.
        EXPECT_EQ(dates.size(), c.slots);
    }
}

} // namespace
