// The built program against a fresh machine root: its words, diagnostic
// lines and exit statuses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cantovela/signing_identities.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "host-tool/program/program_support.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/plist.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing {
namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
using namespace program;
using host_tool::WallpaperSelection;

// These are the exact standard-error texts: the first for any rejected command line, the second
// after a store-read diagnostic.
constexpr std::string_view kInvalid = "Invalid CantovelaLiveWallpaper command.\n";
constexpr std::string_view kUnreadable = "Cannot read current wallpaper settings; no changes made.\n";

// Each argument is wrapped in brackets, so empty arguments and spaces show in failure messages;
// for example {"--reload", "a b"} gives "[--reload][a b]" and {} gives "".
std::string shown(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments)
        out += "[" + a + "]";
    return out;
}

// An ordinary image slot, used wherever a store needs a value that is not the extension.
pl::Dictionary picture() {
    return store::imageSlot("/Users/user/Pictures/Sea.heic");
}

// ---- Command lines ----------------------------------------------------------

TEST(HostProgram, InvalidCommandLinesReadAndWriteNothing) {
    ProgramMachine machine;
    // A store that every store-reading command would fail on: an invalid
    // command line must not get that far.
    writeText(machine.storePath(), "not a property list");
    // A snapshot of every entry's size and modification time, compared after all the runs, so any
    // file a rejected command writes or touches makes the test fail.
    const auto before = treeOf(machine.root());
    // The cases cover no arguments, an unknown option, too few or too many operands, a repeated
    // option and a single-dash spelling; each has the wrong shape, whatever its operands are.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus"},
        {"--status", "x"},
        {"--plan-activation"},
        {"--reload", "a", "b"},
        {"--reconnect", "M", "S", "x"},
        {"--register", "--register"},
        {"--stage-background", "S", "R"},
        {"--authorize-tahoe-videos", "x"},
        {"-status"},
    };
    for (const auto& arguments : cases) {
        const Ran ran = machine.run(arguments);
        // Status 2, no standard output, only the invalid-command line on standard error and
        // nothing from the wrapper itself.
        EXPECT_EQ(ran.status, 2) << shown(arguments);
        EXPECT_EQ(ran.out, "") << shown(arguments);
        EXPECT_EQ(ran.err, kInvalid) << shown(arguments);
        EXPECT_EQ(ran.rest, "") << shown(arguments);
    }
    EXPECT_EQ(treeOf(machine.root()), before);
}

// ---- Activation plan --------------------------------------------------------

TEST(HostProgram, PlanActivationNeedsNoStoreNorScreens) {
    // Zero displays and no store: the plan does not depend on either.
    ProgramMachine machine(plat::machine::Layout::standard(0));
    TempDir out("hostplan");
    const fs::path plan = out / "plan.plist";
    // A file already at the target path is replaced, not appended to.
    writeText(plan, "an older plan");

    // The second run overwrites the plan the first run wrote, and the result must be the same.
    for (int run = 0; run < 2; ++run) {
        const Ran ran = machine.run({"--plan-activation", plan.string()});
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "");
        const std::string bytes = readText(plan);
        // "bplist00" is the header of a binary property list, so the plan is always written in
        // binary form.
        EXPECT_TRUE(bytes.starts_with("bplist00"));
        auto root = pl::read(bytes);
        ASSERT_TRUE(root) << root.error().debugDescription();
        ASSERT_TRUE(root->isDictionary());
        const pl::Dictionary& top = *root->asDictionary();
        // The plan holds only the AllSpacesAndDisplays entry, and that entry has two slots,
        // Desktop and Idle, both served by the extension.
        ASSERT_EQ(top.size(), 1u);
        const pl::Value* all = top.find("AllSpacesAndDisplays");
        ASSERT_TRUE(all && all->isDictionary());
        EXPECT_EQ(all->asDictionary()->size(), 2u);
        EXPECT_EQ(WallpaperSelection::extensionProviderState("Desktop", all->asDictionary()),
                  host_tool::ProviderState::yes);
        EXPECT_EQ(WallpaperSelection::extensionProviderState("Idle", all->asDictionary()),
                  host_tool::ProviderState::yes);
    }
    // Written atomically: nothing else is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1);

    // A relative path is taken from the working folder.
    const Ran relative = machine.run({"--plan-activation", "relative.plist"}, kProgram, out.path());
    // The third argument makes the wrapper change into out before it starts the program, so
    // "relative.plist" lands in out.
    EXPECT_EQ(relative.status, 0) << relative.err;
    EXPECT_TRUE(fs::is_regular_file(out / "relative.plist"));
}

