// "--stage-background" and "--prepare-preview-background": the built
// program on a one-screen machine showing a picture, and the staging
// command's parts in this process where the program cannot be made to fail
// that way (a full disk, a machine without the container).

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/background/wallpaper_background.hpp"
#include "host-tool/commands/staging_commands.hpp"
#include "host-tool/program/program_support.hpp"
#include "host-tool/staging/background_stager.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "platform/files/refusal.hpp"
#include "platform/json/json.hpp"
#include "platform/machine/desktop_image.hpp"
#include "platform/machine/machine.hpp"
#include "support/staging_machine.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing {
namespace {

namespace fs = std::filesystem;
using namespace program;
using host_tool::StagingCommand;

constexpr std::string_view kPicture = "/Users/user/Pictures/Sea.heic";

// Builds the machine-readable diagnostic line that a failed preparation writes first on stderr.
// For example, code 20 and domain NSPOSIXErrorDomain give a JSON object with code 20, that domain
// and phase prepare_background, ended by a line feed.
std::string diagnostic(long long code, std::string_view domain) {
    return "CANTOVELA_DIAGNOSTIC_V1 {\"code\":" + std::to_string(code) + ",\"domain\":\"" +
           std::string(domain) + "\",\"phase\":\"prepare_background\"}\n";
}

// Builds the human-readable line that follows the diagnostic. The arguments come domain first,
// then code, which is the reverse of diagnostic(); callers must keep the two orders apart.
std::string cannotPrepare(std::string_view domain, long long code) {
    return "Cannot prepare original background (" + std::string(domain) + ", code " + std::to_string(code) +
           "); wallpaper selection was not changed.\n";
}

// The fixture is a one-screen machine. Its display shows kPicture, and a wallpaper store holding
// an image entry for that display is both installed and saved as snapshot.plist under the machine
// root.
class StagingProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty answer from writePicture means the picture was written; any text is the failure
        // shown.
        ASSERT_EQ(StagingMachine::writePicture(kPicture), "");
        // key_ is the display's UUID string. The store, the manifests and the preview command's
        // display argument all name the display by it.
        const auto& screen = machine_.machine().layout().displays[0].display;
        key_ = screen.uuid->string();
        // The desktop image is given as the absolute string of a file URL, not as a bare path.
        ASSERT_TRUE(plat::machine::setDesktopImage(
            screen, plat::machine::Url::fromFileSystemPath(std::string(kPicture)).absoluteString()));
        WallpaperStore store;
        store.display(key_, store::entry(store::imageSlot(std::string(kPicture))));
        // The snapshot is written before install. Commands given snapshot() therefore read the
        // same entries as the live store.
        ASSERT_TRUE(store.writeTo(snapshot()));
        ASSERT_TRUE(store.install());
    }

    fs::path snapshot() const { return machine_.root() / "snapshot.plist"; }
    fs::path manifest() const { return machine_.root() / "main-app/manifest.json"; }
    // Dereferences directory() without a check, so any test that calls this needs a container to
    // be present.
    fs::path background() const { return *background::WallpaperBackground::directory()->fileSystemPath(); }
    // The preview folder is a sibling of the background container's folder. The preview command
    // writes its manifest.json there, whatever arguments it gets.
    fs::path preview() const { return background().parent_path() / "wallpaper-preview"; }

    ProgramMachine machine_;
    std::string key_;
};

