/*
 * Tests resolveDisplayBackground, which turns one display's DisplayResolveInputs into a staged
 * wallpaper record, nothing, or an error. The inputs include the system choice, the picture on
 * screen, an optional reusable record, and source and staging folders. ResolverMachine provides a
 * simulated Mac with a staging folder and a separate reference folder. Expected records come from
 * staging the same source into the reference folder, so each case compares against what plain
 * staging would give. Parameterised suites cover Tahoe videos and stills, light/dark dynamic
 * desktops, and plain pictures, aerials, the default wallpaper and other providers. Other tests
 * inject write failures through ScopedRefusal.
 */
#include "host-tool/staging/display_resolver.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/staging/aerial_videos.hpp"
#include "host-tool/staging/dynamic_desktops.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/tahoe_videos.hpp"
#include "host-tool/staging/wallpaper_asset_staging.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/core/log.hpp"
#include "platform/files/refusal.hpp"
#include "platform/graphics/image_source.hpp"
#include "support/aerial_fixture.hpp"
#include "support/dynamic_desktop_fixture.hpp"
#include "support/heif_fixture.hpp"
#include "support/machine_root.hpp"
#include "support/tahoe_fixture.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::staging {
namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace ae = cantovela::testing::aerial;
namespace dd = cantovela::testing::dynamic;
namespace ts = cantovela::testing::store;
using cantovela::testing::TestMachine;
using Kind = WallpaperBackground::Kind;
using Scaling = WallpaperBackground::Scaling;
using Appearance = WallpaperBackground::Appearance;
using Level = plat::LogLevel;

// The home as the resolver sees it; source paths in these tests are built under it.
const std::string kHomeMacPath = "/Users/user";
const Url kHome = Url::fromFileSystemPath(kHomeMacPath, true);

// A staged name of the right shape that no source produced.
const std::string kStagedVideoName = std::string(64, 'a') + ".mov";
const std::string kStagedStillName = std::string(64, 'b') + ".heic";
const std::string kStagedPictureName = std::string(64, 'c') + ".heic";

// Non-directory file URL for a macOS path, used both as resolver input and as the source of
// expected records.
Url macURL(std::string_view macPath) {
    return Url::fromFileSystemPath(std::string(macPath));
}

// One line of the staging's logger.
struct Line {
    Level level;
    std::string message;
    // Comparing level and message together lets whole vectors of expected lines be checked with
    // one EXPECT_EQ.
    friend bool operator==(const Line&, const Line&) = default;
};

// Lets gtest print a failing line as "level: message".
std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << plat::logLevelName(line.level) << ": " << line.message;
}

// Keeps only entries from the staging logger's subsystem and category. The expected lists then
// hold just the staging's own lines, whatever else the calls log.
std::vector<Line> stagingLines(const plat::LogCapture& capture) {
    std::vector<Line> lines;
    for (const plat::LogEntry& entry : capture.entries())
        if (entry.subsystem == stagingLogger().subsystem() && entry.category == stagingLogger().category())
            lines.push_back({entry.level, entry.message});
    return lines;
}

// The default-level line logged when a video import gives way to the still. The description
// follows a fixed prefix, which TahoeRoad also matches alone when the copy's error text is not
// known in advance.
Line fallbackLine(std::string_view description) {
    return {Level::defaultLevel,
            "Tahoe video import failed; using the system static image: " + std::string(description)};
}

const Line kImportedLine{Level::info, "Imported Tahoe video using saved folder access"};

// The names in a real folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    // Listing errors leave the list short instead of throwing, since ec is passed. Sorting makes
    // before/after snapshots independent of listing order.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void writeText(const fs::path& path, std::string_view text) {
    // Parent folders are created and any earlier content is truncated, so alter lambdas can
    // replace a laid file or write where none was.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Overwrites the coded picture data of a HEIF file (its "mdat" payload)
