// Seeds of the desktop settings library's targets: pluginkit listings, the
// index's configuration blobs made by the library, and the Spaces and
// display preferences of laid-out machines.

#include <string>
#include <string_view>

#include "deskward/plist_manager.hpp"
#include "fuzz/seeds/seeds.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::fuzz_seeds {

namespace {

namespace pl = plat::plist;
namespace pm = plat::machine;
using plat::machine::Url;

// Copies text unchanged into a seed, for listings and paths that are not property lists.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

// Adds the value twice, as "<name>.bplist" and "<name>.xml", so readers meet both encodings. A
// format whose write fails is left out without notice.
void addPlist(Seeds& seeds, const std::string& name, const pl::Value& value) {
    if (auto binary = pl::write(value, pl::Format::binary)) seeds.emplace_back(name + ".bplist", *binary);
    if (auto xml = pl::write(value, pl::Format::xml)) seeds.emplace_back(name + ".xml", *xml);
}

// Starts from the three-display standard layout and varies each display. Display 0 gains space 4
// and current space 1, display 1 gets an auto-created collapsed space 9, and display 2 is made
// inactive. Space ids come from fixed uuidFromSeed texts.
pm::Layout sampleLayout() {
    pm::Layout layout = pm::Layout::standard(3);
    layout.displays[0].spaces.push_back({4, 4, pm::uuidFromSeed("space 4").string(), 0});
    layout.displays[0].currentSpace = 1;
    layout.displays[1].collapsedSpace = pm::LayoutSpace{9, 9, pm::uuidFromSeed("collapsed").string(), 0};
    layout.displays[1].collapsedAutoCreated = true;
    layout.displays[2].display.isActive = false;
    layout.mainMonitorNamedMain = true;
    return layout;
}

} // namespace

// Text as the pluginkit tool prints it. listing separates indent plus "id(version)", UUID,
// timestamp and path with tabs. elected prefixes lines with + and -. verbose uses indented "key =
// value" lines under each id.
Seeds pluginkitOutputs() {
    // malformed covers unbalanced and nested parentheses, a line without parentheses, a line one
    // field short, padded fields, a CRLF ending and blank lines. not-utf8 holds 0xFF 0xFE and a
    // lone 0xC3 at the end. error is a message line with no entries.
    return {
        {"listing",
         bytesOf(
             "     com.example.saver(2.1)\tB5E1A5A4-1D2C-4C55-9A39-0C2B3F0E9D11\t2024-05-01 10:00:00 +0000\t"
             "/Library/Screen Savers/Saver.appex\n"
             "     com.apple.Drift(1.0)\t0F4E1A9C-7E22-4C8B-9E83-2C1D8F6A5B31\t2023-01-02 03:04:05 +0000\t"
             "/System/Library/ExtensionKit/Extensions/Drift.appex\n")},
        {"elected", bytesOf("+    com.example.a(1.0)\tU\tD\t/p\n-    com.example.b(2)\tU2\tD\t/q.appex\n")},
        {"verbose",
         bytesOf(
             "     com.example.saver(2.1)\n\t    Path = /Library/Screen Savers/Saver.appex\n"
             "\t    UUID = B5E1A5A4-1D2C-4C55-9A39-0C2B3F0E9D11\n\tTimestamp = 2024-05-01 10:00:00 +0000\n"
             "\t     SDK = com.apple.screensaver\n")},
        {"malformed",
         bytesOf("a)b(c\tU\tD\t/p\nno parenthesis\tU\tD\t/p\na(1)\tU\t/two\na(1)\t\t U \t\tD\t /p q \r\n"
                 "a(1(2)x)\tU\tD\t/p\n\n \t \n")},
        {"not-utf8", bytesOf("\xFF\xFE a(1)\tU\tD\t/p\xC3\n")},
        {"error", bytesOf("pluginkit: error: no such extension point\n")},
    };
}

