// Spaces and displays: the Mission Control preference, the window-server
// display preference, and the queries that join them with the wallpaper
// index, the window server's managed Spaces and the screens.

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "deskward/fixture.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/space_queries.hpp"
#include "deskward/spaces_manager.hpp"
#include "deskward/system_paths.hpp"
#include "deskward/window_server_displays.hpp"
#include "platform/preferences/preferences.hpp"
#include "support/wallpaper_store.hpp"

namespace dw = deskward;
namespace pl = plat::plist;
namespace pm = plat::machine;
namespace prefs = plat::preferences;
using cantovela::testing::TestMachine;
using cantovela::testing::WallpaperStore;

namespace {

// ---- Builders ----------------------------------------------------------------------------

pl::Dictionary mcSpace(std::optional<pl::Value> managedId, std::optional<std::string> uuid) {
    // A nullopt argument leaves its key out, so a space can lack ManagedSpaceID or uuid. The id is
    // a plist Value so that real, boolean and oversized ids can be tried.
    pl::Dictionary d;
    if (managedId) d.set("ManagedSpaceID", *managedId);
    if (uuid) d.set("uuid", pl::Value(*uuid));
    return d;
}

// Builds one Mission Control monitor. "Current Space" holds only a uuid, "Spaces" is always
// present, and the display identifier and collapsed space are added only when given.
pl::Dictionary mcMonitor(std::optional<std::string> identifier, std::vector<pl::Dictionary> spaces,
                         std::optional<std::string> currentUuid = std::nullopt,
                         std::optional<pl::Dictionary> collapsed = std::nullopt) {
    pl::Dictionary m;
    if (identifier) m.set("Display Identifier", pl::Value(*identifier));
    if (currentUuid) m.set("Current Space", pl::Dictionary{{"uuid", pl::Value(*currentUuid)}});
    pl::Array list;
    for (auto& s : spaces)
        list.push_back(pl::Value(std::move(s)));
    m.set("Spaces", pl::Value(std::move(list)));
    if (collapsed) m.set("Collapsed Space", pl::Value(std::move(*collapsed)));
    return m;
}

// Wraps the monitors as "Management Data" → "Monitors", the nesting parseSpaces reads.
pl::Dictionary mcConfiguration(std::vector<pl::Dictionary> monitors) {
    pl::Array list;
    for (auto& m : monitors)
        list.push_back(pl::Value(std::move(m)));
    return pl::Dictionary{{"Management Data", pl::Dictionary{{"Monitors", pl::Value(std::move(list))}}}};
}

// Writes one key and synchronizes it. ASSERT inside a void helper returns only from the helper, so
// the test itself goes on after a failed write.
void setPreference(std::string_view domain, prefs::Host host, std::string_view key,
                   std::optional<pl::Value> value) {
    ASSERT_TRUE(prefs::setValue(key, std::move(value), domain, prefs::User::current, host).ok());
    ASSERT_TRUE(prefs::synchronize(domain, prefs::User::current, host).ok());
}

// The Mission Control configuration is written for any host, while the display sets below are
// written for the current host.
void setMissionControl(std::optional<pl::Dictionary> configuration) {
    setPreference(dw::SpacesManager::kSuiteName, prefs::Host::any, dw::SpacesManager::kConfigurationKey,
                  configuration ? std::optional<pl::Value>(pl::Value(std::move(*configuration)))
                                : std::nullopt);
}

void setDisplaySets(std::optional<pl::Dictionary> sets) {
    setPreference(dw::WindowServerDisplayManager::kDomain, prefs::Host::current,
                  dw::WindowServerDisplayManager::kDisplaySetsKey,
                  sets ? std::optional<pl::Value>(pl::Value(std::move(*sets))) : std::nullopt);
}

// Reduces spaces to their UUIDs, so an order can be checked in one comparison.
std::vector<std::string> uuidsOf(const std::vector<dw::SpaceInfo>& spaces) {
    std::vector<std::string> out;
    for (const auto& s : spaces)
        out.push_back(s.uuid);
    return out;
}

// ---- Mission Control spaces ------------------------------------------------------------------

TEST(MissionControlSpacesTest, ParsedRowsSortedBySpaceId) {
    // Three monitors are flattened into one list sorted by ManagedSpaceID. A missing "Display
    // Identifier" becomes "Unknown", a missing uuid becomes "", and a collapsed space is appended
    // with isCollapsed set. "AutoCreated" 1 sets isAutoCreated, and a space is current when its
    // uuid matches "Current Space". The four id-0 spaces keep input order: "none" comes from the
    // second monitor, ahead of the third monitor's.
    const auto spaces = dw::SpacesManager::parseSpaces(mcConfiguration({
        mcMonitor("DISPLAY-B", {mcSpace(pl::Value(7), "b7"), mcSpace(pl::Value(3), "b3")}, "b7",
                  pl::Dictionary{{"ManagedSpaceID", pl::Value(9)},
                                 {"uuid", pl::Value("b7")},
                                 {"AutoCreated", pl::Value(1)}}),
        mcMonitor(
            std::nullopt, {mcSpace(std::nullopt, "none"), mcSpace(pl::Value(5), std::nullopt)}, std::nullopt,
            pl::Dictionary{
                {"ManagedSpaceID", pl::Value(4)}, {"uuid", pl::Value("c4")}, {"AutoCreated", pl::Value(0)}}),
        mcMonitor("Main", {mcSpace(pl::Value(3.0), "real"), mcSpace(pl::Value(true), "bool"),
                           mcSpace(pl::Value(std::uint64_t{1} << 63), "huge"), mcSpace(pl::Value(2), "m2")}),
    }));
    struct Expected {
        std::int64_t id;
        const char* uuid;
        const char* display;
        bool current, collapsed, autoCreated;
    };
    const Expected expected[] = {
        // Spaces without an integer id (missing, real, boolean, beyond 64 bits) are 0 and come first.
        {0, "none", "Unknown", false, false, false},
        {0, "real", "Main", false, false, false},
        {0, "bool", "Main", false, false, false},
        {0, "huge", "Main", false, false, false},
        {2, "m2", "Main", false, false, false},
        {3, "b3", "DISPLAY-B", false, false, false},
        {4, "c4", "Unknown", false, true, false},
        {5, "", "Unknown", false, false, false},
        {7, "b7", "DISPLAY-B", true, false, false},
        // A collapsed space is never current, even with the current UUID.
        {9, "b7", "DISPLAY-B", false, true, true},
    };
    // 2 + 1 collapsed, 2 + 1 collapsed, and 4 spaces give ten rows.
    ASSERT_EQ(spaces.size(), std::size(expected));
    for (std::size_t i = 0; i < spaces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(spaces[i].spaceID, expected[i].id);
        EXPECT_EQ(spaces[i].uuid, expected[i].uuid);
        EXPECT_EQ(spaces[i].displayIdentifier, expected[i].display);
        EXPECT_EQ(spaces[i].isCurrent, expected[i].current);
        EXPECT_EQ(spaces[i].isCollapsed, expected[i].collapsed);
        EXPECT_EQ(spaces[i].isAutoCreated, expected[i].autoCreated);
        // isHistorical is true exactly when the space is collapsed or auto-created.
        EXPECT_EQ(spaces[i].isHistorical(), expected[i].collapsed || expected[i].autoCreated);
    }
}

// Each container missing or of the wrong kind, at any level, must yield no spaces at all.
TEST(MissionControlSpacesTest, MalformedContainersGiveNothing) {
    const pl::Dictionary rows[] = {
        {},
        {{"Management Data", pl::Value("x")}},
        {{"Management Data", pl::Dictionary{}}},
        {{"Management Data", pl::Dictionary{{"Monitors", pl::Value(1)}}}},
        {{"Management Data",
          pl::Dictionary{{"Monitors", pl::Array{pl::Value(mcMonitor("A", {})), pl::Value(1)}}}}},
    };
    for (const auto& row : rows)
        EXPECT_TRUE(dw::SpacesManager::parseSpaces(row).empty());
    // A monitor whose "Spaces" is not an array of dictionaries keeps its collapsed space.
    pl::Dictionary monitor = mcMonitor("A", {}, std::nullopt, mcSpace(pl::Value(1), "c"));
    // One non-dictionary entry drops the valid space "x" as well, so "Spaces" is read whole or not
    // at all; the collapsed space is still read.
    monitor.set("Spaces", pl::Array{pl::Value(mcSpace(pl::Value(2), "x")), pl::Value("junk")});
    const auto spaces = dw::SpacesManager::parseSpaces(mcConfiguration({monitor}));
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0].uuid, "c");
}

