/*
 * Tests the staging of wallpaper pictures and videos into a container folder, and the making of
 * PNG posters for staged videos. The AssetStaging fixture builds a simulated Mac under a temporary
 * machine root, so tests pass macOS paths through macUrl while checking the real files through
 * real() and staged(). stageAsset names each copy after the SHA-256 of the source's path, size and
 * modification time. stageVideoPoster then reads a video already staged in that folder and writes
 * its poster beside it. Failure hooks (ScopedRefusal, the afterCopy option and the poster time
 * limit) force each error path, and every failing case checks that no temporary file is left
 * behind.
 */
#include "host-tool/staging/wallpaper_asset_staging.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "host-tool/staging/staging_errors.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/files.hpp"
#include "platform/files/refusal.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/machine/machine.hpp"
#include "platform/media/media.hpp"
#include "support/temp_dir.hpp"
#include "support/video_fixture.hpp"

namespace cantovela::staging {
namespace {

namespace fs = std::filesystem;
using Kind = WallpaperBackground::Kind;
using Scaling = WallpaperBackground::Scaling;
using cantovela::testing::VideoContainer;
using cantovela::testing::VideoShape;

// The macOS-side path of the pictures folder; the fixture keeps the real folder at the same
// relative path under its machine root.
constexpr const char* kPictures = "/Users/user/Pictures";

// Matches only the domain and the code, so a wrapped error with a description or an underlying
// cause still passes.
bool isCocoa(const plat::Error& error, std::int64_t code) {
    return error.is(plat::kCocoaErrorDomain, code);
}

// The plain Cocoa error the staging raises itself: no description, nothing
// underneath.
void expectBareCocoa(const plat::Error& error, std::int64_t code) {
    EXPECT_TRUE(isCocoa(error, code)) << error.debugDescription();
    EXPECT_EQ(error.description, "");
    EXPECT_EQ(error.underlying, nullptr);
}

// On a hashing failure the test is marked failed and the empty string is returned, so that later
// comparisons fail instead of crashing.
std::string sha256Hex(std::string_view text) {
    auto hex = plat::sha256Hex(text);
    EXPECT_TRUE(hex.ok());
    return hex.ok() ? *hex : std::string();
}

void setModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    // The first entry, UTIME_OMIT, keeps the access time. The second sets only the modification
    // time, which feeds the staged name. With AT_SYMLINK_NOFOLLOW a link's own time is set, not
    // its target's.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A sparse file of exactly `size` bytes.
void makeSparse(const fs::path& path, std::uint64_t size) {
    plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    // ftruncate extends the file without writing any data, so sizes of several gigabytes are cheap
    // to create.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0) << path;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Width and height from a PNG file's header; (0, 0) when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& path) {
    // The whole file is read, which is fine for the small posters these tests produce.
    const std::string bytes = readText(path);
    // Needs the PNG signature and an IHDR chunk first. Width and height are then big-endian 32-bit
    // values at offsets 16 and 20.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
               (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    return {be32(16), be32(20)};
}

// A simulated Mac with a pictures folder and the container's staging folder.
class AssetStaging : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the pictures folder is created here; other source folders are made by the tests
        // that need them.
        fs::create_directories(root / "Users/user/Pictures");
        fs::create_directories(folder);
    }

    // A file in the pictures folder with the given content and time; its
    // macOS file URL.
    Url picture(const std::string& name, const std::string& content, std::int64_t seconds = 1'700'000'000,
                long nanoseconds = 0) {
        const fs::path path = root / "Users/user/Pictures" / name;
        // The temporary stream is flushed and closed at the end of this statement, before
        // setModified runs. Writing afterwards would change the time again.
        std::ofstream(path, std::ios::binary) << content;
        setModified(path, seconds, nanoseconds);
        // The URL is the macOS path, not the real one under root, just as the staging code would
        // receive it from the Mac.
        return macUrl(name);
    }
    static Url macUrl(const std::string& name) {
        return Url::fromFileSystemPath(std::string(kPictures) + "/" + name);
    }
    fs::path real(const std::string& name) const { return root / "Users/user/Pictures" / name; }