// The blobs come from the library's own PlistManager, so the corpus starts from what it writes.
// Each create call that returns nothing adds no seed.
Seeds deskwardBlobs() {
    Seeds seeds;
    const auto& manager = deskward::PlistManager::shared();
    const Url module = Url::fromFileSystemPath("/Library/Screen Savers/My Saver.saver");
    const Url folder = Url::fromFileSystemPath("/System/Library/Screen Savers/Sample.SAVER", true);
    const Url video = Url::fromFileSystemPath("/x/Video");
    // The three screensaver sources differ in shape: a .saver path containing a space, a folder
    // path with an uppercase .SAVER extension, and a path with no extension at all.
    for (const auto& [name, url] :
         {std::pair<const char*, Url>{"module", module}, {"module-folder", folder}, {"video", video}})
        if (auto blob = manager.createScreensaverConfiguration(url)) seeds.emplace_back(name, *blob);
    // Wallpaper configuration for an image whose path contains a space.
    if (auto blob =
            manager.createWallpaperConfiguration(Url::fromFileSystemPath("/Users/me/Pictures/a b.png")))
        seeds.emplace_back("image", *blob);
    // One options blob for each style in kAllWallpaperStyles, named by its raw value so the seed
    // names stay distinct.
    for (deskward::WallpaperStyle style : deskward::kAllWallpaperStyles)
        if (auto blob = manager.createWallpaperOptions(style))
            seeds.emplace_back("options-" + std::string(deskward::rawValue(style)), *blob);
    // Hand-built dictionaries with a "values" entry, for keys the manager's create calls do not
    // write here.
    addPlist(seeds, "dynamic",
             pl::Dictionary{{"values", pl::Dictionary{{"legacyScreenSaverGenerationCount", pl::Value(2)}}}});
    addPlist(seeds, "aerial", pl::Dictionary{{"values", pl::Dictionary{{"assetID", pl::Value("A1")}}}});
    // The module's "relative" URL carries an invalid percent escape, "%zz".
    addPlist(seeds, "broken-module",
             pl::Dictionary{{"module", pl::Dictionary{{"relative", pl::Value("file:///a%zz")}}},
                            {"values", pl::Dictionary{{"appearance", pl::Value(1)}}}});
    // A top-level array and a bare path text, neither of them the dictionary the readers expect.
    addPlist(seeds, "array", pl::Array{pl::Value("module")});
    seeds.emplace_back("path", bytesOf("/Library/Screen Savers/Flurry.saver/"));
    return seeds;
}

Seeds deskwardSpaces() {
    Seeds seeds;
    const pm::Layout layout = sampleLayout();
    addPlist(seeds, "spaces-configuration", pl::Value(layout.spacesConfiguration()));
    addPlist(seeds, "display-sets", pl::Value(layout.displaySets()));
    // managedDisplaySpaces is JSON, so plistFromJson turns it into a property-list value first.
    addPlist(seeds, "managed-display-spaces", pm::plistFromJson(layout.managedDisplaySpaces()));
    // Two displays sharing one space list with separateSpaces false. The first shared space has an
    // empty id.
    pm::Layout shared = pm::Layout::standard(2);
    shared.separateSpaces = false;
    shared.sharedSpaces = {{1, 1, "", 0}, {5, 5, pm::uuidFromSeed("shared").string(), 0}};
    addPlist(seeds, "managed-shared", pm::plistFromJson(shared.managedDisplaySpaces()));

    // The index holds a global image entry, space "" with a per-display default for display 0, the
    // "SystemDefault" space, display 0's first space, and a space id no display of the layout has.
    testing::WallpaperStore store;
    // The -> assumes display 0 has a uuid.
    const std::string display = layout.displays[0].display.uuid->string();
    store
        .allSpacesAndDisplays(
            testing::store::entry(testing::store::imageSlot("/Library/Desktop Pictures/A.heic")))
        .space("", std::nullopt, {{display, testing::store::entry(testing::store::slot("default"))}})
        .space("SystemDefault")
        .space(layout.displays[0].spaces[0].uuid)
        .space(pm::uuidFromSeed("historical").string());
    addPlist(seeds, "index", pl::Value(store.dictionary()));

    // Everything in one dictionary, so one input reaches every reader.
    pl::Dictionary all = layout.spacesConfiguration();
    for (const auto& [key, value] : layout.displaySets())
        all.set(key, value);
    // Only the store's "Spaces" entry is copied, and dereferencing find assumes store.dictionary()
    // has one.
    all.set("Spaces", *store.dictionary().find("Spaces"));
    addPlist(seeds, "combined", pl::Value(std::move(all)));
    return seeds;
}

