// Wallpaper extensions as providers: the containers the setter splits and
// fills, the option values it writes, the check after the agent's restart
// against the scripted killall, and the provider in force.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskward-wallpaper/wallpaper_fixture.hpp"
#include "deskward/runtime.hpp"

namespace {

namespace dw = deskward;
namespace pl = plat::plist;
namespace store = cantovela::testing::store;
using namespace cantovela::testing::wallpaper;
using cantovela::testing::readWallpaperIndex;
using cantovela::testing::ScriptedKillall;
using cantovela::testing::WallpaperStore;
using cantovela::testing::writeWallpaperIndex;

// The provider identifier and an arbitrary three-byte configuration; the setter is expected to
// copy both verbatim into the choice it writes.
const std::string kId(kExtension);
const plat::Bytes kConfiguration = {'c', 'f', 'g'};

pl::Dictionary imageSlot() {
    return store::imageSlot(std::string(kPictureMacPath));
}

// The option values a slot value's "EncodedOptionValues" decodes to.
std::optional<pl::Value> decodedOptions(const pl::Value* slot) {
    // Walks Content then EncodedOptionValues and reads that data as a plist; a null slot, a
    // missing key, a value that is not data or unreadable bytes all give nullopt, which no
    // expected value equals.
    const pl::Value* encoded = slot ? slot->find("Content") : nullptr;
    encoded = encoded ? encoded->find("EncodedOptionValues") : nullptr;
    if (!encoded || !encoded->asData()) return std::nullopt;
    auto value = pl::read(*encoded->asData());
    if (!value) return std::nullopt;
    return *value;
}

// The desktop option values by hand: "Crop" on opaque black.
pl::Dictionary cropOnBlack() {
    // The colour space is itself a plist serialized to bytes and stored as data, so it is encoded
    // twice; OptionValuesOfEachSlot decodes it back.
    const plat::Bytes colorSpace = store::plistBytes(pl::Value("kCGColorSpaceGenericRGB"));
    pl::Dictionary color{
        {"components", pl::Array{pl::Value(0.0), pl::Value(0.0), pl::Value(0.0), pl::Value(1.0)}},
        {"colorSpace", pl::Value(colorSpace)}};
    return pl::Dictionary{
        {"placement",
         pl::Dictionary{{"picker", pl::Dictionary{{"_0", pl::Dictionary{{"id", pl::Value("Crop")}}}}}}},
        {"color",
         pl::Dictionary{{"color", pl::Dictionary{{"_0", pl::Dictionary{{"color", pl::Value(color)}}}}}}}};
}

class WallpaperExtensionsTest : public WallpaperFixture {
  protected:
    // The extension entry as the setter writes it now.
    pl::Dictionary extensionEntry(const pl::Dictionary& values) {
        // Matches the setter's output: one choice with an empty "Files", "Shuffle" as the string
        // "$null", and the options wrapped as {"values": ...}; the manual clock does not move, so
        // both dates equal what the manager writes.
        pl::Dictionary choice{{"Provider", pl::Value(kId)},
                              {"Configuration", pl::Value(kConfiguration)},
                              {"Files", pl::Value(pl::Array{})}};
        pl::Dictionary content{{"Choices", pl::Array{pl::Value(std::move(choice))}},
                               {"EncodedOptionValues",
                                pl::Value(store::plistBytes(pl::Dictionary{{"values", pl::Value(values)}}))},
                               {"Shuffle", pl::Value("$null")}};
        return pl::Dictionary{
            {"Content", pl::Value(std::move(content))}, {"LastSet", now()}, {"LastUse", now()}};
    }
    // The desktop slot gets the default Crop-on-black options, the screen-saver slot an empty
    // values dictionary.
    pl::Dictionary desktopEntry() { return extensionEntry(cropOnBlack()); }
    pl::Dictionary idleEntry() { return extensionEntry({}); }

