// The wallpaper manager's picture setters and readers on a two-display
// machine: where each setter writes, what it keeps, its failures, and the
// picture in force.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deskward-wallpaper/wallpaper_fixture.hpp"
#include "platform/files/refusal.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/desktop_image.hpp"

namespace {

namespace dw = deskward;
namespace pl = plat::plist;
namespace pm = plat::machine;
namespace store = cantovela::testing::store;
using namespace cantovela::testing::wallpaper;
using cantovela::testing::readWallpaperIndex;
using cantovela::testing::ScriptedKillall;
using cantovela::testing::WallpaperStore;
using cantovela::testing::writeWallpaperIndex;

// kSpace1B held as a std::string, so it can go into the space lists and index paths below next to
// k1A.
const std::string k1B(kSpace1B);

// Each test gets the fixture's two-display machine with its manager, killall and sleeper; the
// helpers here build the index the setters start from and the edits each setter is expected to
// make to it.
class WallpaperPicturesTest : public WallpaperFixture {
  protected:
    // An index with containers that hold other slots, non-UUID display keys
    // and the unnamed space.
    pl::Dictionary startingIndex() const {
        // Every entry starts out on the other picture, so any slot a setter rewrites changes to
        // the test picture and every slot it leaves alone still compares equal to this one.
        const pl::Dictionary old = store::imageSlot(std::string(kOtherPictureMacPath));
        // Display 1's root container has Linked and Idle but no Desktop, so setting display 1 must
        // add a Desktop beside them and keep both.
        pl::Dictionary d1Container{
            {"Type", pl::Value("individual")}, {"Linked", pl::Value(old)}, {"Idle", pl::Value(saverSlot())}};
        // Decoys: k1A has a Default container, a UUID display entry holding other slots, and the
        // non-UUID keys "Main" and "not-a-uuid"; the unnamed space "" and the system default hold
        // the old picture as well.
        WallpaperStore index;
        index.allSpacesAndDisplays(store::entry(old))
            .display(displayUUID(0), d1Container)
            .space(k1A,
                   pl::Dictionary{{"Type", pl::Value("individual")},
                                  {"Idle", pl::Value(saverSlot())},
                                  {"Desktop", pl::Value(old)}},
                   {{displayUUID(0), store::entry(std::nullopt, saverSlot(), old)},
                    {"Main", store::entry(old)},
                    {"not-a-uuid", store::entry(old)}})
            .spaceDefault("", store::entry(old))
            .systemDefault(store::entry(std::nullopt, std::nullopt, old));
        // Called afresh for the file written and again for the expectation, so both start from
        // identical dictionaries.
        return index.dictionary();
    }

    // What setting display n (0-based) adds to an index.
    void expectDisplaySet(pl::Dictionary& index, std::size_t n, const std::vector<std::string>& spaces) {
        // n is 0-based while the setters count displays from 1, so setWallpaperForDisplay(..., 1,
        // ...) is matched by expectDisplaySet(e, 0, {k1A, k1B}): display 1's root entry, then each
        // of its spaces' Default and that display's entry under the space, with the non-UUID keys
        // dropped.
        const std::string display = displayUUID(n);
        setDesktopAt(index, {"Displays", display}, imageEntry());
        for (const std::string& space : spaces) {
            setDesktopAt(index, {"Spaces", space, "Default"}, imageEntry());
            dropNonUUIDDisplays(index, space);
            setDesktopAt(index, {"Spaces", space, "Displays", display}, imageEntry());
        }
    }

    // Writing a space's display entry removes these two keys from that space's Displays, as the
    // rows below show, while the Default is left in place.
    static void dropNonUUIDDisplays(pl::Dictionary& index, const std::string& space) {
        pl::Dictionary& displays = dictionaryAt(index, {"Spaces", space, "Displays"});
        displays.erase("Main");
        displays.erase("not-a-uuid");
    }