// while its header stays readable.
void breakPixelData(const fs::path& heif) {
    std::vector<std::uint8_t> bytes = cantovela::testing::readAll(heif);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Takes the first occurrence of the four bytes "mdat" in the file as the box type.
    const std::size_t box = text.find("mdat");
    ASSERT_NE(box, std::string_view::npos) << heif;
    // Everything from just after those four type bytes to the end becomes 0xFF, so the box's size
    // field, which precedes the type, is kept.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(box + 4), bytes.end(), std::uint8_t{0xFF});
    std::ofstream out(heif, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The header still opens, so a later failure has to come from decoding the pixels.
    EXPECT_TRUE(plat::ImageSource::createWithFile(heif).ok()) << "the header still reads";
}

// Short text for failure messages: the error's description, "nothing" for an empty result, or the
// record's kind and staged file name.
std::string describe(const plat::Result<std::optional<WallpaperBackground>>& result) {
    if (!result) return "error " + result.error().debugDescription();
    if (!*result) return "nothing";
    return std::string(rawValue((*result)->kind)) + " " + (*result)->file;
}

// A simulated Mac with a real staging folder and a reference folder that
// tells which record staging a given source makes.
class ResolverMachine {
  public:
    // The staging folder is restricted to its owner (0700), and the reference folder sits beside
    // it under the same machine root.
    explicit ResolverMachine(plat::machine::Layout layout) : machine_(std::move(layout), "resolver") {
        fs::create_directories(staging_);
        fs::create_directories(reference_);
        ::chmod(staging_.c_str(), 0700);
    }

    // The baseline every test starts from: fit scaling, the staging folder, the home, the aerial
    // catalogue URLs derived from that home, and the Tahoe resources folder. Choice, screen
    // picture, reuse and mode are left for each test to set.
    DisplayResolveInputs inputs() const {
        DisplayResolveInputs in;
        in.scaling = Scaling::fit;
        in.directory = Url::fromFileSystemPath(staging_, true);
        in.home = kHome;
        in.aerialEntries = aerialCatalogueURLs(kHome);
        in.tahoeResources = Url::fromFileSystemPath(std::string(kTahoeResourcesPath), true);
        return in;
    }

    // The record staging source as kind gives (scaling fit).
    WallpaperBackground expected(const Url& source, Kind kind) const {
        // Stages into reference_, never the staging folder, so the staging folder's names stay
        // exactly as the resolver leaves them. A failed stage records a test failure and returns
        // an empty record.
        auto staged = stageAsset(source, kind, Scaling::fit, Url::fromFileSystemPath(reference_, true));
        EXPECT_TRUE(staged.ok()) << source.path << ": " << staged.error().debugDescription();
        return staged ? *staged : WallpaperBackground{};
    }

    // A record whose staged file lies in the staging folder (present) or not.
    WallpaperBackground candidate(Kind kind, const std::string& name, bool present) const {
        // The record's scaling is center while inputs() asks for fit. A candidate returned
        // unchanged therefore differs from any record staged fresh.
        if (present) writeText(staging_ / name, "staged earlier");
        WallpaperBackground record;
        record.kind = kind;
        record.file = name;
        record.scaling = Scaling::center;
        return record;
    }

    const fs::path& root() const { return machine_.path(); }
    const fs::path& staging() const { return staging_; }

  protected:
    TestMachine machine_;
    // Declared after machine_, so machine_ is built before these initializers read its path.
    fs::path staging_ = machine_.path() / "staging";
    fs::path reference_ = machine_.path() / "reference";
};

// ---- Tahoe --------------------------------------------------------------------

plat::machine::Layout tahoeLayout() {
    // The standard one-display layout with the Tahoe videos marked protected. Reading them then
    // depends on the saved folder access that grant() creates.
    auto layout = plat::machine::Layout::standard(1);
    cantovela::testing::protectTahoeVideos(layout);
    return layout;
}

// none means no candidate. video and still write the candidate's file into the staging folder,
// while the gone variants name a file that is absent.
enum class Prior { none, video, still, goneVideo, goneStill };
// candidate means the reuse record came back unchanged; video and still mean a fresh staging of
// that kind; error means a raised error.
enum class TahoeOutcome { candidate, video, still, error };

struct TahoeCase {
    const char* name;
    // false runs the resolver in preview mode, where only the still is ever staged.
    bool stageMode = true;
    // Saves the Tahoe videos folder bookmark before the call.
    bool grant = true;
    // Raw option values; unset leaves the appearance automatic, following systemDark.
    std::optional<plat::Bytes> options{};
    bool systemDark = false;
    bool portrait = false;
    Prior prior = Prior::none;
    bool reuse = false;
    // Changes the laid machine before the call.
    std::function<void(const cantovela::testing::TahoeWallpaper&)> alter{};
    // Refuses the first copy into the staging folder with this errno.
    int refuseFirstCopy = 0;

    TahoeOutcome outcome = TahoeOutcome::still;
    bool dark = false;          // which video or still
    bool portraitVideo = false; // which video
    std::string errorDomain{};
    std::int64_t errorCode = 0;
    std::vector<Line> lines{};
};

// Prints only the name, so gtest failure output shows the case name instead of the struct's bytes.
void PrintTo(const TahoeCase& c, std::ostream* out) {
    *out << c.name;
}

// Within each block one TahoeCase is changed step by step and a copy is added after each change. A
// later case therefore inherits every field set above it in its block. For example,
// GrantAutomaticFollowsTheSystem keeps dark from the case before it and then expects the dark
// landscape video because systemDark is true.
std::vector<TahoeCase> tahoeCases() {
    using O = TahoeOutcome;
    const auto dark = cantovela::testing::tahoeOptionValues("dark");
    const auto light = cantovela::testing::tahoeOptionValues("light");
    // Removes the one laid video that MissingVideoFallsBack asks for, which has dark options and
    // portrait set.
    const auto missingDarkPortrait = [](const cantovela::testing::TahoeWallpaper& t) {
        fs::remove(t.video(true, true));
    };
    const Line notDownloaded = fallbackLine(
        "The selected Tahoe video is not downloaded. Let System Settings finish loading it, then "
        "enable Live Wallpaper again.");
    const Line unreadable =
        fallbackLine("The downloaded Tahoe video could not be read. Its system selection was preserved.");
    const std::string cocoa(plat::kCocoaErrorDomain);
    const std::string background(kBackgroundErrorDomain);

    std::vector<TahoeCase> cases;
    auto add = [&](TahoeCase c) { cases.push_back(std::move(c)); };
    // Preview runs: the still the appearance picks, never a video.
    {
        TahoeCase c{"PreviewLightSystemLightStill"};
        c.stageMode = false;
        add(c);
        c.name = "PreviewDarkSystemDarkStill";
        c.systemDark = true;
        c.dark = true;
        add(c);
        c.name = "PreviewDarkOptionOnLightSystem";
        c.systemDark = false;
        c.options = dark;
        add(c);
        c.name = "PreviewLightOptionOnDarkSystem";
        c.systemDark = true;
        c.options = light;
        c.dark = false;
        add(c);
        // A present video candidate with reuse set is still not returned in preview; the dark
        // still is staged instead.
        c.name = "PreviewIgnoresAReusableVideo";
        c.options = dark;
        c.dark = true;
        c.prior = Prior::video;
        c.reuse = true;
        add(c);
    }
    // Staging runs with a grant: the video of appearance and orientation.
    {
        TahoeCase c{"GrantDarkPortraitVideo"};
        c.options = dark;
        c.portrait = true;
        c.outcome = O::video;
        c.dark = true;
        c.portraitVideo = true;
        c.lines = {kImportedLine};
        add(c);
        // Options are cleared and systemDark is set, so the automatic appearance must pick the
        // dark video. portrait is turned off, so the landscape one is picked.
        c.name = "GrantAutomaticFollowsTheSystem";
        c.options.reset();
        c.systemDark = true;
        c.portrait = false;
        c.portraitVideo = false;
        add(c);
        // The light option wins over a dark system, so the light landscape video is expected.
        c.name = "GrantLightLandscapeVideo";
        c.options = light;
        c.dark = false;
        add(c);
    }
    // Import failures fall back to the still, logged once.
    {
        // Without a saved grant the protected folder cannot be read, so the import fails. The
        // fallback logs the "could not be read" text and stages the dark still.
        TahoeCase c{"NoGrantContainerRefusedFallsBack"};
        c.grant = false;
        c.options = dark;
        c.dark = true;
        c.lines = {unreadable};
        add(c);
        c.name = "MissingVideoFallsBack";
        c.grant = true;
        c.portrait = true;
        c.alter = missingDarkPortrait;
        c.lines = {notDownloaded};
        add(c);
        // The video is truncated to zero bytes. This logs the same "could not be read" line as a
        // refused folder, not the "not downloaded" one.
        c.name = "EmptyVideoFallsBack";
        c.alter = [](const cantovela::testing::TahoeWallpaper& t) {
            std::ofstream(t.video(true, true), std::ios::trunc).flush();
        };
        c.lines = {unreadable};
        add(c);
        // A directory under the video's name inherits the "could not be read" expectation from the
        // case before it.
        c.name = "FolderNamedLikeTheVideoFallsBack";
        c.alter = [](const cantovela::testing::TahoeWallpaper& t) {
            fs::remove(t.video(true, true));
            fs::create_directories(t.video(true, true));
        };
        add(c);
        // The first write into staging fails with EIO after 16 bytes, and the still is staged as
        // the fallback. The log line is checked by prefix only, at the end of the test.
        c.name = "VideoCopyFailureFallsBack";
        c.alter = {};
        c.refuseFirstCopy = EIO;
        // The copy's own error text: whatever the staging reports.
        c.lines = {};
        add(c);
    }
    // Reuse.
    {
        // A present video candidate with reuse set comes back unchanged, and nothing new appears
        // in the staging folder.
        TahoeCase c{"ReusedVideoReturnedUnchanged"};
        c.options = dark;
        c.prior = Prior::video;
        c.reuse = true;
        c.outcome = O::candidate;
        add(c);
        c.name = "ReusedVideoReturnedWithoutGrant";
        c.grant = false;
        add(c);
        c.name = "ReusedStillReturnedWithoutGrant";
        c.prior = Prior::still;
        add(c);
        // With a grant, a reused still gives way to the dark landscape video, and the import is
        // logged.
        c.name = "ReusedStillReplacedByVideoOnceGranted";
        c.grant = true;
        c.outcome = O::video;
        c.dark = true;
        c.lines = {kImportedLine};
        add(c);
        // The candidate's file is gone, so the video is imported again instead of reusing a
        // missing file.
        c.name = "GoneVideoImportedAgain";
        c.prior = Prior::goneVideo;
        add(c);
        // The still candidate is gone and there is no grant, so the video import fails and a fresh
        // dark still is staged.
        c.name = "GoneStillStagedAgainWithoutGrant";
        c.grant = false;
        c.prior = Prior::goneStill;
        c.outcome = O::still;
        c.lines = {unreadable};
        add(c);
        // The still's file is present but reuse is off for this display, so it is not returned and
        // the still is staged anew.
        c.name = "StillNotReusedForADisplayOutsideTheReuseList";
        c.prior = Prior::still;
        c.reuse = false;
        add(c);
        // An unsupported appearance option still returns the present candidate. The reuse check
        // runs before the options are validated, and no error is logged.
        c.name = "ReusedCandidateBeforeTheConfigurationCheck";
        c.options = cantovela::testing::tahoeOptionValues("sepia");
        c.prior = Prior::video;
        c.reuse = true;
        c.outcome = O::candidate;
        c.lines = {};
        add(c);
    }
    // Errors raised.
    {
        // The unsupported appearance gives the background domain's code 3 in stage mode with a
        // grant. The next case shows the same in preview.
        TahoeCase c{"UnsupportedAppearanceRaisesCodeThree"};
        c.options = cantovela::testing::tahoeOptionValues("sepia");
        c.outcome = O::error;
        c.errorDomain = background;
        c.errorCode = 3;
        add(c);
        c.name = "UnsupportedAppearanceInPreview";
        c.stageMode = false;
        add(c);
        // Preview with dark options, with the still this case would stage removed. The missing
        // file is raised as Cocoa's no-such-file error.
        c.name = "MissingStillRaised";
        c.stageMode = false;
        c.options = dark;
        c.alter = [](const cantovela::testing::TahoeWallpaper& t) { fs::remove(t.still(true)); };
        c.errorDomain = cocoa;
        c.errorCode = plat::cocoa::kFileReadNoSuchFile;
        add(c);
        // The still's name now holds plain text, which is raised as a corrupt-file read error.
        c.name = "StillThatIsNoImageGives259";
        c.alter = [](const cantovela::testing::TahoeWallpaper& t) {
            writeText(t.still(true), "not a picture");
        };
        c.errorCode = plat::cocoa::kFileReadCorruptFile;
        add(c);
        // The header of the still stays readable but its pixel data is broken. This gives the same
        // corrupt-file error, so the still must be fully decoded, not only opened.
        c.name = "StillWithBrokenPixelDataGives259";
        c.alter = [](const cantovela::testing::TahoeWallpaper& t) { breakPixelData(t.still(true)); };
        add(c);
        // In stage mode the portrait video is missing, so the fallback is logged as not
        // downloaded. The halved still then fails to decode and the corrupt-file error is raised
        // after that log line.
        c.name = "TruncatedStillGives259AfterFallingBack";
        c.stageMode = true;
        c.portrait = true;
        c.alter = [](const cantovela::testing::TahoeWallpaper& t) {
            fs::remove(t.video(true, true));
            fs::resize_file(t.still(true), fs::file_size(t.still(true)) / 2);
        };
        c.lines = {notDownloaded};
        add(c);
    }
    return cases;
}

// The stills and the four videos laid; a grant saved when a test asks.
class TahoeMachine : public ::testing::Test {
  protected:
    // The helpers return an empty string on success and an error text otherwise.
    void SetUp() override {
        ASSERT_EQ(tahoe_.layStills(), "");
        ASSERT_EQ(tahoe_.layVideos(), "");
    }

    // Saves the bookmark that withWallpaperFolderAccess later resolves into the folder passed to
    // its callback.
    void grant() {
        auto folder = expectedWallpaperFolder(WallpaperFolderKind::tahoeVideos);
        ASSERT_TRUE(folder.ok());
        auto saved = saveWallpaperFolderBookmark(*folder, WallpaperFolderKind::tahoeVideos);
        ASSERT_TRUE(saved.ok()) << saved.error().debugDescription();
    }

    // The video the resolver should import, under the home's Tahoe videos folder.
    Url videoURL(bool dark, bool portrait) const {
        return macURL(kHomeMacPath + "/" + std::string(kTahoeVideosFolder) + "/" +
                      tahoeVideoName(dark, portrait));
    }

    // Declared before home_ and tahoe_, so the machine root exists when they are built from it.
    ResolverMachine machine_{tahoeLayout()};
    fs::path home_ = machine_.root() / "Users/user";
    cantovela::testing::TahoeWallpaper tahoe_{machine_.root(), home_};
};

class TahoeRoad : public TahoeMachine, public ::testing::WithParamInterface<TahoeCase> {};

TEST_P(TahoeRoad, StagesTheVideoOrTheStill) {
    const TahoeCase& c = GetParam();
    // The grant is saved before alter runs, so alterations apply to a machine that already holds
    // the bookmark.
    if (c.grant) grant();
    if (c.alter) c.alter(tahoe_);

    DisplayResolveInputs in = machine_.inputs();
    in.choice = cantovela::testing::tahoeChoice();
    in.optionValues = c.options;
    in.systemDark = c.systemDark;
    in.portrait = c.portrait;
    in.stageMode = c.stageMode;
    in.reuse = c.reuse;
    switch (c.prior) {
    case Prior::none:
        break;
    case Prior::video:
    case Prior::goneVideo:
        // The candidate's file is written only for Prior::video; goneVideo names the same file but
        // leaves it absent.
        in.reuseCandidate = machine_.candidate(Kind::video, kStagedVideoName, c.prior == Prior::video);
        break;
    case Prior::still:
    case Prior::goneStill:
        in.reuseCandidate = machine_.candidate(Kind::image, kStagedStillName, c.prior == Prior::still);
        break;
    }
    // Snapshot of the staging folder, compared later where a case must stage nothing.
    const std::vector<std::string> before = namesIn(machine_.staging());

    plat::LogCapture capture;
    std::optional<WallpaperBackground> expectedVideo;
    // The callback gets the Tahoe videos folder, or nullopt when no grant was saved. The expected
    // video is staged into reference_ inside the same call, under the same access as the resolver.
    const auto result =
        withWallpaperFolderAccess(WallpaperFolderKind::tahoeVideos, [&](const std::optional<Url>& folder) {
            in.tahoeVideosFolder = folder;
            if (c.outcome == TahoeOutcome::video)
                expectedVideo = machine_.expected(videoURL(c.dark, c.portraitVideo), Kind::video);
            // times = 1 refuses only the first write under staging once 16 bytes are written. The
            // still copied after the failed video import then succeeds. The refusal ends when the
            // callback returns.
            std::optional<plat::files::ScopedRefusal> refusal;
            if (c.refuseFirstCopy != 0)
                refusal.emplace(plat::files::RefusalRule{.call = plat::files::Call::write,
                                                         .error = c.refuseFirstCopy,
                                                         .afterBytes = 16,
                                                         .times = 1,
                                                         .under = machine_.staging()});
            return resolveDisplayBackground(in);
        });

    switch (c.outcome) {
    case TahoeOutcome::candidate:
        ASSERT_TRUE(result && *result) << describe(result);
        EXPECT_EQ(**result, *in.reuseCandidate);
        // Returning the candidate must not write anything into staging.
        EXPECT_EQ(namesIn(machine_.staging()), before) << "nothing staged";
        break;
    case TahoeOutcome::video:
        ASSERT_TRUE(result && *result) << describe(result);
        ASSERT_TRUE(expectedVideo);
        EXPECT_EQ(**result, *expectedVideo);
        break;
    case TahoeOutcome::still: {
        ASSERT_TRUE(result && *result) << describe(result);
        // The expected still is the one the case's dark flag picks, staged into reference_ after
        // the call.
        const WallpaperBackground still =
            machine_.expected(tahoeStillURL(in.tahoeResources, c.dark), Kind::image);
        EXPECT_EQ(**result, still);
        break;
    }
    case TahoeOutcome::error:
        ASSERT_FALSE(result) << describe(result);
        EXPECT_EQ(result.error().domain, c.errorDomain) << result.error().debugDescription();
        EXPECT_EQ(result.error().code, c.errorCode) << result.error().debugDescription();
        // Corrupt-file errors here carry neither an underlying error nor a file path.
        if (c.errorCode == plat::cocoa::kFileReadCorruptFile) {
            EXPECT_EQ(result.error().underlying, nullptr);
            EXPECT_FALSE(result.error().filePath);
        }
        // Configuration errors equal tahoeConfigurationError and must come before anything reaches
        // the staging folder.
        if (c.errorDomain == kBackgroundErrorDomain) {
            EXPECT_EQ(result.error(), tahoeConfigurationError());
            EXPECT_EQ(namesIn(machine_.staging()), before) << "nothing staged before the check";
        }
        break;
    }

    const std::vector<Line> lines = stagingLines(capture);
    // The copy's error text depends on the staging, so only the level, the prefix and a single
    // line are checked.
    if (c.refuseFirstCopy != 0) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Level::defaultLevel);
        EXPECT_TRUE(
            lines[0].message.starts_with("Tahoe video import failed; using the system static image: "))
            << lines[0];
    } else {
        EXPECT_EQ(lines, c.lines);
    }
}

