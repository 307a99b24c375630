/*
 * Runs stageSystemBackgrounds end to end on a simulated four-screen machine and checks its
 * results. StagerTest lays the machine out in SetUp. Its stage and preview helpers build
 * StagingOptions through the same option builders the commands use, set the manual clock, and let
 * a test adjust the options last. Tests compare the returned manifest with the one read back from
 * disk. They use inode and nanosecond mtime stamps to show that reruns copy nothing and that
 * staging leaves unrelated files alone. Other cases cover how URLs and links map onto places under
 * the machine root, the per-display failure lists and messages, the option builders, and snapshot
 * read errors.
 */
#include "host-tool/staging/background_stager.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/staging/cached_image_render.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/log.hpp"
#include "platform/files/paths.hpp"
#include "platform/files/refusal.hpp"
#include "support/bmp_writer.hpp"
#include "support/staging_machine.hpp"

namespace cantovela::staging {
namespace {

namespace fs = std::filesystem;
using testing::StagingMachine;
using Kind = WallpaperBackground::Kind;

// Identity and last-modified time of one directory entry. Two stamps are equal only if the entry
// was neither replaced (new inode) nor rewritten (new mtime), so equal stamps show a run left the
// file alone.
struct FileStamp {
    ino_t inode = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Inode and modification time of every item of folder but the manifest.
std::map<std::string, FileStamp> stamps(const fs::path& folder) {
    // Keyed by file name, so comparing two maps checks the same set of names as well as each
    // file's stamp.
    std::map<std::string, FileStamp> out;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        // The manifest gets a new revision on each run, so including it would make every
        // before/after comparison differ.
        if (name == "manifest.json") continue;
        struct stat st {};
        // lstat stamps a link itself rather than its target. An entry that cannot be stat'ed is
        // skipped rather than failing the helper.
        if (::lstat(item.path().c_str(), &st) != 0) continue;
        out[name] = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    return out;
}

// Names of the folder's direct entries, manifest and subfolders included, without recursing. Used
// to assert exactly what a prune left behind.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& item : fs::directory_iterator(folder))
        out.insert(item.path().filename().string());
    return out;
}

// Creates or truncates the file. The one-byte default gives a non-empty placeholder.
void touch(const fs::path& path, std::string_view text = "x") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Short predicate so the table-driven test can check a result's error against an expected
// background code.
bool isBackground(const plat::Error& error, BackgroundErrorCode code) {
    return isBackgroundError(error, code);
}

// The manifest read from folder is the one staged, and every file it names
// is a file of that folder.
void expectStagedIn(const fs::path& folder, const WallpaperBackgroundManifest& manifest) {
    // Reading back through the readers' entry point checks that the manifest landed where readers
    // look, not only that it was returned. symlink_status makes a named file that is itself a link
    // fail the regular-file check.
    EXPECT_EQ(background::readManifest(Url::fromFileSystemPath(folder, true)), manifest) << folder;
    for (const auto& name : referencedFileNames(manifest.displays))
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << folder / name;
}

// An absent list in the manifest compares as empty, so an expectation of {} matches both a missing
// and an empty list.
std::vector<std::string> listOf(const std::optional<std::vector<std::string>>& list) {
    return list.value_or(std::vector<std::string>{});
}

// Fixture owning a freshly laid StagingMachine and a manual clock for each test.
class StagerTest : public ::testing::Test {
  protected:
    // lay() reports problems as text. Anything but the empty string aborts the test before it runs
    // on a half-built machine.
    void SetUp() override { ASSERT_EQ(machine_.lay(), ""); }

    fs::path ownManifest() const { return machine_.backgroundPath() / "manifest.json"; }

    // The stage command's call inside the Tahoe videos grant.
    plat::Result<WallpaperBackgroundManifest> stage(const std::string& reuse, const fs::path& manifest,
                                                    const std::function<void(StagingOptions&)>& adjust = {}) {
        // The options are built inside the access callback because that is where the Tahoe videos
        // folder (or nullopt) is handed over. Staging then runs inside the same callback.
        return withWallpaperFolderAccess(
            WallpaperFolderKind::tahoeVideos, [&](const std::optional<Url>& videos) {
                StagingOptions options =
                    stagingOptionsForStage(machine_.storePath().string(), reuse, manifest.string(),
                                           machine_.backgroundDirectory(), std::nullopt, videos);
                // Every run of this fixture takes its time from clock_. The first test shows the
                // manifest revision equals its nanosecond reading.
                options.clock = &clock_;
                // adjust runs after the command defaults and the clock, so a test's overrides win.
                if (adjust) adjust(options);
                return stageSystemBackgrounds(options);
            });
    }

    // Like stage, but built by the preview builder: no access callback, no Tahoe videos folder and
    // no manifest path.
    plat::Result<WallpaperBackgroundManifest>
    preview(const std::string& reuse, const std::string& display,
            const std::function<void(StagingOptions&)>& adjust = {}) {
        StagingOptions options = stagingOptionsForPreview(machine_.storePath().string(), reuse, display,
                                                          machine_.backgroundDirectory(), std::nullopt);
        options.clock = &clock_;
        if (adjust) adjust(options);
        return stageSystemBackgrounds(options);
    }

    // The reuse list for all four displays, in the comma form the command receives. The empty
    // field between keys 1 and 2 is dropped, as the options test shows for ",A,,B,".
    std::string allKeys() const {
        return machine_.key(0) + "," + machine_.key(1) + ",," + machine_.key(2) + "," + machine_.key(3);
    }

