/*
 * Tests WallpaperSelection, which reads a wallpaper store property list. It decides whether a
 * display, a Space or the screensaver uses this build's extension as provider. It also picks the
 * active desktop entry and compares saved Space and desktop state against live state. Most tests
 * fill a table of named rows, often built with the WallpaperStore builder, and run one static
 * WallpaperSelection call per row. Failures print the row name and a readable ProviderState. Small
 * helpers build minimal entries, slots and managed-Spaces elements so each row changes one field.
 * The rows pin down the lookup order: Space display entry, Space default, store display entry,
 * AllSpacesAndDisplays, then SystemDefault.
 */
#include "host-tool/commands/wallpaper_selection.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "support/wallpaper_store.hpp"

namespace {

namespace pl = plat::plist;
namespace st = cantovela::testing::store;
using cantovela::host_tool::ProviderState;
using cantovela::host_tool::WallpaperSelection;
using cantovela::testing::WallpaperStore;

// Provider id that counts as the extension; every row expecting yes or true names it somewhere in
// the store.
const std::string kExtensionId(cantovela::build::EXTENSION_ID);
// A provider that is not the extension; rows use it to make a place answer no.
const std::string kImage = "com.apple.wallpaper.choice.image";
// Display UUIDs. kD1 is the display every displayUsesExtension and activeDesktop row asks about,
// unless a row says otherwise; kD2 stands for some other display.
const std::string kD1 = "0A8C43B1-5E2F-4C1B-9D7A-111111111111";
const std::string kD2 = "0A8C43B1-5E2F-4C1B-9D7A-222222222222";
// Space UUIDs; activeDesktop rows ask with kS1, so entries under kS2 show what is passed over.
const std::string kS1 = "5F0E7A11-0000-4000-8000-AAAAAAAAAAAA";
const std::string kS2 = "5F0E7A11-0000-4000-8000-BBBBBBBBBBBB";

// Readable text for failure messages; "?" is reached only by a value outside the three
// enumerators, since each of them returns inside the switch.
const char* name(ProviderState s) {
    switch (s) {
    case ProviderState::yes:
        return "yes";
    case ProviderState::no:
        return "no";
    case ProviderState::undetermined:
        return "undetermined";
    }
    return "?";
}

// Entry whose Desktop slot names the given provider, which is the most common building block in
// the rows below.
pl::Dictionary desktop(const std::string& provider) {
    return st::entryWith("Desktop", provider);
}

// A slot whose "Content" holds the given "Choices" value.
pl::Dictionary slotWithChoices(pl::Value choices) {
    return pl::Dictionary{{"Content", pl::Value(pl::Dictionary{{"Choices", std::move(choices)}})}};
}

// One-key dictionary mapping a slot name to any value, so rows can put arrays, numbers or
// half-built dictionaries where a slot dictionary is expected.
pl::Dictionary entryOf(std::string slot, pl::Value value) {
    pl::Dictionary out;
    out.set(std::move(slot), std::move(value));
    return out;
}

// Rows for a single entry: a missing or empty entry is undetermined, and a present slot decides
// exactly by provider string. Linked is read only when the slot key is absent. Any malformed layer
// (slot, Content, Choices, a choice or its Provider) yields undetermined rather than a fall-back,
// and only the first choice counts.
TEST(WallpaperSelection, ProviderStateOfAnEntry) {
    struct Row {
        const char* name;
        std::optional<pl::Dictionary> entry;
        const char* slot;
        ProviderState expected;
    };
    // Desktop names another provider while Linked names the extension, so a no here proves Linked
    // is ignored once the slot exists.
    const pl::Dictionary bothSlots = st::entryWith({{"Desktop", kImage}, {"Linked", kExtensionId}});
    // Linked names the extension but Desktop is overwritten with a string; the expected
    // undetermined shows a present but malformed slot still blocks the Linked fall-back.
    pl::Dictionary brokenDesktop = st::entryWith("Linked", kExtensionId);
    brokenDesktop.set("Desktop", pl::Value("oops"));
    const Row rows[] = {
        {"no entry", std::nullopt, "Desktop", ProviderState::undetermined},
        {"empty entry", pl::Dictionary{}, "Desktop", ProviderState::undetermined},
        {"desktop names the extension", desktop(kExtensionId), "Desktop", ProviderState::yes},
        {"desktop names another provider", desktop(kImage), "Desktop", ProviderState::no},
        {"provider compared exactly", desktop(st::lowerCaseKey(kExtensionId)), "Desktop", ProviderState::no},
        {"linked read when the slot is absent", st::entryWith("Linked", kExtensionId), "Desktop",
         ProviderState::yes},
        {"linked ignored when the slot exists", bothSlots, "Desktop", ProviderState::no},
        {"idle slot", st::entryWith({{"Desktop", kExtensionId}, {"Idle", kImage}}), "Idle",
         ProviderState::no},
        {"slot not a dictionary: no fall-back to linked", brokenDesktop, "Desktop",
         ProviderState::undetermined},
        {"content missing", entryOf("Desktop", pl::Value(pl::Dictionary{{"LastSet", st::date(1)}})),
         "Desktop", ProviderState::undetermined},
        {"content not a dictionary",
         entryOf("Desktop", pl::Value(pl::Dictionary{{"Content", pl::Value(pl::Array{})}})), "Desktop",
         ProviderState::undetermined},
        {"choices empty", entryOf("Desktop", pl::Value(slotWithChoices(pl::Value(pl::Array{})))), "Desktop",
         ProviderState::undetermined},
        {"choices not an array",
         entryOf("Desktop", pl::Value(slotWithChoices(pl::Value(st::choice(kExtensionId))))), "Desktop",
         ProviderState::undetermined},
        {"a choice that is not a dictionary",
         entryOf("Desktop",
                 pl::Value(slotWithChoices(pl::Value(pl::Array{pl::Value(st::choice(kExtensionId)), 7})))),
         "Desktop", ProviderState::undetermined},
        {"provider not a string",
         entryOf("Desktop", pl::Value(slotWithChoices(
                                pl::Value(pl::Array{pl::Value(pl::Dictionary{{"Provider", 5}})})))),
         "Desktop", ProviderState::undetermined},
        {"only element 0 is read",
         entryOf("Desktop", pl::Value(st::slotOf({st::choice(kImage), st::choice(kExtensionId)}))), "Desktop",
         ProviderState::no},
    };
    // The function takes a nullable pointer, so the "no entry" row passes nullptr and the other
    // rows point into their own optional.
    for (const Row& r : rows) {
        const pl::Dictionary* entry = r.entry ? &*r.entry : nullptr;
        // The state is computed a second time only to print it; both calls read the same row and
        // must agree.
        EXPECT_EQ(WallpaperSelection::extensionProviderState(r.slot, entry), r.expected)
            << r.name << ": got " << name(WallpaperSelection::extensionProviderState(r.slot, entry));
    }
}

// One displayUsesExtension case; an empty space means asking without a Space, which changes how
// the Spaces dictionary is read.
struct StoreRow {
    const char* name;
    WallpaperStore store;
    const char* slot;
    std::string display;
    std::optional<std::string> space;
    ProviderState expected;
};

// Expected order for a display: its own entry in Displays, matched case-insensitively and first in
// file order, then AllSpacesAndDisplays, then SystemDefault, with an undetermined place passing
// on. With a Space, that Space's display entry and then its default come first. When everything is
// undetermined, rows expect the deep search to decide.
TEST(WallpaperSelection, DisplayAndSpaceTest) {
    std::vector<StoreRow> rows;
    // Slot defaults to Desktop and display to kD1, so most rows give only a name, a store, a Space
    // and the expected state.
    const auto add = [&](const char* name, WallpaperStore store, std::optional<std::string> space,
                         ProviderState expected, const char* slot = "Desktop", std::string display = kD1) {
        rows.push_back({name, std::move(store), slot, std::move(display), std::move(space), expected});
    };
    using PS = ProviderState;

    // An empty store gives undetermined with or without a Space; there is nothing for the deep
    // search to find either.
    add("empty store", WallpaperStore(), std::nullopt, PS::undetermined);
    add("empty store with a Space", WallpaperStore(), kS1, PS::undetermined);
    add("all spaces and displays", WallpaperStore().allSpacesAndDisplays(desktop(kExtensionId)), std::nullopt,
        PS::yes);
    // Same rule as for one entry: because Desktop is present, the Linked slot naming the extension
    // does not turn the answer into yes.
    add("desktop other, linked extension: linked is not read",
        WallpaperStore().allSpacesAndDisplays(st::entryWith({{"Desktop", kImage}, {"Linked", kExtensionId}})),
        std::nullopt, PS::no);
    // Store-level Linked slot with no Desktop anywhere is enough for yes.
    add("only linked", WallpaperStore().linked(st::slot(kExtensionId)), std::nullopt, PS::yes);
    {
        // kD1's own entry has a string for Desktop, which makes it undetermined; unlike the
        // single-entry case, the store then moves on to AllSpacesAndDisplays, and both outcomes
        // are checked.
        pl::Dictionary broken = st::entryWith("Linked", kExtensionId);
        broken.set("Desktop", pl::Value("oops"));
        add("desktop not a dictionary: the next place decides",
            WallpaperStore().display(kD1, broken).allSpacesAndDisplays(desktop(kImage)), std::nullopt,
            PS::no);
        add("desktop not a dictionary: the next place decides (yes)",
            WallpaperStore().display(kD1, broken).allSpacesAndDisplays(desktop(kExtensionId)), std::nullopt,
            PS::yes);
    }
    // The stored display key differs from kD1 only in case and still takes precedence over
    // AllSpacesAndDisplays.
    add("lower-case display key matches",
        WallpaperStore()
            .display(st::lowerCaseKey(kD1), desktop(kExtensionId))
            .allSpacesAndDisplays(desktop(kImage)),
        std::nullopt, PS::yes);
    // Two keys match kD1 ignoring case. The first in file order names another provider, so the
    // answer is no even though the exact-case key and AllSpacesAndDisplays both name the
    // extension.
    add("first case-insensitive match in file order",
        WallpaperStore()
            .display(st::lowerCaseKey(kD1), desktop(kImage))
            .display(kD1, desktop(kExtensionId))
            .allSpacesAndDisplays(desktop(kExtensionId)),
        std::nullopt, PS::no);
    // Displays is replaced by a dictionary in which kD2 maps to a number. The expected yes comes
    // from AllSpacesAndDisplays, so kD1's own entry (another provider) is not read once any
    // Displays value is not a dictionary.
    add("displays holding a non-dictionary is not read",
        WallpaperStore()
            .display(kD1, desktop(kImage))
            .set("Displays",
                 pl::Value(pl::Dictionary{{kD1, pl::Value(desktop(kImage))}, {kD2, pl::Value(3)}}))
            .allSpacesAndDisplays(desktop(kExtensionId)),
        std::nullopt, PS::yes);
    // SystemDefault alone decides, but only when AllSpacesAndDisplays has given no answer, as the
    // next row shows.
    add("system default consulted last", WallpaperStore().systemDefault(desktop(kExtensionId)), std::nullopt,
        PS::yes);
    add("system default after all spaces and displays",
        WallpaperStore().allSpacesAndDisplays(desktop(kImage)).systemDefault(desktop(kExtensionId)),
        std::nullopt, PS::no);
    // An empty Choices array makes the place undetermined, and the next row shows SystemDefault is
    // then consulted.
    add("choices empty", WallpaperStore().allSpacesAndDisplays(entryOf("Desktop", pl::Value(st::slotOf({})))),
        std::nullopt, PS::undetermined);
    add("choices empty, system default decides",
        WallpaperStore()
            .allSpacesAndDisplays(entryOf("Desktop", pl::Value(st::slotOf({}))))
            .systemDefault(desktop(kImage)),
        std::nullopt, PS::no);
    // Passes Idle as the slot: the Desktop slot naming another provider does not matter.
    add("idle slot",
        WallpaperStore().allSpacesAndDisplays(st::entryWith({{"Desktop", kImage}, {"Idle", kExtensionId}})),
        std::nullopt, PS::yes, "Idle");

    // Without a Space.
    add("two Spaces, one names the extension",
        WallpaperStore().spaceDefault(kS1, desktop(kImage)).spaceDefault(kS2, desktop(kExtensionId)),
        std::nullopt, PS::yes);
    // Without a Space, no Space and no other place names the extension, so the answer is no rather
    // than undetermined.
    add("two Spaces, neither names the extension",
        WallpaperStore().spaceDefault(kS1, desktop(kImage)).spaceDisplay(kS2, kD1, desktop(kImage)),
        std::nullopt, PS::no);
    // Within one Space, the display entry for kD1 outranks that Space's default.
    add("a Space's display entry beats its default",
        WallpaperStore().spaceDefault(kS1, desktop(kImage)).spaceDisplay(kS1, kD1, desktop(kExtensionId)),
        std::nullopt, PS::yes);
    // S1 holds an entry only for kD2, so for kD1 the Space is undetermined and
    // AllSpacesAndDisplays answers no.
    add("another display's Space entry does not count for this display",
        WallpaperStore().spaceDisplay(kS1, kD2, desktop(kExtensionId)).allSpacesAndDisplays(desktop(kImage)),
        std::nullopt, PS::no);
    // Only kD2's entry names the extension; the display lookup for kD1 says no, while the deep
    // search in DeepSearch says yes for the same store.
    add("disconnected display names the extension: display test says no",
        WallpaperStore().display(kD2, desktop(kExtensionId)).allSpacesAndDisplays(desktop(kImage)),
        std::nullopt, PS::no);
    // An empty Space record is undetermined, so the store-level places decide.
    add("empty Space record falls back to the store state",
        WallpaperStore().space(kS1).allSpacesAndDisplays(desktop(kExtensionId)), std::nullopt, PS::yes);
    // No Space and no store-level place gives an answer, so the deep search finds kD2's entry and
    // answers yes.
    add("empty Space record and no store state: the deep state",
        WallpaperStore().space(kS1).display(kD2, desktop(kExtensionId)), std::nullopt, PS::yes);
    add("no Space record and no store state: the deep state",
        WallpaperStore().set("Elsewhere", pl::Value(desktop(kExtensionId))), std::nullopt, PS::yes);
    // Empty Space records only, and nothing deeper: the result stays undetermined.
    add("every Space undetermined", WallpaperStore().space(kS1).space(kS2), std::nullopt, PS::undetermined);
    // Without a Space, a Spaces value that is not a dictionary is skipped and S1 still decides;
    // compare the last row, where a Space is given.
    add("non-dictionary Space values are left out without a Space",
        WallpaperStore().spaceValue("junk", pl::Value("x")).spaceDefault(kS1, desktop(kExtensionId)),
        std::nullopt, PS::yes);

    // With a Space.
    add("Space display entry decides",
        WallpaperStore().spaceDisplay(kS1, kD1, desktop(kExtensionId)).allSpacesAndDisplays(desktop(kImage)),
        kS1, PS::yes);
    // S1's default names another provider and wins over the store's kD1 entry, which names the
    // extension: Space state comes before store display entries.
    add("Space default decides without a display entry",
        WallpaperStore().spaceDefault(kS1, desktop(kImage)).display(kD1, desktop(kExtensionId)), kS1, PS::no);
    // Both the Space key and the display key inside a Space are matched ignoring case, like store
    // display keys.
    add("Space matched ignoring case",
        WallpaperStore()
            .spaceDefault(st::lowerCaseKey(kS1), desktop(kExtensionId))
            .allSpacesAndDisplays(desktop(kImage)),
        kS1, PS::yes);
    add("display in a Space matched ignoring case",
        WallpaperStore()
            .spaceDisplay(kS1, st::lowerCaseKey(kD1), desktop(kExtensionId))
            .allSpacesAndDisplays(desktop(kImage)),
        kS1, PS::yes);
    // Asking for S1 never reads S2's entry, even though it names the extension.
    add("other Space is not consulted",
        WallpaperStore().spaceDefault(kS2, desktop(kExtensionId)).allSpacesAndDisplays(desktop(kImage)), kS1,
        PS::no);
    // When the asked Space is missing or undetermined, the store-level places answer as they would
    // without a Space.
    add("unmatched Space: store state",
        WallpaperStore().spaceDefault(kS2, desktop(kImage)).allSpacesAndDisplays(desktop(kExtensionId)), kS1,
        PS::yes);
    add("undetermined Space: store state",
        WallpaperStore().space(kS1).display(kD1, desktop(kExtensionId)).allSpacesAndDisplays(desktop(kImage)),
        kS1, PS::yes);
    // With a Space, one non-dictionary value in Spaces stops the whole Spaces dictionary from
    // being read, so S1's yes is lost and AllSpacesAndDisplays answers no.
    add("Spaces with a non-dictionary value is not read with a Space",
        WallpaperStore()
            .spaceDefault(kS1, desktop(kExtensionId))
            .spaceValue("junk", pl::Value(1))
            .allSpacesAndDisplays(desktop(kImage)),
        kS1, PS::no);

    for (const StoreRow& r : rows) {
        // The string_view points into the row's string, which lives for the whole loop body and
        // therefore outlasts the call.
        const std::optional<std::string_view> space =
            r.space ? std::optional<std::string_view>(*r.space) : std::nullopt;
        const ProviderState got =
            WallpaperSelection::displayUsesExtension(r.slot, r.store.dictionary(), r.display, space);
        EXPECT_EQ(got, r.expected) << r.name << ": got " << name(got);
    }
}

// Deep search over a whole value: non-dictionaries give undetermined, and a yes anywhere beats any
// no. Nothing below a slot key such as Idle, or below Linked, is searched. SystemDefault, although
// searched deeply itself, counts only when nothing outside it was determined.
TEST(WallpaperSelection, DeepSearch) {
    struct Row {
        const char* name;
        pl::Value value;
        ProviderState expected;
    };
    // Wraps a dictionary under one key, so three calls build a three-level path to an entry.
    const auto nested = [](const char* key, pl::Dictionary inner) { return entryOf(key, pl::Value(inner)); };
    // The store rows reuse the builder, so deep search is checked against real store layouts as
    // well as hand-made nesting.
    const Row rows[] = {
        {"not a dictionary", pl::Value(pl::Array{pl::Value(desktop(kExtensionId))}),
         ProviderState::undetermined},
        {"empty", pl::Value(pl::Dictionary{}), ProviderState::undetermined},
        {"deep anywhere", pl::Value(nested("A", nested("B", nested("C", desktop(kExtensionId))))),
         ProviderState::yes},
        {"disconnected display names the extension",
         pl::Value(WallpaperStore()
                       .display(kD2, desktop(kExtensionId))
                       .allSpacesAndDisplays(desktop(kImage))
                       .dictionary()),
         ProviderState::yes},
        {"yes wins over no",
         pl::Value(pl::Dictionary{{"A", pl::Value(desktop(kImage))},
                                  {"B", pl::Value(desktop(kExtensionId))},
                                  {"C", pl::Value(desktop(kImage))}}),
         ProviderState::yes},
        {"own state no, nothing below", pl::Value(desktop(kImage)), ProviderState::no},
        {"below slot keys is not searched", pl::Value(nested("Idle", nested("Inner", desktop(kExtensionId)))),
         ProviderState::undetermined},
        {"below linked is not searched", pl::Value(nested("Linked", nested("Inner", desktop(kExtensionId)))),
         ProviderState::undetermined},
        {"system default only where nothing else was found",
         pl::Value(WallpaperStore()
                       .allSpacesAndDisplays(desktop(kImage))
                       .systemDefault(desktop(kExtensionId))
                       .dictionary()),
         ProviderState::no},
        {"system default alone",
         pl::Value(WallpaperStore().systemDefault(desktop(kExtensionId)).dictionary()), ProviderState::yes},
        {"system default searched deeply",
         pl::Value(nested("SystemDefault", nested("Spaces", nested("X", desktop(kExtensionId))))),
         ProviderState::yes},
        {"system default beside undetermined keys",
         pl::Value(WallpaperStore().set("Junk", pl::Value(1)).systemDefault(desktop(kImage)).dictionary()),
         ProviderState::no},
    };
    // The result is checked through the Value overload and then, for dictionaries, through the
    // Dictionary overload, and both must give the same state.
    for (const Row& r : rows) {
        const ProviderState got = WallpaperSelection::anyEntryUsesExtension("Desktop", r.value);
        EXPECT_EQ(got, r.expected) << r.name << ": got " << name(got);
        if (const pl::Dictionary* d = r.value.asDictionary()) {
            EXPECT_EQ(WallpaperSelection::anyEntryUsesExtension("Desktop", *d), got) << r.name;
        }
    }
}

// Screensaver use reads only the store-level Idle slot, with the Linked fall-back when Idle is
// absent. Desktop, per-display and per-Space entries do not count, and an undetermined state maps
// to false.
TEST(WallpaperSelection, ScreensaverTest) {
    struct Row {
        const char* name;
        WallpaperStore store;
        bool expected;
    };
    const Row rows[] = {
        {"idle names the extension",
         WallpaperStore().allSpacesAndDisplays(st::entryWith("Idle", kExtensionId)), true},
        {"linked fall-back", WallpaperStore().linked(st::slot(kExtensionId)), true},
        {"idle names another provider",
         WallpaperStore().allSpacesAndDisplays(st::entryWith({{"Idle", kImage}, {"Linked", kExtensionId}})),
         false},
        {"desktop alone does not count", WallpaperStore().allSpacesAndDisplays(desktop(kExtensionId)), false},
        {"per-display entries are not consulted",
         WallpaperStore().display(kD1, st::entryWith("Idle", kExtensionId)), false},
        {"per-Space entries are not consulted",
         WallpaperStore().spaceDefault(kS1, st::entryWith("Idle", kExtensionId)), false},
        {"undetermined", WallpaperStore().allSpacesAndDisplays(entryOf("Idle", pl::Value(st::slotOf({})))),
         false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(WallpaperSelection::screensaverUsesExtension(r.store.dictionary()), r.expected) << r.name;
}

// An element of the managed Spaces list.
pl::Value managed(pl::Value identifier, std::optional<pl::Dictionary> current) {
    // Current Space is added only when given, so rows can test elements that lack it.
    pl::Dictionary d{{"Display Identifier", std::move(identifier)}};
    if (current) d.set("Current Space", pl::Value(std::move(*current)));
    return pl::Value(std::move(d));
}
// ManagedSpaceID and id64 get the same number, so either key alone would give that id.
pl::Dictionary current(std::string uuid, std::uint64_t id) {
    return pl::Dictionary{
        {"ManagedSpaceID", pl::Value(id)}, {"id64", pl::Value(id)}, {"uuid", pl::Value(uuid)}};
}

// currentSpaces maps each display key to the UUID of the Current Space of the list element whose
// identifier matches that display's UUID ignoring case. A single Main element, in any case, gives
// its Space to every display. Any failing rule gives nullopt, and so does a display left without a
// Space. Failing rules include more than 64 elements, a duplicate after upper-casing, a bad
// identifier, element or UUID, and a zero or negative id. id64 stands in when ManagedSpaceID is
// missing or not a number.
TEST(WallpaperSelection, CurrentSpaces) {
    using Table = WallpaperSelection::SpaceTable;
    const WallpaperSelection::DisplaysTable two{{"1", kD1}, {"2", kD2}};
    // 65 elements with distinct identifiers D0 to D64, one more than the 64 allowed.
    pl::Array many;
    for (int i = 0; i < 65; ++i)
        many.push_back(managed(pl::Value("D" + std::to_string(i)), current("S", 1)));
    // The first 64 elements, with D0 and D1 rewritten to kD1 and kD2, so the same list minus one
    // element resolves both displays.
    pl::Array sixtyFour(many.begin(), many.begin() + 64);
    for (auto& e : sixtyFour)
        if (*e.find("Display Identifier")->asString() == "D0")
            e = managed(pl::Value(kD1), current(kS1, 1));
        else if (*e.find("Display Identifier")->asString() == "D1")
            e = managed(pl::Value(kD2), current(kS2, 1));

    struct Row {
        const char* name;
        WallpaperSelection::DisplaysTable displays;
        pl::Array list;
        std::optional<Table> expected;
    };
    const Row rows[] = {
        {"one Space per display",
         two,
         {managed(pl::Value(kD1), current(kS1, 5)),
          managed(pl::Value(st::lowerCaseKey(kD2)), current(kS2, 6))},
         Table{{"1", kS1}, {"2", kS2}}},
        {"empty displays table", {}, {managed(pl::Value(kD1), current(kS1, 5))}, std::nullopt},
        {"more than 64 elements", two, many, std::nullopt},
        {"64 elements", two, sixtyFour, Table{{"1", kS1}, {"2", kS2}}},
        {"same display twice after upper-casing",
         two,
         {managed(pl::Value(kD1), current(kS1, 5)), managed(pl::Value(kD2), current(kS2, 6)),
          managed(pl::Value(st::lowerCaseKey(kD1)), current(kS2, 7))},
         std::nullopt},
        {"shared Spaces", two, {managed(pl::Value("Main"), current(kS1, 5))}, Table{{"1", kS1}, {"2", kS1}}},
        {"main beside another element is not shared",
         two,
         {managed(pl::Value("Main"), current(kS1, 5)), managed(pl::Value(kD2), current(kS2, 6))},
         std::nullopt},
        {"main without a current Space", two, {managed(pl::Value("MAIN"), std::nullopt)}, std::nullopt},
        {"identifier not a string", two, {managed(pl::Value(5), current(kS1, 5))}, std::nullopt},
        {"empty identifier", two, {managed(pl::Value(""), current(kS1, 5))}, std::nullopt},
        {"element not a dictionary",
         {{"1", kD1}},
         {managed(pl::Value(kD1), current(kS1, 5)), pl::Value(3)},
         std::nullopt},
        {"element without a current Space still counts as seen",
         {{"1", kD1}},
         {managed(pl::Value(kD1), std::nullopt), managed(pl::Value(kD1), current(kS1, 5))},
         std::nullopt},
        {"Space id zero is skipped", {{"1", kD1}}, {managed(pl::Value(kD1), current(kS1, 0))}, std::nullopt},
        {"id64 when there is no ManagedSpaceID",
         {{"1", kD1}},
         {managed(pl::Value(kD1), pl::Dictionary{{"id64", pl::Value(9)}, {"uuid", pl::Value(kS1)}})},
         Table{{"1", kS1}}},
        {"id64 when ManagedSpaceID is not a number",
         {{"1", kD1}},
         {managed(pl::Value(kD1), pl::Dictionary{{"ManagedSpaceID", pl::Value("9")},
                                                 {"id64", pl::Value(9)},
                                                 {"uuid", pl::Value(kS1)}})},
         Table{{"1", kS1}}},
        {"negative id",
         {{"1", kD1}},
         {managed(pl::Value(kD1),
                  pl::Dictionary{{"ManagedSpaceID", pl::Value(-4)}, {"uuid", pl::Value(kS1)}})},
         std::nullopt},
        {"uuid not a string",
         {{"1", kD1}},
         {managed(pl::Value(kD1), pl::Dictionary{{"ManagedSpaceID", pl::Value(4)}, {"uuid", pl::Value(4)}})},
         std::nullopt},
        {"display not in the list", two, {managed(pl::Value(kD1), current(kS1, 5))}, std::nullopt},
    };
    // Each row compares the whole optional table, so a partial table would fail as surely as
    // nullopt.
    for (const Row& r : rows)
        EXPECT_EQ(WallpaperSelection::currentSpaces(r.displays, r.list), r.expected) << r.name;
}

// The active desktop is the first place in the order below that has the slot, returned as the path
// of keys as stored plus its content. An entry without the slot is passed over, but a slot without
// content, or one that is not a dictionary, ends the search with nothing. provider reads the first
// choice and gives nullopt for empty Choices.
TEST(WallpaperSelection, ActiveDesktop) {
    using Path = std::vector<std::string>;
    // A slot whose Shuffle is a real value, used to show such a Shuffle survives in the returned
    // content.
    pl::Dictionary shuffled = st::slot(kImage);
    shuffled.find("Content")->asDictionary()->set("Shuffle", pl::Value("random"));

    struct Row {
        const char* name;
        WallpaperStore store;
        std::optional<Path> path;
        std::optional<std::string> provider;
    };
    const Row rows[] = {
        {"nothing", WallpaperStore(), std::nullopt, std::nullopt},
        {"Space display entry first, keys as stored",
         WallpaperStore()
             .spaceDisplay(st::lowerCaseKey(kS1), st::lowerCaseKey(kD1), desktop(kExtensionId))
             .spaceDefault(st::lowerCaseKey(kS1), desktop(kImage))
             .allSpacesAndDisplays(desktop(kImage)),
         Path{"Spaces", st::lowerCaseKey(kS1), "Displays", st::lowerCaseKey(kD1), "Desktop"}, kExtensionId},
        {"Space default second",
         WallpaperStore().spaceDefault(kS1, desktop(kExtensionId)).display(kD1, desktop(kImage)),
         Path{"Spaces", kS1, "Default", "Desktop"}, kExtensionId},
        {"store display entry third",
         WallpaperStore()
             .display(st::lowerCaseKey(kD1), st::entryWith("Linked", kExtensionId))
             .allSpacesAndDisplays(desktop(kImage)),
         Path{"Displays", st::lowerCaseKey(kD1), "Linked"}, kExtensionId},
        {"all Spaces and displays", WallpaperStore().allSpacesAndDisplays(desktop(kExtensionId)),
         Path{"AllSpacesAndDisplays", "Desktop"}, kExtensionId},
        {"system default last", WallpaperStore().space(kS1).systemDefault(desktop(kImage)),
         Path{"SystemDefault", "Desktop"}, kImage},
        {"an entry without a slot is passed over",
         WallpaperStore()
             .spaceDefault(kS1, st::entryWith("Idle", kExtensionId))
             .allSpacesAndDisplays(desktop(kImage)),
         Path{"AllSpacesAndDisplays", "Desktop"}, kImage},
        {"a slot without content ends the search",
         WallpaperStore()
             .spaceDefault(kS1, entryOf("Desktop", pl::Value(pl::Dictionary{})))
             .allSpacesAndDisplays(desktop(kImage)),
         std::nullopt, std::nullopt},
        {"a slot that is not a dictionary ends the search",
         WallpaperStore()
             .display(kD1, entryOf("Desktop", pl::Value(1)))
             .allSpacesAndDisplays(desktop(kImage)),
         std::nullopt, std::nullopt},
        {"a matched display that is not a dictionary is no candidate",
         WallpaperStore()
             .set("Displays", pl::Value(pl::Dictionary{{st::lowerCaseKey(kD1), pl::Value(1)},
                                                       {kD1, pl::Value(desktop(kExtensionId))}}))
             .allSpacesAndDisplays(desktop(kImage)),
         Path{"AllSpacesAndDisplays", "Desktop"}, kImage},
        {"no provider", WallpaperStore().allSpacesAndDisplays(entryOf("Desktop", pl::Value(st::slotOf({})))),
         Path{"AllSpacesAndDisplays", "Desktop"}, std::nullopt},
    };
    for (const Row& r : rows) {
        // Every row asks for kD1 in kS1, so entries for other displays or Spaces are decoys.
        auto active = WallpaperSelection::activeDesktop(r.store.dictionary(), kD1, kS1);
        // ASSERT ends the test on a mismatch, so *r.path is read only when both sides hold a
        // value.
        ASSERT_EQ(active.has_value(), r.path.has_value()) << r.name;
        if (!active) continue;
        EXPECT_EQ(active->path, *r.path) << r.name;
        EXPECT_EQ(WallpaperSelection::provider(active->content), r.provider) << r.name;
    }

    // "Shuffle" of "$null" is removed; any other value stays.
    auto plain = WallpaperSelection::activeDesktop(
        WallpaperStore().allSpacesAndDisplays(desktop(kExtensionId)).dictionary(), kD1, kS1);
    ASSERT_TRUE(plain);
    // The content loses Shuffle yet keeps Choices, so only that key is dropped, not the whole
    // content.
    EXPECT_FALSE(plain->content.contains("Shuffle"));
    EXPECT_TRUE(plain->content.contains("Choices"));
    auto kept = WallpaperSelection::activeDesktop(
        WallpaperStore().allSpacesAndDisplays(st::entry(shuffled)).dictionary(), kD1, kS1);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->content.contains("Shuffle"));
    EXPECT_EQ(*kept->content.find("Shuffle")->asString(), "random");
}

// child follows an exact key and gives the extended path with a pointer to the child dictionary,
// or nothing when the value is not a dictionary. childMatching matches case-insensitively but
// records the key as stored, here the lower-case S1.
TEST(WallpaperSelection, ChildSteps) {
    const pl::Dictionary store = WallpaperStore()
                                     .spaceDefault(st::lowerCaseKey(kS1), desktop(kExtensionId))
                                     .set("Scalar", pl::Value(3))
                                     .dictionary();
    // A root step has an empty path and points at store, which must outlive every step derived
    // from it.
    const WallpaperSelection::Step root{{}, &store};
    EXPECT_FALSE(WallpaperSelection::child("Scalar", root));
    EXPECT_FALSE(WallpaperSelection::child("spaces", root)) << "exact keys";
    auto spaces = WallpaperSelection::child("Spaces", root);
    ASSERT_TRUE(spaces);
    EXPECT_EQ(spaces->first, std::vector<std::string>{"Spaces"});
    auto space = WallpaperSelection::childMatching(kS1, *spaces);
    ASSERT_TRUE(space);
    EXPECT_EQ(space->first, (std::vector<std::string>{"Spaces", st::lowerCaseKey(kS1)}));
    // This overload takes a path and a dictionary separately and appends the key, as the step form
    // does.
    auto fromPath = WallpaperSelection::child("Default", space->first, *space->second);
    ASSERT_TRUE(fromPath);
    EXPECT_EQ(fromPath->first.back(), "Default");
    EXPECT_FALSE(WallpaperSelection::childMatching(kS2, *spaces));
}

// Case-insensitive comparison goes beyond ASCII, treats composed and decomposed forms alike, and
// still rejects strings of different length such as abc and abcd.
TEST(WallpaperSelection, CaseRules) {
    EXPECT_TRUE(WallpaperSelection::equalIgnoringCase("abcDEF-12", "ABCdef-12"));
    EXPECT_FALSE(WallpaperSelection::equalIgnoringCase("abc", "abcd"));
    EXPECT_TRUE(WallpaperSelection::equalIgnoringCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89")) << "É/é";
    EXPECT_TRUE(WallpaperSelection::equalIgnoringCase("\xC3\xA9", "E\xCC\x81")) << "composed and decomposed";
    EXPECT_EQ(WallpaperSelection::upperCased("main"), "MAIN");
    // Upper-casing can lengthen a string: a seven-letter input becomes the eight letters STRASSE.
    EXPECT_EQ(WallpaperSelection::upperCased("stra\xC3\x9F"
                                             "e"),
              "STRASSE");
}

// Rows expect true only when the saved table equals exactly what currentSpaces builds from the
// live displays and list. UUIDs must match case too, and an empty table, an extra or missing
// display, or a list currentSpaces rejects all give false.
TEST(WallpaperSelection, SameSpaces) {
    const WallpaperSelection::DisplaysTable live{{"1", kD1}, {"2", kD2}};
    const pl::Array list{managed(pl::Value(kD1), current(kS1, 5)), managed(pl::Value(kD2), current(kS2, 6))};
    // 65 elements exceed the 64-element limit, so currentSpaces fails and the comparison is false.
    pl::Array tooMany;
    for (int i = 0; i < 65; ++i)
        tooMany.push_back(managed(pl::Value("X" + std::to_string(i)), current(kS1, 1)));
    struct Row {
        const char* name;
        WallpaperSelection::SpaceTable saved;
        WallpaperSelection::DisplaysTable live;
        pl::Array list;
        bool expected;
    };
    const Row rows[] = {
        {"same", {{"1", kS1}, {"2", kS2}}, live, list, true},
        {"empty saved table", {}, {}, list, false},
        {"Space changed", {{"1", kS1}, {"2", kS1}}, live, list, false},
        {"Space UUIDs compared exactly", {{"1", st::lowerCaseKey(kS1)}, {"2", kS2}}, live, list, false},
        {"display gone", {{"1", kS1}, {"2", kS2}}, {{"1", kD1}}, list, false},
        {"display added", {{"1", kS1}}, live, list, false},
        {"other display keys", {{"1", kS1}, {"3", kS2}}, live, list, false},
        {"list too long", {{"1", kS1}, {"2", kS2}}, live, tooMany, false},
        {"current Spaces unknown",
         {{"1", kS1}, {"2", kS2}},
         live,
         {managed(pl::Value(kD1), current(kS1, 5))},
         false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(WallpaperSelection::sameSpaces(r.saved, r.live, r.list), r.expected) << r.name;
}

// For every display, each store's active desktop in that display's Space must have the same path
// and equal content, and the snapshot's provider must be the one asked for. A display missing from
// the Space table, an empty Space table or no active desktop in live all give false.
TEST(WallpaperSelection, SameActiveDesktops) {
    const WallpaperSelection::DisplaysTable displays{{"1", kD1}, {"2", kD2}};
    const WallpaperSelection::SpaceTable spaces{{"1", kS1}, {"2", kS2}};
    const WallpaperStore snapshot = WallpaperStore()
                                        .spaceDisplay(kS1, kD1, desktop(kExtensionId))
                                        .allSpacesAndDisplays(desktop(kExtensionId));

    // The same content with its keys in another order, numbers as reals,
    // later dates and no "Shuffle".
    pl::Dictionary reordered = st::slot(kExtensionId);
    {
        // content is read only to copy Choices into flipped, before reordered.set replaces the
        // Content value it refers to.
        pl::Dictionary& content = *reordered.find("Content")->asDictionary();
        pl::Dictionary flipped;
        flipped.set("Choices", *content.find("Choices"));
        reordered.set("Content", pl::Value(std::move(flipped)));
        // LastSet sits outside Content, so a later date there must not change the result.
        reordered.set("LastSet", st::date(9e8));
    }
    // Shuffle set to a real value is kept, so this content differs from the snapshot's and the row
    // expects false.
    pl::Dictionary shuffled = st::slot(kExtensionId);
    shuffled.find("Content")->asDictionary()->set("Shuffle", pl::Value("random"));
    // A NaN equals nothing, itself included: such a store never agrees.
    pl::Dictionary notANumber = st::slot(kExtensionId);
    notANumber.find("Content")->asDictionary()->set("Scale", pl::Value(std::nan("")));
    // The same store serves as both snapshot and live, so the false result comes from the NaN
    // alone.
    const WallpaperStore nanStore = WallpaperStore().allSpacesAndDisplays(st::entry(notANumber));

    struct Row {
        const char* name;
        WallpaperStore snapshot;
        WallpaperStore live;
        WallpaperSelection::SpaceTable spaces;
        std::string provider;
        bool expected;
    };
    const Row rows[] = {
        {"same store", snapshot, snapshot, spaces, kExtensionId, true},
        {"same content, other order, dates and no $null shuffle", snapshot,
         WallpaperStore()
             .spaceDisplay(kS1, kD1, st::entry(reordered))
             .allSpacesAndDisplays(st::entry(reordered)),
         spaces, kExtensionId, true},
        {"another shuffle takes part", snapshot,
         WallpaperStore()
             .spaceDisplay(kS1, kD1, st::entry(shuffled))
             .allSpacesAndDisplays(desktop(kExtensionId)),
         spaces, kExtensionId, false},
        {"another path", snapshot,
         WallpaperStore()
             .spaceDefault(kS1, desktop(kExtensionId))
             .allSpacesAndDisplays(desktop(kExtensionId)),
         spaces, kExtensionId, false},
        {"another provider asked", snapshot, snapshot, spaces, kImage, false},
        {"snapshot names another provider", WallpaperStore().allSpacesAndDisplays(desktop(kImage)),
         WallpaperStore().allSpacesAndDisplays(desktop(kImage)), spaces, kExtensionId, false},
        {"snapshot without a provider",
         WallpaperStore().allSpacesAndDisplays(entryOf("Desktop", pl::Value(st::slotOf({})))),
         WallpaperStore().allSpacesAndDisplays(entryOf("Desktop", pl::Value(st::slotOf({})))), spaces,
         kExtensionId, false},
        {"live has no active desktop", snapshot, WallpaperStore(), spaces, kExtensionId, false},
        {"a display without a Space", snapshot, snapshot, {{"1", kS1}}, kExtensionId, false},
        {"empty Space table", snapshot, snapshot, {}, kExtensionId, false},
        {"a NaN in the content", nanStore, nanStore, spaces, kExtensionId, false},
    };
    // Each row reuses the same two displays, so every row compares both kD1 and kD2.
    for (const Row& r : rows)
        EXPECT_EQ(WallpaperSelection::sameActiveDesktops(r.snapshot.dictionary(), r.live.dictionary(),
                                                         displays, r.spaces, r.provider),
                  r.expected)
            << r.name;
    // An empty displays table gives false even for identical stores, so an empty comparison never
    // counts as agreement.
    EXPECT_FALSE(WallpaperSelection::sameActiveDesktops(snapshot.dictionary(), snapshot.dictionary(), {},
                                                        spaces, kExtensionId));
}

// Equality needs identical paths, the same elements and the same length, and content equal by
// value. Key order is ignored and an integer 1 equals a real 1.0, but string values differ by
// case.
TEST(WallpaperSelection, ActiveDesktopEquality) {
    using AD = WallpaperSelection::ActiveDesktop;
    const AD a{{"AllSpacesAndDisplays", "Desktop"}, pl::Dictionary{{"n", 1}, {"s", "x"}}};
    EXPECT_TRUE(a == (AD{{"AllSpacesAndDisplays", "Desktop"}, pl::Dictionary{{"s", "x"}, {"n", 1.0}}}));
    EXPECT_FALSE(a == (AD{{"AllSpacesAndDisplays", "Linked"}, a.content}));
    EXPECT_FALSE(a == (AD{{"AllSpacesAndDisplays"}, a.content}));
    EXPECT_FALSE(a == (AD{a.path, pl::Dictionary{{"n", 1}, {"s", "X"}}}));
}

} // namespace