// Each parameter is named by its case name, so the cases appear under readable test names.
INSTANTIATE_TEST_SUITE_P(Cases, TahoeRoad, ::testing::ValuesIn(tahoeCases()),
                         [](const ::testing::TestParamInfo<TahoeCase>& info) {
                             return std::string(info.param.name);
                         });

class TahoeStorage : public TahoeMachine {};

// ENOSPC is not treated like EIO. The out-of-space error is raised instead of falling back to the
// still, and nothing is logged. The staging folder is left with neither a still nor a partial
// copy.
TEST_F(TahoeStorage, FullDiskDuringTheVideoCopyIsRaisedAndNoStillStaged) {
    grant();
    DisplayResolveInputs in = machine_.inputs();
    in.choice = cantovela::testing::tahoeChoice();
    in.optionValues = cantovela::testing::tahoeOptionValues("dark");
    in.portrait = true;

    plat::LogCapture capture;
    plat::files::ScopedRefusal refusal(plat::files::RefusalRule{
        .call = plat::files::Call::write, .error = ENOSPC, .afterBytes = 100, .under = machine_.staging()});
    const auto result =
        withWallpaperFolderAccess(WallpaperFolderKind::tahoeVideos, [&](const std::optional<Url>& folder) {
            in.tahoeVideosFolder = folder;
            return resolveDisplayBackground(in);
        });
    ASSERT_FALSE(result) << describe(result);
    EXPECT_GE(refusal.refusals(), 1u);
    EXPECT_TRUE(outOfSpaceError(result.error())) << result.error().debugDescription();
    EXPECT_EQ(result.error().code, plat::cocoa::kFileWriteOutOfSpace) << result.error().debugDescription();
    EXPECT_TRUE(namesIn(machine_.staging()).empty()) << "no still, no temporary";
    EXPECT_TRUE(stagingLines(capture).empty());
}