    // skipRestart defaults to true so tests that only inspect the index run no killall and record
    // no settle wait.
    plat::Result<void> set(dw::WallpaperExtensionSlot slot, bool skipRestart = true,
                           std::optional<pl::Dictionary> options = std::nullopt, std::stop_token stop = {}) {
        return manager_.setWallpaperExtension(kId, kConfiguration, slot, options, skipRestart, stop);
    }
};

// Each row writes one container to AllSpacesAndDisplays, SystemDefault and space S1A's Default;
// after the set all three must hold the same individual container, while display entries, the
// space's per-display entry and the non-dictionary "NOT-A-RECORD" stay as written.
TEST_F(WallpaperExtensionsTest, ContainersAreSplitAndFilled) {
    using Slot = dw::WallpaperExtensionSlot;
    const pl::Dictionary defaultLinked = store::slot("default");
    const pl::Dictionary noProvider = store::slotOf({});
    struct Row {
        const char* name;
        Slot slot;
        std::optional<pl::Dictionary> container;
        std::function<pl::Dictionary()> expected;
    };
    // An individual container, with Desktop and Idle added only when given.
    const auto individual = [](std::optional<pl::Dictionary> desktop, std::optional<pl::Dictionary> idle) {
        pl::Dictionary out{{"Type", pl::Value("individual")}};
        if (desktop) out.set("Desktop", pl::Value(*desktop));
        if (idle) out.set("Idle", pl::Value(*idle));
        return out;
    };
    // The slot not being set keeps its entry, from an explicit Desktop or Idle before Linked; a
    // Linked "default" or provider-less choice is dropped and the new entry fills both. For
    // example, setting the screen saver over {Desktop: image, Linked: aerials} gives {Desktop:
    // image, Idle: new}, with Linked gone.
    const std::vector<Row> rows = {
        {"a linked image: the other slot keeps it", Slot::desktop,
         store::entry(std::nullopt, std::nullopt, imageSlot()),
         [&] { return individual(desktopEntry(), imageSlot()); }},
        {"a linked \"default\" is dropped: the other slot takes the new entry", Slot::desktop,
         store::entry(std::nullopt, std::nullopt, defaultLinked),
         [&] { return individual(desktopEntry(), desktopEntry()); }},
        {"a linked choice without a provider is dropped", Slot::screensaver,
         store::entry(std::nullopt, std::nullopt, noProvider),
         [&] { return individual(idleEntry(), idleEntry()); }},
        {"an explicit Desktop wins over Linked", Slot::screensaver,
         store::entry(imageSlot(), std::nullopt, store::slot("com.apple.wallpaper.choice.aerials")),
         [&] { return individual(imageSlot(), idleEntry()); }},
        {"both slots into nothing", Slot::both, std::nullopt,
         [&] { return individual(desktopEntry(), idleEntry()); }},
        {"both slots replace both", Slot::both, store::entry(imageSlot(), saverSlot()),
         [&] { return individual(desktopEntry(), idleEntry()); }},
        {"the screen saver into nothing: Desktop takes it too", Slot::screensaver, std::nullopt,
         [&] { return individual(idleEntry(), idleEntry()); }},
    };
    const std::string d1 = displayUUID(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WallpaperStore index;
        // With no container, none of the three places exists beforehand, yet each is expected to
        // hold the new container afterwards.
        if (row.container) index.allSpacesAndDisplays(*row.container).systemDefault(*row.container);
        const pl::Dictionary displayEntry = store::entry(imageSlot(), saverSlot());
        index.display(d1, displayEntry)
            .space(k1A, row.container, {{d1, displayEntry}})
            .spaceValue("NOT-A-RECORD", pl::Value("left alone"));
        writeWallpaperIndex(index.dictionary());

        ASSERT_TRUE(set(row.slot).ok());
        // The expected index is the written one with only the three containers replaced, so any
        // other change by the setter fails the comparison.
        pl::Dictionary expected = index.dictionary();
        expected.set("AllSpacesAndDisplays", pl::Value(row.expected()));
        expected.set("SystemDefault", pl::Value(row.expected()));
        dictionaryAt(expected, {"Spaces", k1A}).set("Default", pl::Value(row.expected()));
        EXPECT_EQ(readWallpaperIndex(), expected);
    }
    // Checked once after every row, since each set used the skipRestart default.
    EXPECT_TRUE(killall_.log().empty()) << "skipRestart: no restart";
    EXPECT_TRUE(sleeper_.sleeps().empty()) << "skipRestart: no wait";
}

// Without given options the desktop gets defaultExtensionOptionValues(); given ones go to the
// desktop only, and the screen saver always gets an empty values dictionary, even when only the
// screen saver is set.
TEST_F(WallpaperExtensionsTest, OptionValuesOfEachSlot) {
    writeWallpaperIndex(WallpaperStore().dictionary());
    const pl::Dictionary mine{
        {"placement",
         pl::Dictionary{{"picker", pl::Dictionary{{"_0", pl::Dictionary{{"id", pl::Value("Fit")}}}}}}}};
    const auto values = [](const pl::Dictionary& v) {
        return pl::Value(pl::Dictionary{{"values", pl::Value(v)}});
    };

    ASSERT_TRUE(set(dw::WallpaperExtensionSlot::both).ok());
    pl::Dictionary index = readWallpaperIndex();
    EXPECT_EQ(decodedOptions(at(index, {"AllSpacesAndDisplays", "Desktop"})), values(cropOnBlack()));
    EXPECT_EQ(decodedOptions(at(index, {"AllSpacesAndDisplays", "Idle"})), values({}));
    const pl::Dictionary defaults = cropOnBlack();
    // Decodes the nested colour-space bytes to confirm they hold the colour space name.
    const pl::Value* colorSpace = at(defaults, {"color", "color", "_0", "color", "colorSpace"});
    ASSERT_TRUE(colorSpace && colorSpace->asData());
    EXPECT_EQ(pl::read(*colorSpace->asData()).valueOr(pl::Value()), pl::Value("kCGColorSpaceGenericRGB"));
    EXPECT_EQ(dw::WallpaperManager::defaultExtensionOptionValues(), cropOnBlack());

    // Given option values go to the desktop only.
    ASSERT_TRUE(set(dw::WallpaperExtensionSlot::both, true, mine).ok());
    index = readWallpaperIndex();
    // SystemDefault is checked here and AllSpacesAndDisplays above, both written by a set of both
    // slots.
    EXPECT_EQ(decodedOptions(at(index, {"SystemDefault", "Desktop"})), values(mine));
    EXPECT_EQ(decodedOptions(at(index, {"SystemDefault", "Idle"})), values({}));
    ASSERT_TRUE(set(dw::WallpaperExtensionSlot::screensaver, true, mine).ok());
    EXPECT_EQ(decodedOptions(at(readWallpaperIndex(), {"AllSpacesAndDisplays", "Idle"})), values({}));
}

TEST_F(WallpaperExtensionsTest, FailuresBeforeTheWrite) {
    const std::string path = cantovela::testing::wallpaperIndexPath().string();
    const std::string shown(cantovela::testing::kWallpaperIndexMacPath);
    // Each call passes skipRestart false, yet all three failures return before any restart: no
    // killall run and no wait.
    EXPECT_EQ(deskwardError(manager_.setWallpaperExtension(
                  "", kConfiguration, dw::WallpaperExtensionSlot::both, std::nullopt, false)),
              dw::DeskwardError::invalidConfiguration("Extension bundle identifier cannot be empty"));
    // The error names the index by its Mac path, not the host path, and the missing index is not
    // created.
    EXPECT_EQ(deskwardError(set(dw::WallpaperExtensionSlot::both, false)),
              dw::DeskwardError::plistReadError(shown))
        << "no index";
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(plat::files::createDirectory(std::filesystem::path(path).parent_path()).ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(path, std::string_view("garbage")).ok());
    // Unreadable bytes give the same read error and are left untouched.
    EXPECT_EQ(deskwardError(set(dw::WallpaperExtensionSlot::desktop, false)),
              dw::DeskwardError::plistReadError(shown));
    EXPECT_EQ(indexBytes(), "garbage");
    EXPECT_TRUE(killall_.log().empty());
    EXPECT_TRUE(sleeper_.sleeps().empty());
}

// With the restart, the setter runs killall WallpaperAgent, waits 3 s and rereads the index, which
// the scripted killall has changed by the row's action. Each slot that was set must then name kId,
// else notApplied; a slot not set may hold anything, and a deleted index also fails.
TEST_F(WallpaperExtensionsTest, TheCheckAfterTheRestart) {
    using Slot = dw::WallpaperExtensionSlot;
    const auto notApplied = dw::DeskwardError::invalidConfiguration(
        "Wallpaper extension '" + kId + "' did not apply after WallpaperAgent restart");
    struct Row {
        const char* name;
        Slot slot;
        std::string action;
        std::optional<dw::DeskwardError> error;
        std::optional<std::string> desktop, idle;
    };
    const std::vector<Row> rows = {
        {"both kept", Slot::both, "leave", std::nullopt, kId, kId},
        {"desktop kept, the other slot untouched", Slot::desktop, "idle-provider com.other", std::nullopt,
         kId, "com.other"},
        {"desktop replaced", Slot::desktop, "desktop-provider com.other", notApplied, "com.other",
         "com.apple.wallpaper.choice.screen-saver"},
        {"screen saver replaced", Slot::screensaver, "idle-provider com.other", notApplied,
         "com.apple.wallpaper.choice.image", "com.other"},
        {"both: the desktop applied, the screen saver not", Slot::both, "idle-provider com.other", notApplied,
         kId, "com.other"},
        {"both: the index gone", Slot::both, "delete", notApplied, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // The log accumulates across runs, so it is removed for this row to hold only its own
        // restart; the error_code overload tolerates a missing file.
        std::filesystem::remove(ScriptedKillall::root() / "killall.log", ec);
        killall_.script({row.action});
        writeWallpaperIndex(
            WallpaperStore().allSpacesAndDisplays(store::entry(imageSlot(), saverSlot())).dictionary());
        // The sleeper's record spans all rows, so its size is taken as a baseline.
        const std::size_t waits = sleeper_.sleeps().size();

        EXPECT_EQ(deskwardError(set(row.slot, false)), row.error);
        EXPECT_EQ(killall_.log(), std::vector<std::string>{"WallpaperAgent"});
        ASSERT_EQ(sleeper_.sleeps().size(), waits + 1);
        EXPECT_EQ(sleeper_.sleeps().back(), std::chrono::seconds(3));
        // Nothing is put back: the index stays as the agent left it.
        EXPECT_EQ(manager_.getCurrentWallpaperExtension(screen(0)), row.desktop);
        EXPECT_EQ(manager_.getCurrentScreensaverExtension(std::nullopt), row.idle);
    }
}

// The stop is requested before the call, yet the restart still starts and the 3 s wait is recorded
// before the cancellation error returns.
TEST_F(WallpaperExtensionsTest, ACancelledWaitEndsTheCall) {
    writeWallpaperIndex(
        WallpaperStore().allSpacesAndDisplays(store::entry(imageSlot(), saverSlot())).dictionary());
    killall_.script({"desktop-provider com.other"});
    std::stop_source stop;
    stop.request_stop();
    const auto result = set(dw::WallpaperExtensionSlot::desktop, false, std::nullopt, stop.get_token());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), dw::cancelledError());
    EXPECT_EQ(result.error().code, dw::kCancelledErrorCode);
    EXPECT_EQ(sleeper_.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3)});
    // The killall may still be running when the call returns, so its runs are awaited before the
    // log is read.
    ASSERT_TRUE(ScriptedKillall::waitForRuns());
    EXPECT_EQ(killall_.log(), std::vector<std::string>{"WallpaperAgent"}) << "the restart was started";
}