// The standard two-display layout gives spaces 1 and 2. Space 11 is added to display 0, and
// currentSpace = 1 picks it as the second space of that display. Space 12 is added as display 1's
// collapsed space. Sorted by id, the list is 1, 2, 11 (current) and 12 (collapsed).
TEST(MissionControlSpacesTest, ReadFromThePreferenceOnEveryCall) {
    pm::Layout layout = pm::Layout::standard(2);
    layout.displays[0].spaces.push_back({11, 11, "EXTRA-SPACE", 0});
    layout.displays[0].currentSpace = 1;
    layout.displays[1].collapsedSpace = pm::LayoutSpace{12, 12, "COLLAPSED", 0};
    TestMachine machine(layout);
    const auto& manager = dw::SpacesManager::shared();
    const auto spaces = manager.getMissionControlSpaces();
    ASSERT_EQ(spaces.size(), 4u);
    EXPECT_EQ(spaces[0].spaceID, 1);
    EXPECT_FALSE(spaces[0].isCurrent);
    EXPECT_EQ(spaces[2].uuid, "EXTRA-SPACE");
    EXPECT_TRUE(spaces[2].isCurrent);
    EXPECT_TRUE(spaces[3].isCollapsed);
    EXPECT_EQ(manager.getSpaceByID(12)->uuid, "COLLAPSED");
    EXPECT_FALSE(manager.getSpaceByID(99));

    // The same manager sees the rewritten preference on its next call, so nothing is cached
    // between calls. A space without an id is found under id 0.
    setMissionControl(mcConfiguration({mcMonitor("X", {mcSpace(std::nullopt, "no-id")})}));
    EXPECT_EQ(manager.getSpaceByID(0)->uuid, "no-id");
    setMissionControl(std::nullopt);
    EXPECT_TRUE(manager.getMissionControlSpaces().empty());
}

// ---- Window-server displays -----------------------------------------------------------------

pl::Dictionary wsDisplay(const std::string& uuid, std::int64_t wide, std::optional<std::int64_t> hz = 60) {
    // Height is always half the width and Scale is 2. Hz is added only when given, so the "missing
    // Hz" row can leave it out.
    pl::Dictionary info{{"Wide", pl::Value(wide)}, {"High", pl::Value(wide / 2)}, {"Scale", pl::Value(2)}};
    if (hz) info.set("Hz", pl::Value(*hz));
    return pl::Dictionary{{"UUID", pl::Value(uuid)}, {"CurrentInfo", pl::Value(std::move(info))}};
}

// The version is a plist Value, so a real number can be tried where an integer is expected.
pl::Dictionary wsConfig(pl::Value version, std::vector<pl::Dictionary> displays) {
    pl::Array list;
    for (auto& d : displays)
        list.push_back(pl::Value(std::move(d)));
    return pl::Dictionary{{"ConfigVersion", std::move(version)},
                          {"DisplayConfig", pl::Value(std::move(list))}};
}

pl::Dictionary wsSets(std::vector<pl::Dictionary> configs) {
    pl::Array list;
    for (auto& c : configs)
        list.push_back(pl::Value(std::move(c)));
    return pl::Dictionary{{"Configs", pl::Value(std::move(list))}};
}