// In preview, the still copy hits ENOSPC after 10 bytes, and the out-of-space error is raised with
// nothing left behind.
TEST_F(TahoeStorage, FullDiskWhileStagingTheStillIsRaised) {
    DisplayResolveInputs in = machine_.inputs();
    in.choice = cantovela::testing::tahoeChoice();
    in.stageMode = false;
    plat::files::ScopedRefusal refusal(plat::files::RefusalRule{
        .call = plat::files::Call::write, .error = ENOSPC, .afterBytes = 10, .under = machine_.staging()});
    const auto result = resolveDisplayBackground(in);
    ASSERT_FALSE(result) << describe(result);
    EXPECT_TRUE(outOfSpaceError(result.error())) << result.error().debugDescription();
    EXPECT_TRUE(namesIn(machine_.staging()).empty());
}

TEST_F(TahoeStorage, StillCheckDecodesTheFullImage) {
    // A large still decodes to a small check; the staged record is the copy's.
    ASSERT_EQ(tahoe_.layStills({.width = 1024, .height = 576}), "");
    DisplayResolveInputs in = machine_.inputs();
    in.choice = cantovela::testing::tahoeChoice();
    in.stageMode = false;
    in.systemDark = true;
    const auto result = resolveDisplayBackground(in);
    ASSERT_TRUE(result && *result) << describe(result);
    EXPECT_EQ((*result)->kind, Kind::image);
    EXPECT_EQ((*result)->scaling, Scaling::fit);
    // Only the staged file is in the folder, and its bytes equal the laid dark still, so the
    // record names a byte copy of the source.
    EXPECT_EQ(namesIn(machine_.staging()), std::vector<std::string>{(*result)->file});
    EXPECT_EQ(cantovela::testing::readAll(machine_.staging() / (*result)->file),
              cantovela::testing::readAll(tahoe_.still(true)));
}