    // Every name in the staging folder, sorted.
    std::vector<std::string> staged() const {
        std::vector<std::string> names;
        // directory_iterator gives entries in no set order, so the names are sorted to make
        // comparisons stable.
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before folder and folderUrl, which are built from it; members are initialised in
    // declaration order.
    testing::TempMachineRoot root{"asset-staging"};
    fs::path folder =
        root / "Users/user/Library/Group Containers/ZQ8R2MV6KT.com.orelin.Cantovela/wallpaper-background";
    Url folderUrl = Url::fromFileSystemPath(folder, true);
};

// ---- Names --------------------------------------------------------------------

TEST(AssetStagingNames, TimeTextIsShortestWithoutExponent) {
    struct Case {
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases{
        {1700000000.0, "1700000000.0"},
        {1700000000.5, "1700000000.5"},
        {plat::files::FileTime{1700000000, 123456789}.secondsSince1970(), "1700000000.1234567"},
        // 1 ns is below a double's step at this size.
        {plat::files::FileTime{1700000000, 1}.secondsSince1970(), "1700000000.0"},
        {0.0, "0.0"},
        {-0.0, "0.0"},
        {1.0, "1.0"},
        {123.456, "123.456"},
        {0.001, "0.001"},
        {1e-7, "0.0000001"},
        {1e16, "10000000000000000.0"},
        {1.5e22, "15000000000000000000000.0"},
        {253402300800.0, "253402300800.0"},
        // Before 1970.
        {-1.5, "-1.5"},
        {plat::files::FileTime{-86401, 750000000}.secondsSince1970(), "-86400.25"},
        {-1e16, "-10000000000000000.0"},
        {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const Case& c : cases) {
        // Checks the text against the shortest form. For example, FileTime{-86401, 750000000} is
        // -86401 + 0.75 = -86400.25. 5e-324 prints as a 0, a point, 323 zeros and a 5, with no
        // exponent.
        EXPECT_EQ(modificationTimeText(c.seconds), c.text) << c.seconds;
        double back = 0;
        // Reading the text back proves the short form still names the very same double.
        std::from_chars(c.text.data(), c.text.data() + c.text.size(), back);
        EXPECT_EQ(back, c.seconds == 0 ? 0.0 : c.seconds) << c.text << " does not read back";
    }
}

TEST(AssetStagingNames, NameIsDigestAndLowerCaseExtension) {
    // The key joins the macOS path, the byte count and the time text with '|'; the extension keeps
    // its original case here.
    const std::string key = contentKey("/Users/user/Pictures/Photo.JPG", 3, 1700000000.0);
    EXPECT_EQ(key, "/Users/user/Pictures/Photo.JPG|3|1700000000.0");
    struct Case {
        std::string path, suffix;
    };
    // Only the part after the last full stop counts, lower-cased. With no extension, a leading-dot
    // name or a trailing dot, the name ends in a bare ".".
    for (const Case& c :
         {Case{"/a/Photo.JPG", ".jpg"}, Case{"/a/Photo", "."}, Case{"/a/clip.MoV", ".mov"},
          Case{"/a/archive.tar.GZ", ".gz"}, Case{"/a/.hidden", "."}, Case{"/a/trailing.", "."}}) {
        auto name = stagedAssetName(key, c.path);
        ASSERT_TRUE(name.ok());
        EXPECT_EQ(*name, sha256Hex(key) + c.suffix) << c.path;
    }
}

TEST(AssetStagingNames, PosterNames) {
    const std::string file = std::string(64, 'a') + ".mov";
    // A plain poster is the staged name plus ".preview.png", so it always sorts beside its video.
    auto plain = videoPosterName(file, false);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, file + ".preview.png");
    // The source identity of {"asset": file, "poster": "aerial-4096-v1"}:
    // SHA-256 of its compact JSON with sorted keys.
    auto aerial = videoPosterName(file, true);
    ASSERT_TRUE(aerial.ok());
    EXPECT_EQ(*aerial, sha256Hex("{\"asset\":\"" + file + "\",\"poster\":\"aerial-4096-v1\"}") + ".png");
    // The aerial name is 64 hex digits plus ".png" and no longer contains the video's name.
    EXPECT_EQ(aerial->size(), 64u + 4u);

    // Empty names, dot entries and anything with a slash are refused, whichever kind of poster is
    // asked for.
    for (const char* bad : {"", ".", "..", "a/b.mov", "../x.mov"}) {
        EXPECT_FALSE(videoPosterName(bad, false).ok()) << bad;
        EXPECT_FALSE(videoPosterName(bad, true).ok()) << bad;
    }

    using plat::plist::Dictionary;
    // Only the exact "default" and aerials provider strings count. The match is case-sensitive,
    // and a non-string, missing or absent Provider is not aerial.
    EXPECT_TRUE(isAerialChoice(Dictionary{{"Provider", "default"}}));
    EXPECT_TRUE(isAerialChoice(Dictionary{{"Provider", "com.apple.wallpaper.choice.aerials"}}));
    EXPECT_FALSE(isAerialChoice(Dictionary{{"Provider", "com.apple.wallpaper.choice.image"}}));
    EXPECT_FALSE(isAerialChoice(Dictionary{{"Provider", "Default"}}));
    EXPECT_FALSE(isAerialChoice(Dictionary{{"Provider", 1}}));
    EXPECT_FALSE(isAerialChoice(Dictionary{}));
    EXPECT_FALSE(isAerialChoice(std::nullopt));
}

// ---- Copies -------------------------------------------------------------------

// The same unchanged source stages once under one name, whichever form its URL
// takes; a new modification time gives a new name. The name comes from the
// macOS path, so it does not depend on where the machine root lies.
TEST_F(AssetStaging, SameSourceStagesOnceUnderOneName) {
    const Url source = picture("Photo.JPG", "picture bytes", 1'700'000'000, 500'000'000);
    // "picture bytes" is 13 bytes and 500,000,000 ns gives ".5", hence the key
    // "...|13|1700000000.5".
    auto first = stageAsset(source, Kind::image, Scaling::fit, folderUrl);
    ASSERT_TRUE(first.ok()) << first.error().debugDescription();
    const std::string expected = sha256Hex("/Users/user/Pictures/Photo.JPG|13|1700000000.5") + ".jpg";
    EXPECT_EQ(first->file, expected);
    EXPECT_EQ(first->kind, Kind::image);
    EXPECT_EQ(first->scaling, Scaling::fit);
    EXPECT_FALSE(first->previewFile || first->aerialVideo || first->dynamicAppearance || first->appearance);
    EXPECT_EQ(readText(folder / expected), "picture bytes");
    struct stat st {};
    ASSERT_EQ(::stat((folder / expected).c_str(), &st), 0);
    // The copy is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto again = stageAsset(source, Kind::image, Scaling::fit, folderUrl);
    ASSERT_TRUE(again.ok());
    // A second run finds the existing copy and returns an equal entry without adding a file.
    EXPECT_EQ(*again, *first);
    // The real path under the root names the same file.
    auto byRealPath =
        stageAsset(Url::fromFileSystemPath(real("Photo.JPG")), Kind::image, Scaling::fit, folderUrl);
    ASSERT_TRUE(byRealPath.ok());
    EXPECT_EQ(byRealPath->file, expected);
    EXPECT_EQ(staged(), std::vector<std::string>{expected});

    // Only the time changes, not the size. The new key gives a second name, and the earlier copy
    // stays.
    setModified(real("Photo.JPG"), 1'700'000'100, 0);
    auto touched = stageAsset(source, Kind::image, Scaling::fit, folderUrl);
    ASSERT_TRUE(touched.ok());
    EXPECT_EQ(touched->file, sha256Hex("/Users/user/Pictures/Photo.JPG|13|1700000100.0") + ".jpg");
    EXPECT_EQ(staged().size(), 2u);
}

TEST_F(AssetStaging, LinkStagesUnderItsTargetsPath) {
    picture("Target.jpg", "target");
    fs::create_directories(root / "Users/user/Desktop");
    // An absolute link names a macOS path, resolved inside the root.
    fs::create_symlink("/Users/user/Pictures/Target.jpg", root / "Users/user/Desktop/Link.PNG");
    // The name comes from the target's path, size ("target" is 6 bytes) and time. The extension is
    // the target's .jpg, not the link's .PNG.
    auto entry = stageAsset(Url::fromFileSystemPath("/Users/user/Desktop/Link.PNG"), Kind::image,
                            Scaling::fill, folderUrl);
    ASSERT_TRUE(entry.ok()) << entry.error().debugDescription();
    EXPECT_EQ(entry->file, sha256Hex("/Users/user/Pictures/Target.jpg|6|1700000000.0") + ".jpg");
    EXPECT_EQ(readText(folder / entry->file), "target");
}

TEST_F(AssetStaging, NameWithoutExtensionEndsInFullStop) {
    auto entry = stageAsset(picture("Photo", "x"), Kind::image, Scaling::fill, folderUrl);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->file, sha256Hex("/Users/user/Pictures/Photo|1|1700000000.0") + ".");
}

// Size limits, inclusive, with sparse files; empty files, folders and a FIFO
// fail with 263 before anything is copied.
TEST_F(AssetStaging, SizeLimitsAndKinds) {
    // Each limit is tried exactly and at one byte more, showing that both limits are inclusive.
    makeSparse(real("limit.png"), kMaxImageBytes);
    makeSparse(real("over.png"), kMaxImageBytes + 1);
    makeSparse(real("limit.mov"), kMaxVideoBytes);
    makeSparse(real("over.mov"), kMaxVideoBytes + 1);
    makeSparse(real("five.mov"), std::uint64_t{5} << 30);
    makeSparse(real("empty.png"), 0);
    fs::create_directories(real("Folder.png"));

    auto image = stageAsset(macUrl("limit.png"), Kind::image, Scaling::fill, folderUrl);
    ASSERT_TRUE(image.ok()) << image.error().debugDescription();
    EXPECT_EQ(fs::file_size(folder / image->file), kMaxImageBytes);
    auto video = stageAsset(macUrl("limit.mov"), Kind::video, Scaling::fill, folderUrl);
    ASSERT_TRUE(video.ok()) << video.error().debugDescription();
    EXPECT_EQ(fs::file_size(folder / video->file), kMaxVideoBytes);
    // The image limit does not apply to videos.
    EXPECT_TRUE(stageAsset(macUrl("over.png"), Kind::video, Scaling::fill, folderUrl).ok());

    struct Case {
        const char* name;
        Kind kind;
    };
    for (const Case& c :
         {Case{"over.png", Kind::image}, Case{"over.mov", Kind::video}, Case{"five.mov", Kind::video},
          Case{"empty.png", Kind::image}, Case{"empty.png", Kind::video}, Case{"Folder.png", Kind::image}}) {
        auto refused = stageAsset(macUrl(c.name), c.kind, Scaling::fill, folderUrl);
        ASSERT_FALSE(refused.ok()) << c.name;
        // Too large, empty and folder sources all give the same bare error, with no description
        // attached.
        expectBareCocoa(refused.error(), kFileReadTooLarge);
    }
    // The three successes: limit.png, limit.mov, and over.png staged as a video.
    EXPECT_EQ(staged().size(), 3u);

    auto missing = stageAsset(macUrl("missing.png"), Kind::image, Scaling::fill, folderUrl);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileReadNoSuchFile))
        << missing.error().debugDescription();
    // A non-file URL is refused; only that it fails is checked.
    EXPECT_FALSE(
        stageAsset(Url::parse("https://example.com/a.png"), Kind::image, Scaling::fill, folderUrl).ok());
}

// A FIFO in place of the picture answers 263 at once instead of waiting for a
// writer.
TEST_F(AssetStaging, FifoFailsAtOnce) {
    ASSERT_EQ(::mkfifo(real("Pipe.png").c_str(), 0600), 0);
    // Runs on its own thread so a blocking open or read cannot hang the test itself.
    auto staging = std::async(std::launch::async, [&] {
        return stageAsset(macUrl("Pipe.png"), Kind::image, Scaling::fill, folderUrl);
    });
    if (staging.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Opening a writer without blocking and closing it at the end of this scope lets a blocked
        // reader see end of file. Without it, get() and the future's destructor would wait
        // forever.
        ADD_FAILURE() << "staging a FIFO blocked";
        // Let a blocked reader see the end of the pipe.
        plat::UniqueFd writer(::open(real("Pipe.png").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    auto result = staging.get();
    ASSERT_FALSE(result.ok());
    expectBareCocoa(result.error(), kFileReadTooLarge);
    EXPECT_TRUE(staged().empty());
}

// On the real machine (no machine root) a device is refused before a byte is
// read, so staging one can never fill the disk.
TEST(AssetStagingDevice, DeviceIsRefusedAtOnce) {
    // Clearing MACHINE_ROOT makes paths name real files, so the real /dev/zero and /dev/urandom
    // are used, both of which never end.
    testing::ScopedEnv noRoot("MACHINE_ROOT", nullptr);
    testing::TempDir dir("asset-device");
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        auto result = stageAsset(Url::fromFileSystemPath(device), Kind::video, Scaling::fill,
                                 Url::fromFileSystemPath(dir.path(), true));
        ASSERT_FALSE(result.ok()) << device;
        expectBareCocoa(result.error(), kFileReadTooLarge);
    }
    // The error must come before any temporary is created in the destination folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A source that changes while it is copied fails the staging and leaves
// nothing behind: the copy would carry a name that lies about its content.
TEST_F(AssetStaging, SourceChangedDuringCopyFails) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases{
        {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
        {"shrunk", [](const fs::path& p) { fs::resize_file(p, 2); }},
        {"touched", [](const fs::path& p) { setModified(p, 1'800'000'000, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewriting the picture at the start of each pass undoes the previous pass's change to its
        // content and time.
        const Url source = picture("Changing.png", "original content");
        AssetStagingOptions options;
        // afterCopy runs once the bytes are copied and before the source is checked again.
        options.afterCopy = [&] { c.change(real("Changing.png")); };
        auto result = stageAsset(source, Kind::image, Scaling::fill, folderUrl, options);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(isCocoa(result.error(), kFileReadUnknown)) << result.error().debugDescription();
        EXPECT_TRUE(staged().empty()) << "left " << staged().size() << " files";
    }
}

// Copy and move failures pass unchanged (a full disk stays storage-full) and
// remove the temporary.
TEST_F(AssetStaging, CopyFailuresLeaveNothing) {
    // 100,000 bytes is far past the 4,096-byte write limit below, so the refusal always triggers
    // partway through the copy.
    const Url source = picture("Big.png", std::string(100'000, 'p'));
    {
        plat::files::ScopedRefusal full(
            plat::files::RefusalRule{.call = plat::files::Call::write, .error = ENOSPC, .afterBytes = 4096});
        auto result = stageAsset(source, Kind::image, Scaling::fill, folderUrl);
        ASSERT_FALSE(result.ok());
        // The storage-full error reaches the caller so it can be recognised, instead of being
        // turned into a generic code.
        EXPECT_TRUE(outOfSpaceError(result.error())) << result.error().debugDescription();
    }
    {
        plat::files::ScopedRefusal noSync(
            plat::files::RefusalRule{.call = plat::files::Call::sync, .error = EIO});
        auto result = stageAsset(source, Kind::image, Scaling::fill, folderUrl);
        ASSERT_FALSE(result.ok());
        // root() follows the underlying chain, where the injected EIO from the sync must still be
        // found.
        EXPECT_TRUE(result.error().root().is(plat::kPosixErrorDomain, EIO))
            << result.error().debugDescription();
    }
    EXPECT_TRUE(staged().empty());
    // A failed copy never alters the source.
    EXPECT_EQ(readText(real("Big.png")), std::string(100'000, 'p'));
}

// A copy already under the name is taken without reading it, also when it
// appears while this run copies (another run staged the same source).
TEST_F(AssetStaging, ExistingCopyIsTaken) {
    const Url source = picture("Sea.png", "sea");
    const std::string name = sha256Hex("/Users/user/Pictures/Sea.png|3|1700000000.0") + ".png";
    // Its content differs from the source, so an unchanged content later proves the file was
    // neither read nor rewritten.
    std::ofstream(folder / name) << "earlier copy";
    auto taken = stageAsset(source, Kind::image, Scaling::fill, folderUrl);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->file, name);
    EXPECT_EQ(readText(folder / name), "earlier copy");

    fs::remove(folder / name);
    AssetStagingOptions options;
    // The hook creates the final name after this run has copied, as another run would. This run
    // must then give up its temporary and keep the other file.
    options.afterCopy = [&] { std::ofstream(folder / name) << "other run"; };
    auto raced = stageAsset(source, Kind::image, Scaling::fill, folderUrl, options);
    ASSERT_TRUE(raced.ok()) << raced.error().debugDescription();
    EXPECT_EQ(raced->file, name);
    EXPECT_EQ(readText(folder / name), "other run");
    // Only one file is left, so the temporary was removed.
    EXPECT_EQ(staged(), std::vector<std::string>{name});
}

// A source in a protected folder (another app's container) is refused
// without scoped access to it, and copied with it.
TEST_F(AssetStaging, ProtectedSourceNeedsAccess) {
    const std::string videos = "/Users/user/Library/Containers/com.apple.NeptuneOneExtension/Data/Library/"
                               "Application Support/Videos";
    // Written before protectedFolders() is called, which reads the list from the machine root.
    std::ofstream(root / "machine.json") << R"({"protectedFolders":[")" << videos << R"("]})";
    ASSERT_TRUE(plat::machine::protectedFolders().ok());
    // The leading slash is dropped so the macOS path is appended under the root instead of
    // replacing it.
    const fs::path realVideos = root.path() / videos.substr(1);
    fs::create_directories(realVideos);
    std::ofstream(realVideos / "Tahoe.mov") << "video bytes";
    const Url source = Url::fromFileSystemPath(videos + "/Tahoe.mov");

    auto refused = stageAsset(source, Kind::video, Scaling::fill, folderUrl);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isCocoa(refused.error(), plat::cocoa::kFileReadNoPermission))
        << refused.error().debugDescription();
    // The Cocoa permission error wraps the POSIX EPERM from the refused open.
    EXPECT_TRUE(refused.error().root().is(plat::kPosixErrorDomain, EPERM));
    EXPECT_TRUE(staged().empty());

    // Access lasts while the returned object lives, so it is held across the second staging call.
    auto access = plat::files::ScopedAccess::start(realVideos);
    ASSERT_TRUE(access.ok());
    auto copied = stageAsset(source, Kind::video, Scaling::fill, folderUrl);
    ASSERT_TRUE(copied.ok()) << copied.error().debugDescription();
    EXPECT_EQ(readText(folder / copied->file), "video bytes");
}

TEST_F(AssetStaging, RemoveItemQuietly) {
    std::ofstream(folder / "file") << "x";
    std::ofstream(folder / "target") << "t";
    fs::create_symlink(folder / "target", folder / "link");
    removeItemQuietly(Url::fromFileSystemPath(folder / "file"));
    // The link itself is removed and its target stays.
    removeItemQuietly(Url::fromFileSystemPath(folder / "link"));
    removeItemQuietly(Url::fromFileSystemPath(folder / "missing"));
    // A missing file and a non-file URL are ignored without any failure, since the function
    // returns nothing.
    removeItemQuietly(Url::parse("https://example.com/x"));
    EXPECT_EQ(staged(), std::vector<std::string>{"target"});
}

// ---- Posters ------------------------------------------------------------------

class AssetPosters : public AssetStaging {
  protected:
    // A one-frame video staged into the folder; its entry.
    WallpaperBackground stagedVideo(const std::string& name, VideoShape shape) {
        // One frame is enough for a poster. The container is fixed so the staged name always ends
        // in ".mov".
        shape.frames = 1;
        shape.container = VideoContainer::mov;
        EXPECT_EQ(cantovela::testing::writeVideo(real(name), shape), "");
        // A fixed time gives the same staged name on every run.
        setModified(real(name), 1'700'000'000, 0);
        auto entry = stageAsset(macUrl(name), Kind::video, Scaling::fill, folderUrl);
        EXPECT_TRUE(entry.ok()) << (entry.ok() ? "" : entry.error().debugDescription());
        // An empty entry lets the test go on to report further failures instead of stopping here.
        return entry.ok() ? *entry : WallpaperBackground{};
    }
};

TEST_F(AssetPosters, OtherVideoGetsPreviewAt1440) {
    const WallpaperBackground video = stagedVideo("Clip.MOV", {.width = 1920, .height = 1080});
    ASSERT_TRUE(video.file.ends_with(".mov"));
    const plat::plist::Dictionary choice{{"Provider", "com.apple.wallpaper.choice.image"}};
    auto entry = stageVideoPoster(video, choice, folderUrl);
    ASSERT_TRUE(entry.ok()) << entry.error().debugDescription();
    EXPECT_EQ(entry->previewFile, video.file + ".preview.png");
    EXPECT_FALSE(entry->aerialVideo);
    EXPECT_EQ(entry->file, video.file);
    // A 1920x1080 video fitted to a 1440 box: 1080 * 1440 / 1920 = 810.
    EXPECT_EQ(pngSize(folder / *entry->previewFile), (std::pair<std::uint32_t, std::uint32_t>{1440, 810}));
    struct stat st {};
    ASSERT_EQ(::stat((folder / *entry->previewFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(staged().size(), 2u);

    // An existing poster is kept as it is; an earlier aerialVideo is cleared.
    std::ofstream(folder / *entry->previewFile, std::ios::trunc) << "kept";
    WallpaperBackground marked = video;
    marked.aerialVideo = true;
    // A missing choice is treated as not aerial. The poster already on disk is taken unread, so
    // "kept" survives, and aerialVideo returns to the unmarked value.
    auto again = stageVideoPoster(marked, std::nullopt, folderUrl);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *entry);
    EXPECT_EQ(readText(folder / *entry->previewFile), "kept");
}

// An aerial (or default) video's poster is named by the rule's identity and
// may be 4096 pixels wide: a 5K video is brought down to it.
TEST_F(AssetPosters, AerialPosterAt4096) {
    const WallpaperBackground video = stagedVideo("Aerial.mov", {.width = 5120, .height = 2880});
    for (const char* provider : {"com.apple.wallpaper.choice.aerials", "default"}) {
        SCOPED_TRACE(provider);
        // The aerial name depends only on the video's name, so both providers share one poster. It
        // is deleted so each pass makes a new one.
        fs::remove(folder /
                   (sha256Hex("{\"asset\":\"" + video.file + "\",\"poster\":\"aerial-4096-v1\"}") + ".png"));
        auto entry = stageVideoPoster(video, plat::plist::Dictionary{{"Provider", provider}}, folderUrl);
        ASSERT_TRUE(entry.ok()) << entry.error().debugDescription();
        EXPECT_EQ(entry->aerialVideo, std::optional<bool>(true));
        const std::string expected =
            sha256Hex("{\"asset\":\"" + video.file + "\",\"poster\":\"aerial-4096-v1\"}") + ".png";
        EXPECT_EQ(entry->previewFile, expected);
        // 5120x2880 scaled by 4096/5120 = 0.8 gives 4096x2304.
        EXPECT_EQ(pngSize(folder / expected), (std::pair<std::uint32_t, std::uint32_t>{4096, 2304}));
    }
    // A small video is never enlarged.
    const WallpaperBackground small = stagedVideo("Small.mov", {.width = 320, .height = 240});
    auto entry = stageVideoPoster(small, plat::plist::Dictionary{{"Provider", "default"}}, folderUrl);
    ASSERT_TRUE(entry.ok());
    // At 320x240 the video already fits, so the poster keeps its own size.
    EXPECT_EQ(pngSize(folder / *entry->previewFile), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
}

// The display matrix turns the poster; the box applies to the turned picture.
TEST_F(AssetPosters, TurnedVideoGivesTurnedPoster) {
    const WallpaperBackground video =
        stagedVideo("Phone.mov", {.width = 1920, .height = 1080, .rotation = 90});
    // The 1920x1080 picture turned by 90 degrees is 1080x1920. Fitting its long side to 1440 gives
    // 810x1440.
    auto frame = posterFrame(Url::fromFileSystemPath(folder / video.file), 1440);
    ASSERT_TRUE(frame.ok()) << frame.error().debugDescription();
    EXPECT_EQ((*frame)->width(), 810u);
    EXPECT_EQ((*frame)->height(), 1440u);
    using cantovela::testing::Quadrant;
    for (auto q : {Quadrant::topLeft, Quadrant::topRight, Quadrant::bottomLeft, Quadrant::bottomRight}) {
        // Each quadrant's colour is read with the 90-degree turn taken into account, to show the
        // picture itself was turned and not only resized.
        const auto got = cantovela::testing::quadrantColour(**frame, q, 90);
        EXPECT_TRUE(cantovela::testing::near(got, cantovela::testing::expectedColour(q)))
            << "quadrant " << static_cast<int>(q) << " is " << got;
    }
    auto entry = stageVideoPoster(video, std::nullopt, folderUrl);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(pngSize(folder / *entry->previewFile), (std::pair<std::uint32_t, std::uint32_t>{810, 1440}));
}

// No first frame within the time limit: code 256, no poster, no temporary.
TEST_F(AssetPosters, FrameTooLateFailsWith256) {
    const WallpaperBackground video = stagedVideo("Late.mov", {.width = 640, .height = 360});
    // A zero time limit leaves no time for any frame to be decoded.
    auto late = stageVideoPoster(video, std::nullopt, folderUrl, std::chrono::milliseconds(0));
    ASSERT_FALSE(late.ok());
    expectBareCocoa(late.error(), kFileReadUnknown);
    EXPECT_EQ(staged(), std::vector<std::string>{video.file});

    // The same through the settable default.
    setPosterFrameTimeout(std::chrono::milliseconds(0));
    auto byDefault = stageVideoPoster(video, plat::plist::Dictionary{{"Provider", "default"}}, folderUrl);
    setPosterFrameTimeout(kPosterFrameTimeout);
    ASSERT_FALSE(byDefault.ok());
    expectBareCocoa(byDefault.error(), kFileReadUnknown);
    EXPECT_EQ(staged(), std::vector<std::string>{video.file});
    EXPECT_EQ(posterFrameTimeout(), kPosterFrameTimeout);
}

TEST_F(AssetPosters, PosterFailures) {
    const WallpaperBackground video = stagedVideo("Clip.mov", {.width = 320, .height = 240});
    {
        // The PNG's temporary cannot be created: 512.
        plat::files::ScopedRefusal noCreate(
            plat::files::RefusalRule{.call = plat::files::Call::create, .error = EACCES});
        auto result = stageVideoPoster(video, std::nullopt, folderUrl);
        ASSERT_FALSE(result.ok());
        // Unlike stageAsset, poster write failures become a bare write error with no cause
        // attached.
        expectBareCocoa(result.error(), kFileWriteUnknown);
    }
    {
        // The PNG cannot be written whole: 512, nothing left.
        plat::files::ScopedRefusal full(
            plat::files::RefusalRule{.call = plat::files::Call::write, .error = ENOSPC, .afterBytes = 100});
        auto result = stageVideoPoster(video, std::nullopt, folderUrl);
        ASSERT_FALSE(result.ok());
        expectBareCocoa(result.error(), kFileWriteUnknown);
    }
    EXPECT_EQ(staged(), std::vector<std::string>{video.file});

    // Not a video: the media error passes.
    std::ofstream(folder / "notes.mov") << "no video here";
    WallpaperBackground text = video;
    text.file = "notes.mov";
    auto notVideo = stageVideoPoster(text, std::nullopt, folderUrl);
    ASSERT_FALSE(notVideo.ok());
    // The media layer's error is returned as it is, with its own domain.
    EXPECT_EQ(notVideo.error().domain, plat::media::kErrorDomain);

    // A file name that leaves the folder is refused before anything is read.
    for (const char* bad : {"../Clip.mov", "a/b.mov", ""}) {
        WallpaperBackground outside = video;
        outside.file = bad;
        auto refused = stageVideoPoster(outside, std::nullopt, folderUrl);
        ASSERT_FALSE(refused.ok()) << bad;
        // Bad names give a read error before any file is opened.
        EXPECT_TRUE(isCocoa(refused.error(), kFileReadUnknown)) << bad;
    }
    // No poster or temporary remains from any of the failures above.
    EXPECT_EQ(staged(), (std::vector<std::string>{video.file, "notes.mov"}));
}

} // namespace
} // namespace cantovela::staging