// Each row lists the rows parseDisplayConfigs should return. The version-1 configuration's
// displays come first and are marked current. A display of the current configuration that also
// appears in an earlier configuration is listed once, from that earlier entry. A display without
// Hz is dropped, and a configuration whose version is not an integer gives nothing.
TEST(WindowServerDisplaysTest, ConfigurationRows) {
    struct Expected {
        const char* uuid;
        double wide;
        std::int64_t version;
        bool current;
    };
    struct Row {
        const char* label;
        pl::Dictionary sets;
        std::vector<Expected> expected;
    };
    const Row rows[] = {
        {"the version-1 configuration is current and first",
         wsSets({wsConfig(pl::Value(2), {wsDisplay("B", 100), wsDisplay("A", 200)}),
                 wsConfig(pl::Value(1), {wsDisplay("C", 300)})}),
         {{"C", 300, 1, true}, {"A", 200, 2, false}, {"B", 100, 2, false}}},
        {"no current: listed once per configuration",
         wsSets(
             {wsConfig(pl::Value(2), {wsDisplay("A", 100)}), wsConfig(pl::Value(3), {wsDisplay("A", 200)})}),
         {{"A", 100, 2, false}, {"A", 200, 3, false}}},
        {"a current display of an earlier configuration is taken from it, once",
         wsSets({wsConfig(pl::Value(5), {wsDisplay("A", 100)}),
                 wsConfig(pl::Value(1), {wsDisplay("A", 200), wsDisplay("B", 50)})}),
         {{"A", 100, 5, true}, {"B", 50, 1, true}}},
        {"missing Hz left out",
         wsSets({wsConfig(pl::Value(1), {wsDisplay("A", 100, std::nullopt), wsDisplay("B", 100)})}),
         {{"B", 100, 1, true}}},
        {"a real version is no version", wsSets({wsConfig(pl::Value(1.0), {wsDisplay("A", 100)})}), {}},
        {"no Configs", pl::Dictionary{}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto configs = dw::WindowServerDisplayManager::parseDisplayConfigs(row.sets);
        ASSERT_EQ(configs.size(), row.expected.size());
        for (std::size_t i = 0; i < configs.size(); ++i) {
            EXPECT_EQ(configs[i].uuid, row.expected[i].uuid);
            EXPECT_EQ(configs[i].resolution.width, row.expected[i].wide);
            EXPECT_EQ(configs[i].resolution.height, row.expected[i].wide / 2);
            // Every row kept has Hz 60, because displays without Hz are dropped.
            EXPECT_EQ(configs[i].refreshRate, 60);
            EXPECT_EQ(configs[i].scale, 2);
            EXPECT_EQ(configs[i].configVersion, row.expected[i].version);
            EXPECT_EQ(configs[i].isInCurrentConfig, row.expected[i].current);
        }
    }
}

// Known display UUIDs are the keys of the "Underscan" dictionary in the display-sets preference,
// while displays come from "Configs". With our own sets, "ONLY-KNOWN" is known but not a display.
// A non-dictionary "Underscan" gives no known UUIDs, and removing the preference leaves no
// displays.
TEST(WindowServerDisplaysTest, KnownDisplaysFromUnderscanThroughThePreference) {
    TestMachine machine(pm::Layout::standard(2));
    const auto& manager = dw::WindowServerDisplayManager::shared();
    const auto known = manager.getAllKnownDisplayUUIDs();
    EXPECT_EQ(known, (std::set<std::string>{machine.layout().displays[0].display.uuid->string(),
                                            machine.layout().displays[1].display.uuid->string()}));
    EXPECT_EQ(manager.getWindowServerDisplays().size(), 2u);

    pl::Dictionary sets = wsSets({wsConfig(pl::Value(1), {wsDisplay("A", 10)})});
    sets.set("Underscan", pl::Dictionary{{"A", pl::Value(0)}, {"ONLY-KNOWN", pl::Value(0)}});
    setDisplaySets(sets);
    EXPECT_EQ(manager.getAllKnownDisplayUUIDs(), (std::set<std::string>{"A", "ONLY-KNOWN"}));
    EXPECT_EQ(manager.getWindowServerDisplays().size(), 1u);
    sets.set("Underscan", pl::Value("x"));
    setDisplaySets(sets);
    EXPECT_TRUE(manager.getAllKnownDisplayUUIDs().empty());
    setDisplaySets(std::nullopt);
    EXPECT_TRUE(manager.getWindowServerDisplays().empty());
}

// ---- All spaces ----------------------------------------------------------------------------

class SpaceQueriesTest : public ::testing::Test {
  protected:
    // ASSERT here returns only from install; a failed install still lets the calling test run on.
    void install(const WallpaperStore& store) { ASSERT_TRUE(store.install().ok()); }

    // Declared before manager_, so the machine exists before the manager is built.
    TestMachine machine_{pm::Layout::standard(2), "deskward-spaces"};
    dw::ScreensaverManager manager_;
};

// With no Mission Control data, spaces come only from the wallpaper index, and the non-dictionary
// entry "not a record" is skipped. Nothing has an id, so they sort by UUID: "" < "0F4E…" <
// "SystemDefault". The UUID-shaped key is historical and so is left out of the active list, which
// holds "" and "SystemDefault".
TEST_F(SpaceQueriesTest, IndexOnlySpacesWithoutMissionControl) {
    setMissionControl(std::nullopt);
    WallpaperStore store;
    store.space("", std::nullopt, {{"DISPLAY-1", {}}})
        .space("SystemDefault")
        .space("0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31");
    store.spaceValue("not a record", pl::Value(3));
    install(store);

    const auto active = manager_.getAllSpaces(false);
    EXPECT_EQ(uuidsOf(active), (std::vector<std::string>{"", "SystemDefault"}));
    EXPECT_EQ(active[0].displayUUIDs, std::vector<std::string>{"DISPLAY-1"});
    // An index-only space has no Mission Control id or display identifier.
    EXPECT_FALSE(active[0].spaceID);
    EXPECT_FALSE(active[0].displayIdentifier);
    const auto all = manager_.listSpaces();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].uuid, "");
    EXPECT_EQ(all[1].uuid, "0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31");
    EXPECT_TRUE(all[1].isHistorical);
    EXPECT_FALSE(all[0].isHistorical);
    EXPECT_EQ(manager_.getActiveSpaces(), active);
    // No current space: the space with the empty UUID.
    EXPECT_EQ(manager_.getActiveSpace()->uuid, "");
}