    // Clears the scripted killall's log so each row counts only its own restarts; the error_code
    // overload makes a missing log file no failure.
    static void resetKillallLog() {
        std::error_code ec;
        std::filesystem::remove(ScriptedKillall::root() / "killall.log", ec);
    }
};

TEST_F(WallpaperPicturesTest, EachSetterReplacesOnlyTheDesktopOfItsContainers) {
    struct Row {
        const char* name;
        std::function<plat::Result<void>()> set;
        std::function<void(pl::Dictionary&)> expect;
        // How many "WallpaperAgent" entries the killall log must hold: one for a single target,
        // two where each of the two displays is set in turn.
        std::size_t restarts;
    };
    const std::vector<Row> rows = {
        {"space without a screen: its Default",
         [&] {
             // Without a screen, only the space's Default container gets the picture; its display
             // entries keep the old one.
             return manager_.setWallpaperForSpace(pictureURL(), k1A, std::nullopt,
                                                  dw::WallpaperOptions::fill());
         },
         [&](pl::Dictionary& e) {
             setDesktopAt(e, {"Spaces", k1A, "Default"}, imageEntry());
         },
         1},
        {"space with a screen: its display entry, non-UUID keys dropped, Default untouched",
         [&] {
             // screen(1) is the second display, so the entry written is under displayUUID(1).
             return manager_.setWallpaperForSpace(pictureURL(), k1A, screen(1), dw::WallpaperOptions::fill());
         },
         [&](pl::Dictionary& e) {
             dropNonUUIDDisplays(e, k1A);
             setDesktopAt(e, {"Spaces", k1A, "Displays", displayUUID(1)}, imageEntry());
         },
         1},
        {"a space the index does not have yet",
         [&] {
             // The setter creates the space and its display entry when the index has none.
             return manager_.setWallpaperForSpace(pictureURL(), "NEW", screen(0),
                                                  dw::WallpaperOptions::fill());
         },
         [&](pl::Dictionary& e) {
             setDesktopAt(e, {"Spaces", "NEW", "Displays", displayUUID(0)}, imageEntry());
         },
         1},
        {"display 1: its root entry and both of its spaces",
         [&] { return manager_.setWallpaperForDisplay(pictureURL(), 1, dw::WallpaperOptions::fill()); },
         [&](pl::Dictionary& e) {
             // Display number 1 is index 0 here; k1A and k1B are its spaces on this layout.
             expectDisplaySet(e, 0, {k1A, k1B});
         },
         1},
        {"display 1, space 2: that space's Default",
         [&] {
             // Space numbers count from 1 within a display: space 2 of display 1 is k1B, and only
             // its Default is written.
             return manager_.setWallpaperForDisplaySpace(pictureURL(), 1, 2, dw::WallpaperOptions::fill());
         },
         [&](pl::Dictionary& e) {
             setDesktopAt(e, {"Spaces", k1B, "Default"}, imageEntry());
         },
         1},
        {"space id 3 with a screen: that space's display entry",
         [&] {
             // Space id 3 is k1B, and with a screen only that display's entry under k1B changes.
             return manager_.setWallpaperForSpaceID(pictureURL(), 3, screen(0), dw::WallpaperOptions::fill());
         },
         [&](pl::Dictionary& e) {
             setDesktopAt(e, {"Spaces", k1B, "Displays", displayUUID(0)}, imageEntry());
         },
         1},
        {"space id 2 has the empty UUID: everywhere",
         [&] {
             // Space id 2 resolves to the unnamed space, which this setter treats as everywhere:
             // display 1 with both its spaces and display 2 with its only space "", giving two
             // restarts.
             return manager_.setWallpaperForSpaceID(pictureURL(), 2, screen(0), dw::WallpaperOptions::fill());
         },
         [&](pl::Dictionary& e) {
             expectDisplaySet(e, 0, {k1A, k1B});
             expectDisplaySet(e, 1, {""});
         },
         2},
        {"everywhere: every display in turn",
         [&] { return manager_.setWallpaperEverywhere(pictureURL(), dw::WallpaperOptions::fill()); },
         [&](pl::Dictionary& e) {
             expectDisplaySet(e, 0, {k1A, k1B});
             expectDisplaySet(e, 1, {""});
         },
         2},
        {"setWallpaper on macOS 14 and later: everywhere, the screen unused",
         [&] { return manager_.setWallpaper(pictureURL(), screen(1), dw::WallpaperOptions::fill()); },
         [&](pl::Dictionary& e) {
             // From macOS 14 the screen argument is ignored and every display is set.
             expectDisplaySet(e, 0, {k1A, k1B});
             expectDisplaySet(e, 1, {""});
         },
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the same file and an empty log, so rows do not see one another's
        // writes.
        writeWallpaperIndex(startingIndex());
        resetKillallLog();
        const auto set = row.set();
        ASSERT_TRUE(set.ok()) << set.error().debugDescription();
        // The killall runs are waited for before the log is compared below.
        ASSERT_TRUE(ScriptedKillall::waitForRuns());
        // The expectation is the starting index plus only the row's edits, so any other slot the
        // setter touches breaks the equality.
        pl::Dictionary expected = startingIndex();
        row.expect(expected);
        EXPECT_EQ(readWallpaperIndex(), expected);
        EXPECT_EQ(killall_.log(), std::vector<std::string>(row.restarts, "WallpaperAgent"));
    }
    // Checked once after all rows: none of the picture setters asked the sleeper to wait.
    EXPECT_TRUE(sleeper_.sleeps().empty()) << "picture setters never wait";
}

TEST_F(WallpaperPicturesTest, TheStyleAndTheDatesOfEachEntry) {
    writeWallpaperIndex(startingIndex());
    // Tile options must reach both the written entry and what wallpaperInfo reads back from it.
    ASSERT_TRUE(
        manager_.setWallpaperForSpace(pictureURL(), k1A, std::nullopt, dw::WallpaperOptions::tile()).ok());
    const pl::Dictionary written = readWallpaperIndex();
    EXPECT_EQ(*at(written, {"Spaces", k1A, "Default", "Desktop"}),
              pl::Value(imageEntry(kPictureMacPath, dw::WallpaperStyle::tile)));
    // A picture entry carries no Shuffle key under Content.
    EXPECT_FALSE(at(written, {"Spaces", k1A, "Default", "Desktop", "Content", "Shuffle"}));
    const auto info = manager_.wallpaperInfo(k1A, std::nullopt);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->style, dw::WallpaperStyle::tile);
    EXPECT_EQ(info->imageURL, pictureURL());
}

TEST_F(WallpaperPicturesTest, AMissingPictureFailsEverySetterBeforeTheIndexIsRead) {
    // The index is made unreadable on purpose: a setter that read it before checking the picture
    // would fail with plistReadError instead of fileNotFound.
    const std::string garbage = "not a property list";
    const dw::Url missing = pictureURL("/Library/Desktop Pictures/Missing.heic");
    // Several calls also carry targets that cannot exist (space id 99, display 9, space 9), so the
    // picture check comes before the target checks too.
    const std::vector<std::function<plat::Result<void>()>> setters = {
        [&] { return manager_.setWallpaper(missing, std::nullopt, {}); },
        [&] { return manager_.setWallpaperForSpace(missing, k1A, screen(0), {}); },
        [&] { return manager_.setWallpaperForSpace(missing, "", std::nullopt, {}); },
        [&] { return manager_.setWallpaperForSpaceID(missing, 99, std::nullopt, {}); },
        [&] { return manager_.setWallpaperEverywhere(missing, {}); },
        [&] { return manager_.setWallpaperForDisplay(missing, 9, {}); },
        [&] { return manager_.setWallpaperForDisplaySpace(missing, 1, 9, {}); },
    };
    const auto path = cantovela::testing::wallpaperIndexPath();
    ASSERT_TRUE(plat::files::createDirectory(path.parent_path()).ok());
    ASSERT_TRUE(plat::files::writeFileAtomically(path, std::string_view(garbage)).ok());
    for (std::size_t i = 0; i < setters.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deskwardError(setters[i]()), dw::DeskwardError::fileNotFound(missing));
        // The index bytes stay exactly the garbage written, so no setter wrote.
        EXPECT_EQ(indexBytes(), garbage);
    }
    // With a picture that exists, the next check decides.
    EXPECT_EQ(deskwardError(manager_.setWallpaperForSpace(pictureURL(), "", std::nullopt, {})),
              dw::DeskwardError::invalidConfiguration("Space UUID cannot be empty"));
    // No setter got far enough to restart the agent.
    EXPECT_TRUE(killall_.log().empty());
}