TEST_F(StagingProgram, StageAndPreviewAnswerNothingAndWriteTheirManifests) {
    // The stage command writes its manifest only into an existing folder; the missing-folder case
    // in AFailureOfAnotherDomainWritesOneMessageLine fails with a Cocoa error.
    fs::create_directories(manifest().parent_path());
    // The arguments are the store, an empty reuse list and the manifest path. Success is silent on
    // both streams.
    const Ran staged = machine_.run({"--stage-background", snapshot().string(), "", manifest().string()});
    EXPECT_EQ(staged.status, 0) << staged.err;
    EXPECT_EQ(staged.out, "");
    EXPECT_EQ(staged.err, "");
    // The manifest's file entry is relative to the container folder, so it is joined to
    // background() before the existence check.
    auto written = background::WallpaperBackgroundManifest::decode(readText(manifest()));
    ASSERT_TRUE(written) << written.error().debugDescription();
    ASSERT_EQ(written->displays.count(key_), 1u);
    EXPECT_TRUE(fs::is_regular_file(background() / written->displays.at(key_).file));

    // The preview reuses the live staging, into its own folder.
    const Ran previewed =
        machine_.run({"--prepare-preview-background", snapshot().string(), ",," + key_ + ",", key_});
    EXPECT_EQ(previewed.status, 0) << previewed.err;
    EXPECT_EQ(previewed.out, "");
    EXPECT_EQ(previewed.err, "");
    auto previewManifest =
        background::WallpaperBackgroundManifest::decode(readText(preview() / "manifest.json"));
    ASSERT_TRUE(previewManifest) << previewManifest.error().debugDescription();
    EXPECT_EQ(previewManifest->displays.count(key_), 1u);
}

// STORE and MANIFEST are paths of this machine: relative ones against the
// working folder, absolute ones outside the machine root where they are.
TEST_F(StagingProgram, StoreAndManifestPathsAreThisMachinesRelativeOrAbsolute) {
    // The working folder lies outside the machine root, so relative arguments resolve against a
    // real folder of this host.
    TempDir work("hostwork");
    fs::copy_file(snapshot(), work / "store.plist");
    fs::create_directories(work / "abs");
    const std::string store = (work / "store.plist").string();
    struct Case {
        std::vector<std::string> arguments;
        fs::path manifest;
    };
    // Each stage case writes to its own manifest path. The preview cases always write
    // preview()/manifest.json, so only the store argument varies there.
    const std::vector<Case> cases = {
        {{"--stage-background", "store.plist", "", "out.json"}, work / "out.json"},
        {{"--stage-background", store, "", (work / "abs/out.json").string()}, work / "abs/out.json"},
        {{"--prepare-preview-background", "store.plist", "", key_}, preview() / "manifest.json"},
        {{"--prepare-preview-background", store, "", key_}, preview() / "manifest.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        // Removing the preview manifest before each case makes a passing preview case prove it
        // wrote its own file, not that one was left from the case before.
        fs::remove(preview() / "manifest.json");
        // The third argument makes work the child's working folder, which the relative
        // "store.plist" and "out.json" depend on.
        const Ran ran = machine_.run(c.arguments, kProgram, work.path());
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        auto written = background::WallpaperBackgroundManifest::decode(readText(c.manifest));
        ASSERT_TRUE(written) << written.error().debugDescription();
        EXPECT_EQ(written->displays.count(key_), 1u);
    }
    // Absolute arguments were not re-rooted under the machine root: nothing mirrors the work
    // folder's path there.
    EXPECT_FALSE(fs::exists(machine_.root() / work.path().relative_path()));
}

TEST_F(StagingProgram, AFailureOfAnotherDomainWritesOneMessageLine) {
    // The snapshot path runs through a file: "not a directory" stays a
    // POSIX error.
    const std::string through = (snapshot() / "inside.plist").string();
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--stage-background", through, "", manifest().string()},
                                               {"--prepare-preview-background", through, "", key_}}) {
        const Ran ran = machine_.run(arguments);
        EXPECT_EQ(ran.status, 1) << arguments[0];
        EXPECT_EQ(ran.out, "") << arguments[0];
        // stderr holds exactly the two lines and nothing more, and the exit status is 1.
        EXPECT_EQ(ran.err, diagnostic(20, "NSPOSIXErrorDomain") + cannotPrepare("NSPOSIXErrorDomain", 20))
            << arguments[0];
    }
    // A manifest into a missing folder: Cocoa's "no such file".
    const Ran missing = machine_.run({"--stage-background", snapshot().string(), "", manifest().string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, diagnostic(4, "NSCocoaErrorDomain") + cannotPrepare("NSCocoaErrorDomain", 4));
    // A failed stage leaves no manifest behind.
    EXPECT_FALSE(fs::exists(manifest()));
}