TEST(HostProgram, PlanActivationIntoAMissingFolderFailsWithoutAFile) {
    ProgramMachine machine;
    TempDir out("hostplan");
    const fs::path plan = out / "missing/plan.plist";
    const Ran ran = machine.run({"--plan-activation", plan.string()});
    // Status 1 and a Cocoa diagnostic, code 4, in the inspect phase.
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // The file's creation fails with "no such file" (Cocoa 4).
    EXPECT_EQ(ran.err, diagnostic(4, "NSCocoaErrorDomain", "inspect"));
    // The missing folder is not created, and out stays empty: no partial or temporary file is left
    // behind.
    EXPECT_FALSE(fs::exists(out / "missing"));
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 0);
}

// ---- Folder authorization ---------------------------------------------------

TEST(HostProgram, AuthorizeAnswersAuthorizedOrCancelled) {
    struct Case {
        std::string argument;
        staging::WallpaperFolderKind kind;
    };
    // The same check runs for both authorize commands, each paired with the folder kind whose
    // access it should grant.
    for (const Case& c : {Case{"--authorize-wallpaper-cache", staging::WallpaperFolderKind::wallpaperCache},
                          Case{"--authorize-tahoe-videos", staging::WallpaperFolderKind::tahoeVideos}}) {
        ProgramMachine machine;
        auto folder = staging::expectedWallpaperFolder(c.kind);
        ASSERT_TRUE(folder);
        fs::create_directories(*folder->fileSystemPath());
        // ui-script.json lists the open-panel answers in order; here the first cancels and the
        // second chooses the expected folder's URL.
        writeText(machine.root() / "ui-script.json",
                  R"({"openPanel":[{"response":"cancel"},{"response":"ok","urls":[")" +
                      folder->absoluteString() + R"("]}]})");

        // Each run is a new process: the first panel's answer, cancel.
        const Ran cancelled = machine.run({c.argument});
        EXPECT_EQ(cancelled.status, 0) << c.argument;
        EXPECT_EQ(cancelled.out, "cancelled\n") << c.argument;
        EXPECT_EQ(cancelled.err, "") << c.argument;
        // A cancelled panel leaves the folder without access.
        EXPECT_FALSE(staging::hasWallpaperFolderAccess(c.kind));

        // The script is rewritten so that the first panel of the next process chooses the folder.
        writeText(machine.root() / "ui-script.json",
                  R"({"openPanel":[{"response":"ok","urls":[")" + folder->absoluteString() + R"("]}]})");
        const Ran authorized = machine.run({c.argument});
        EXPECT_EQ(authorized.status, 0) << c.argument;
        EXPECT_EQ(authorized.out, "authorized\n") << c.argument;
        EXPECT_EQ(authorized.err, "") << c.argument;
        EXPECT_TRUE(staging::hasWallpaperFolderAccess(c.kind));
        // ui-log.jsonl keeps the panel answers from both runs, so both responses must appear in
        // it.
        const std::string log = readText(machine.root() / "ui-log.jsonl");
        EXPECT_NE(log.find(R"("response":"cancel")"), std::string::npos) << log;
        EXPECT_NE(log.find(R"("response":"ok")"), std::string::npos) << log;
    }
}

// ---- Status -----------------------------------------------------------------

TEST(HostProgram, StatusWords) {
    struct Case {
        const char* name;
        WallpaperStore store;
        std::string word;
        pl::Format format = pl::Format::binary;
    };
    // The UUID of the one standard display; the "display" case stores its entry under the
    // lower-cased form of this UUID.
    const std::string display = plat::machine::Layout::standard(1).displays[0].display.uuid->string();
    std::vector<Case> cases;
    cases.push_back({"both",
                     WallpaperStore().allSpacesAndDisplays(store::entry(extensionDesktop(), extensionIdle())),
                     "active"});
    cases.push_back({"desktop",
                     WallpaperStore().allSpacesAndDisplays(store::entry(extensionDesktop(), picture())),
                     "desktop-only"});
    cases.push_back({"idle", WallpaperStore().allSpacesAndDisplays(store::entry(picture(), extensionIdle())),
                     "screensaver-only"});
    cases.push_back(
        {"neither", WallpaperStore().allSpacesAndDisplays(store::entry(picture(), picture())), "inactive"});
    // The store is read in either format.
    cases.push_back({"both, XML",
                     WallpaperStore().allSpacesAndDisplays(store::entry(extensionDesktop(), extensionIdle())),
                     "active", pl::Format::xml});
    // The display's own entry decides over the shared one.
    cases.push_back({"display",
                     WallpaperStore()
                         .allSpacesAndDisplays(store::entry(picture(), extensionIdle()))
                         .display(store::lowerCaseKey(display), store::entry(extensionDesktop())),
                     "active"});
    // Each case gets a fresh machine, and its store is installed in that case's format before
    // --status reads it.
    for (const auto& c : cases) {
        ProgramMachine machine;
        ASSERT_TRUE(c.store.install(c.format)) << c.name;
        const Ran ran = machine.run({"--status"});
        EXPECT_EQ(ran.status, 0) << c.name << ": " << ran.err;
        EXPECT_EQ(ran.out, c.word + "\n") << c.name;
        EXPECT_EQ(ran.err, "") << c.name;
    }
}