TEST_F(WallpaperPicturesTest, FailuresLeaveTheIndexUntouched) {
    struct Row {
        const char* name;
        std::function<plat::Result<void>()> set;
        dw::DeskwardError error;
    };
    const std::string indexPath = cantovela::testing::wallpaperIndexPath().string();
    const std::string shown(cantovela::testing::kWallpaperIndexMacPath);
    // Each row fails a target check after the picture check has passed.
    const std::vector<Row> rows = {
        {"empty space UUID", [&] { return manager_.setWallpaperForSpace(pictureURL(), "", screen(0), {}); },
         dw::DeskwardError::invalidConfiguration("Space UUID cannot be empty")},
        {"no such space id",
         [&] { return manager_.setWallpaperForSpaceID(pictureURL(), 99, std::nullopt, {}); },
         dw::DeskwardError::spaceNotFound()},
        {"no such space number", [&] { return manager_.setWallpaperForDisplaySpace(pictureURL(), 2, 1, {}); },
         dw::DeskwardError::spaceNotFound()},
        {"no such display", [&] { return manager_.setWallpaperForDisplay(pictureURL(), 3, {}); },
         dw::DeskwardError::displayNotFound(3)},
    };
    writeWallpaperIndex(startingIndex());
    const std::string before = indexBytes();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(deskwardError(row.set()), row.error);
        // Compared byte for byte, so even a rewrite of identical content would show up if it
        // changed the encoding.
        EXPECT_EQ(indexBytes(), before);
    }
    // No backup of the index exists either, which is what a write attempt would leave beside it.
    EXPECT_FALSE(std::filesystem::exists(dw::PlistManager::backupPath(indexPath)));

    // An unreadable index, then none at all.
    const std::vector<std::function<plat::Result<void>()>> readers = {
        [&] { return manager_.setWallpaperForSpace(pictureURL(), k1A, std::nullopt, {}); },
        [&] { return manager_.setWallpaperForDisplay(pictureURL(), 1, {}); },
        [&] { return manager_.setWallpaperEverywhere(pictureURL(), {}); },
    };
    ASSERT_TRUE(plat::files::writeFileAtomically(indexPath, std::string_view("garbage")).ok());
    for (const auto& set : readers)
        EXPECT_EQ(deskwardError(set()), dw::DeskwardError::plistReadError(shown));
    EXPECT_EQ(indexBytes(), "garbage");
    // With the index gone the error is the same, and no setter creates the file.
    ASSERT_TRUE(plat::files::removeItem(indexPath).ok());
    for (const auto& set : readers)
        EXPECT_EQ(deskwardError(set()), dw::DeskwardError::plistReadError(shown));
    EXPECT_FALSE(std::filesystem::exists(indexPath));
    // None of the failures restarted the agent.
    EXPECT_TRUE(killall_.log().empty());
}