// Log entries go to the machine's log, never among the answers: a display
// whose provider cannot be imported is logged, and the staging goes on.
TEST_F(StagingProgram, LogEntriesGoToTheMachinesLogNotToTheAnswers) {
    WallpaperStore store;
    // The entry names a provider slot instead of an image. The provider cannot be imported, so the
    // display ends up unavailable instead of failing the run.
    store.display(key_, store::entry(store::slot("com.example.wallpaper")));
    ASSERT_TRUE(store.writeTo(snapshot()));
    fs::create_directories(manifest().parent_path());
    // kMachineLogPath is absolute. Dropping its leading slash makes the join land under the
    // machine root instead of replacing it.
    const fs::path log = machine_.root() / std::string(plat::machine::kMachineLogPath).substr(1);
    ASSERT_FALSE(fs::exists(log));

    const Ran staged = machine_.run({"--stage-background", snapshot().string(), "", manifest().string()});
    EXPECT_EQ(staged.status, 0) << staged.err;
    EXPECT_EQ(staged.out, "");
    EXPECT_EQ(staged.err, "");
    auto written = background::WallpaperBackgroundManifest::decode(readText(manifest()));
    ASSERT_TRUE(written) << written.error().debugDescription();
    // The staging still succeeds and records the display among unavailableDisplays.
    EXPECT_EQ(written->unavailableDisplays, std::vector<std::string>{key_});

    // One line per entry, appended.
    const std::string entry = " com.orelin.Cantovela:wallpaper-background Default: "
                              "Native wallpaper background unavailable: Cantovela.Background 3\n";
    std::string text = readText(log);
    ASSERT_TRUE(text.ends_with(entry)) << text;
    // After one run the log holds exactly one line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(" CantovelaLiveWallpaper["), std::string::npos) << text;
    // A second identical run adds a second line instead of rewriting the file, and it still writes
    // nothing to stderr.
    EXPECT_EQ(machine_.run({"--stage-background", snapshot().string(), "", manifest().string()}).err, "");
    text = readText(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_TRUE(text.ends_with(entry)) << text;
}

// A container whose URL names no place in the file system is no container:
// both commands answer so and stage nothing.
TEST_F(StagingProgram, AContainerWithoutAFilePathIsUnavailable) {
    // A group container given as an https URL has no file-system path. directory() then yields
    // nothing, as asserted below.
    machine_.machine().layout().extra["groupContainers"][std::string(background::BACKGROUND_APP_GROUP)] =
        "https://example.com/containers/group/";
    // Writing the layout back makes the child program see the changed container.
    machine_.machine().write();
    ASSERT_FALSE(background::WallpaperBackground::directory());
    fs::create_directories(manifest().parent_path());
    // The whole tree is recorded before the runs and compared after them, which proves neither
    // command created or changed anything.
    const auto before = treeOf(machine_.root());
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--stage-background", snapshot().string(), "", manifest().string()},
             {"--prepare-preview-background", snapshot().string(), "", key_}}) {
        const Ran ran = machine_.run(arguments);
        EXPECT_EQ(ran.status, 1) << arguments[0];
        EXPECT_EQ(ran.out, "") << arguments[0];
        // This failure writes only the one line, with no diagnostic line before it.
        EXPECT_EQ(ran.err, "Wallpaper background container unavailable.\n") << arguments[0];
    }
    EXPECT_EQ(treeOf(machine_.root()), before);
}