// ---- Dynamic desktops -------------------------------------------------------------

enum class DynamicPrior { none, dynamicThere, dynamicGone, plainThere };

struct DynamicCase {
    const char* name;
    // nullopt leaves the picture uninstalled, which is the not-downloaded case.
    std::optional<dd::Picture> picture = dd::Picture::lightDark; // none: not downloaded
    std::optional<plat::Bytes> options{};
    DynamicPrior prior = DynamicPrior::none;
    bool reuse = false;
    // Expected: the candidate with this appearance, a fresh staging with it,
    // or an error code of the staging's domain.
    bool candidate = false;
    Appearance appearance = Appearance::automatic;
    // 0 expects success; otherwise the background error code expected.
    std::int64_t code = 0;
};

void PrintTo(const DynamicCase& c, std::ostream* out) {
    *out << c.name;
}

// One DynamicCase is changed step by step through the whole list, so each case inherits the fields
// above it. For example, UnknownStyleRaisedBeforeReuse keeps the dynamicThere candidate and sets
// reuse, yet still expects code 3. NotDownloadedRaisesFour resets options, prior and picture so
// that only the absent picture is left to fail.
std::vector<DynamicCase> dynamicCases() {
    std::vector<DynamicCase> cases;
    auto add = [&](DynamicCase c) { cases.push_back(std::move(c)); };
    DynamicCase c{"NoOptionsAutomatic"};
    add(c);
    c.name = "LightStyle";
    c.options = dd::styleOptions("light");
    c.appearance = Appearance::light;
    add(c);
    c.name = "DarkStyleXml";
    c.options = dd::styleOptions("dark", pl::Format::xml);
    c.appearance = Appearance::dark;
    add(c);
    c.name = "ReusedWithOnlyTheStyleChanged";
    c.prior = DynamicPrior::dynamicThere;
    c.reuse = true;
    c.candidate = true;
    add(c);
    c.name = "ReusedEvenWhenThePictureWentAway";
    c.picture.reset();
    add(c);
    c.name = "GoneCandidateStagedAgain";
    c.picture = dd::Picture::lightDark;
    c.prior = DynamicPrior::dynamicGone;
    c.candidate = false;
    add(c);
    c.name = "PlainCandidateNotReused";
    c.prior = DynamicPrior::plainThere;
    add(c);
    c.name = "CandidateOfADisplayOutsideTheReuseList";
    c.prior = DynamicPrior::dynamicThere;
    c.reuse = false;
    add(c);
    c.name = "UnknownStyleRaisesThree";
    c.options = dd::styleOptions("sepia");
    c.code = 3;
    add(c);
    c.name = "UnknownStyleRaisedBeforeReuse";
    c.reuse = true;
    add(c);
    c.name = "NotDownloadedRaisesFour";
    c.options.reset();
    c.reuse = false;
    c.prior = DynamicPrior::none;
    c.picture.reset();
    c.code = 4;
    add(c);
    c.name = "SolarRaisesThree";
    c.picture = dd::Picture::solar;
    c.code = 3;
    add(c);
    c.name = "ThreeImagesRaisesThree";
    c.picture = dd::Picture::threeImages;
    add(c);
    return cases;
}