// Index dictionaries shaped for the readers: screensaver choices everywhere, a choice slot without
// a blob, linked and system-default entries, per-display entries, and a display key in lowercase.
Seeds deskwardReaders() {
    namespace st = testing::store;
    const auto& manager = deskward::PlistManager::shared();
    // Builds the configuration blob of a named saver folder. When the library returns nothing it
    // gives empty bytes, so the slot is still written.
    const auto module = [&manager](const std::string& name) {
        auto data = manager.createScreensaverConfiguration(
            Url::fromFileSystemPath("/Library/Screen Savers/" + name + ".saver", true));
        return data ? *data : plat::Bytes{};
    };
    // Wraps that blob in a screen-saver choice slot, leaving the entry's first argument nullopt.
    const auto saver = [&](const std::string& name) {
        return st::entry(std::nullopt, st::slot("com.apple.wallpaper.choice.screen-saver", module(name)));
    };
    const std::string space = pm::uuidFromSeed("space 1").string();
    // A fixed display id sits beside one derived by uuidFromSeed and the literal key "Main", so
    // space 1 has three kinds of display key.
    const std::string connected = "0A8C43B1-5E2F-4B6A-9C1D-2E3F4A5B6C7D";
    const std::string other = pm::uuidFromSeed("display 9").string();
    Seeds seeds;

    testing::WallpaperStore everywhere;
    everywhere.allSpacesAndDisplays(saver("Aurora")).space(space, saver("Other"));
    addPlist(seeds, "all-spaces", pl::Value(everywhere.dictionary()));

    testing::WallpaperStore classic;
    classic.allSpacesAndDisplays(st::entry(std::nullopt, st::slot("com.apple.wallpaper.choice.macintosh")));
    addPlist(seeds, "classic-mac", pl::Value(classic.dictionary()));

    testing::WallpaperStore automatic;
    automatic.linked(st::imageSlot("/Library/Desktop Pictures/Hills.heic")).systemDefault(saver("System"));
    addPlist(seeds, "automatic", pl::Value(automatic.dictionary()));

    // An image choice slot given a "Provider" string, used both for space "" and for a
    // system-default display.
    pl::Dictionary neptune = st::slot("com.apple.wallpaper.choice.image");
    neptune.set("Provider", pl::Value("com.apple.NeptuneOneExtension"));
    testing::WallpaperStore spaces;
    spaces.space("", st::entry(std::nullopt, std::nullopt, neptune))
        .space(space, std::nullopt,
               {{"Main", saver("Main")}, {other, saver("Other")}, {connected, saver("Connected")}})
        .systemDefault(saver("System"));
    addPlist(seeds, "spaces", pl::Value(spaces.dictionary()));

    testing::WallpaperStore displays;
    // The connected display's key goes through lowerCaseKey, while the other id keeps its case.
    displays.systemDefault(pl::Dictionary{
        {"Displays", pl::Dictionary{{st::lowerCaseKey(connected), saver("Lower")},
                                    {other, st::entry(std::nullopt, std::nullopt, neptune)}}}});
    addPlist(seeds, "system-default-displays", pl::Value(displays.dictionary()));
    return seeds;
}

} // namespace cantovela::fuzz_seeds