// With no screens every entry in the store counts, so an extension desktop on any display gives
// "desktop-only"; with one screen, only the shared entry and that screen's own entry count.
TEST(HostProgram, StatusWithoutScreensSearchesTheWholeStore) {
    // The extension is some unknown display's desktop only.
    const WallpaperStore store =
        WallpaperStore()
            .allSpacesAndDisplays(store::entry(picture()))
            .display("6F1B0C55-0000-4000-8000-0000000000AA", store::entry(extensionDesktop()));
    {
        ProgramMachine machine(plat::machine::Layout::standard(0));
        ASSERT_TRUE(store.install());
        const Ran ran = machine.run({"--status"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, "desktop-only\n");
    }
    {
        // With a screen, only what that screen shows counts.
        ProgramMachine machine(plat::machine::Layout::standard(1));
        ASSERT_TRUE(store.install());
        const Ran ran = machine.run({"--status"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        // The extension sits only under a display the machine does not have, and the shared entry
        // shows a picture, so the status is inactive.
        EXPECT_EQ(ran.out, "inactive\n");
    }
}

// ---- Store reading ----------------------------------------------------------

TEST(HostProgram, EveryStoreReadingCommandFailsOnAnUnreadableStore) {
    struct Store {
        const char* name;
        std::string diagnostic;
    };
    // Every command that reads the store, each with a valid argument shape, so it passes the
    // command-line check and fails on the store itself.
    const std::vector<std::vector<std::string>> commands = {
        {"--status"},
        {"--apply-restored"},
        {"--refresh"},
        {"--reload"},
        {"--reload", "A,B"},
        {"--reconnect", "{}", "/nowhere"},
        {"--reconnect", "{}", "/nowhere", "--pause-in-low-power"},
        {"--stage-background", "/nowhere/store.plist", "", "/nowhere/manifest.json"},
        {"--prepare-preview-background", "/nowhere/store.plist", "", "DISPLAY"},
    };
    // Each broken store has the diagnostic it must produce: a missing file, text that is no
    // property list, a property list whose top level is an array, a file over the size cap, and a
    // folder at the store's path.
    const std::vector<Store> stores = {
        {"missing", diagnostic(260, "NSCocoaErrorDomain", "inspect")},
        {"text", diagnostic(3840, "NSCocoaErrorDomain", "inspect")},
        {"array", diagnostic(3840, "NSCocoaErrorDomain", "inspect")},
        {"oversized", diagnostic(27, "NSPOSIXErrorDomain", "inspect")},
        {"folder", diagnostic(22, "NSPOSIXErrorDomain", "inspect")},
    };
    // Each store kind gets a fresh machine, and every command is run against it.
    for (const Store& s : stores) {
        ProgramMachine machine;
        const std::string name = s.name;
        if (name == "text") writeText(machine.storePath(), "<plist><dict><key>x</key>");
        if (name == "array") {
            auto bytes = pl::write(pl::Value(pl::Array{pl::Value("Desktop")}), pl::Format::binary);
            ASSERT_TRUE(bytes);
            writeText(machine.storePath(), std::string(bytes->begin(), bytes->end()));
        }
        if (name == "oversized") {
            // Sparse, just over the cap: refused from its size.
            writeText(machine.storePath(), "");
            // 64 << 20 is 67,108,864 bytes, so the file is 67,108,865 bytes long and has no
            // content written.
            fs::resize_file(machine.storePath(), (std::uintmax_t{64} << 20) + 1);
        }
        if (name == "folder") fs::create_directories(machine.storePath());
        for (const auto& arguments : commands) {
            const Ran ran = machine.run(arguments);
            EXPECT_EQ(ran.status, 1) << s.name << " " << shown(arguments);
            EXPECT_EQ(ran.out, "") << s.name << " " << shown(arguments);
            // The diagnostic line always comes first, followed by the no-changes line.
            EXPECT_EQ(ran.err, s.diagnostic + std::string(kUnreadable)) << s.name << " " << shown(arguments);
        }
    }
}

// A null home in machine.json makes the store path impossible to work out; the program reports
// code 1 in the domain "other" and then the usual unreadable-store line.
TEST(HostProgram, NoHomeFolderIsAStoreFailureOfDomainOther) {
    ProgramMachine machine;
    auto description = plat::json::parse(readText(machine.root() / "machine.json"));
    ASSERT_TRUE(description);
    (*description)["home"] = nullptr;
    writeText(machine.root() / "machine.json", plat::json::write(*description));
    const Ran ran = machine.run({"--status"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, diagnostic(1, "other", "inspect") + std::string(kUnreadable));
}

} // namespace
} // namespace cantovela::testing
