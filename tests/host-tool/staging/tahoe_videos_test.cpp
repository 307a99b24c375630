/*
 * Tests the Tahoe wallpaper helpers. tahoeAppearanceIsDark reads a wallpaper choice and its option
 * values to decide light or dark, and tahoeVideoName and tahoeStillURL name the files.
 * tahoeImportError turns a read failure into a background error code, and importTahoeVideo finds
 * the video for an appearance and an orientation. The appearance cases form one table, checked
 * against both system appearances. The import tests run in TahoeImportTest, which lays four videos
 * in a protected folder of a test machine. Its grant saves a bookmark for that folder, and every
 * import runs inside withWallpaperFolderAccess.
 */
#include "host-tool/staging/tahoe_videos.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/plist/plist.hpp"
#include "support/machine_root.hpp"
#include "support/tahoe_fixture.hpp"
#include "support/text_bytes.hpp"

namespace cantovela::staging {
namespace {

namespace fs = std::filesystem;
namespace pl = plat::plist;
using cantovela::testing::plistBytes;
using cantovela::testing::tahoeChoice;
using cantovela::testing::tahoeOptionDictionary;
using cantovela::testing::tahoeOptionValues;
using Code = BackgroundErrorCode;

// The import errors' messages; codes 5 and 6 share theirs.
constexpr std::string_view kNotDownloadedText =
    "The selected Tahoe video is not downloaded. Let System Settings finish loading it, then enable Live "
    "Wallpaper again.";
// Both accessRefused (5) and unreadable (6) expect this text, in ClassifiesTheFailure and in the
// container test.
constexpr std::string_view kUnreadableText =
    "The downloaded Tahoe video could not be read. Its system selection was preserved.";

// This is the macOS form of the home. Error file paths are checked against paths built from it,
// even when the real home under the machine root was passed in.
const std::string kUserHomePath = "/Users/user";

// ---- Appearance -------------------------------------------------------------

// Option values of exactly size bytes (XML, padded inside a string) that ask
// for id.
plat::Bytes paddedOptionValues(std::string_view id, std::size_t size) {
    // The lambda writes the option dictionary as XML, with a "padding" string of 'a' characters.
    // Each extra 'a' adds exactly one byte. So build(0) measures the fixed part, and build(size -
    // bare) lands exactly on size. For example, if bare were 300, then 65,536 needs 65,236
    // characters of padding.
    auto build = [&](std::size_t padding) {
        pl::Dictionary options = tahoeOptionDictionary(id);
        options.set("padding", pl::Value(std::string(padding, 'a')));
        return plistBytes(pl::Value(std::move(options)), pl::Format::xml);
    };
    const std::size_t bare = build(0).size();
    // A size below the bare document cannot be reached, so empty bytes are returned instead.
    return size >= bare ? build(size - bare) : plat::Bytes{};
}

// {"values": v} with v nested depth dictionaries deep.
plat::Bytes deepOptionValues(int depth) {
    // The "dark" id sits under "other", not "appearance", so it never sets the appearance. Each
    // loop pass adds one "level" dictionary, which lets the nesting reach or pass
    // kMaxTahoeOptionValuesDepth.
    pl::Value inner = pl::Value(pl::Dictionary{{"id", pl::Value("dark")}});
    for (int i = 0; i < depth; ++i)
        inner = pl::Value(pl::Dictionary{{"level", std::move(inner)}});
    return plistBytes(
        pl::Value(pl::Dictionary{{"values", pl::Value(pl::Dictionary{{"other", std::move(inner)}})}}));
}

// "values" is the top key the reader requires. appearanceOptions places a single "appearance"
// entry inside it.
plat::Bytes optionsOf(pl::Dictionary values) {
    return plistBytes(pl::Value(pl::Dictionary{{"values", pl::Value(std::move(values))}}));
}

plat::Bytes appearanceOptions(pl::Value appearance) {
    return optionsOf(pl::Dictionary{{"appearance", appearance}});
}

using cantovela::testing::bytesOf;

// The helper starts from the valid tahoeChoice and overwrites one key. Each case built with it
// differs from a working choice in that key alone.
pl::Dictionary choiceWith(std::string_view key, pl::Value value) {
    pl::Dictionary choice = tahoeChoice();
    choice.set(std::string(key), std::move(value));
    return choice;
}

struct AppearanceCase {
    const char* name;
    pl::Dictionary choice;
    // std::nullopt means no option values at all, while empty bytes means present but empty. Both
    // follow the system.
    std::optional<plat::Bytes> options;
    // The answer with a light and with a dark system; nothing: code 3.
    std::optional<bool> whenLight;
    std::optional<bool> whenDark;
};

std::vector<AppearanceCase> appearanceCases() {
    using pl::Dictionary;
    using pl::Value;
    // refused is std::nullopt, which converts to an empty optional<bool>. An empty optional means
    // the call must fail.
    const auto refused = std::nullopt;
    // Builds {"picker": {"_0": first}}, the path the reader follows below "appearance" to the
    // dictionary that holds the id.
    const auto picker = [](Value first) {
        return Value(Dictionary{{"picker", Value(Dictionary{{"_0", std::move(first)}})}});
    };
    // The first ten cases succeed. No explicit appearance, or "automatic", gives the system's
    // answer (false, true). "dark" gives true for both systems and "light" gives false for both.
    // All the rest fail for either system. Exactly 65,536 bytes of options pass and 65,537 fail. A
    // bad configuration fails even with valid "dark" options, and any id other than automatic,
    // light or dark fails, including "Dark".
    return {
        {"no options follow the system", tahoeChoice(), std::nullopt, false, true},
        {"empty options follow the system", tahoeChoice(), plat::Bytes{}, false, true},
        {"automatic follows the system", tahoeChoice(), tahoeOptionValues("automatic"), false, true},
        {"dark in binary", tahoeChoice(), tahoeOptionValues("dark"), true, true},
        {"dark in XML", tahoeChoice(), tahoeOptionValues("dark", pl::Format::xml), true, true},
        {"light", tahoeChoice(), tahoeOptionValues("light", pl::Format::xml), false, false},
        {"values without appearance", tahoeChoice(), optionsOf(Dictionary{{"placement", Value("fill")}}),
         false, true},
        {"empty values", tahoeChoice(), optionsOf(Dictionary{}), false, true},
        {"options nested deep inside the cap", tahoeChoice(), deepOptionValues(8), false, true},
        {"exactly 64 KiB of options", tahoeChoice(), paddedOptionValues("dark", 65'536), true, true},

        {"empty choice", Dictionary{}, std::nullopt, refused, refused},
        {"another provider", choiceWith("Provider", Value("com.apple.wallpaper.choice.image")), std::nullopt,
         refused, refused},
        {"provider of another case", choiceWith("Provider", Value("com.apple.neptuneoneextension")),
         std::nullopt, refused, refused},
        {"provider that is no string", choiceWith("Provider", Value(std::int64_t{1})), std::nullopt, refused,
         refused},
        {"one byte of configuration, before any option", tahoeChoice(plat::Bytes{0}),
         tahoeOptionValues("dark"), refused, refused},
        {"configuration that is no data", choiceWith("Configuration", Value("")), std::nullopt, refused,
         refused},
        {"configuration missing", Dictionary{{"Provider", Value(cantovela::testing::kTahoeProvider)}},
         std::nullopt, refused, refused},
        {"options without values", tahoeChoice(), plistBytes(Value(Dictionary{{"other", Value(true)}})),
         refused, refused},
        {"values that are no dictionary", tahoeChoice(),
         plistBytes(Value(Dictionary{{"values", Value("dark")}})), refused, refused},
        {"options of an empty dictionary", tahoeChoice(), plistBytes(Value(Dictionary{})), refused, refused},
        {"options of an array", tahoeChoice(), plistBytes(Value(pl::Array{Value("dark")})), refused, refused},
        {"options that are no property list", tahoeChoice(), bytesOf("{\"values\": {}}"), refused, refused},
        {"one byte over 64 KiB", tahoeChoice(), paddedOptionValues("dark", 65'537), refused, refused},
        {"appearance that is no dictionary", tahoeChoice(), appearanceOptions(Value("dark")), refused,
         refused},
        {"appearance without picker", tahoeChoice(),
         appearanceOptions(Value(Dictionary{{"id", Value("dark")}})), refused, refused},
        {"picker without _0", tahoeChoice(),
         appearanceOptions(Value(Dictionary{{"picker", Value(Dictionary{{"id", Value("dark")}})}})), refused,
         refused},
        {"id missing", tahoeChoice(), appearanceOptions(picker(Value(Dictionary{}))), refused, refused},
        {"id that is no string", tahoeChoice(),
         appearanceOptions(picker(Value(Dictionary{{"id", Value(std::int64_t{1})}}))), refused, refused},
        {"id of another case", tahoeChoice(), tahoeOptionValues("Dark"), refused, refused},
        {"id outside the list", tahoeChoice(), tahoeOptionValues("dynamic"), refused, refused},
        {"options nested past the cap", tahoeChoice(),
         deepOptionValues(static_cast<int>(kMaxTahoeOptionValuesDepth)), refused, refused},
    };
}

// The first two asserts prove the padding hit its exact sizes, since the 64 KiB boundary cases
// depend on that. A refusal must equal tahoeConfigurationError exactly, not merely share its code.
TEST(TahoeAppearance, ChoicesAndOptionValues) {
    ASSERT_EQ(paddedOptionValues("dark", 65'536).size(), 65'536u);
    ASSERT_EQ(paddedOptionValues("dark", 65'537).size(), 65'537u);
    for (const AppearanceCase& c : appearanceCases()) {
        SCOPED_TRACE(c.name);
        for (const bool systemDark : {false, true}) {
            // The expected answer is picked by system appearance: whenDark for a dark system,
            // whenLight otherwise.
            const auto expected = systemDark ? c.whenDark : c.whenLight;
            auto dark = tahoeAppearanceIsDark(c.choice, c.options, systemDark);
            if (expected) {
                ASSERT_TRUE(dark.ok()) << dark.error().debugDescription();
                EXPECT_EQ(*dark, *expected) << "system dark: " << systemDark;
            } else {
                ASSERT_FALSE(dark.ok());
                EXPECT_EQ(dark.error(), tahoeConfigurationError());
            }
        }
    }
}

// The error carries no underlying error and no file path. This is why the appearance test can
// compare refusals to it with ==.
TEST(TahoeAppearance, ConfigurationErrorIsCodeThreeAlone) {
    const plat::Error error = tahoeConfigurationError();
    EXPECT_TRUE(isBackgroundError(error, Code::unsupported));
    EXPECT_EQ(error.description,
              "This Tahoe wallpaper configuration is not supported; its system selection was preserved.");
    EXPECT_FALSE(error.underlying);
    EXPECT_FALSE(error.filePath);
}

// The first argument picks Dark or Light and the second picks Portrait or Landscape. Stills depend
// only on dark. The default videos folder is kTahoeVideosFolder under the home.
TEST(TahoeAppearance, NamesOfVideosAndStills) {
    EXPECT_EQ(tahoeVideoName(false, false), "Tahoe Light Landscape.mov");
    EXPECT_EQ(tahoeVideoName(false, true), "Tahoe Light Portrait.mov");
    EXPECT_EQ(tahoeVideoName(true, false), "Tahoe Dark Landscape.mov");
    EXPECT_EQ(tahoeVideoName(true, true), "Tahoe Dark Portrait.mov");

    const Url resources = Url::fromFileSystemPath(std::string(kTahoeResourcesPath), true);
    EXPECT_EQ(tahoeStillURL(resources, true).lastPathComponent(), "TahoeDark.heic");
    EXPECT_EQ(tahoeStillURL(resources, false), resources.appendingPathComponent("TahoeLight.heic"));
    EXPECT_EQ(defaultTahoeVideosFolder(Url::fromFileSystemPath(kUserHomePath, true)),
              Url::fromFileSystemPath(kUserHomePath + "/" + std::string(kTahoeVideosFolder), true));
}

// ---- Import errors ------------------------------------------------------------

plat::Error cocoa(std::int64_t code) {
    // Builds an error in the Cocoa domain with the given code and a fixed description.
    return plat::Error(std::string(plat::kCocoaErrorDomain), code, "failed");
}

// The cases show the rules. A Cocoa no-such-file error at the top (4 or 260) gives notDownloaded,
// even with a permission error beneath it. A Cocoa permission error at the top (257, 513), or
// POSIX EACCES or EPERM exactly one level down, gives accessRefused. EACCES two levels down, a
// bare POSIX error, code 260 in another domain, and anything else give unreadable.
TEST(TahoeImportError, ClassifiesTheFailure) {
    struct Case {
        const char* name;
        plat::Error failure;
        Code code;
    };
    const std::vector<Case> cases = {
        {"Cocoa 4", cocoa(plat::cocoa::kFileNoSuchFile), Code::notDownloaded},
        {"Cocoa 260", plat::fileError(ENOENT, plat::FileOperation::read), Code::notDownloaded},
        {"missing over a permission error", cocoa(260).withUnderlying(plat::Error::posix(EACCES)),
         Code::notDownloaded},
        {"missing over EPERM", cocoa(4).withUnderlying(plat::Error::posix(EPERM)), Code::notDownloaded},
        {"Cocoa 257", plat::fileError(EACCES, plat::FileOperation::read), Code::accessRefused},
        {"Cocoa 513", cocoa(plat::cocoa::kFileWriteNoPermission), Code::accessRefused},
        {"another error over EPERM", plat::Error("Other", 9).withUnderlying(plat::Error::posix(EPERM)),
         Code::accessRefused},
        {"a POSIX error over EACCES", plat::Error::posix(EIO).withUnderlying(plat::Error::posix(EACCES)),
         Code::accessRefused},
        {"EACCES two levels down",
         cocoa(256).withUnderlying(cocoa(1).withUnderlying(plat::Error::posix(EACCES))), Code::unreadable},
        {"a bare POSIX EACCES", plat::Error::posix(EACCES), Code::unreadable},
        {"POSIX ENOENT", plat::Error::posix(ENOENT), Code::unreadable},
        {"another domain with code 260", plat::Error("Other", 260), Code::unreadable},
        {"empty read", cocoa(plat::cocoa::kFileReadCorruptFile), Code::unreadable},
        {"a folder", plat::Error::posix(EISDIR), Code::unreadable},
        {"full disk", plat::fileError(ENOSPC, plat::FileOperation::read), Code::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The import error keeps the failure as its underlying error and records the given path as
        // its filePath.
        const plat::Error error = tahoeImportError(c.failure, "/Users/user/v.mov");
        EXPECT_TRUE(isBackgroundError(error, c.code)) << error.debugDescription();
        EXPECT_EQ(error.description, c.code == Code::notDownloaded ? kNotDownloadedText : kUnreadableText);
        ASSERT_TRUE(error.underlying);
        EXPECT_EQ(*error.underlying, c.failure);
        EXPECT_EQ(error.filePath, std::optional<std::string>("/Users/user/v.mov"));
    }
    // A full disk stays findable under the import error.
    const auto full =
        outOfSpaceError(tahoeImportError(plat::fileError(ENOSPC, plat::FileOperation::read), "/v"));
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->is(plat::kCocoaErrorDomain, plat::cocoa::kFileWriteOutOfSpace));
}

// ---- Import -----------------------------------------------------------------------

plat::machine::Layout protectedLayout() {
    // Standard layout, with the Tahoe videos folder marked protected by the fixture. Reads there
    // fail with EPERM unless access is held.
    auto layout = plat::machine::Layout::standard(1);
    cantovela::testing::protectTahoeVideos(layout);
    return layout;
}

// A machine with the stills, the four videos in the protected container
// folder, and a grant of that folder when a test saves one.
class TahoeImportTest : public ::testing::Test {
  protected:
    // layVideos returns an empty string on success and a message otherwise. Each of the four
    // videos must then be a regular file.
    void SetUp() override {
        ASSERT_EQ(tahoe_.layVideos(), "");
        for (const bool dark : {false, true})
            for (const bool portrait : {false, true})
                ASSERT_TRUE(fs::is_regular_file(tahoe_.video(dark, portrait)));
    }

    // Saves a bookmark for the expected Tahoe videos folder. Later withWallpaperFolderAccess calls
    // find it and pass that folder to their callback. Imports that should succeed call this first.
    void grant() {
        auto folder = expectedWallpaperFolder(WallpaperFolderKind::tahoeVideos);
        ASSERT_TRUE(folder.ok());
        auto saved = saveWallpaperFolderBookmark(*folder, WallpaperFolderKind::tahoeVideos);
        ASSERT_TRUE(saved.ok()) << saved.error().debugDescription();
    }

    // importTahoeVideo inside the Tahoe folder access, given the granted
    // folder (or nothing without a grant).
    plat::Result<Url> importWithAccess(const pl::Dictionary& choice,
                                       const std::optional<plat::Bytes>& options, bool systemDark,
                                       bool portrait, const Url& home) {
        // The callback receives the granted folder, or nothing, and its result is returned.
        // importTahoeVideo takes home before systemDark and portrait, unlike this helper.
        return withWallpaperFolderAccess(
            WallpaperFolderKind::tahoeVideos, [&](const std::optional<Url>& folder) {
                return importTahoeVideo(choice, options, home, systemDark, portrait, folder);
            });
    }

    // This is the macOS path of a video, which import errors report as their filePath.
    std::string videoMacPath(bool dark, bool portrait) const {
        return kUserHomePath + "/" + std::string(kTahoeVideosFolder) + "/" + tahoeVideoName(dark, portrait);
    }

    // Members are initialized in declaration order, so machine_ must come before home_, tahoe_ and
    // realHome_, which all use its path.
    cantovela::testing::TestMachine machine_{protectedLayout()};
    fs::path home_ = machine_.path() / "Users/user";
    cantovela::testing::TahoeWallpaper tahoe_{machine_.path(), home_};
    // realHome_ is the home under the machine root and macHome_ the same home in macOS form. The
    // tests pass imports either one.
    Url realHome_ = Url::fromFileSystemPath(home_, true);
    Url macHome_ = Url::fromFileSystemPath(kUserHomePath, true);
};

// What lies at the dark portrait video's place for one case.
enum class Place { video, empty, missing, folder, link, danglingLink };

// Each case puts something at the dark portrait video's place, then imports dark portrait. Nothing
// there, or a dangling link, gives notDownloaded over Cocoa no-such-file. An empty file gives
// unreadable over Cocoa corrupt-file, and a folder gives unreadable over POSIX EISDIR. A link to
// the light portrait video is followed inside the root. The result still names the link's own
// place.
TEST_F(TahoeImportTest, VideoFoundOrImportErrorByWhatLiesThere) {
    struct Case {
        const char* name;
        Place place;
        // Nothing: the dark portrait video is found; else the error code and
        // the failure underneath.
        std::optional<Code> code;
        // The domain and code are ignored when code is empty.
        std::string underlyingDomain;
        std::int64_t underlyingCode = 0;
    };
    const std::string cocoaDomain(plat::kCocoaErrorDomain), posixDomain(plat::kPosixErrorDomain);
    const std::vector<Case> cases = {
        {"the video", Place::video, std::nullopt, {}, 0},
        {"a link with an absolute macOS target beside it", Place::link, std::nullopt, {}, 0},
        {"nothing there", Place::missing, Code::notDownloaded, cocoaDomain, plat::cocoa::kFileReadNoSuchFile},
        {"a dangling link", Place::danglingLink, Code::notDownloaded, cocoaDomain,
         plat::cocoa::kFileReadNoSuchFile},
        {"an empty file", Place::empty, Code::unreadable, cocoaDomain, plat::cocoa::kFileReadCorruptFile},
        // Something is there but no file this process can read: unreadable,
        // not "not downloaded".
        {"a folder named like the video", Place::folder, Code::unreadable, posixDomain, EISDIR},
    };
    grant();
    const fs::path video = tahoe_.video(true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // std::filesystem::remove_all deletes a link itself, not its target, so each case starts
        // from an empty place whatever the last one left.
        fs::remove_all(video);
        switch (c.place) {
        case Place::video:
            ASSERT_EQ(cantovela::testing::writeVideo(video, cantovela::testing::tahoeVideoShape(true, true)),
                      "");
            break;
        case Place::empty:
            std::ofstream(video).close();
            break;
        case Place::missing:
            break;
        case Place::folder:
            fs::create_directory(video);
            break;
        case Place::link:
            // The absolute target is a macOS path: it resolves inside the root.
            fs::create_symlink(videoMacPath(false, true), video);
            break;
        case Place::danglingLink:
            // The target is the dark portrait path plus ".part", which nothing creates.
            fs::create_symlink(videoMacPath(true, true) + ".part", video);
            break;
        }
        // A "dark" option over a light system, with portrait set, must choose the dark portrait
        // video.
        auto found = importWithAccess(tahoeChoice(), tahoeOptionValues("dark"), false, true, realHome_);
        // A successful import returns a URL under the granted folder's form.
        const Url expectedUrl = *expectedWallpaperFolder(WallpaperFolderKind::tahoeVideos);
        if (!c.code) {
            ASSERT_TRUE(found.ok()) << found.error().debugDescription();
            EXPECT_EQ(*found, expectedUrl.appendingPathComponent("Tahoe Dark Portrait.mov"));
            continue;
        }
        ASSERT_FALSE(found.ok());
        const plat::Error& error = found.error();
        EXPECT_TRUE(isBackgroundError(error, *c.code)) << error.debugDescription();
        // The path is in macOS form even though realHome_ was passed.
        EXPECT_EQ(error.filePath, std::optional<std::string>(videoMacPath(true, true)));
        ASSERT_TRUE(error.underlying);
        EXPECT_TRUE(error.underlying->is(c.underlyingDomain, c.underlyingCode)) << error.debugDescription();
    }
    // No access to the videos folder is still counted as open after all the imports.
    EXPECT_EQ(plat::files::accessCount(tahoe_.videos()), 0u);
}

// Option values override the system appearance, while no options or "automatic" follow it. The
// orientation picks Landscape or Portrait, and every result lies in the granted folder.
TEST_F(TahoeImportTest, AppearanceAndOrientationPickTheVideo) {
    struct Case {
        const char* name;
        std::optional<plat::Bytes> options;
        bool systemDark;
        bool portrait;
        const char* video;
    };
    const std::vector<Case> cases = {
        {"no options, dark system, portrait", std::nullopt, true, true, "Tahoe Dark Portrait.mov"},
        {"no options, light system, landscape", std::nullopt, false, false, "Tahoe Light Landscape.mov"},
        {"dark option over a light system", tahoeOptionValues("dark"), false, false,
         "Tahoe Dark Landscape.mov"},
        {"light option over a dark system", tahoeOptionValues("light"), true, true,
         "Tahoe Light Portrait.mov"},
        {"automatic, dark system", tahoeOptionValues("automatic"), true, false, "Tahoe Dark Landscape.mov"},
    };
    grant();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = importWithAccess(tahoeChoice(), c.options, c.systemDark, c.portrait, realHome_);
        ASSERT_TRUE(found.ok()) << found.error().debugDescription();
        EXPECT_EQ(found->lastPathComponent(), c.video);
        EXPECT_EQ(found->deletingLastPathComponent(),
                  *expectedWallpaperFolder(WallpaperFolderKind::tahoeVideos));
    }
}

TEST_F(TahoeImportTest, ContainerIsRefusedWithoutAGrantAndReadWithIt) {
    // No grant: the default folder in the container is tried and refused, for
    // either form of the home URL.
    for (const Url& home : {realHome_, macHome_}) {
        SCOPED_TRACE(home.path);
        auto refused = importWithAccess(tahoeChoice(), std::nullopt, true, true, home);
        ASSERT_FALSE(refused.ok());
        const plat::Error& error = refused.error();
        EXPECT_TRUE(isBackgroundError(error, Code::accessRefused)) << error.debugDescription();
        EXPECT_EQ(error.description, kUnreadableText);
        EXPECT_EQ(error.filePath, std::optional<std::string>(videoMacPath(true, true)));
        ASSERT_TRUE(error.underlying);
        // The chain is Cocoa read-no-permission over POSIX EPERM. The permission error at the top
        // is what makes it accessRefused.
        EXPECT_TRUE(error.underlying->is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoPermission));
        ASSERT_TRUE(error.underlying->underlying);
        EXPECT_TRUE(error.underlying->underlying->is(plat::kPosixErrorDomain, EPERM));
    }

    // With the bookmark saved, the same import now succeeds.
    grant();
    auto found = importWithAccess(tahoeChoice(), std::nullopt, true, true, realHome_);
    ASSERT_TRUE(found.ok()) << found.error().debugDescription();
    EXPECT_EQ(*found, expectedWallpaperFolder(WallpaperFolderKind::tahoeVideos)
                          ->appendingPathComponent("Tahoe Dark Portrait.mov"));

    // While access is held the default folder opens too, from a macOS home.
    auto fromHome =
        withWallpaperFolderAccess(WallpaperFolderKind::tahoeVideos, [&](const std::optional<Url>& folder) {
            EXPECT_TRUE(folder);
            // No folder is passed, so the import falls back to defaultTahoeVideosFolder(macHome_).
            // It opens only because access is held, and the result stays in macOS form.
            return importTahoeVideo(tahoeChoice(), std::nullopt, macHome_, false, false, std::nullopt);
        });
    ASSERT_TRUE(fromHome.ok()) << fromHome.error().debugDescription();
    EXPECT_EQ(*fromHome,
              defaultTahoeVideosFolder(macHome_).appendingPathComponent("Tahoe Light Landscape.mov"));

    // Once the access has ended the container refuses again.
    auto after = importTahoeVideo(tahoeChoice(), std::nullopt, realHome_, true, true,
                                  *expectedWallpaperFolder(WallpaperFolderKind::tahoeVideos));
    // The folder URL alone does not make the protected folder readable.
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(isBackgroundError(after.error(), Code::accessRefused)) << after.error().debugDescription();
}

// The dark landscape video is replaced by a FIFO. Opening a FIFO for reading blocks until a writer
// appears. The import runs on another thread with a 10-second limit, and it must fail with
// unreadable over POSIX EINVAL.
TEST_F(TahoeImportTest, FifoNamedLikeTheVideoFailsAtOnce) {
    grant();
    const fs::path video = tahoe_.video(true, false);
    fs::remove(video);
    // The FIFO gets mode 0600. mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo(video.c_str(), 0600), 0);

    auto pending = std::async(std::launch::async, [&] {
        return importWithAccess(tahoeChoice(), tahoeOptionValues("dark"), false, false, realHome_);
    });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Give a blocked reader its writer so the test ends, then fail.
        plat::UniqueFd writer(::open(video.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ADD_FAILURE() << "the import blocked on a FIFO";
    }
    // get() waits for the import whether or not it blocked.
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    const plat::Error& error = result.error();
    EXPECT_TRUE(isBackgroundError(error, Code::unreadable)) << error.debugDescription();
    EXPECT_EQ(error.filePath, std::optional<std::string>(videoMacPath(true, false)));
    ASSERT_TRUE(error.underlying);
    EXPECT_TRUE(error.underlying->is(plat::kPosixErrorDomain, EINVAL)) << error.debugDescription();
}

// Errors from the choice or the option values reach the caller as tahoeConfigurationError itself,
// unwrapped and without a file path, even with a grant.
TEST_F(TahoeImportTest, ConfigurationErrorPassesUnchanged) {
    grant();
    // These are a one-byte configuration and a provider of "default". Both are refused before any
    // file is read.
    for (const auto& choice : {tahoeChoice(plat::Bytes{1}), choiceWith("Provider", pl::Value("default"))}) {
        auto refused = importWithAccess(choice, std::nullopt, false, false, realHome_);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), tahoeConfigurationError());
    }
    // "sepia" is not an accepted appearance id.
    auto badOptions = importWithAccess(tahoeChoice(), tahoeOptionValues("sepia"), false, false, realHome_);
    ASSERT_FALSE(badOptions.ok());
    EXPECT_EQ(badOptions.error(), tahoeConfigurationError());
}

TEST_F(TahoeImportTest, FixtureLaysStillsAndVideosOfTheirShape) {
    ASSERT_EQ(tahoe_.layStills(), "");
    for (const bool dark : {false, true}) {
        const fs::path still = tahoe_.still(dark);
        ASSERT_TRUE(fs::is_regular_file(still));
        // substr(1) drops the leading '/'. Otherwise std::filesystem's operator/ would replace the
        // machine path with the absolute one.
        EXPECT_EQ(still.parent_path(), machine_.path() / std::string(kTahoeResourcesPath).substr(1));
        // The stills decode to a 64-pixel thumbnail, light brighter than dark.
        auto source = plat::ImageSource::createWithFile(still);
        ASSERT_TRUE(source.ok()) << source.error().debugDescription();
        EXPECT_EQ((*source)->type(), "public.heic");
        // The thumbnail's width must come out at 64, the requested maximum pixel size. Its red
        // value at (32, 16) is then compared against 128.
        auto thumbnail = (*source)->createThumbnail(0, {.maxPixelSize = 64});
        ASSERT_TRUE(thumbnail.ok()) << thumbnail.error().debugDescription();
        EXPECT_EQ((*thumbnail)->width(), 64u);
        const auto centre = cantovela::testing::pixel(**thumbnail, 32, 16);
        EXPECT_EQ(centre.r > 128, !dark);
        for (const bool portrait : {false, true}) {
            const auto shape = cantovela::testing::tahoeVideoShape(dark, portrait);
            // Each video shape must be taller than it is wide exactly when it is a portrait video.
            EXPECT_EQ(shape.height > shape.width, portrait);
        }
    }
    // The light and dark landscape videos must differ in file size.
    EXPECT_NE(fs::file_size(tahoe_.video(false, false)), fs::file_size(tahoe_.video(true, false)));
}

} // namespace
} // namespace cantovela::staging