class DynamicRoad : public ::testing::TestWithParam<DynamicCase> {
  protected:
    ResolverMachine machine_{plat::machine::Layout::standard(1)};
};

// Every case installs the descriptor; the picture is installed only when one is given. A case is
// skipped when the fixture cannot encode HEVC, which shows as empty bytes.
TEST_P(DynamicRoad, StagesTheLightDarkPicture) {
    const DynamicCase& c = GetParam();
    ASSERT_TRUE(dd::installDescriptor("Sonoma", dd::descriptor("Sonoma")));
    if (c.picture) {
        const plat::Bytes heic = dd::picture(*c.picture);
        if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder";
        ASSERT_TRUE(dd::installPicture("Sonoma", heic));
    }
    DisplayResolveInputs in = machine_.inputs();
    in.choice = dd::choice("Sonoma");
    in.optionValues = c.options;
    in.reuse = c.reuse;
    if (c.prior != DynamicPrior::none) {
        // The candidate's file is present unless the prior is dynamicGone. The dynamic priors are
        // marked with a dark appearance and a preview file, and plainThere keeps the record's
        // defaults.
        WallpaperBackground prior =
            machine_.candidate(Kind::image, kStagedPictureName, c.prior != DynamicPrior::dynamicGone);
        if (c.prior != DynamicPrior::plainThere) {
            prior.dynamicAppearance = true;
            prior.appearance = Appearance::dark;
            prior.previewFile = "kept.png";
        }
        in.reuseCandidate = prior;
    }
    const std::vector<std::string> before = namesIn(machine_.staging());

    const auto result = resolveDisplayBackground(in);
    // Every error case leaves the staging folder as it was before the call.
    if (c.code != 0) {
        ASSERT_FALSE(result) << describe(result);
        EXPECT_TRUE(isBackgroundError(result.error(), static_cast<BackgroundErrorCode>(c.code)))
            << result.error().debugDescription();
        EXPECT_EQ(namesIn(machine_.staging()), before);
        return;
    }
    ASSERT_TRUE(result && *result) << describe(result);
    WallpaperBackground expected;
    // A reused candidate keeps its file, preview and other fields; only the appearance is replaced
    // by the one the style options give.
    if (c.candidate) {
        expected = *in.reuseCandidate;
        EXPECT_EQ(namesIn(machine_.staging()), before) << "nothing staged";
    } else {
        // A fresh staging is the installed picture staged as an image and marked as having a
        // dynamic appearance.
        expected = machine_.expected(
            macURL(kHomeMacPath + "/" + std::string(kMobileAssetDesktopFolder) + "/Sonoma.heic"),
            Kind::image);
        expected.dynamicAppearance = true;
    }
    expected.appearance = c.appearance;
    EXPECT_EQ(**result, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DynamicRoad, ::testing::ValuesIn(dynamicCases()),
                         [](const ::testing::TestParamInfo<DynamicCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Everything else ---------------------------------------------------------------

const std::string kLake = "/Library/Desktop Pictures/Lake.heic";
const std::string kHill = "/Library/Desktop Pictures/Hill.heic";
const std::string kNotes = "/Library/Desktop Pictures/Notes.heic"; // text, not a picture
const std::string kCoastStill = "/Library/Desktop Pictures/Aerial " + std::string(ae::kCoast) + " still.heic";
const std::string kHorizon = std::string(ae::kDesktopPictures) + "/Horizon.heic";
const std::string kHorizonVideo = std::string(ae::kDesktopPictures) + "/Horizon.mov";

// Writes a 48 x 32 HEIC whose pixel values come from shade. The empty-encoder text is a sentinel
// callers compare against to skip the test.
std::string writePicture(const std::string& macPath, std::uint8_t shade) {
    const std::array<cantovela::testing::HeifImage, 1> image{
        cantovela::testing::HeifImage{48, 32, shade, std::uint8_t(255 - shade), 90}};
    const plat::Bytes heic = cantovela::testing::heifFile(heif_compression_HEVC, image, "");
    if (heic.empty()) return "no HEIC encoder";
    return ae::writeBytes(macPath, {reinterpret_cast<const char*>(heic.data()), heic.size()});
}

// Lake, Hill, the coast's still and a text file in the pictures folder; the
// standard aerial catalogue in the user's place.
std::string layCommon() {
    // Returns the first error text from any step, or an empty string when everything was laid.
    for (const auto& [path, shade] :
         std::vector<std::pair<std::string, std::uint8_t>>{{kLake, 40}, {kHill, 120}, {kCoastStill, 200}})
        if (auto e = writePicture(path, shade); !e.empty()) return e;
    if (auto e = ae::writeBytes(kNotes, "just some notes"); !e.empty()) return e;
    return ae::writeCatalogue(ae::Location::user, ae::standardCatalogue().text());
}

pl::Dictionary imageChoice(const std::string& macPath) {
    return ts::choice(std::string(provider::kImage), ts::imageFileConfiguration(macPath));
}

enum class CommonPrior { none, there, gone };

// commonCases fills these fields by position in this order: name, lay, choice, workspace, reuse,
// prior, source, kind, candidate. Reordering them would silently change every case.
struct CommonCase {
    const char* name;
    std::function<std::string()> lay = [] { return std::string(); };
    std::optional<pl::Dictionary> choice{};
    std::optional<Url> workspace{};
    bool reuse = false;
    CommonPrior prior = CommonPrior::none;
    // Expected: nothing (no source), the candidate, or this source staged as
    // the kind.
    std::optional<std::string> source{};
    Kind kind = Kind::image;
    bool candidate = false;
};

void PrintTo(const CommonCase& c, std::ostream* out) {
    *out << c.name;
}

// Each case gives a lay step, the choice, the picture on screen, reuse, the prior, and then the
// expected result. An absent source with candidate false means the resolver must give nothing and
// stage nothing.
std::vector<CommonCase> commonCases() {
    const auto coastVideo = [] { return ae::writeVideo(ae::Location::user, ae::kCoast); };
    const auto oneDefaultVideo = [] { return ae::layDefaultDesktop({"Horizon.mov"}); };
    const auto twoDefaultVideos = [] { return ae::layDefaultDesktop({"Horizon.mov", "Horizon Night.mov"}); };
    const auto aerial = ae::aerialChoice({std::string(ae::kCoast)});
    const pl::Dictionary defaultChoice = ts::choice(std::string(provider::kDefault));
    const pl::Dictionary otherChoice = ts::choice("com.example.wallpaper.provider");
    const pl::Dictionary numberProvider{{"Provider", pl::Value(std::int64_t{7})}};
    // The user-location video path with its first character replaced by the home path, giving the
    // macOS path of the aerial video staging should read.
    const std::string coastVideoPath = kHomeMacPath + ae::videoPath(ae::Location::user, ae::kCoast).substr(1);
    const Url defaultDesktop = macURL(kDefaultDesktopPath);

    // A screen picture that is a file and an image, and that differs from the choice's own
    // placeholder, generally wins. A missing, non-image or non-file screen URL falls back to the
    // choice. Aerial and default cases stage a video only when the screen shows their placeholder,
    // their still, or nothing.
    return {
        // Plain pictures.
        {"ImageChoiceStagesItsPicture", {}, imageChoice(kLake), {}, false, CommonPrior::none, kLake},
        {"ScreenShowsAnotherPicture", {}, imageChoice(kLake), macURL(kHill), false, CommonPrior::none, kHill},
        {"ReusedDisplayIgnoresTheScreen",
         {},
         imageChoice(kLake),
         macURL(kHill),
         true,
         CommonPrior::none,
         kLake},
        {"ReusedCandidateStillThere",
         {},
         imageChoice(kLake),
         macURL(kHill),
         true,
         CommonPrior::there,
         {},
         Kind::image,
         true},
        {"ReusedCandidateGone", {}, imageChoice(kLake), macURL(kHill), true, CommonPrior::gone, kLake},
        {"CandidateOfADisplayOutsideTheReuseList",
         {},
         imageChoice(kLake),
         macURL(kHill),
         false,
         CommonPrior::there,
         kHill},
        {"ScreenPictureThatIsNoImage",
         {},
         imageChoice(kLake),
         macURL(kNotes),
         false,
         CommonPrior::none,
         kLake},
        {"ScreenPictureMissing",
         {},
         imageChoice(kLake),
         macURL("/Library/Desktop Pictures/Gone.heic"),
         false,
         CommonPrior::none,
         kLake},
        {"ScreenURLThatIsNoFileURL",
         {},
         imageChoice(kLake),
         Url::parse("https://example.com/Hill.heic"),
         false,
         CommonPrior::none,
         kLake},
        {"ChoicePictureMissing",
         {},
         imageChoice("/Library/Desktop Pictures/Gone.heic"),
         {},
         false,
         CommonPrior::none},
        {"ChoicePictureThatIsNoImage", {}, imageChoice(kNotes), {}, false, CommonPrior::none},
        // Aerials.
        {"AerialBehindTheDefaultPlaceholder", coastVideo, aerial, defaultDesktop, false, CommonPrior::none,
         coastVideoPath, Kind::video},
        {"AerialBehindTheDefaultPlaceholderByItsTarget",
         [=] {
             // Lays the default desktop with no videos first, so the placeholder's target exists
             // before the coast video is added.
             if (auto e = ae::layDefaultDesktop({}); !e.empty()) return e;
             return coastVideo();
         },
         aerial, macURL(kHorizon), false, CommonPrior::none, coastVideoPath, Kind::video},
        {"AerialWithoutAScreenPicture",
         coastVideo,
         aerial,
         {},
         false,
         CommonPrior::none,
         coastVideoPath,
         Kind::video},
        {"AerialWithItsStillOnScreen", coastVideo, aerial, macURL(kCoastStill), false, CommonPrior::none,
         coastVideoPath, Kind::video},
        {"AerialWithAnotherPictureOnScreen", coastVideo, aerial, macURL(kHill), false, CommonPrior::none,
         kHill},
        {"AerialNotDownloadedGivesNothing", {}, aerial, defaultDesktop, false, CommonPrior::none},
        {"AerialNotDownloadedShowsTheScreenPicture",
         {},
         aerial,
         macURL(kCoastStill),
         false,
         CommonPrior::none,
         kCoastStill},
        // The default wallpaper.
        {"DefaultVideoBesideThePictureOnScreen", oneDefaultVideo, defaultChoice, defaultDesktop, false,
         CommonPrior::none, kHorizonVideo, Kind::video},
        {"DefaultVideoWhenTheScreenShowsTheTarget", oneDefaultVideo, defaultChoice, macURL(kHorizon), false,
         CommonPrior::none, kHorizonVideo, Kind::video},
        {"DefaultVideoWithoutAScreenPicture",
         oneDefaultVideo,
         defaultChoice,
         {},
         false,
         CommonPrior::none,
         kHorizonVideo,
         Kind::video},
        {"DefaultWithTwoVideosStagesThePicture", twoDefaultVideos, defaultChoice, defaultDesktop, false,
         CommonPrior::none, std::string(kDefaultDesktopPath)},
        {"DefaultWithAnotherPictureOnScreen", oneDefaultVideo, defaultChoice, macURL(kHill), false,
         CommonPrior::none, kHill},
        {"DefaultWithoutItsPictureGivesNothing", {}, defaultChoice, {}, false, CommonPrior::none},
        // Other providers and no choice.
        {"OtherProviderByTheScreenPicture", {}, otherChoice, macURL(kHill), false, CommonPrior::none, kHill},
        {"OtherProviderWithoutAScreenPicture", {}, otherChoice, {}, false, CommonPrior::none},
        {"OtherProviderBehindTheDefaultPlaceholder", oneDefaultVideo, otherChoice, defaultDesktop, false,
         CommonPrior::none},
        {"OtherProviderOnAReusedDisplay", {}, otherChoice, macURL(kHill), true, CommonPrior::none},
        {"NoChoiceByTheScreenPicture", {}, std::nullopt, macURL(kHill), false, CommonPrior::none, kHill},
        {"NoChoiceNoScreenPicture", {}, std::nullopt, {}, false, CommonPrior::none},
        {"ProviderThatIsNoStringByTheScreen",
         {},
         numberProvider,
         macURL(kHill),
         false,
         CommonPrior::none,
         kHill},
        {"ProviderThatIsNoStringAlone", {}, numberProvider, {}, false, CommonPrior::none},
    };
}

// Each case starts from a fresh one-display machine.
class CommonRoad : public ::testing::TestWithParam<CommonCase> {
  protected:
    ResolverMachine machine_{plat::machine::Layout::standard(1)};
};

TEST_P(CommonRoad, StagesThePictureOrVideo) {
    const CommonCase& c = GetParam();
    const std::string laid = layCommon();
    // The sentinel from writePicture; no case can run without HEIC pictures.
    if (laid == "no HEIC encoder") GTEST_SKIP() << laid;
    ASSERT_EQ(laid, "");
    if (c.lay) {
        ASSERT_EQ(c.lay(), "");
    }

    DisplayResolveInputs in = machine_.inputs();
    in.choice = c.choice;
    in.workspaceURL = c.workspace;
    in.reuse = c.reuse;
    // The candidate record is always an image; the prior only decides whether its file is present.
    if (c.prior != CommonPrior::none)
        in.reuseCandidate =
            machine_.candidate(Kind::image, kStagedPictureName, c.prior == CommonPrior::there);
    const std::vector<std::string> before = namesIn(machine_.staging());

    const auto result = resolveDisplayBackground(in);
    ASSERT_TRUE(result) << describe(result);
    if (c.candidate) {
        ASSERT_TRUE(*result);
        EXPECT_EQ(**result, *in.reuseCandidate);
        EXPECT_EQ(namesIn(machine_.staging()), before);
    } else if (!c.source) {
        EXPECT_FALSE(*result) << describe(result);
        EXPECT_EQ(namesIn(machine_.staging()), before);
    } else {
        ASSERT_TRUE(*result) << "expected " << *c.source;
        EXPECT_EQ(**result, machine_.expected(macURL(*c.source), c.kind)) << "expected " << *c.source;
        // The resolver leaves aerialVideo unset even for aerial sources.
        EXPECT_FALSE((*result)->aerialVideo) << "the stager marks aerial videos";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommonRoad, ::testing::ValuesIn(commonCases()),
                         [](const ::testing::TestParamInfo<CommonCase>& info) {
                             return std::string(info.param.name);
                         });

// For both a picture and an aerial video, ENOSPC after 8 bytes is raised with its out-of-space
// code unchanged, and the staging folder stays empty.
TEST(CommonRoadErrors, StagingErrorsPassUnchanged) {
    ResolverMachine machine(plat::machine::Layout::standard(1));
    const std::string laid = layCommon();
    if (laid == "no HEIC encoder") GTEST_SKIP() << laid;
    ASSERT_EQ(laid, "");
    ASSERT_EQ(ae::writeVideo(ae::Location::user, ae::kCoast), "");
    DisplayResolveInputs in = machine.inputs();

    for (const auto& [name, choice] : std::vector<std::pair<std::string, pl::Dictionary>>{
             {"picture", imageChoice(kLake)},
             {"aerial video", ae::aerialChoice({std::string(ae::kCoast)})}}) {
        SCOPED_TRACE(name);
        in.choice = choice;
        // The refusal is rebuilt in each iteration, so the second source meets a fresh rule rather
        // than a used one.
        plat::files::ScopedRefusal refusal(plat::files::RefusalRule{
            .call = plat::files::Call::write, .error = ENOSPC, .afterBytes = 8, .under = machine.staging()});
        const auto result = resolveDisplayBackground(in);
        ASSERT_FALSE(result) << describe(result);
        EXPECT_EQ(result.error().code, plat::cocoa::kFileWriteOutOfSpace)
            << result.error().debugDescription();
        EXPECT_TRUE(namesIn(machine.staging()).empty());
    }
}

} // namespace
} // namespace cantovela::staging