// Index spaces are joined with Mission Control spaces by UUID. Active order puts the "Main"
// display first, then the other spaces by id, then index-only spaces without an id. The collapsed
// space is historical, so only listSpaces shows it, at its id 8. Display UUIDs come from the
// index, and the display identifier comes from Mission Control.
TEST_F(SpaceQueriesTest, IndexJoinedWithMissionControl) {
    setMissionControl(mcConfiguration({
        mcMonitor("DISPLAY-A", {mcSpace(pl::Value(5), "S5"), mcSpace(pl::Value(6), "S6")}, "S6",
                  pl::Dictionary{{"ManagedSpaceID", pl::Value(8)}, {"uuid", pl::Value("COLLAPSED")}}),
        mcMonitor("Main", {mcSpace(pl::Value(40), "MAIN40")}),
    }));
    WallpaperStore store;
    store.space("S5", std::nullopt, {{"DISPLAY-A", {}}, {"DISPLAY-B", {}}}).space("COLLAPSED").space("");
    install(store);

    const auto active = manager_.getActiveSpaces();
    // "Main" first though its id is larger; then by id; then the index-only space.
    EXPECT_EQ(uuidsOf(active), (std::vector<std::string>{"MAIN40", "S5", "S6", ""}));
    EXPECT_EQ(active[1].displayUUIDs, (std::vector<std::string>{"DISPLAY-A", "DISPLAY-B"}));
    EXPECT_EQ(active[1].spaceID, 5);
    EXPECT_EQ(active[1].displayIdentifier, "DISPLAY-A");
    EXPECT_TRUE(active[2].displayUUIDs.empty()) << "a space only Mission Control knows";
    EXPECT_TRUE(active[2].isCurrent);
    const auto all = manager_.listSpaces();
    EXPECT_EQ(uuidsOf(all), (std::vector<std::string>{"MAIN40", "S5", "S6", "COLLAPSED", ""}));
    EXPECT_TRUE(all[3].isHistorical);

    EXPECT_EQ(manager_.getActiveSpace()->uuid, "S6");
    EXPECT_EQ(manager_.getSpaceByID(8)->uuid, "COLLAPSED");
    EXPECT_FALSE(manager_.getSpaceByID(99));
    // Matched by Mission Control display identifier; true adds historical spaces such as
    // COLLAPSED.
    EXPECT_EQ(uuidsOf(manager_.getSpacesForDisplay("DISPLAY-A", false)),
              (std::vector<std::string>{"S5", "S6"}));
    EXPECT_EQ(uuidsOf(manager_.getSpacesForDisplay("DISPLAY-A", true)),
              (std::vector<std::string>{"S5", "S6", "COLLAPSED"}));
    // DISPLAY-B is known only from S5's index entry, so it matches through the index's display
    // UUIDs.
    EXPECT_EQ(uuidsOf(manager_.getSpacesForDisplay("DISPLAY-B")), (std::vector<std::string>{"S5"}));
}

// A missing index, a file that is not a plist, and a "Spaces" value that is not a dictionary must
// each give no spaces and no active space.
TEST_F(SpaceQueriesTest, AnUnreadableIndexListsNothing) {
    EXPECT_TRUE(manager_.listSpaces().empty()) << "no index at all";
    const auto index = WallpaperStore::indexPath();
    ASSERT_TRUE(index.ok());
    // The parent folder is created first so the bad file can be written where the index is looked
    // for.
    ASSERT_TRUE(plat::files::createDirectory(index->parent_path()).ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(*index, std::string_view("not a plist")).ok());
    EXPECT_TRUE(manager_.listSpaces().empty());
    WallpaperStore store;
    store.set("Spaces", pl::Value("x"));
    install(store);
    EXPECT_TRUE(manager_.listSpaces().empty());
    EXPECT_FALSE(manager_.getActiveSpace());
}

// On OS version 13.6 the index is read from the legacy com.apple.desktop.plist path. The store
// installed at the newer location is ignored until it is written to the legacy path. The two
// Mission Control spaces of the layout then sort by id before the index-only "".
TEST_F(SpaceQueriesTest, TheLegacyIndexBeforeSonoma) {
    // write() stores the changed OS version on the test machine; editing the layout alone does
    // not.
    machine_.layout().osVersion = "13.6";
    machine_.write();
    WallpaperStore store;
    store.space("");
    install(store); // the Sonoma location: not read on 13.6
    EXPECT_TRUE(manager_.listSpaces().empty());
    const auto legacy = dw::SystemPaths::wallpaperIndexPath();
    ASSERT_TRUE(legacy.ok());
    EXPECT_EQ(legacy->filename(), "com.apple.desktop.plist");
    ASSERT_TRUE(store.writeTo(*legacy).ok());
    EXPECT_EQ(uuidsOf(manager_.listSpaces()),
              (std::vector<std::string>{machine_.layout().displays[0].spaces[0].uuid,
                                        machine_.layout().displays[1].spaces[0].uuid, ""}));
}

// The order of spaces: the Part's comparator mixed "by id" and "by UUID"
// and was no strict weak order; ours is, and agrees with it whenever all or
// none of the spaces have an id.
dw::SpaceInfo space(std::string uuid, std::optional<std::int64_t> id,
                    std::optional<std::string> display = {}) {
    // Only uuid, spaceID and displayIdentifier are set; the other fields keep their defaults.
    dw::SpaceInfo s;
    s.uuid = std::move(uuid);
    s.spaceID = id;
    s.displayIdentifier = std::move(display);
    return s;
}

// Spaces on "Main" come first. When both spaces have ids they compare by id, otherwise by UUID.
// Mixing the two rules lets the result depend on which pair is compared.
bool partOrder(const dw::SpaceInfo& a, const dw::SpaceInfo& b) {
    const bool aMain = a.displayIdentifier == "Main", bMain = b.displayIdentifier == "Main";
    if (aMain != bMain) return aMain;
    if (a.spaceID && b.spaceID) return *a.spaceID < *b.spaceID;
    return a.uuid < b.uuid;
}