// Each key is looked up on its own: AllSpacesAndDisplays first, then the first space's Default in
// the index's order that has that key, then SystemDefault; Linked entries, display entries and
// per-display space entries are never read.
TEST_F(WallpaperExtensionsTest, CurrentProviderFallbacks) {
    struct Row {
        const char* name;
        WallpaperStore index;
        std::optional<std::string> desktop, idle;
    };
    std::vector<Row> rows;
    {
        WallpaperStore s;
        s.allSpacesAndDisplays(store::entryWith({{"Desktop", "all.desktop"}, {"Idle", "all.idle"}}))
            .space("S1", store::entryWith({{"Desktop", "s1.desktop"}, {"Idle", "s1.idle"}}))
            .systemDefault(store::entryWith({{"Desktop", "sys.desktop"}, {"Idle", "sys.idle"}}));
        rows.push_back({"AllSpacesAndDisplays first", s, "all.desktop", "all.idle"});
    }
    {
        WallpaperStore s;
        s.allSpacesAndDisplays(store::entryWith("Idle", "all.idle"))
            .spaceValue("NOT-A-RECORD", pl::Value(1))
            .space("S0", store::entryWith("Linked", "s0.linked"))
            .space("S1", store::entryWith("Desktop", "s1.desktop"))
            .space("S2", store::entryWith({{"Desktop", "s2.desktop"}, {"Idle", "s2.idle"}}))
            .systemDefault(store::entryWith({{"Desktop", "sys.desktop"}, {"Idle", "sys.idle"}}));
        // Desktop skips "NOT-A-RECORD" (not a dictionary) and S0 (Linked only) and stops at S1;
        // Idle is already found in AllSpacesAndDisplays, so S2 is never consulted.
        rows.push_back({"then the first space's Default in the index's order", s, "s1.desktop", "all.idle"});
    }
    {
        WallpaperStore s;
        s.allSpacesAndDisplays(store::entryWith("Linked", "all.linked"))
            .display(displayUUID(0), store::entryWith("Desktop", "display.desktop"))
            .space("S1", std::nullopt, {{displayUUID(0), store::entryWith("Desktop", "space.display")}})
            .systemDefault(store::entryWith("Desktop", "sys.desktop"));
        // Only SystemDefault has a Desktop that counts, and nothing has Idle, so the screen saver
        // answers nullopt.
        rows.push_back(
            {"then SystemDefault; Linked and display entries never", s, "sys.desktop", std::nullopt});
    }
    {
        WallpaperStore s;
        // The top-level slot has no provider and "Spaces" is a string rather than a dictionary, so
        // both lookups find nothing.
        s.allSpacesAndDisplays(store::entry(store::slotOf({}))).set("Spaces", pl::Value("x"));
        rows.push_back({"nothing", s, std::nullopt, std::nullopt});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.index.install().ok());
        EXPECT_EQ(manager_.currentProvider("Desktop"), row.desktop);
        EXPECT_EQ(manager_.currentProvider("Idle"), row.idle);
        // The screen does not change the answer here: both per-screen getters agree with
        // currentProvider.
        EXPECT_EQ(manager_.getCurrentWallpaperExtension(screen(1)), row.desktop);
        EXPECT_EQ(manager_.getCurrentScreensaverExtension(screen(1)), row.idle);
    }
    ASSERT_TRUE(
        plat::files::writeFileAtomically(cantovela::testing::wallpaperIndexPath(), std::string_view("x"))
            .ok());
    EXPECT_FALSE(manager_.currentProvider("Desktop")) << "an unreadable index answers nothing";
}

} // namespace