TEST_F(WallpaperPicturesTest, EverywhereStopsAtTheFirstFailingDisplayKeepingTheOnesSet) {
    writeWallpaperIndex(startingIndex());
    const auto path = cantovela::testing::wallpaperIndexPath();
    std::optional<dw::DeskwardError> error;
    {
        // The first write goes through; the second cannot replace the index.
        plat::files::ScopedRefusal refusal(
            plat::files::RefusalRule{plat::files::Call::rename, EACCES, 1, std::nullopt, std::nullopt, path});
        error = deskwardError(manager_.setWallpaperEverywhere(pictureURL(), {}));
        // Exactly one rename was refused while the refusal was in scope.
        EXPECT_EQ(refusal.refusals(), 1u);
    }
    ASSERT_TRUE(error);
    // The failing display surfaces as a write error, and the setter does not go on to display 2.
    EXPECT_EQ(error->which(), dw::DeskwardError::Case::plistWriteError);
    ASSERT_TRUE(ScriptedKillall::waitForRuns());
    pl::Dictionary expected = startingIndex();
    // Display 1's changes stay in the file and display 2's never appear, so earlier displays are
    // not rolled back.
    expectDisplaySet(expected, 0, {k1A, k1B});
    EXPECT_EQ(readWallpaperIndex(), expected) << "display 1 stays set";
    // One restart, for the display that was written.
    EXPECT_EQ(killall_.log(), std::vector<std::string>{"WallpaperAgent"});
}