TEST(SpaceOrderTest, TheCycleOfTheOldOrderIsBroken) {
    // a(z,1) < c(a,2) by id, c < b(m,none) because "a" < "m", and b < a because "m" < "z": a
    // cycle.
    const auto a = space("z", 1), c = space("a", 2), b = space("m", std::nullopt);
    // The old comparator: A < C, C < B, B < A.
    EXPECT_TRUE(partOrder(a, c) && partOrder(c, b) && partOrder(b, a));
    // Sorted by UUID first, so next_permutation walks through all six input orders.
    std::vector<dw::SpaceInfo> inputs = {a, b, c};
    std::sort(inputs.begin(), inputs.end(), [](const auto& x, const auto& y) { return x.uuid < y.uuid; });
    do {
        std::vector<dw::SpaceInfo> sorted = inputs;
        // Every input order must give z(1), a(2), m: spaces with ids by id, then those without.
        dw::sortSpaces(sorted);
        EXPECT_EQ(uuidsOf(sorted), (std::vector<std::string>{"z", "a", "m"}));
    } while (std::next_permutation(inputs.begin(), inputs.end(),
                                   [](const auto& x, const auto& y) { return x.uuid < y.uuid; }));
}

TEST(SpaceOrderTest, AStrictWeakOrderThatAgreesWithThePartWhenIdsAreAllOrNone) {
    // Fixed seed, so the same spaces are drawn on every run.
    std::mt19937 random(7);
    // Picks UUID letters a–e, ids 0–4 and "Main" about one draw in five, so many pairs tie and the
    // equal cases get exercised.
    const auto randomSpace = [&](int idMode) {
        std::uniform_int_distribution<int> pick(0, 4);
        const int n = pick(random);
        std::optional<std::int64_t> id;
        // In mixed mode a further draw decides whether this space gets an id.
        if (idMode == 1 || (idMode == 2 && pick(random) % 2)) id = pick(random);
        return space(std::string(1, static_cast<char>('a' + n)), id, pick(random) == 0 ? "Main" : "D");
    };
    for (int idMode : {0, 1, 2}) { // none, all, mixed
        std::vector<dw::SpaceInfo> spaces;
        for (int i = 0; i < 40; ++i)
            spaces.push_back(randomSpace(idMode));
        // Checks, over all 40³ = 64000 triples, that spaceBefore is irreflexive, transitive, and
        // transitive in incomparability; together these make a strict weak order.
        for (const auto& x : spaces) {
            EXPECT_FALSE(dw::spaceBefore(x, x));
            for (const auto& y : spaces)
                for (const auto& z : spaces) {
                    if (dw::spaceBefore(x, y) && dw::spaceBefore(y, z)) {
                        EXPECT_TRUE(dw::spaceBefore(x, z));
                    }
                    const bool xy = !dw::spaceBefore(x, y) && !dw::spaceBefore(y, x);
                    const bool yz = !dw::spaceBefore(y, z) && !dw::spaceBefore(z, y);
                    const bool xz = !dw::spaceBefore(x, z) && !dw::spaceBefore(z, x);
                    if (xy && yz) {
                        EXPECT_TRUE(xz) << "incomparability is transitive";
                    }
                }
        }
        // With mixed ids partOrder has cycles, so there is no agreed order to compare against.
        if (idMode == 2) continue;
        std::vector<dw::SpaceInfo> ours = spaces, part = spaces;
        dw::sortSpaces(ours);
        // The expected list comes from std::stable_sort, so spaces that tie under partOrder but
        // differ otherwise must keep their input order under sortSpaces too.
        std::stable_sort(part.begin(), part.end(), partOrder);
        EXPECT_EQ(ours, part);
    }
}

// ---- Displays ----------------------------------------------------------------------------