    StagingMachine machine_;
    // Wall time in nanoseconds. The first run's revision is 1'765'000'000'123'456'789, and after
    // advance(5 s) it is that value plus 5'000'000'000.
    plat::ManualClock clock_{1'765'000'000'123'456'789};
};

// ---- End to end --------------------------------------------------------------

TEST_F(StagerTest, StagesFourScreensAndARerunCopiesAndDrawsNothing) {
    // With no reuse list, every display is staged from its source.
    auto staged = stage("", ownManifest());
    ASSERT_TRUE(staged) << staged.error().debugDescription();
    const WallpaperBackgroundManifest& manifest = *staged;

    EXPECT_EQ(manifest.version, 1);
    EXPECT_EQ(manifest.revision, 1'765'000'000'123'456'789u);
    ASSERT_EQ(manifest.displays.size(), 4u);
    ASSERT_TRUE(manifest.sourceIdentities);
    EXPECT_EQ(manifest.sourceIdentities->size(), 4u);
    // One identity per display, each 64 characters long.
    for (const auto& [key, identity] : *manifest.sourceIdentities)
        EXPECT_EQ(identity.size(), 64u) << key;
    EXPECT_FALSE(manifest.unavailableDisplays);
    EXPECT_FALSE(manifest.missingPhotos);
    EXPECT_FALSE(manifest.tahoeStaticDisplays);

    const WallpaperBackground& picture = manifest.displays.at(machine_.key(StagingMachine::kPicture));
    EXPECT_EQ(picture.kind, Kind::image);
    EXPECT_EQ(picture.scaling, WallpaperBackground::Scaling::fill);
    EXPECT_FALSE(picture.previewFile);

    const WallpaperBackground& dynamic = manifest.displays.at(machine_.key(StagingMachine::kDynamic));
    EXPECT_EQ(dynamic.kind, Kind::image);
    EXPECT_EQ(dynamic.dynamicAppearance, true);
    EXPECT_EQ(dynamic.appearance, WallpaperBackground::Appearance::dark);

    const WallpaperBackground& aerialEntry = manifest.displays.at(machine_.key(StagingMachine::kAerial));
    EXPECT_EQ(aerialEntry.kind, Kind::video);
    EXPECT_EQ(aerialEntry.aerialVideo, true);
    ASSERT_TRUE(aerialEntry.previewFile);
    // 68 characters is 64 plus the four-character ".png", the same length as a source identity.
    EXPECT_EQ(aerialEntry.previewFile->size(), 68u);
    EXPECT_TRUE(aerialEntry.previewFile->ends_with(".png"));

    // The portrait screen gets the light portrait video and its poster.
    const WallpaperBackground& tahoe = manifest.displays.at(machine_.key(StagingMachine::kTahoe));
    EXPECT_EQ(tahoe.kind, Kind::video);
    EXPECT_FALSE(tahoe.aerialVideo);
    EXPECT_EQ(tahoe.previewFile, tahoe.file + ".preview.png");
    EXPECT_EQ(fs::file_size(machine_.backgroundPath() / tahoe.file),
              fs::file_size(machine_.tahoeVideos() / "Tahoe Light Portrait.mov"));

    for (const auto& name : referencedFileNames(manifest.displays))
        EXPECT_TRUE(fs::is_regular_file(machine_.backgroundPath() / name)) << name;

    // Written whole, owner-only, and read back by the readers' rules.
    struct stat st {};
    ASSERT_EQ(::stat(ownManifest().c_str(), &st), 0);
    // 07777 drops the file-type bits, so only the permission, setuid, setgid and sticky bits are
    // compared with 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(background::readManifest(machine_.backgroundDirectory()), manifest);

    // The rerun, every display offered its previous entry.
    const auto before = stamps(machine_.backgroundPath());
    EXPECT_EQ(before.size(), 6u); // four staged files, two posters
    // Moving the clock makes the rerun's revision differ, which shows the manifest was rewritten
    // even though no staged file changed.
    clock_.advance(std::chrono::seconds(5));
    auto again = stage(allKeys(), ownManifest());
    ASSERT_TRUE(again) << again.error().debugDescription();
    EXPECT_EQ(again->displays, manifest.displays);
    EXPECT_EQ(again->sourceIdentities, manifest.sourceIdentities);
    EXPECT_EQ(again->revision, manifest.revision.value() + 5'000'000'000u);
    // Equal stamps mean the rerun neither copied, drew nor replaced any staged file or poster.
    EXPECT_EQ(stamps(machine_.backgroundPath()), before);

    // Without the reuse list the content-derived names are found again.
    auto third = stage("", ownManifest());
    ASSERT_TRUE(third) << third.error().debugDescription();
    EXPECT_EQ(third->displays, manifest.displays);
    EXPECT_EQ(stamps(machine_.backgroundPath()), before);
}

TEST_F(StagerTest, PreviewStagesOneDisplayAndPrunesThePreviewFolder) {
    // The live staging comes first, so the test can show a preview leaves the live folder
    // untouched.
    ASSERT_TRUE(stage("", ownManifest()));
    const auto live = stamps(machine_.backgroundPath());

    const fs::path folder = machine_.previewPath();
    // The preview folder is seeded with a subfolder, a stray file, preferences.json and a
    // copy-like name. After the prune only preferences.json of these may remain.
    fs::create_directories(folder / "old folder");
    touch(folder / "stray.txt");
    touch(folder / "preferences.json");
    touch(folder / (std::string(64, 'b') + ".heic"));

    auto previewed = preview("", machine_.key(StagingMachine::kPicture));
    ASSERT_TRUE(previewed) << previewed.error().debugDescription();
    ASSERT_EQ(previewed->displays.size(), 1u);
    const WallpaperBackground& entry = previewed->displays.at(machine_.key(StagingMachine::kPicture));
    // Exactly the manifest, the kept preferences file and the one staged copy remain.
    EXPECT_EQ(names(folder), (std::set<std::string>{"manifest.json", "preferences.json", entry.file}));
    EXPECT_EQ(background::readManifest(Url::fromFileSystemPath(folder, true)), *previewed);
    EXPECT_EQ(stamps(machine_.backgroundPath()), live);

    // A preview of the Tahoe screen stages the still and lists nothing.
    auto still = preview("", machine_.key(StagingMachine::kTahoe));
    ASSERT_TRUE(still) << still.error().debugDescription();
    const WallpaperBackground& tahoe = still->displays.at(machine_.key(StagingMachine::kTahoe));
    EXPECT_EQ(tahoe.kind, Kind::image);
    // Even though a still stands in for the Tahoe video here, a preview leaves tahoeStaticDisplays
    // absent.
    EXPECT_FALSE(still->tahoeStaticDisplays);
    EXPECT_EQ(names(folder), (std::set<std::string>{"manifest.json", "preferences.json", tahoe.file}));
}

TEST_F(StagerTest, PreviewOfAReusedDisplayCopiesTheLiveStaging) {
    auto live = stage("", ownManifest());
    ASSERT_TRUE(live);
    // The picture itself is gone: only the live staging can serve it.
    fs::remove(testing::aerial::realPath(StagingMachine::kPicturePath));
    const std::string key = machine_.key(StagingMachine::kPicture);
    // The key serves as both the reuse list and the display filter, so the preview may take the
    // live entry for that display.
    auto previewed = preview(key, key);
    ASSERT_TRUE(previewed) << previewed.error().debugDescription();
    const WallpaperBackground& entry = previewed->displays.at(key);
    EXPECT_EQ(entry.kind, Kind::image);
    EXPECT_EQ(entry.scaling, live->displays.at(key).scaling);
    // The matching size shows the preview copy came from the live staging, since the source
    // picture no longer exists.
    EXPECT_EQ(fs::file_size(machine_.previewPath() / entry.file),
              fs::file_size(machine_.backgroundPath() / live->displays.at(key).file));

    // A live staging of another source is not copied: the new choice's own
    // picture is staged.
    machine_.store().display(key, testing::store::entry(testing::store::imageSlot(
                                      std::string(StagingMachine::kOtherPicturePath))));
    ASSERT_EQ(machine_.writeStore(), "");
    // Clearing the preview folder ensures the size check below cannot be met by the earlier copy.
    fs::remove_all(machine_.previewPath());
    auto other = preview(key, key);
    ASSERT_TRUE(other) << other.error().debugDescription();
    ASSERT_TRUE(other->displays.contains(key));
    const WallpaperBackground& own = other->displays.at(key);
    // A different name shows the new picture was staged rather than the old live copy.
    EXPECT_NE(own.file, entry.file);
    EXPECT_EQ(fs::file_size(machine_.previewPath() / own.file),
              fs::file_size(testing::aerial::realPath(StagingMachine::kOtherPicturePath)));
}

// ---- Places -------------------------------------------------------------------

// Every URL of a run names a place on the simulated Mac, read alike in every
// step: a path outside the root's tree is a macOS path under the root, where
// the folder, the copies, the posters, the manifest and the prune all meet.
// The machine's own URLs (the staging folders) name places on the machine:
// a macOS path outside the root's tree is in the root. The snapshot and the
// manifest come from the command line: paths of this machine, reached where
// they are.
TEST_F(StagerTest, MachineUrlsArePlacesAndCommandLinePathsAreThisMachines) {
    const testing::TempDir outside("stager-outside");
    const fs::path group = outside / "Group";
    const Url background = Url::fromFileSystemPath(group / "wallpaper-background", true);
    // Where a macOS path equal to group lands on the machine: the root joined with the path minus
    // its leading slash.
    const fs::path inRoot = machine_.root() / group.relative_path();
    fs::create_directories(outside / "main-app");
    // The snapshot is copied outside the root, so it can only be reached as a real path of this
    // machine.
    fs::copy_file(machine_.storePath(), outside / "main-app/snapshot.plist");
    const fs::path manifest = outside / "main-app/manifest.json";

    auto staged = stage("", manifest, [&](StagingOptions& options) {
        options.directory = background;
        options.storeURL = Url::fromFileSystemPath(outside / "main-app/snapshot.plist");
    });
    ASSERT_TRUE(staged) << staged.error().debugDescription();
    EXPECT_EQ(staged->displays.size(), 4u);
    // The read is capped at 1 MiB, and the manifest is decoded from the bytes found at the real
    // path.
    auto written = plat::readFile(manifest, std::size_t{1} << 20);
    ASSERT_TRUE(written) << written.error().debugDescription();
    auto decoded = WallpaperBackgroundManifest::decode(*written);
    ASSERT_TRUE(decoded) << decoded.error().debugDescription();
    EXPECT_EQ(*decoded, *staged);
    for (const auto& name : referencedFileNames(staged->displays))
        EXPECT_TRUE(fs::is_regular_file(inRoot / "wallpaper-background" / name)) << name;
    // The manifest must not also appear at the mirrored place inside the root.
    EXPECT_FALSE(fs::exists(machine_.root() / manifest.relative_path()));

    // Staged again with the manifest in the folder, a preview copies the
    // live staging (its picture is gone) and prunes.
    ASSERT_TRUE(stage("", inRoot / "wallpaper-background/manifest.json", [&](StagingOptions& options) {
        options.directory = background;
        options.storeURL = Url::fromFileSystemPath(outside / "main-app/snapshot.plist");
    }));
    fs::create_directories(inRoot / "wallpaper-preview");
    touch(inRoot / "wallpaper-preview/stray.txt");
    fs::remove(testing::aerial::realPath(StagingMachine::kPicturePath));
    const std::string key = machine_.key(StagingMachine::kPicture);
    auto previewed = preview(key, key, [&](StagingOptions& options) {
        options.storeURL = Url::fromFileSystemPath(outside / "main-app/snapshot.plist");
        // previewDirectory(background) is the sibling wallpaper-preview folder, as the options
        // test shows for /c/Group.
        options.directory = previewDirectory(background);
        options.liveDirectory = background;
    });
    ASSERT_TRUE(previewed) << previewed.error().debugDescription();
    expectStagedIn(inRoot / "wallpaper-preview", *previewed);
    EXPECT_EQ(names(inRoot / "wallpaper-preview"),
              (std::set<std::string>{"manifest.json", previewed->displays.at(key).file}));

    // Only the snapshot and the manifest exist in the real outside tree. Copies, posters and the
    // preview all went under the root.
    EXPECT_EQ(names(outside.path()), (std::set<std::string>{"main-app"}));
    EXPECT_EQ(names(outside / "main-app"), (std::set<std::string>{"manifest.json", "snapshot.plist"}));
}

// A command-line path under the root reached through a link is a place on
// the machine: its links inside the machine are the machine's.
TEST_F(StagerTest, ACommandLinePathThroughALinkIntoTheRootIsThatPlace) {
    const testing::TempDir outside("stager-outside");
    // outside/machine reaches the root through a real directory link.
    fs::create_directory_symlink(machine_.root(), outside / "machine");
    // A macOS-path link inside the machine at the manifest's folder.
    fs::create_directories(machine_.home() / "Shared");
    // main-app in the root links to a macOS absolute path. The stage must follow it inside the
    // machine to home/Shared, where the manifest is then read.
    fs::create_directory_symlink("/Users/user/Shared", machine_.root() / "main-app");
    auto staged = stage("", outside / "machine/main-app/manifest.json", [&](StagingOptions& options) {
        options.storeURL = Url::fromFileSystemPath(outside / "machine/snapshot.plist");
    });
    ASSERT_TRUE(staged) << staged.error().debugDescription();
    EXPECT_EQ(background::readManifest(Url::fromFileSystemPath(machine_.home() / "Shared", true)), *staged);
}

// A container URL that is a macOS path, the container's own or the top of
// the machine, is a place in the root: the stager and the readers of the
// container meet there.
TEST_F(StagerTest, AContainerNamedByAMacPathIsInTheRoot) {
    // Both container forms must map into the root: the group container's own macOS path and the
    // machine's top.
    for (const char* container :
         {"file:///Users/user/Library/Group%20Containers/ZQ8R2MV6KT.com.orelin.Cantovela/", "file:///"}) {
        SCOPED_TRACE(container);
        // The layout's group-container entry is replaced and the machine rewritten. The folder is
        // then checked to be a macOS path under the root before staging.
        machine_.machine().layout().extra["groupContainers"][std::string(background::BACKGROUND_APP_GROUP)] =
            container;
        machine_.machine().write();
        const fs::path folder = machine_.backgroundPath();
        ASSERT_TRUE(plat::files::macPathUnderRoot(machine_.root(), folder)) << folder;

        auto staged = stage("", ownManifest());
        ASSERT_TRUE(staged) << staged.error().debugDescription();
        EXPECT_EQ(staged->displays.size(), 4u);
        expectStagedIn(folder, *staged);
        // WallpaperBackground::directory() is the readers' own lookup, so this checks that the
        // stager and the readers meet at the same folder.
        EXPECT_EQ(background::readManifest(*WallpaperBackground::directory()), *staged);
        auto previewed = preview("", machine_.key(StagingMachine::kPicture));
        ASSERT_TRUE(previewed) << previewed.error().debugDescription();
        expectStagedIn(machine_.previewPath(), *previewed);
    }
}

// A link at the background folder is followed as the machine's resolver
// follows it, in every step: copies, posters and manifest land in the folder
// it resolves to, and a preview finds the live staging there.
TEST_F(StagerTest, ALinkAtTheBackgroundFolderIsFollowedInsideTheMachine) {
    const fs::path link = machine_.backgroundPath();
    fs::create_directories(link.parent_path());
    const fs::path wallpapers = machine_.home() / "Pictures/Wallpapers";
    const std::string key = machine_.key(StagingMachine::kPicture);
    // A real path that reaches the root through a link names that place too.
    const testing::TempDir outside("stager-outside");
    fs::create_directory_symlink(machine_.root(), outside / "machine");
    // Four spellings of the same target: a macOS absolute path, the host real path, a relative
    // path, and a real path through the outside link into the root. Each must resolve to
    // wallpapers.
    for (const std::string& target : {std::string("/Users/user/Pictures/Wallpapers"), wallpapers.string(),
                                      std::string("../../../Pictures/Wallpapers"),
                                      (outside / "machine/Users/user/Pictures/Wallpapers").string()}) {
        SCOPED_TRACE(target);
        // Each pass rebuilds the link, its target and the preview folder, so no earlier staging is
        // reused.
        fs::remove_all(link);
        fs::remove_all(wallpapers);
        fs::remove_all(machine_.previewPath());
        fs::create_directories(wallpapers);
        fs::create_directory_symlink(target, link);
        // The previous pass deleted the picture source, so it is written again.
        ASSERT_EQ(StagingMachine::writePicture(StagingMachine::kPicturePath), "");
        const auto resolved = resolvedPlaceOf(machine_.backgroundDirectory());
        ASSERT_TRUE(resolved) << resolved.error().debugDescription();
        EXPECT_EQ(resolved->realPath, wallpapers);

        auto staged = stage("", ownManifest());
        ASSERT_TRUE(staged) << staged.error().debugDescription();
        EXPECT_EQ(staged->displays.size(), 4u);
        EXPECT_FALSE(staged->unavailableDisplays);
        expectStagedIn(resolved->realPath, *staged);
        // The link itself survives the run: the stager writes through it rather than replacing it.
        EXPECT_TRUE(fs::is_symlink(link));

        // With the source gone, only the live staging behind the link can supply the preview.
        fs::remove(testing::aerial::realPath(StagingMachine::kPicturePath));
        auto previewed = preview(key, key);
        ASSERT_TRUE(previewed) << previewed.error().debugDescription();
        EXPECT_EQ(fs::file_size(machine_.previewPath() / previewed->displays.at(key).file),
                  fs::file_size(resolved->realPath / staged->displays.at(key).file));
        expectStagedIn(machine_.previewPath(), *previewed);
    }
}

// A link at the preview folder is not the app's folder: the preview fails
// with one error however the link is written (here its macOS-path target
// does not exist outside the machine) and nothing where it leads is pruned.
TEST_F(StagerTest, APreviewNeverPrunesThroughALinkAtItsFolder) {
    const fs::path documents = machine_.home() / "Documents";
    fs::create_directories(documents / "chapters");
    touch(documents / "thesis.txt", "chapter one");
    touch(documents / "chapters/one.txt");
    const fs::path link = machine_.previewPath();
    fs::create_directories(link.parent_path());
    for (const std::string& target :
         {std::string("../../../Documents"), documents.string(), std::string("/Users/user/Documents")}) {
        SCOPED_TRACE(target);
        fs::remove(link);
        fs::create_directory_symlink(target, link);
        auto previewed = preview("", machine_.key(StagingMachine::kPicture));
        ASSERT_FALSE(previewed);
        // Every spelling fails with ENOTDIR, so the link is not accepted as the preview folder
        // whatever it points at.
        EXPECT_TRUE(previewed.error().is(plat::kPosixErrorDomain, ENOTDIR))
            << previewed.error().debugDescription();
        EXPECT_TRUE(fs::is_symlink(link));
        // The documents tree is exactly as seeded, showing the prune removed nothing through the
        // link.
        EXPECT_EQ(names(documents), (std::set<std::string>{"chapters", "thesis.txt"}));
        EXPECT_TRUE(fs::is_regular_file(documents / "chapters/one.txt"));
    }
}

// ---- Counting and lists --------------------------------------------------------

struct Expected {
    // When set, the run must fail with this code, its user message, and no manifest at the stage
    // path. The other fields then go unchecked.
    std::optional<BackgroundErrorCode> code;
    // Number of displays in the returned manifest when the run succeeds.
    std::size_t entries = 0;
    // Expected keys of missingPhotos, shuffledDisplays, unavailableDisplays, storageFullDisplays,
    // systemDisplays, unsettledDisplays and verifiedLinkedSpaceDisplays, filled in this order by
    // aggregate initialization. For example, {std::nullopt, 3, {}, {picture}} means three entries
    // with the picture display in the shuffled list.
    std::vector<std::string> missingPhotos{}, shuffled{}, unavailable{}, storageFull{}, system{}, unsettled{},
        verified{};
};

struct ScreenCase {
    std::string name;
    // Runs a preview of the picture display instead of a staging run.
    bool preview = false;
    // Called from adjust after the options are built and before the store is written, so it may
    // edit the machine, the store and the options.
    std::function<void(StagingMachine&, StagingOptions&)> setup;
    // Screens of the picture kind this case expects in each list.
    Expected expected;
    // When true, a write refusal under the background folder is installed for the duration of the
    // run.
    bool diskFills = false;
};

TEST_F(StagerTest, CountsAndListsEveryScreenSetup) {
    const std::string picture = machine_.key(StagingMachine::kPicture);
    // A macOS path with no file behind it.
    const std::string gone = "/Users/user/Pictures/Gone.heic";
    const fs::path renders = machine_.root() / "renders";
    fs::create_directories(renders);
    const Url gonePicture = Url::fromFileSystemPath(gone);
    {
        // A 1920x1080 render for the gone picture, named from cachedRenderPrefix for that URL and
        // size. Only the case with a cache lookup should find it.
        const auto bmp = testing::solidBmp(1920, 1080);
        std::ofstream out(renders / (cachedRenderPrefix(gonePicture, 1920, 1080) + "0123456789abcdef.bmp"),
                          std::ios::binary);
        out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    }
    // Stores and shows the same nonexistent picture, so the settings agree but the file is
    // missing.
    const auto missingPicture = [&](StagingMachine& m, StagingOptions&) {
        m.store().display(picture, testing::store::entry(testing::store::imageSlot(gone)));
        ASSERT_EQ(m.showPicture(StagingMachine::kPicture, gone), "");
    };
    const auto unknownProvider = [&](StagingMachine& m, StagingOptions&) {
        // A provider the stager does not import.
        m.store().display(picture, testing::store::entry(testing::store::slot("com.example.wallpaper")));
    };

    const std::vector<ScreenCase> cases{
        {"no screens",
         false,
         [](StagingMachine& m, StagingOptions&) {
             // With no display marked as a screen or main, the run fails as incomplete.
             for (auto& d : m.machine().layout().displays) {
                 d.display.isScreen = false;
                 d.display.isMain = false;
             }
             m.machine().write();
         },
         {BackgroundErrorCode::incomplete}},
        {"a screen without a UUID is counted but not staged",
         false,
         [](StagingMachine& m, StagingOptions&) {
             // The aerial screen loses its UUID: it still counts, so the run fails as incomplete
             // instead of staging three.
             m.machine().layout().displays[StagingMachine::kAerial].display.uuid.reset();
             m.machine().write();
         },
         {BackgroundErrorCode::incomplete}},
        {"preview of a display no screen has",
         true,
         [](StagingMachine&, StagingOptions& o) { o.displayFilter = std::set<std::string>{"NOT-A-SCREEN"}; },
         {BackgroundErrorCode::incomplete}},
        {"shuffled folder",
         false,
         [&](StagingMachine& m, StagingOptions&) {
             m.store().display(
                 picture, testing::store::entry(testing::store::imageFolderSlot("/Users/user/Pictures")));
         },
         {std::nullopt, 3, {}, {picture}}},
        {"unsettled picture in a staging run",
         false,
         [](StagingMachine& m, StagingOptions&) {
             // Showing a picture other than the stored one leaves the display unsettled. A staging
             // run lists it and stages the other three.
             ASSERT_EQ(m.showPicture(StagingMachine::kPicture, StagingMachine::kOtherPicturePath), "");
         },
         {std::nullopt, 3, {}, {}, {}, {}, {}, {picture}}},
        {"unsettled picture in a preview",
         true,
         [](StagingMachine& m, StagingOptions&) {
             ASSERT_EQ(m.showPicture(StagingMachine::kPicture, StagingMachine::kOtherPicturePath), "");
         },
         {BackgroundErrorCode::unsettled}},
        {"missing photo without a cached render", false, missingPicture, {std::nullopt, 3, {picture}}},
        {"missing photo with a cached render",
         false,
         [&](StagingMachine& m, StagingOptions& o) {
             missingPicture(m, o);
             // With a render lookup, the missing photo is staged from the seeded render: four
             // entries and no missingPhotos.
             o.cachedRender = cachedRenderLookup(Url::fromFileSystemPath(renders, true));
         },
         {std::nullopt, 4}},
        {"display showing its own picture over the linked one",
         false,
         [](StagingMachine& m, StagingOptions&) {
             // The display keeps its own picture while another one is linked, and ends up in the
             // verified list.
             m.store().linked(testing::store::imageSlot(std::string(StagingMachine::kOtherPicturePath)));
         },
         {std::nullopt, 4, {}, {}, {}, {}, {}, {}, {picture}}},
        {"preview of a screen showing the linked picture",
         true,
         [](StagingMachine& m, StagingOptions&) {
             m.store().linked(testing::store::imageSlot(std::string(StagingMachine::kOtherPicturePath)));
             // In a preview, a screen that shows the linked picture is staged alone, with every
             // list empty.
             ASSERT_EQ(m.showPicture(StagingMachine::kPicture, StagingMachine::kOtherPicturePath), "");
         },
         {std::nullopt, 1}},
        {"storage full mid-copy", false, {}, {std::nullopt, 3, {}, {}, {picture}, {picture}}, true},
        {"provider that cannot be imported",
         false,
         unknownProvider,
         {std::nullopt, 3, {}, {}, {picture}, {}, {picture}}},
        {"provider that cannot be imported in a preview",
         true,
         unknownProvider,
         {BackgroundErrorCode::unsupported}},
        // Without the provider test, a display not in reuse is neither tested
        // for its provider nor checked against the linked and shown pictures.
        {"provider that cannot be imported, no provider test",
         false,
         [&](StagingMachine& m, StagingOptions& o) {
             unknownProvider(m, o);
             o.checksProviders = false;
         },
         {std::nullopt, 4}},
        {"unsettled picture in a staging run, no provider test",
         false,
         [](StagingMachine& m, StagingOptions& o) {
             ASSERT_EQ(m.showPicture(StagingMachine::kPicture, StagingMachine::kOtherPicturePath), "");
             o.checksProviders = false;
         },
         {std::nullopt, 4}},
        {"display showing its own picture over the linked one, no provider test",
         false,
         [](StagingMachine& m, StagingOptions& o) {
             m.store().linked(testing::store::imageSlot(std::string(StagingMachine::kOtherPicturePath)));
             o.checksProviders = false;
         },
         {std::nullopt, 4}},
        {"unsettled picture in a preview, no provider test",
         true,
         [](StagingMachine& m, StagingOptions& o) {
             ASSERT_EQ(m.showPicture(StagingMachine::kPicture, StagingMachine::kOtherPicturePath), "");
             // With the provider test off, the unsettled picture no longer fails the preview, and
             // its one display is staged.
             o.checksProviders = false;
         },
         {std::nullopt, 1}},
    };
    // The stager's own failures, as the user reads them.
    const std::map<BackgroundErrorCode, std::string> messages{
        {BackgroundErrorCode::incomplete, "Cannot read every display background; desktop unchanged."},
        {BackgroundErrorCode::unsettled, "Wallpaper image changed before its settings settled; retry."},
        {BackgroundErrorCode::unsupported,
         "This wallpaper provider cannot be imported; its system selection was preserved."},
    };

    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from four screens, no staged or preview folder, the standard store and
        // the picture shown, so no case leaks into the next.
        machine_.machine().layout() = StagingMachine::fourScreens();
        machine_.machine().write();
        fs::remove_all(machine_.backgroundPath());
        fs::remove_all(machine_.previewPath());
        machine_.store() = machine_.standardStore();
        ASSERT_EQ(machine_.showPicture(StagingMachine::kPicture, StagingMachine::kPicturePath), "");

        // The store is written after setup, so the snapshot the run reads includes setup's edits.
        std::function<void(StagingOptions&)> adjust = [&](StagingOptions& o) {
            if (c.setup) c.setup(machine_, o);
            ASSERT_EQ(machine_.writeStore(), "");
        };
        std::unique_ptr<plat::files::ScopedRefusal> refusal;
        // One ENOSPC on a write under the background folder after 100 bytes. The picture copy
        // fails partway, so that display is listed as unavailable and storage-full while the other
        // three are staged.
        if (c.diskFills)
            refusal = std::make_unique<plat::files::ScopedRefusal>(plat::files::RefusalRule{
                .call = plat::files::Call::write,
                .error = ENOSPC,
                .afterBytes = 100,
                .times = 1,
                .under = machine_.backgroundPath(),
            });
        auto result = c.preview ? preview("", picture, adjust) : stage("", ownManifest(), adjust);
        // The refusal is removed as soon as the run returns, so it cannot affect the checks.
        refusal.reset();

        if (c.expected.code) {
            ASSERT_FALSE(result);
            EXPECT_TRUE(isBackground(result.error(), *c.expected.code)) << result.error().debugDescription();
            EXPECT_EQ(result.error().description, messages.at(*c.expected.code));
            // Preview cases check this path too, so a failing preview must not have written a
            // manifest here either.
            EXPECT_FALSE(fs::exists(ownManifest()));
            continue;
        }
        ASSERT_TRUE(result) << result.error().debugDescription();
        EXPECT_EQ(result->displays.size(), c.expected.entries);
        EXPECT_EQ(listOf(result->missingPhotos), c.expected.missingPhotos);
        EXPECT_EQ(listOf(result->shuffledDisplays), c.expected.shuffled);
        EXPECT_EQ(listOf(result->unavailableDisplays), c.expected.unavailable);
        EXPECT_EQ(listOf(result->storageFullDisplays), c.expected.storageFull);
        EXPECT_EQ(listOf(result->systemDisplays), c.expected.system);
        EXPECT_EQ(listOf(result->unsettledDisplays), c.expected.unsettled);
        EXPECT_EQ(listOf(result->verifiedLinkedSpaceDisplays), c.expected.verified);
        // Every display but a shuffled one keeps its source identity.
        EXPECT_EQ(result->sourceIdentities->size(), (c.preview ? 1u : 4u) - c.expected.shuffled.size());
        const fs::path folder = c.preview ? machine_.previewPath() : machine_.backgroundPath();
        // The manifest on disk, in the preview or background folder, matches what the run
        // returned.
        EXPECT_EQ(background::readManifest(Url::fromFileSystemPath(folder, true)), *result);
    }
}

TEST_F(StagerTest, ListsAreSortedAndTahoeStillsKeepScreenOrder) {
    // Every screen shows the Tahoe wallpaper; no grant and no videos, so
    // each falls back to the still. Two screens fail on an unknown provider.
    fs::remove_all(machine_.tahoeVideos());
    auto& s = machine_.store();
    s = testing::WallpaperStore{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Displays 0 and 2 name an unknown provider. Displays 1 and 3 name the Tahoe provider with
        // the dark option values.
        const bool unknown = i == 0 || i == 2;
        s.display(machine_.key(i),
                  testing::store::entry(testing::store::slot(unknown ? "com.example.wallpaper"
                                                                     : std::string(testing::kTahoeProvider),
                                                             {}, testing::tahoeOptionValues("dark"))));
    }
    ASSERT_EQ(machine_.writeStore(), "");
    auto staged = stage("", ownManifest());
    ASSERT_TRUE(staged) << staged.error().debugDescription();

    std::vector<std::string> failed{machine_.key(0), machine_.key(2)};
    // The failure lists are expected sorted by key, whatever order the screens come in.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(listOf(staged->unavailableDisplays), failed);
    EXPECT_EQ(listOf(staged->systemDisplays), failed);
    // The still list keeps screen index order: key 1, then key 3.
    EXPECT_EQ(listOf(staged->tahoeStaticDisplays),
              (std::vector<std::string>{machine_.key(1), machine_.key(3)}));
}

TEST_F(StagerTest, UnavailableDisplayIsLoggedWithDomainAndCode) {
    // Collects log entries for the lifetime of capture.
    plat::LogCapture capture;
    machine_.store().display(machine_.key(StagingMachine::kPicture),
                             testing::store::entry(testing::store::slot("com.example.wallpaper")));
    ASSERT_EQ(machine_.writeStore(), "");
    ASSERT_TRUE(stage("", ownManifest()));

    std::vector<plat::LogEntry> lines;
    for (const auto& entry : capture.entries())
        if (entry.message.starts_with("Native wallpaper background unavailable")) lines.push_back(entry);
    ASSERT_EQ(lines.size(), 1u);
    // The message ends with the error's domain and numeric code.
    EXPECT_EQ(lines[0].message, "Native wallpaper background unavailable: Cantovela.Background 3");
    EXPECT_EQ(lines[0].subsystem, "com.orelin.Cantovela");
    EXPECT_EQ(lines[0].category, "wallpaper-background");
    EXPECT_EQ(lines[0].level, plat::LogLevel::defaultLevel);
}

TEST_F(StagerTest, RevisionIsZeroForAClockBefore1970) {
    // -5 ns is before 1970. The unsigned revision becomes 0 rather than wrapping.
    clock_.setWallNanoseconds(-5);
    auto staged = stage("", ownManifest());
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->revision, 0u);
}

// ---- Files left in place ------------------------------------------------------

TEST_F(StagerTest, AStagingRunLeavesEveryFileWhereItWas) {
    const fs::path folder = machine_.backgroundPath();
    auto first = stage("", ownManifest());
    ASSERT_TRUE(first) << first.error().debugDescription();
    // Kept so the test can later require that a new picture gets a different copy name.
    const std::string firstPicture = first->displays.at(machine_.key(StagingMachine::kPicture)).file;

    // A staged copy nothing names and the main application's files, one of
    // them named like a staged copy.
    touch(folder / (std::string(64, 'a') + ".heic"));
    touch(folder / (std::string(64, 'b') + ".json"));
    touch(folder / "preferences.json");
    // Stamped before the picture changes, so the first copy is included.
    const auto before = stamps(folder);

    // The picture changes; after two runs no manifest names the first copy.
    machine_.store().display(
        machine_.key(StagingMachine::kPicture),
        testing::store::entry(testing::store::imageSlot(std::string(StagingMachine::kOtherPicturePath))));
    ASSERT_EQ(machine_.writeStore(), "");
    ASSERT_EQ(machine_.showPicture(StagingMachine::kPicture, StagingMachine::kOtherPicturePath), "");
    auto second = stage("", ownManifest());
    ASSERT_TRUE(second) << second.error().debugDescription();
    // Without a new name, the first copy would still be referenced and the test would prove
    // nothing about unreferenced copies.
    ASSERT_NE(second->displays.at(machine_.key(StagingMachine::kPicture)).file, firstPicture);
    auto third = stage("", ownManifest());
    ASSERT_TRUE(third) << third.error().debugDescription();
    ASSERT_EQ(background::readManifest(machine_.backgroundDirectory()), *third);

    const auto after = stamps(folder);
    // Every earlier file, the now-unnamed first copy included, must keep its inode and mtime,
    // because staging runs do not prune.
    for (const auto& [name, stamp] : before) {
        const auto it = after.find(name);
        ASSERT_NE(it, after.end()) << name << " was removed";
        EXPECT_EQ(it->second, stamp) << name;
    }
    // The files the final manifest names are present in the folder.
    for (const auto& name : referencedFileNames(third->displays))
        EXPECT_TRUE(after.contains(name)) << name;
}

// ---- Command helpers ----------------------------------------------------------

TEST(StagingOptionsTest, CommandsFillTheirOptions) {
    const Url background = Url::fromFileSystemPath("/c/Group/wallpaper-background", true);
    // ",A,,B," parses to {A, B}: empty fields are dropped.
    const StagingOptions stageOptions = stagingOptionsForStage("/s/store.plist", ",A,,B,", "/m/manifest.json",
                                                               background, std::nullopt, std::nullopt);
    EXPECT_EQ(stageOptions.storeURL, Url::fromFileSystemPath("/s/store.plist"));
    EXPECT_EQ(stageOptions.directory, background);
    EXPECT_EQ(stageOptions.reuseDisplays, (std::set<std::string>{"A", "B"}));
    // A staging run does not prune and keeps going past a failing display.
    EXPECT_FALSE(stageOptions.prune);
    EXPECT_TRUE(stageOptions.stageMode);
    EXPECT_TRUE(stageOptions.continueOnDisplayError);
    EXPECT_EQ(stageOptions.manifestURL, Url::fromFileSystemPath("/m/manifest.json"));
    EXPECT_FALSE(stageOptions.displayFilter);
    EXPECT_FALSE(stageOptions.liveDirectory);
    EXPECT_FALSE(stageOptions.cachedRender);

    const Url cache = Url::fromFileSystemPath("/h/cache", true);
    // The preview builder derives its folder from the background folder and uses the background
    // folder as its live staging.
    const StagingOptions previewOptions =
        stagingOptionsForPreview("/s/store.plist", "", "D", background, cache);
    EXPECT_EQ(previewOptions.directory, Url::fromFileSystemPath("/c/Group/wallpaper-preview", true));
    EXPECT_TRUE(previewOptions.reuseDisplays.empty());
    EXPECT_TRUE(previewOptions.prune);
    EXPECT_FALSE(previewOptions.stageMode);
    EXPECT_FALSE(previewOptions.continueOnDisplayError);
    EXPECT_FALSE(previewOptions.manifestURL);
    EXPECT_EQ(previewOptions.liveDirectory, background);
    EXPECT_EQ(previewOptions.displayFilter, (std::set<std::string>{"D"}));
    // A cache URL gives the preview a cached-render lookup; the stage options were built with
    // nullopt and have none.
    EXPECT_TRUE(previewOptions.cachedRender);
    // The preview builder takes no Tahoe videos folder.
    EXPECT_FALSE(previewOptions.tahoeVideosFolder);
}

TEST(StagerErrorsTest, UnreadableOrMalformedSnapshotFailsBeforeAnyDisplay) {
    // A bare one-display machine, without the staging fixture.
    testing::TestMachine machine(plat::machine::Layout::standard(1), "stager");
    StagingOptions options;
    options.directory = Url::fromFileSystemPath(machine.path() / "staging", true);
    options.storeURL = Url::fromFileSystemPath(machine.path() / "missing.plist");
    auto missing = stageSystemBackgrounds(options);
    ASSERT_FALSE(missing);
    // A missing snapshot is reported with the file-read no-such-file code.
    EXPECT_EQ(missing.error().code, plat::cocoa::kFileReadNoSuchFile);

    touch(machine.path() / "bad.plist", "not a property list");
    options.storeURL = Url::fromFileSystemPath(machine.path() / "bad.plist");
    auto bad = stageSystemBackgrounds(options);
    ASSERT_FALSE(bad);
    // Unparsable snapshot content gets its own code, distinct from the missing-file code.
    EXPECT_EQ(bad.error().code, 3840);
    // Neither failure created the staging folder, so the snapshot is read before anything is
    // written.
    EXPECT_FALSE(fs::exists(machine.path() / "staging"));
}

} // namespace
} // namespace cantovela::staging