TEST_F(StagingProgram, AStagingFailureAddsItsDescription) {
    // A preview of a display the machine does not have accounts for none.
    const Ran ran = machine_.run(
        {"--prepare-preview-background", snapshot().string(), "", "00000000-0000-4000-8000-000000000000"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // After the diagnostic and the human line comes the staging's own description, kIncomplete.
    EXPECT_EQ(ran.err, diagnostic(1, "Cantovela.Background") + cannotPrepare("Cantovela.Background", 1) +
                           std::string(staging::message::kIncomplete) + "\n");
}

// Runs in this process because a full disk can only be simulated here, through a ScopedRefusal.
TEST_F(StagingProgram, AFullDiskIsReportedFromUnderTheFailure) {
    fs::create_directories(manifest().parent_path());
    const StagingCommand command{true, snapshot().string(), "", manifest().string()};
    // While full is in scope, write calls under manifest() fail with ENOSPC.
    plat::files::ScopedRefusal full(
        plat::files::RefusalRule{.call = plat::files::Call::write, .error = ENOSPC, .under = manifest()});
    auto staged = host_tool::runStaging(command, *background::WallpaperBackground::directory());
    ASSERT_FALSE(staged);
    // outOfSpaceError finds the out-of-space cause beneath the returned error, which is what the
    // diagnostic line reports.
    ASSERT_TRUE(staging::outOfSpaceError(staged.error())) << staged.error().debugDescription();
    const std::string text = host_tool::stagingFailureText(staged.error());
    // The diagnostic carries Cocoa code 640 taken from under the failure. The human line still
    // quotes the top error's own domain and code.
    EXPECT_TRUE(text.starts_with(diagnostic(640, "NSCocoaErrorDomain"))) << text;
    EXPECT_NE(text.find(cannotPrepare(staged.error().domain, staged.error().code)), std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(StagingProgram, WithoutAContainerNothingIsStaged) {
    // The container and the store share the home folder, so the program
    // itself stops at the store first; the staging command checks anyway.
    auto description = plat::json::parse(readText(machine_.root() / "machine.json"));
    ASSERT_TRUE(description);
    (*description)["home"] = nullptr;
    writeText(machine_.root() / "machine.json", plat::json::write(*description));
    ASSERT_FALSE(background::WallpaperBackground::directory());
    const StagingCommand command{true, snapshot().string(), "", manifest().string()};
    // runStagingCommand exits the process, so it runs as a death test. stderr must be exactly the
    // one line.
    EXPECT_EXIT(host_tool::runStagingCommand(command), ::testing::ExitedWithCode(1),
                "^Wallpaper background container unavailable\\.\n$");
    EXPECT_FALSE(fs::exists(manifest()));
}

// Reuse lists split on commas, drop empty pieces and collapse duplicates. For example ",a,,b,"
// gives {a, b} and "a,a" gives {a}; "" and "," give nothing.
TEST(StagingCommandInputs, ReuseListsDropEmptyPieces) {
    const plat::machine::Url folder =
        plat::machine::Url::fromFileSystemPath("/tmp/c/wallpaper-background", true);
    struct Case {
        std::string reuse;
        std::set<std::string> displays;
    };
    for (const Case& c : {Case{"", {}}, Case{",", {}}, Case{",a,,b,", {"a", "b"}}, Case{"a,,b", {"a", "b"}},
                          Case{"a,a", {"a"}}}) {
        // Only the reuse list varies between cases; the other arguments stay fixed for both option
        // builders.
        EXPECT_EQ(staging::stagingOptionsForStage("S", c.reuse, "M", folder, std::nullopt, std::nullopt)
                      .reuseDisplays,
                  c.displays)
            << c.reuse;
        EXPECT_EQ(staging::stagingOptionsForPreview("S", c.reuse, "D", folder, std::nullopt).reuseDisplays,
                  c.displays)
            << c.reuse;
    }
}

} // namespace
} // namespace cantovela::testing