TEST(DisplaysTest, KnownDisplaysJoinedWithScreensAndModes) {
    // Three displays: the second has an id but no screen, the third is main and runs at 120 Hz.
    // Two Underscan keys with no display behind them are added. listDisplays must give 3 connected
    // displays sorted by UUID, then the 2 remembered ones, which have no id, frame or resolution.
    pm::Layout layout = pm::Layout::standard(3);
    layout.displays[1].display.isScreen = false; // an id, but no screen
    layout.displays[2].display.isMain = true;
    layout.displays[0].display.isMain = false;
    layout.displays[2].refreshRate = 120;
    TestMachine machine(layout);
    const std::string u1 = layout.displays[0].display.uuid->string();
    const std::string u2 = layout.displays[1].display.uuid->string();
    const std::string u3 = layout.displays[2].display.uuid->string();
    // A display the window server remembers but the machine no longer has.
    auto sets = layout.displaySets();
    // Underscan keys alone are enough for a display to be listed as known.
    sets.find("Underscan")->asDictionary()->set("00000000-0000-4000-8000-000000000001", pl::Dictionary{});
    sets.find("Underscan")->asDictionary()->set("no uuid text", pl::Dictionary{});
    setDisplaySets(sets);

    const dw::ScreensaverManager manager;
    const auto displays = manager.listDisplays();
    // Three connected displays plus two remembered keys give five.
    ASSERT_EQ(displays.size(), 5u);
    std::vector<std::string> connected(3);
    std::vector<std::string> expected = {u1, u2, u3};
    std::sort(expected.begin(), expected.end());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(displays[i].isConnected);
        connected[i] = displays[i].uuid;
    }
    EXPECT_EQ(connected, expected) << "connected first, by UUID";
    EXPECT_EQ(displays[3].uuid, "00000000-0000-4000-8000-000000000001");
    // "no uuid text" sorts after "00000000…" because '0' < 'n'.
    EXPECT_EQ(displays[4].uuid, "no uuid text");
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_FALSE(displays[i].isConnected);
        EXPECT_FALSE(displays[i].displayID);
        EXPECT_FALSE(displays[i].frame);
        EXPECT_FALSE(displays[i].resolution);
    }
    const auto byUuid = [&](const std::string& uuid) {
        return *std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.uuid == uuid; });
    };
    const dw::DisplayInfo first = byUuid(u1), second = byUuid(u2), third = byUuid(u3);
    EXPECT_EQ(first.displayID, 1u);
    EXPECT_EQ(first.frame, (dw::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(first.displayName, "Display 1");
    EXPECT_FALSE(first.isMain);
    EXPECT_EQ(first.resolution, (dw::Size{1920, 1080}));
    EXPECT_EQ(first.refreshRate, 60);
    EXPECT_EQ(first.scale, 2);
    EXPECT_EQ(first.configVersion, 1);
    // Formatted as width x height, refresh rate and scale: "1920x1080 @ 60Hz @ 2x".
    EXPECT_EQ(first.displayDescription(), "1920x1080 @ 60Hz @ 2x");
    EXPECT_EQ(second.displayID, 2u);
    // Still connected, since it has a display id, but no screen gives a frame or name.
    EXPECT_FALSE(second.frame) << "no screen shows it";
    EXPECT_FALSE(second.displayName);
    EXPECT_TRUE(third.isMain);
    EXPECT_EQ(third.refreshRate, 120);
    EXPECT_EQ(third.friendlyName(), "Display 3 (Main)");

    // Only two screens, because the second display is not one; screens[1] is therefore the third
    // display.
    const auto screens = dw::allScreens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(manager.getDisplayUUID(screens[1]), u3);

    // Without the display-sets preference no display is known, and screens no longer map to a
    // UUID.
    setDisplaySets(std::nullopt);
    EXPECT_TRUE(manager.listDisplays().empty());
    EXPECT_FALSE(manager.getDisplayUUID(screens[1]));
}

// A screen whose display has no id gets no UUID. Its UUID is still listed, but not as connected.
TEST(DisplaysTest, AScreenWithoutANumberIsNeverMatched) {
    pm::Layout layout = pm::Layout::standard(2);
    layout.displays[1].display.id.reset();
    TestMachine machine(layout);
    const dw::ScreensaverManager manager;
    const auto screens = dw::allScreens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_FALSE(manager.getDisplayUUID(screens[1]));
    const auto displays = manager.listDisplays();
    const auto second = std::find_if(displays.begin(), displays.end(), [&](const auto& d) {
        return d.uuid == layout.displays[1].display.uuid->string();
    });
    ASSERT_NE(second, displays.end());
    EXPECT_FALSE(second->isConnected) << "no display id for its UUID";
}

// ---- Native space tree --------------------------------------------------------------------------

pl::Value wsSpace(std::optional<std::int64_t> id64, std::optional<std::int64_t> managed,
                  std::optional<std::string> uuid) {
    // A window-server space; each of id64, ManagedSpaceID and uuid may be left out.
    pl::Dictionary d;
    if (id64) d.set("id64", pl::Value(*id64));
    if (managed) d.set("ManagedSpaceID", pl::Value(*managed));
    if (uuid) d.set("uuid", pl::Value(*uuid));
    return pl::Value(std::move(d));
}

// Here "Current Space" holds an id64, whereas mcMonitor's holds a uuid.
pl::Value wsMonitor(std::optional<std::string> identifier, pl::Array spaces,
                    std::optional<std::int64_t> current) {
    pl::Dictionary m;
    if (identifier) m.set("Display Identifier", pl::Value(*identifier));
    m.set("Spaces", pl::Value(std::move(spaces)));
    if (current) m.set("Current Space", pl::Dictionary{{"id64", pl::Value(*current)}});
    return pl::Value(std::move(m));
}

// The fixture's lookup maps these to display ids 1, 2 and 3; no screen shows display 3.
constexpr const char* kUuid1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUuid2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kUuidNoScreen = "33333333-3333-4333-8333-333333333333";

dw::Screen screen(std::uint32_t id, const char* uuid, const char* name, std::size_t index) {
    pm::Display d;
    d.id = id;
    d.uuid = plat::Uuid::parse(uuid);
    d.name = name;
    d.index = index;
    return dw::Screen(d);
}

struct TreeFixture {
    // Two screens, Left (1) and Right (2), with Right as the main screen given as the second
    // argument.
    dw::ScreenSet screens{{screen(1, kUuid1, "Left", 0), screen(2, kUuid2, "Right", 1)},
                          screen(2, kUuid2, "Right", 1)};
    // Returns 0 for text that does not parse as a UUID or that is not one of the three known
    // UUIDs.
    dw::DisplayIdLookup lookup = [](std::string_view uuid) -> std::uint32_t {
        const auto parsed = plat::Uuid::parse(uuid);
        if (!parsed) return 0;
        if (*parsed == *plat::Uuid::parse(kUuid1)) return 1;
        if (*parsed == *plat::Uuid::parse(kUuid2)) return 2;
        if (*parsed == *plat::Uuid::parse(kUuidNoScreen)) return 3;
        return 0;
    };
    // Counts calls to the main-UUID callback, so tests can check when it is asked.
    int mainAsked = 0;

    // The callback returns mainUuid, kUuid2 unless a test passes another value or nullopt.
    pl::Dictionary tree(const pl::Value& managed, std::optional<std::string> mainUuid = std::string(kUuid2)) {
        return dw::buildNativeSpaceTree(&managed, screens, lookup, [this, mainUuid] {
            ++mainAsked;
            return mainUuid;
        });
    }
};

// Assumes "monitors" is always present as an array, which every tree here is expected to have.
const pl::Array& monitorsOf(const pl::Dictionary& tree) {
    return *tree.find("monitors")->asArray();
}

// display_number is the screen's id, and a name gets " (Main)" on the main screen. Spaces without
// ManagedSpaceID are dropped, and numbering runs on across monitors: A1=1, A2=2, A3=3, B1=4, and
// ""=5. A space is current when its id64 equals the monitor's "Current Space" id64, here 12. No
// monitor is named "Main", so the callback is never asked.
TEST(NativeSpaceTreeTest, MonitorsNumberedAndSpacesCountedAcrossMonitors) {
    TreeFixture f;
    const pl::Value managed = pl::Array{
        wsMonitor(kUuid1,
                  {wsSpace(10, 1, "A1"), wsSpace(11, std::nullopt, "SKIPPED"), wsSpace(12, 2, "A2"),
                   wsSpace(13, 3, "A3")},
                  12),
        wsMonitor(kUuid2, {wsSpace(20, 4, "B1"), wsSpace(21, 5, "")}, 20),
    };
    const pl::Dictionary tree = f.tree(managed);
    const pl::Array& monitors = monitorsOf(tree);
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(*monitors[0].find("name")->asString(), "Left");
    EXPECT_EQ(*monitors[1].find("name")->asString(), "Right (Main)");
    EXPECT_EQ(monitors[0].find("display_number")->asInt64(), 1);
    EXPECT_EQ(monitors[1].find("display_number")->asInt64(), 2);
    const pl::Array& first = *monitors[0].find("spaces")->asArray();
    const pl::Array& second = *monitors[1].find("spaces")->asArray();
    ASSERT_EQ(first.size(), 3u) << "a space without ManagedSpaceID takes no number";
    ASSERT_EQ(second.size(), 2u);
    // A space entry holds exactly these five keys.
    EXPECT_EQ(first[1], (pl::Value(pl::Dictionary{{"space_number", pl::Value(2)},
                                                  {"id", pl::Value(12)},
                                                  {"managed_id", pl::Value(2)},
                                                  {"uuid", pl::Value("A2")},
                                                  {"is_current", pl::Value(true)}})));
    EXPECT_EQ(first[0].find("is_current")->asBool(), false);
    EXPECT_EQ(second[0].find("space_number")->asInt64(), 4) << "counting goes on over monitors";
    EXPECT_EQ(second[1].find("space_number")->asInt64(), 5);
    EXPECT_EQ(f.mainAsked, 0);
}

// Six monitors go in and four come out. One without a display identifier and one without a current
// space are dropped. "Main" becomes the main screen's UUID. A display no screen shows gets number
// 0 and "Display " plus its first eight characters and "...", and text that is not a UUID is its
// own name. The callback is asked once, for the single "Main" monitor.
TEST(NativeSpaceTreeTest, MonitorRowsNamesAndSkips) {
    TreeFixture f;
    const pl::Value managed = pl::Array{
        wsMonitor("Main", {wsSpace(1, 1, "M")}, 1),
        wsMonitor(kUuidNoScreen, {wsSpace(2, 2, "N")}, 2),
        wsMonitor("not-a-uuid", {wsSpace(3, 3, "X")}, 3),
        wsMonitor(std::nullopt, {wsSpace(4, 4, "no identifier")}, 4),
        wsMonitor(kUuid1, {wsSpace(5, 5, "no current")}, std::nullopt),
        wsMonitor("44444444-4444-4444-8444-444444444444", {wsSpace(6, 6, "unknown display")}, 6),
    };
    const pl::Dictionary tree = f.tree(managed);
    const pl::Array& monitors = monitorsOf(tree);
    ASSERT_EQ(monitors.size(), 4u);
    struct Expected {
        const char* uuid;
        const char* name;
        std::int64_t number;
    };
    const Expected expected[] = {
        {kUuid2, "Right (Main)", 2},               // "Main" replaced by the main screen's UUID
        {kUuidNoScreen, "Display 33333333...", 0}, // a display no screen shows
        {"not-a-uuid", "not-a-uuid", 0},           // no UUID: its own name
        {"44444444-4444-4444-8444-444444444444", "Display 44444444...", 0},
    };
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(*monitors[i].find("uuid")->asString(), expected[i].uuid);
        EXPECT_EQ(*monitors[i].find("name")->asString(), expected[i].name);
        EXPECT_EQ(monitors[i].find("display_number")->asInt64(), expected[i].number);
    }
    EXPECT_EQ(f.mainAsked, 1);

    // Without a main screen's UUID, "Main" stays.
    TreeFixture g;
    // With nullopt as the main UUID, both the UUID and the name stay "Main".
    const pl::Dictionary kept = g.tree(pl::Array{wsMonitor("Main", {wsSpace(1, 1, "M")}, 1)}, std::nullopt);
    EXPECT_EQ(*monitorsOf(kept)[0].find("uuid")->asString(), "Main");
    EXPECT_EQ(*monitorsOf(kept)[0].find("name")->asString(), "Main");
    // Without a main screen it is not even asked.
    TreeFixture h;
    // With no main screen the callback is not even called.
    h.screens.main.reset();
    (void)h.tree(pl::Array{wsMonitor("Main", {wsSpace(1, 1, "M")}, 1)});
    EXPECT_EQ(h.mainAsked, 0);

    // A monitors value that is not an array, or an array holding one non-dictionary, gives no
    // monitors, although a monitor with no spaces is otherwise kept (see "NONE" below).
    for (const pl::Value& bad :
         {pl::Value("x"), pl::Value(pl::Array{wsMonitor(kUuid1, {}, 1), pl::Value(1)})}) {
        TreeFixture b;
        EXPECT_EQ(b.tree(bad), (pl::Dictionary{{"monitors", pl::Array{}}}));
    }
    TreeFixture none;
    // A null managed-spaces pointer gives the same empty tree.
    EXPECT_EQ(dw::buildNativeSpaceTree(nullptr, none.screens, none.lookup,
                                       [] { return std::optional<std::string>(); }),
              (pl::Dictionary{{"monitors", pl::Array{}}}));
}