// Without a display number in the native space tree, everywhere fails
// instead of handing over to setWallpaper, which would hand back to it.
class NoMonitorsTest : public WallpaperFixture {
  protected:
    // Empties managedDisplaySpaces in the layout, so the native space tree lists no monitors.
    static pm::Layout noMonitors() {
        pm::Layout layout = twoDisplays();
        layout.extra["managedDisplaySpaces"] = plat::json::Value::array();
        return layout;
    }
    NoMonitorsTest() : WallpaperFixture(noMonitors()) {}
};

TEST_F(NoMonitorsTest, EverywhereFailsWithNoDisplaysFound) {
    // Confirms the precondition: the tree has a monitors key holding an empty array.
    ASSERT_EQ(manager_.screensaverManager().getNativeSpaceTree(),
              (pl::Dictionary{{"monitors", pl::Array{}}}));
    WallpaperStore index;
    index.space(k1A);
    ASSERT_TRUE(index.install().ok());
    const std::string before = indexBytes();
    const auto noDisplays = dw::DeskwardError::invalidConfiguration("No displays found");
    EXPECT_EQ(deskwardError(manager_.setWallpaperEverywhere(pictureURL(), {})), noDisplays);
    // setWallpaper fails with the same error rather than looping back to the everywhere setter.
    EXPECT_EQ(deskwardError(manager_.setWallpaper(pictureURL(), screen(0), {})), noDisplays);
    // Neither call touched the index or restarted the agent.
    EXPECT_EQ(indexBytes(), before);
    EXPECT_TRUE(killall_.log().empty());
}

// ---- Readers ----------------------------------------------------------------------------------