// The Part's monitor comparator ("never before or after" a monitor without
// a first-space id) was no strict weak order either; the monitors with one
// are ordered among their own positions.
TEST(NativeSpaceTreeTest, MonitorsWithAFirstSpaceIdAreOrderedAmongTheirPositions) {
    // The monitors whose first space has an integer id64 (M50, M20, M30, M10) hold positions 0, 2,
    // 3 and 5, and are sorted into those positions as M10, M20, M30, M50. NONE (no spaces) and
    // REAL (real id64) keep positions 1 and 4.
    TreeFixture f;
    const pl::Value managed = pl::Array{
        wsMonitor("M50", {wsSpace(50, 1, "a")}, 50),
        wsMonitor("NONE", pl::Array{}, 1),
        wsMonitor("M20", {wsSpace(20, 2, "b")}, 20),
        wsMonitor("M30", {wsSpace(30, 3, "c")}, 30),
        wsMonitor("REAL",
                  {pl::Value(pl::Dictionary{
                      {"id64", pl::Value(1.0)}, {"ManagedSpaceID", pl::Value(4)}, {"uuid", pl::Value("d")}})},
                  1),
        wsMonitor("M10", {wsSpace(10, 5, "e")}, 10),
    };
    const pl::Dictionary tree = f.tree(managed);
    std::vector<std::string> order;
    for (const pl::Value& m : monitorsOf(tree))
        order.push_back(*m.find("uuid")->asString());
    EXPECT_EQ(order, (std::vector<std::string>{"M10", "NONE", "M20", "M30", "REAL", "M50"}));
    // The space numbers follow the sorted order.
    EXPECT_EQ(monitorsOf(tree)[0].find("spaces")->asArray()->at(0).find("space_number")->asInt64(), 1);
    // REAL's space gets no number, so after M10 = 1, M20 = 2 and M30 = 3, M50's space is 4.
    EXPECT_EQ(monitorsOf(tree)[5].find("spaces")->asArray()->at(0).find("space_number")->asInt64(), 4);
}

// In this layout the first monitor is named "Main" and resolves to display 0's UUID. Its spaces
// are numbered 1–3 and the second monitor's 4–5. getSpaceUUID takes a display number and a space
// number. Empty UUIDs are absent from both lookups.
TEST(NativeSpaceTreeTest, LookupsByDisplayAndSpaceNumberOnAMachine) {
    pm::Layout layout = pm::Layout::standard(2);
    layout.displays[0].spaces.push_back({3, 3, "L2", 0});
    layout.displays[0].spaces.push_back({4, 4, "L3", 0});
    layout.displays[1].spaces = {{5, 5, "R1", 0}, {6, 6, "", 0}};
    layout.mainMonitorNamedMain = true;
    TestMachine machine(layout);
    const dw::ScreensaverManager manager;
    const std::string firstSpace = layout.displays[0].spaces[0].uuid;

    const pl::Dictionary tree = manager.getNativeSpaceTree();
    const pl::Array& monitors = monitorsOf(tree);
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(*monitors[0].find("uuid")->asString(), layout.displays[0].display.uuid->string());
    EXPECT_EQ(*monitors[0].find("name")->asString(), "Display 1 (Main)");

    EXPECT_EQ(manager.getAllSpaceUUIDs(1), (std::vector<std::string>{firstSpace, "L2", "L3"}));
    EXPECT_EQ(manager.getAllSpaceUUIDs(2), (std::vector<std::string>{"R1"})) << "empty UUIDs left out";
    EXPECT_TRUE(manager.getAllSpaceUUIDs(3).empty());
    EXPECT_EQ(manager.getSpaceUUID(1, 3), "L3");
    EXPECT_FALSE(manager.getSpaceUUID(2, 1)) << "the second monitor's spaces are 4 and 5";
    EXPECT_EQ(manager.getSpaceUUID(2, 4), "R1");
    EXPECT_FALSE(manager.getSpaceUUID(2, 5)) << "an empty UUID is absent";

    // Without the window server's display preference "Main" stays "Main".
    setDisplaySets(std::nullopt);
    const pl::Dictionary kept = manager.getNativeSpaceTree();
    EXPECT_EQ(*monitorsOf(kept)[0].find("uuid")->asString(), "Main");
    EXPECT_EQ(monitorsOf(kept)[0].find("display_number")->asInt64(), 0);
    EXPECT_EQ(manager.getAllSpaceUUIDs(0), (std::vector<std::string>{firstSpace, "L2", "L3"}))
        << "display number 0 finds the first monitor no screen shows";
}

// ---- UUID test ------------------------------------------------------------------------------

TEST(UuidTest, WholeTextInThe8_4_4_4_12Form) {
    // Only the whole text in hyphenated 8-4-4-4-12 hex form passes, in any letter case. Braces,
    // missing hyphens, surrounding blanks or a newline, a short last group, a non-hex letter, a
    // moved hyphen and the empty text all fail.
    const std::pair<const char*, bool> rows[] = {
        {"0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31", true},
        {"0f4e1a9c-7e22-4c8b-9e83-2c1d8f6a5b31", true},
        {"0F4E1A9C-7e22-4C8B-9e83-2C1D8F6A5B31", true},
        {"{0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31}", false},
        {"0F4E1A9C7E224C8B9E832C1D8F6A5B31", false},
        {" 0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31", false},
        {"0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31\n", false},
        {"0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B3", false},
        {"0F4E1A9G-7E22-4C8B-9E83-2C1D8F6A5B31", false},
        {"0F4E1A9C-7E22-4C8B-9E832-C1D8F6A5B31", false},
        {"", false},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(dw::ScreensaverManager::isUUID(text), expected) << text;

    // The first key has nine characters before its first hyphen and "SystemDefault" is no UUID, so
    // both filters keep only the other two keys.
    const pl::Dictionary dictionary{{"b0f4e1a9c-7e22-4c8b-9e83-2c1d8f6a5b31", pl::Value(0)},
                                    {"0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31", pl::Value(1)},
                                    {"SystemDefault", pl::Value(2)},
                                    {"00000000-0000-0000-0000-000000000000", pl::Value(3)}};
    EXPECT_EQ(dw::ScreensaverManager::uuidKeys(dictionary),
              (std::vector<std::string>{"0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31",
                                        "00000000-0000-0000-0000-000000000000"}));
    // uuidEntries applies the same key test as uuidKeys and keeps each value with its key.
    EXPECT_EQ(dw::ScreensaverManager::uuidEntries(dictionary),
              (pl::Dictionary{{"0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31", pl::Value(1)},
                              {"00000000-0000-0000-0000-000000000000", pl::Value(3)}}));
}

} // namespace