TEST_F(WallpaperPicturesTest, WallpaperInfoFallbacks) {
    const auto& plists = dw::PlistManager::shared();
    const std::string sea(kPictureMacPath), dune(kOtherPictureMacPath);
    // Option bytes for the fit style, so a row can tell a read style apart from the fill default.
    const plat::Bytes fit = *plists.createWallpaperOptions(dw::WallpaperStyle::fit);
    // Options whose picker style id is "Wobble", which is not one of the styles.
    const plat::Bytes unknownStyle = store::optionValuesWith(pl::Dictionary{
        {"style",
         pl::Dictionary{{"picker", pl::Dictionary{{"_0", pl::Dictionary{{"id", pl::Value("Wobble")}}}}}}}});
    // Bytes that neither options nor a configuration can decode.
    const plat::Bytes garbage = {'n', 'o', 'p', 'e'};
    const std::string d1 = displayUUID(0);
    WallpaperStore index;
    // k1A has a space-wide sea with fit and a dune for display 1; k1B's Default holds only a saver
    // slot; the named test spaces each exercise one decoding failure.
    index.space(k1A, store::entry(store::imageSlot(sea, fit)), {{d1, store::entry(store::imageSlot(dune))}})
        .space(k1B, store::entry(std::nullopt, saverSlot()), {{d1, store::entry(store::imageSlot(dune))}})
        .space("", store::entry(store::imageSlot(sea)))
        .space("GARBAGE-OPTIONS", store::entry(store::imageSlot(sea, garbage)))
        .space("UNKNOWN-STYLE", store::entry(store::imageSlot(sea, unknownStyle)))
        .space("GARBAGE-CONFIGURATION",
               store::entry(store::slot("com.apple.wallpaper.choice.image", garbage)),
               {{d1, store::entry(store::imageSlot(dune))}})
        .space("NO-CHOICES", store::entry(store::slotOf({})), {{d1, store::entry(store::slotOf({}))}})
        .space("NO-URL",
               store::entry(store::slot("com.apple.wallpaper.choice.image",
                                        store::plistBytes(pl::Dictionary{{"type", pl::Value("x")}}))));
    ASSERT_TRUE(index.install().ok());

    using Display = dw::WallpaperManager::DisplayRef;
    struct Row {
        const char* name;
        std::string space;
        std::optional<Display> display;
        std::optional<std::string> picture;
        // Rows leave style out when the expected result is the fill default.
        dw::WallpaperStyle style = dw::WallpaperStyle::fill;
    };
    // Traces: k1A gives sea/fit with or without a display because the Default is read first; k1B
    // with display 1 falls through to dune; k1B without a display, or with a display lacking a
    // UUID, gives nothing; "ABSENT" has no entry and takes the unnamed space's sea.
    const std::vector<Row> rows = {
        {"space-wide picture", k1A, std::nullopt, sea, dw::WallpaperStyle::fit},
        {"space-wide picture before the display's", k1A, Display{1, d1}, sea, dw::WallpaperStyle::fit},
        {"display-specific picture", k1B, Display{1, d1}, dune},
        {"a display without a UUID", k1B, Display{1, std::nullopt}, std::nullopt},
        {"no display", k1B, std::nullopt, std::nullopt},
        {"a space without an entry takes the unnamed space's", "ABSENT", Display{2, displayUUID(1)}, sea},
        {"the unnamed space itself", "", std::nullopt, sea},
        {"options that do not decode give fill", "GARBAGE-OPTIONS", std::nullopt, sea},
        {"a style id that is no style gives fill", "UNKNOWN-STYLE", std::nullopt, sea},
        {"a configuration that does not decode", "GARBAGE-CONFIGURATION", Display{1, d1}, dune},
        {"no choices anywhere", "NO-CHOICES", Display{1, d1}, std::nullopt},
        {"a configuration without a URL", "NO-URL", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto info = manager_.wallpaperInfo(row.space, row.display);
        // Rows with no picture expect no info at all, not info with an empty URL.
        ASSERT_EQ(info.has_value(), row.picture.has_value());
        if (!info) continue;
        EXPECT_EQ(info->imageURL, pictureURL(*row.picture));
        EXPECT_EQ(info->style, row.style);
        // The screen is set from the display's ID only when a display was passed; spaceUUID is
        // never filled in.
        EXPECT_EQ(info->screen,
                  row.display ? std::optional(dw::ScreenIdentifier{row.display->displayID}) : std::nullopt);
        EXPECT_FALSE(info->spaceUUID);
    }

    // Without the unnamed space an unknown space has nothing, nor has "".
    index.remove("Spaces").space(k1A, store::entry(store::imageSlot(sea)));
    ASSERT_TRUE(index.install().ok());
    EXPECT_FALSE(manager_.wallpaperInfo("ABSENT", std::nullopt));
    EXPECT_FALSE(manager_.wallpaperInfo("", std::nullopt));
    EXPECT_TRUE(manager_.wallpaperInfo(k1A, std::nullopt));
    ASSERT_TRUE(
        plat::files::writeFileAtomically(cantovela::testing::wallpaperIndexPath(), std::string_view("x"))
            .ok());
    // A corrupt index reads as no info rather than an error.
    EXPECT_FALSE(manager_.wallpaperInfo(k1A, std::nullopt)) << "an unreadable index answers nothing";
}

TEST_F(WallpaperPicturesTest, CurrentWallpaperOfTheCurrentSpaces) {
    const std::string sea(kPictureMacPath), dune(kOtherPictureMacPath);
    WallpaperStore index;
    // S1A (current on display 1) has an entry without a picture; display 2
    // shows the unnamed space.
    index.space(k1A, store::entry(std::nullopt, saverSlot())).space("", store::entry(store::imageSlot(dune)));
    ASSERT_TRUE(index.install().ok());

    // With no screen, monitors are tried in order: display 1's current space k1A has no picture,
    // so display 2's "" answers with dune and no screen.
    auto any = manager_.getCurrentWallpaper(std::nullopt);
    ASSERT_TRUE(any) << "the first monitor whose current space has a picture";
    EXPECT_EQ(any->imageURL, pictureURL(dune));
    EXPECT_FALSE(any->screen);
    EXPECT_FALSE(manager_.getCurrentWallpaper(screen(0))) << "display 1's current space has no picture";
    auto second = manager_.getCurrentWallpaper(screen(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->imageURL, pictureURL(dune));
    // screen(1) answers with display ID 2.
    EXPECT_EQ(second->screen, dw::ScreenIdentifier{2});

    // A display-specific picture answers for that screen only.
    index.spaceDisplay(k1A, displayUUID(0), store::entry(store::imageSlot(sea)));
    ASSERT_TRUE(index.install().ok());
    auto first = manager_.getCurrentWallpaper(screen(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->imageURL, pictureURL(sea));
    EXPECT_EQ(first->screen, dw::ScreenIdentifier{1});
    // The no-screen search reads only space-wide pictures, so display 2's dune still answers.
    EXPECT_EQ(manager_.getCurrentWallpaper(std::nullopt)->imageURL, pictureURL(dune))
        << "without a screen no display-specific picture is asked for";

    // The space-wide picture of the first monitor, once there is one.
    index.spaceDefault(k1A, store::entry(store::imageSlot(sea)));
    ASSERT_TRUE(index.install().ok());
    EXPECT_EQ(manager_.getCurrentWallpaper(std::nullopt)->imageURL, pictureURL(sea));
}

// ---- Before macOS 14 ------------------------------------------------------------------------------

class LegacyWallpaperTest : public WallpaperFixture {
  protected:
    // The "13.6" version puts the manager on the pre-Sonoma path.
    LegacyWallpaperTest() : WallpaperFixture(twoDisplays("13.6")) {}

    // The workspace's desktop image URL for screen i; options are expected to be empty because
    // this path passes none.
    std::optional<std::string> desktopImageURL(std::size_t i) const {
        auto image = pm::desktopImage(screen(i).display());
        EXPECT_TRUE(image.ok());
        if (!image || !*image) return std::nullopt;
        EXPECT_TRUE((*image)->options.empty());
        return (*image)->url;
    }
};

TEST_F(LegacyWallpaperTest, TheWorkspaceDesktopImagePerScreen) {
    const std::string sea = pictureURL().absoluteString();
    const std::string dune = pictureURL(kOtherPictureMacPath).absoluteString();
    // No desktop image has been set yet, so there is nothing to read.
    EXPECT_FALSE(manager_.getCurrentWallpaper(screen(0))) << "nothing set yet";

    ASSERT_TRUE(manager_.setWallpaper(pictureURL(), std::nullopt, dw::WallpaperOptions::tile()).ok());
    EXPECT_EQ(desktopImageURL(0), sea);
    EXPECT_EQ(desktopImageURL(1), sea);
    // With a screen, only that display changes.
    ASSERT_TRUE(manager_.setWallpaper(pictureURL(kOtherPictureMacPath), screen(1), {}).ok());
    EXPECT_EQ(desktopImageURL(0), sea);
    EXPECT_EQ(desktopImageURL(1), dune);

    const auto info = manager_.getCurrentWallpaper(screen(1));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->imageURL, pictureURL(kOtherPictureMacPath));
    // Tile was passed earlier, but the style reads back as fill because options are not stored on
    // this path.
    EXPECT_EQ(info->style, dw::WallpaperStyle::fill) << "the options are not kept";
    EXPECT_FALSE(info->screen);
    EXPECT_FALSE(info->spaceUUID);
    // Without a screen this path has no answer.
    EXPECT_FALSE(manager_.getCurrentWallpaper(std::nullopt)) << "no screen, no answer";

    // On this path everywhere sets every screen's image.
    ASSERT_TRUE(manager_.setWallpaperEverywhere(pictureURL(kOtherPictureMacPath), {}).ok());
    EXPECT_EQ(desktopImageURL(0), dune);
    EXPECT_EQ(manager_.getCurrentWallpaper(screen(0))->imageURL, pictureURL(kOtherPictureMacPath));

    const dw::Url missing = pictureURL("/Library/Desktop Pictures/Missing.heic");
    EXPECT_EQ(deskwardError(manager_.setWallpaper(missing, std::nullopt, {})),
              dw::DeskwardError::fileNotFound(missing));
    // The failed call left the previous image in place.
    EXPECT_EQ(desktopImageURL(0), dune);
    // Before macOS 14 the index is neither read nor written, and the agent is not restarted.
    EXPECT_FALSE(std::filesystem::exists(cantovela::testing::wallpaperIndexPath())) << "no index is written";
    EXPECT_TRUE(killall_.log().empty());
}

} // namespace
