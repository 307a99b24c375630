/*
 * Tests for the grant flow that opens two protected wallpaper folders, the wallpaper cache and the
 * videos folder, through saved bookmark files. FolderGrantTest builds a test machine whose layout
 * protects both folders and seeds a video and a render. Its tests save a bookmark, then check that
 * withWallpaperFolderAccess runs its body exactly once, passing the folder or nothing, and that
 * the access it starts is stopped again afterwards. Further tests cover which bookmark files count
 * as grants, stale bookmarks being rewritten, the bookmark encoding, and how
 * authorizeWallpaperFolder shows a panel, then saves the grant or shows an alert.
 */
#include "host-tool/staging/wallpaper_folder_access.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/plist/plist.hpp"
#include "support/machine_root.hpp"

namespace cantovela::staging {
namespace {

namespace fs = std::filesystem;
using FolderKind = WallpaperFolderKind;

// Home folder as a path inside the machine, the form stored in a bookmark's Path. home_ is the
// same folder as a host path under machine_.path().
const std::string kHomeDir = "/Users/user/";

// Reads the whole file in binary so bookmark bytes can be compared before and after a rewrite.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates, so a shorter case fully replaces a longer earlier one. The temporary stream closes at
// the end of the statement, before the size check that follows each write.
void writeBytes(const fs::path& path, const plat::Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Uses lstat so a symlink's own mode is read, not its target's. The mask keeps only permission
// bits, so results compare directly to 0600 or 0700. If lstat fails, st stays zeroed and the
// result is 0.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Both layers must match: a Cocoa no-permission read error wrapping POSIX EPERM. Other failures,
// such as a missing file, are not refusals.
bool isRefusal(const plat::Error& error) {
    return error.is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoPermission) && error.underlying &&
           error.underlying->is(plat::kPosixErrorDomain, EPERM);
}

// A machine whose two expected folders exist and are protected, with a video
// in the Tahoe videos folder and a render in the cache's render folder.
class FolderGrantTest : public ::testing::Test {
  protected:
    // Listing both folders as protected makes plain listing and opening inside them fail until
    // access is started, as the second test checks.
    static plat::machine::Layout layout() {
        auto layout = plat::machine::Layout::standard(1);
        layout.protectedFolders = {"~/" + std::string(kWallpaperCacheFolder),
                                   "~/" + std::string(kTahoeVideosFolder)};
        return layout;
    }

    // Gives each folder known contents, so a listing inside a grant of the videos folder yields
    // exactly tahoe-day.mov.
    void SetUp() override {
        fs::create_directories(videos_);
        std::ofstream(video_) << "tahoe video";
        fs::create_directories(cache_ / std::string(kCacheRenderSubfolder));
        std::ofstream(cache_ / std::string(kCacheRenderSubfolder) / "render.bmp") << "BM";
    }

    fs::path folderOf(FolderKind kind) const { return kind == FolderKind::tahoeVideos ? videos_ : cache_; }
    // Host path of the kind's bookmark file; it dereferences both the URL and its path without
    // checking.
    fs::path bookmarkOf(FolderKind kind) const { return *wallpaperFolderBookmarkURL(kind)->fileSystemPath(); }

    // The folder the body got, or nothing; the body runs once.
    std::optional<Url> folderGiven(FolderKind kind) {
        // Counting runs shows the body ran even when no folder was given. With the body returning
        // 0, an empty result means nothing was passed, not that the call failed.
        int runs = 0;
        std::optional<Url> given;
        auto result =
            withWallpaperFolderAccess(kind, [&](const std::optional<Url>& folder) -> plat::Result<int> {
                ++runs;
                given = folder;
                return 0;
            });
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(runs, 1);
        return given;
    }

    // Replaces AppleLanguages in the global preferences with the given list; an empty vector
    // writes an empty array. write() then stores the changed layout in the machine.
    void setLanguages(std::vector<std::string> languages) {
        plat::plist::Array list;
        for (auto& language : languages)
            list.emplace_back(std::move(language));
        machine_.layout().globalPreferences.set("AppleLanguages", plat::plist::Value(std::move(list)));
        machine_.write();
    }

    // Members initialize in declaration order: machine_ must come first because home_ reads its
    // path, and the folder paths build on home_ in turn.
    cantovela::testing::TestMachine machine_{layout()};
    fs::path home_ = machine_.path() / "Users/user";
    fs::path videos_ = home_ / std::string(kTahoeVideosFolder);
    fs::path cache_ = home_ / std::string(kWallpaperCacheFolder);
    fs::path video_ = videos_ / "tahoe-day.mov";
};

TEST_F(FolderGrantTest, FoldersAndBookmarkFilesLieInTheHomeFolder) {
    EXPECT_EQ(*expectedWallpaperFolder(FolderKind::wallpaperCache), Url::fromFileSystemPath(cache_, true));
    EXPECT_EQ(*expectedWallpaperFolder(FolderKind::tahoeVideos), Url::fromFileSystemPath(videos_, true));
    const fs::path bookmarks = home_ / "Library/Application Support/com.orelin.Cantovela/Wallpaper";
    EXPECT_EQ(*wallpaperFolderBookmarkURL(FolderKind::wallpaperCache),
              Url::fromFileSystemPath(bookmarks / "WallpaperCache.bookmark"));
    EXPECT_EQ(*wallpaperFolderBookmarkURL(FolderKind::tahoeVideos),
              Url::fromFileSystemPath(bookmarks / "TahoeVideos.bookmark"));

    // No folder in gives no folder out, so a body can pass its optional folder straight through,
    // as the cache test does.
    EXPECT_FALSE(cacheRenderFolder(std::nullopt));
    const auto renders = cacheRenderFolder(Url::fromFileSystemPath(cache_, true));
    ASSERT_TRUE(renders);
    // The render folder is a fixed subfolder of the cache and stays a directory URL.
    EXPECT_EQ(*renders,
              Url::fromFileSystemPath(cache_ / "extension-com.apple.wallpaper.extension.image", true));
    EXPECT_TRUE(renders->hasDirectoryPath());
}

TEST_F(FolderGrantTest, TahoeVideosAreRefusedWithoutAGrantAndReadableInsideIt) {
    // Without a grant, both listing and opening are refused with the Cocoa/POSIX pair, yet reading
    // attributes without following links succeeds.
    auto listing = plat::files::directoryEntries(videos_);
    ASSERT_FALSE(listing.ok());
    EXPECT_TRUE(isRefusal(listing.error())) << listing.error().debugDescription();
    auto opened = plat::files::openForReading(video_);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(isRefusal(opened.error())) << opened.error().debugDescription();
    // The video still exists as far as attributes go.
    EXPECT_TRUE(plat::files::attributes(video_, plat::files::Links::noFollow).ok());

    // Before any bookmark exists the body still runs, with nothing, and the check reports no
    // access.
    EXPECT_FALSE(folderGiven(FolderKind::tahoeVideos));
    EXPECT_FALSE(hasWallpaperFolderAccess(FolderKind::tahoeVideos));

    // Saving creates the bookmark with mode 0600. Both folders above it, created on the way, get
    // 0700.
    ASSERT_TRUE(saveWallpaperFolderBookmark(*expectedWallpaperFolder(FolderKind::tahoeVideos),
                                            FolderKind::tahoeVideos)
                    .ok());
    EXPECT_EQ(modeOf(bookmarkOf(FolderKind::tahoeVideos)), 0600u);
    EXPECT_EQ(modeOf(bookmarkOf(FolderKind::tahoeVideos).parent_path()), 0700u);
    EXPECT_EQ(modeOf(home_ / "Library/Application Support/com.orelin.Cantovela"), 0700u);

    // Inside the body, opening the video and listing the folder both succeed. A missing folder is
    // turned into an ENOENT error so the assertion below fails with a description.
    auto names = withWallpaperFolderAccess(
        FolderKind::tahoeVideos,
        [&](const std::optional<Url>& folder) -> plat::Result<std::vector<std::string>> {
            if (!folder) return plat::Error::posix(ENOENT, "no folder");
            EXPECT_EQ(*folder, *expectedWallpaperFolder(FolderKind::tahoeVideos));
            auto fd = plat::files::openForReading(video_);
            if (!fd) return fd.error();
            return plat::files::contentsOfDirectory(*folder->fileSystemPath());
        });
    ASSERT_TRUE(names.ok()) << names.error().debugDescription();
    EXPECT_EQ(*names, std::vector<std::string>{"tahoe-day.mov"});

    // Stopped afterwards; the other folder was never opened.
    EXPECT_EQ(plat::files::accessCount(videos_), 0u);
    // Once the body returns, the access count is back to zero and listing is refused again.
    // Calling hasWallpaperFolderAccess reports the grant but leaves the count at zero.
    EXPECT_FALSE(plat::files::directoryEntries(videos_).ok());
    EXPECT_FALSE(plat::files::directoryEntries(cache_).ok());
    EXPECT_TRUE(hasWallpaperFolderAccess(FolderKind::tahoeVideos));
    EXPECT_FALSE(hasWallpaperFolderAccess(FolderKind::wallpaperCache));
    EXPECT_EQ(plat::files::accessCount(videos_), 0u);
}

TEST_F(FolderGrantTest, BodyResultsPassThroughAndAccessAlwaysStops) {
    ASSERT_TRUE(saveWallpaperFolderBookmark(*expectedWallpaperFolder(FolderKind::wallpaperCache),
                                            FolderKind::wallpaperCache)
                    .ok());
    // An arbitrary error from the body must come back unchanged, while access counted 1 inside and
    // 0 after.
    const plat::Error failure("Body.Domain", 42, "the body failed");
    auto failed = withWallpaperFolderAccess(FolderKind::wallpaperCache,
                                            [&](const std::optional<Url>& folder) -> plat::Result<int> {
                                                EXPECT_TRUE(folder);
                                                EXPECT_EQ(plat::files::accessCount(cache_), 1u);
                                                return failure;
                                            });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), failure);
    EXPECT_EQ(plat::files::accessCount(cache_), 0u);
    auto refused = plat::files::directoryEntries(cache_);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isRefusal(refused.error()));

    // A successful body value of any type passes through; here it is the render folder derived
    // from the granted folder.
    auto value = withWallpaperFolderAccess(FolderKind::wallpaperCache, [&](const std::optional<Url>& folder) {
        return plat::Result<std::optional<Url>>(cacheRenderFolder(folder));
    });
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, cacheRenderFolder(Url::fromFileSystemPath(cache_, true)));
    EXPECT_EQ(plat::files::accessCount(cache_), 0u);

    // Nested access to the same folder is counted.
    auto nested = withWallpaperFolderAccess(FolderKind::wallpaperCache, [&](const std::optional<Url>&) {
        // The inner call raises the count to 2 and returns it. After it ends, the count is 1 and
        // listing still works, so stopping the inner access leaves the outer one open.
        auto inner = withWallpaperFolderAccess(FolderKind::wallpaperCache, [&](const std::optional<Url>&) {
            return plat::Result<std::size_t>(plat::files::accessCount(cache_));
        });
        EXPECT_EQ(plat::files::accessCount(cache_), 1u);
        EXPECT_TRUE(plat::files::directoryEntries(cache_).ok());
        return inner;
    });
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(*nested, 2u);
    EXPECT_EQ(plat::files::accessCount(cache_), 0u);
}

// A valid bookmark of the Tahoe videos folder padded with an extra key to
// exactly size bytes.
plat::Bytes paddedBookmark(const fs::path& folder, std::size_t size) {
    // The real device and inode of the folder make the padded bookmark match it, so only its size
    // decides the case.
    struct stat st {};
    ::stat(folder.c_str(), &st);
    // Binary plist size does not rise by exactly one byte per padding byte, because length headers
    // change width. So paddings are tried from size−400 (from 0 when size is 400 or less) up to
    // size. For 65,536 that is 65,136 onward, and the first padding that gives exactly size bytes
    // is kept.
    for (std::size_t padding = size > 400 ? size - 400 : 0; padding <= size; ++padding) {
        plat::plist::Dictionary dictionary;
        dictionary.set("Format", plat::plist::Value(kFolderBookmarkFormat));
        dictionary.set("Version", plat::plist::Value(kFolderBookmarkVersion));
        dictionary.set("Path", plat::plist::Value(kHomeDir + std::string(kTahoeVideosFolder)));
        dictionary.set("Device", plat::plist::Value(static_cast<std::uint64_t>(st.st_dev)));
        dictionary.set("Inode", plat::plist::Value(static_cast<std::uint64_t>(st.st_ino)));
        dictionary.set("ReadOnly", plat::plist::Value(true));
        dictionary.set("SecurityScope", plat::plist::Value(true));
        dictionary.set("Padding", plat::plist::Value(plat::Bytes(padding, 0x55)));
        auto bytes =
            plat::plist::write(plat::plist::Value(std::move(dictionary)), plat::plist::Format::binary);
        if (bytes && bytes->size() == size) return *bytes;
    }
    // When no padding hits the size, the test fails here and the case gets empty bytes.
    ADD_FAILURE() << "no padding gives " << size << " bytes";
    return {};
}

TEST_F(FolderGrantTest, BookmarkFilesAreReadOnlyWithOneTo65536Bytes) {
    ASSERT_TRUE(saveWallpaperFolderBookmark(*expectedWallpaperFolder(FolderKind::tahoeVideos),
                                            FolderKind::tahoeVideos)
                    .ok());
    const fs::path bookmark = bookmarkOf(FolderKind::tahoeVideos);
    struct Case {
        const char* name;
        plat::Bytes bytes;
        bool granted;
    };
    // Each case changes one thing about a valid bookmark. It can be empty, one byte over or
    // exactly at the 65,536-byte limit, not a plist at all, an XML plist, have SecurityScope
    // false, or have a path whose folder does not exist.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"65,537 bytes", paddedBookmark(videos_, 65'537), false},
        {"65,536 bytes", paddedBookmark(videos_, 65'536), true},
        {"not a property list", plat::Bytes(100, 'x'), false},
        {"XML",
         *plat::plist::write(*plat::plist::read(*encodeFolderBookmark(
                                 {kHomeDir + std::string(kTahoeVideosFolder), 1, 2, true, true})),
                             plat::plist::Format::xml),
         false},
        {"no scope", *encodeFolderBookmark({kHomeDir + std::string(kTahoeVideosFolder), 1, 2, true, false}),
         false},
        {"missing folder", *encodeFolderBookmark({kHomeDir + "Movies/Gone", 1, 2, true, true}), false},
    };
    // The same file is overwritten for every case. The size check confirms the bytes landed in
    // full before the grant is judged.
    for (const auto& c : cases) {
        writeBytes(bookmark, c.bytes);
        ASSERT_EQ(fs::file_size(bookmark), c.bytes.size()) << c.name;
        // The body's folder and hasWallpaperFolderAccess must agree, and no access may stay
        // counted after the call.
        EXPECT_EQ(folderGiven(FolderKind::tahoeVideos).has_value(), c.granted) << c.name;
        EXPECT_EQ(hasWallpaperFolderAccess(FolderKind::tahoeVideos), c.granted) << c.name;
        // An unusable bookmark is never removed.
        EXPECT_TRUE(fs::exists(bookmark)) << c.name;
        EXPECT_EQ(plat::files::accessCount(videos_), 0u) << c.name;
    }
}

TEST_F(FolderGrantTest, ALinkedBookmarkIsNoGrant) {
    ASSERT_TRUE(saveWallpaperFolderBookmark(*expectedWallpaperFolder(FolderKind::tahoeVideos),
                                            FolderKind::tahoeVideos)
                    .ok());
    const fs::path bookmark = bookmarkOf(FolderKind::tahoeVideos);
    const fs::path elsewhere = home_ / "valid.bookmark";
    // The valid bookmark is moved and reached through a symlink: the contents are fine, but the
    // link is refused and left in place.
    fs::rename(bookmark, elsewhere);
    fs::create_symlink(elsewhere, bookmark);
    EXPECT_FALSE(folderGiven(FolderKind::tahoeVideos));
    EXPECT_FALSE(hasWallpaperFolderAccess(FolderKind::tahoeVideos));
    EXPECT_TRUE(fs::is_symlink(bookmark));

    // A folder in its place is none either.
    fs::remove(bookmark);
    // A directory at the bookmark's path is not a grant either.
    fs::create_directory(bookmark);
    EXPECT_FALSE(folderGiven(FolderKind::tahoeVideos));
}

TEST_F(FolderGrantTest, ABookmarkOfAnotherFolderIsNoGrant) {
    // The user picked the parent folder earlier.
    ASSERT_TRUE(saveWallpaperFolderBookmark(Url::fromFileSystemPath(videos_.parent_path(), true),
                                            FolderKind::tahoeVideos)
                    .ok());
    // With a bookmark of the parent folder, the body still runs once with nothing, and listing the
    // videos folder inside it stays refused.
    int runs = 0;
    auto result = withWallpaperFolderAccess(FolderKind::tahoeVideos, [&](const std::optional<Url>& folder) {
        ++runs;
        EXPECT_FALSE(folder);
        return plat::Result<bool>(plat::files::directoryEntries(videos_).ok());
    });
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(*result);
    // The cache's grant does not open the videos either.
    ASSERT_TRUE(
        saveWallpaperFolderBookmark(Url::fromFileSystemPath(videos_, true), FolderKind::wallpaperCache).ok());
    EXPECT_FALSE(folderGiven(FolderKind::wallpaperCache));
}

TEST_F(FolderGrantTest, AStaleBookmarkStillGrantsAndIsRewritten) {
    ASSERT_TRUE(saveWallpaperFolderBookmark(*expectedWallpaperFolder(FolderKind::tahoeVideos),
                                            FolderKind::tahoeVideos)
                    .ok());
    const fs::path bookmark = bookmarkOf(FolderKind::tahoeVideos);
    const std::string before = fileText(bookmark);
    // The folder is made again: another inode.
    fs::rename(videos_, videos_.parent_path() / "Old Videos");
    fs::create_directory(videos_);
    std::ofstream(video_) << "again";
    struct stat st {};
    ASSERT_EQ(::stat(videos_.c_str(), &st), 0);

    // Because the path still matches, the bookmark still grants. It is rewritten with the new
    // inode and the same machine path, and keeps mode 0600.
    const auto folder = folderGiven(FolderKind::tahoeVideos);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, *expectedWallpaperFolder(FolderKind::tahoeVideos));
    const std::string after = fileText(bookmark);
    EXPECT_NE(after, before);
    auto decoded = decodeFolderBookmark(plat::asBytes(after));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->inode, static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(decoded->macPath, kHomeDir + std::string(kTahoeVideosFolder));
    EXPECT_EQ(modeOf(bookmark), 0600u);
    // No temporaries are left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(bookmark.parent_path()), fs::directory_iterator()), 1);
}

TEST(FolderBookmarkFormat, EncodesAndDecodesItsFields) {
    // The maximum 64-bit value and a path with a space and a non-ASCII letter must survive a round
    // trip unchanged.
    const FolderBookmark bookmark{"/Users/user/Library/Caches/x y/é", 0xffffffffffffffffULL, 12345, true,
                                  false};
    auto bytes = encodeFolderBookmark(bookmark);
    ASSERT_TRUE(bytes.ok());
    // Encoded bookmarks are binary property lists, recognizable by their first eight bytes.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    auto decoded = decodeFolderBookmark(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().debugDescription();
    EXPECT_EQ(*decoded, bookmark);

    // The encoder refuses relative and empty paths.
    EXPECT_FALSE(encodeFolderBookmark({"relative/path", 1, 2, true, true}).ok());
    EXPECT_FALSE(encodeFolderBookmark({"", 1, 2, true, true}).ok());

    // Each field wrong in turn.
    auto base = [] {
        // A minimal valid bookmark. The assertion after the list below proves it decodes, so each
        // failing case differs from it in one key only.
        plat::plist::Dictionary d;
        d.set("Format", plat::plist::Value(kFolderBookmarkFormat));
        d.set("Version", plat::plist::Value(kFolderBookmarkVersion));
        d.set("Path", plat::plist::Value("/Users/user"));
        d.set("Device", plat::plist::Value(std::uint64_t{1}));
        d.set("Inode", plat::plist::Value(std::uint64_t{2}));
        d.set("ReadOnly", plat::plist::Value(true));
        d.set("SecurityScope", plat::plist::Value(true));
        return d;
    };
    // Wrong values: a foreign format, Version 2, a relative path, a path with an embedded NUL, a
    // negative signed device, an inode as a string, ReadOnly as an integer and the scope as a
    // string. The explicit length 12 (6 + 1 + 5) keeps the NUL that a C-string constructor would
    // cut.
    const std::vector<std::pair<const char*, plat::plist::Value>> wrong = {
        {"Format", plat::plist::Value("com.example.other")},
        {"Version", plat::plist::Value(std::int64_t{2})},
        {"Path", plat::plist::Value("Users/user")},
        {"Path", plat::plist::Value(std::string("/Users\0/user", 12))},
        {"Device", plat::plist::Value(std::int64_t{-1})},
        {"Inode", plat::plist::Value("2")},
        {"ReadOnly", plat::plist::Value(std::int64_t{1})},
        {"SecurityScope", plat::plist::Value("yes")},
    };
    ASSERT_TRUE(
        decodeFolderBookmark(*plat::plist::write(plat::plist::Value(base()), plat::plist::Format::binary))
            .ok());
    // Every key is tested both wrong and missing. A wrong value must fail in the Cocoa domain with
    // code 259.
    for (const auto& [key, value] : wrong) {
        auto d = base();
        d.set(key, value);
        auto encoded = plat::plist::write(plat::plist::Value(d), plat::plist::Format::binary);
        ASSERT_TRUE(encoded.ok()) << key;
        auto result = decodeFolderBookmark(*encoded);
        ASSERT_FALSE(result.ok()) << key;
        EXPECT_TRUE(result.error().is(plat::kCocoaErrorDomain, 259)) << key;
        // Resetting to base before erasing makes the missing key the only difference.
        d = base();
        d.erase(key);
        EXPECT_FALSE(
            decodeFolderBookmark(*plat::plist::write(plat::plist::Value(d), plat::plist::Format::binary))
                .ok())
            << key << " missing";
    }
    // A well-formed plist whose top level is an array is refused, and so is a buffer over the size
    // limit.
    auto array = plat::plist::write(plat::plist::Value(plat::plist::Array{}), plat::plist::Format::binary);
    EXPECT_FALSE(decodeFolderBookmark(*array).ok());
    EXPECT_FALSE(decodeFolderBookmark(plat::Bytes(65'537, 0)).ok());
}

// ---- Authorization ------------------------------------------------------------

TEST(FolderPanelTexts, EveryKindInBothLanguages) {
    // Title and message differ by kind and language; the prompt and failure title are shared by
    // both kinds.
    const auto cacheEn = wallpaperFolderPanelTexts(FolderKind::wallpaperCache, PanelLanguage::english);
    EXPECT_EQ(cacheEn.title, "Allow Wallpaper Cache Access");
    EXPECT_EQ(cacheEn.message, "Confirm the com.apple.wallpaper.caches folder to read cached wallpapers.");
    const auto cacheZh = wallpaperFolderPanelTexts(FolderKind::wallpaperCache, PanelLanguage::chinese);
    EXPECT_EQ(cacheZh.title, "授权读取壁纸缓存");
    EXPECT_EQ(cacheZh.message, "确认 com.apple.wallpaper.caches 文件夹以读取壁纸缓存。");
    const auto videosEn = wallpaperFolderPanelTexts(FolderKind::tahoeVideos, PanelLanguage::english);
    EXPECT_EQ(videosEn.title, "Allow Tahoe Wallpaper Video Access");
    EXPECT_EQ(videosEn.message,
              "Confirm the Videos folder to read the Tahoe wallpaper videos downloaded by macOS.");
    const auto videosZh = wallpaperFolderPanelTexts(FolderKind::tahoeVideos, PanelLanguage::chinese);
    EXPECT_EQ(videosZh.title, "授权读取 Tahoe 壁纸视频");
    EXPECT_EQ(videosZh.message, "确认 Videos 文件夹以读取系统已下载的 Tahoe 壁纸视频。");
    for (auto kind : {FolderKind::wallpaperCache, FolderKind::tahoeVideos}) {
        EXPECT_EQ(wallpaperFolderPanelTexts(kind, PanelLanguage::english).prompt, "Allow Reading");
        EXPECT_EQ(wallpaperFolderPanelTexts(kind, PanelLanguage::chinese).prompt, "允许读取");
        EXPECT_EQ(wallpaperFolderPanelTexts(kind, PanelLanguage::english).failureTitle,
                  "Could not save wallpaper folder access");
        EXPECT_EQ(wallpaperFolderPanelTexts(kind, PanelLanguage::chinese).failureTitle,
                  "无法保存壁纸文件夹授权");
    }
}

TEST_F(FolderGrantTest, PreferredLanguageIsTheFirstOne) {
    // With no AppleLanguages set, English is used.
    EXPECT_EQ(preferredPanelLanguage(), PanelLanguage::english); // none set
    // Only the first entry decides: any zh tag gives Chinese, even zh-Hant-TW. en-CN stays English
    // although zh-Hans-CN follows it, and other languages or an empty list give English.
    const std::vector<std::pair<std::vector<std::string>, PanelLanguage>> cases = {
        {{"zh-Hant-TW", "en"}, PanelLanguage::chinese},
        {{"zh-Hans"}, PanelLanguage::chinese},
        {{"zh"}, PanelLanguage::chinese},
        {{"en-CN", "zh-Hans-CN"}, PanelLanguage::english},
        {{"fr-FR"}, PanelLanguage::english},
        {{}, PanelLanguage::english},
    };
    for (const auto& [languages, expected] : cases) {
        setLanguages(languages);
        EXPECT_EQ(preferredPanelLanguage(), expected) << (languages.empty() ? "none" : languages.front());
    }
}

TEST_F(FolderGrantTest, ConfirmingTheExpectedFolderSavesTheGrant) {
    for (auto kind : {FolderKind::wallpaperCache, FolderKind::tahoeVideos}) {
        // The recording interface scripts the panel answer and records panels, activation
        // policies, activations and alerts.
        plat::ui::RecordingUserInterface ui;
        ui.answerPanelOk(*expectedWallpaperFolder(kind));
        EXPECT_TRUE(authorizeWallpaperFolder(kind, ui));
        ASSERT_EQ(ui.panels.size(), 1u);
        const auto texts = wallpaperFolderPanelTexts(kind, PanelLanguage::english);
        const plat::ui::OpenPanelOptions& panel = ui.panels[0];
        EXPECT_EQ(panel.title, texts.title);
        EXPECT_EQ(panel.message, texts.message);
        EXPECT_EQ(panel.prompt, "Allow Reading");
        // The panel opens at the expected folder and allows choosing only a single directory, with
        // no folder creation.
        EXPECT_EQ(panel.directory, *expectedWallpaperFolder(kind));
        EXPECT_FALSE(panel.canChooseFiles);
        EXPECT_TRUE(panel.canChooseDirectories);
        EXPECT_FALSE(panel.canCreateDirectories);
        EXPECT_FALSE(panel.allowsMultipleSelection);
        // Before the panel, the activation policy is set to accessory once and the app is
        // activated once.
        EXPECT_EQ(ui.policies,
                  std::vector<plat::ui::ActivationPolicy>{plat::ui::ActivationPolicy::accessory});
        EXPECT_EQ(ui.activations, std::vector<bool>{true});
        EXPECT_TRUE(ui.alerts.empty());
        EXPECT_TRUE(hasWallpaperFolderAccess(kind));
        EXPECT_EQ(modeOf(bookmarkOf(kind)), 0600u);

        // Granted already: no panel.
        plat::ui::RecordingUserInterface again;
        // With the grant saved, authorizing succeeds without a panel or policy change.
        EXPECT_TRUE(authorizeWallpaperFolder(kind, again));
        EXPECT_TRUE(again.panels.empty());
        EXPECT_TRUE(again.policies.empty());
    }
}

TEST_F(FolderGrantTest, TheMacPathOfTheFolderIsTheSameFolder) {
    plat::ui::RecordingUserInterface ui;
    // The chosen URL is the machine path with a trailing "/./". It resolves to the same folder in
    // the machine root, so the grant is saved without an alert.
    ui.answerPanelOk(Url::fromFileSystemPath(kHomeDir + std::string(kTahoeVideosFolder) + "/./", true));
    EXPECT_TRUE(authorizeWallpaperFolder(FolderKind::tahoeVideos, ui));
    EXPECT_TRUE(ui.alerts.empty());
    EXPECT_TRUE(hasWallpaperFolderAccess(FolderKind::tahoeVideos));
}

TEST_F(FolderGrantTest, AnotherFolderShowsTheFailureAlert) {
    // A zh-Hant-TW first language makes the panel and alert Chinese. The alert pairs the failure
    // title with the kind's panel message.
    setLanguages({"zh-Hant-TW"});
    plat::ui::RecordingUserInterface ui;
    // Choosing the parent folder returns false and writes no bookmark file.
    ui.answerPanelOk(Url::fromFileSystemPath(videos_.parent_path(), true));
    EXPECT_FALSE(authorizeWallpaperFolder(FolderKind::tahoeVideos, ui));
    ASSERT_EQ(ui.panels.size(), 1u);
    EXPECT_EQ(ui.panels[0].title, "授权读取 Tahoe 壁纸视频");
    EXPECT_EQ(ui.panels[0].prompt, "允许读取");
    ASSERT_EQ(ui.alerts.size(), 1u);
    EXPECT_EQ(ui.alerts[0].messageText, "无法保存壁纸文件夹授权");
    EXPECT_EQ(ui.alerts[0].informativeText, "确认 Videos 文件夹以读取系统已下载的 Tahoe 壁纸视频。");
    EXPECT_FALSE(fs::exists(bookmarkOf(FolderKind::tahoeVideos)));
    EXPECT_FALSE(hasWallpaperFolderAccess(FolderKind::tahoeVideos));
}

TEST_F(FolderGrantTest, ASaveThatFailsShowsTheFailureAlert) {
    // en-CN picks English texts.
    setLanguages({"en-CN"});
    // A file where the bookmark folder should be.
    const fs::path bookmarks = bookmarkOf(FolderKind::wallpaperCache).parent_path();
    fs::create_directories(bookmarks.parent_path());
    // A regular file at the bookmark folder's path makes saving fail; the file is left in place.
    std::ofstream(bookmarks) << "in the way";
    plat::ui::RecordingUserInterface ui;
    ui.answerPanelOk(*expectedWallpaperFolder(FolderKind::wallpaperCache));
    EXPECT_FALSE(authorizeWallpaperFolder(FolderKind::wallpaperCache, ui));
    ASSERT_EQ(ui.alerts.size(), 1u);
    EXPECT_EQ(ui.alerts[0].messageText, "Could not save wallpaper folder access");
    EXPECT_EQ(ui.alerts[0].informativeText,
              "Confirm the com.apple.wallpaper.caches folder to read cached wallpapers.");
    EXPECT_TRUE(fs::is_regular_file(bookmarks));
}

TEST_F(FolderGrantTest, CancelOrNoSelectionAnswersFalseWithoutAlert) {
    // Cancel without a URL, cancel with the right folder, and OK with no URL. All answer false
    // with no alert and no bookmark, so cancel wins even when the right folder was chosen.
    for (auto answer : {plat::ui::OpenPanelAnswer{plat::ui::ModalResponse::cancel, {}},
                        plat::ui::OpenPanelAnswer{plat::ui::ModalResponse::cancel,
                                                  {*expectedWallpaperFolder(FolderKind::tahoeVideos)}},
                        plat::ui::OpenPanelAnswer{plat::ui::ModalResponse::ok, {}}}) {
        plat::ui::RecordingUserInterface ui;
        ui.answerPanel(answer);
        EXPECT_FALSE(authorizeWallpaperFolder(FolderKind::tahoeVideos, ui));
        EXPECT_EQ(ui.panels.size(), 1u);
        EXPECT_TRUE(ui.alerts.empty());
        EXPECT_FALSE(fs::exists(bookmarkOf(FolderKind::tahoeVideos)));
    }
}

TEST_F(FolderGrantTest, TheDefaultInterfaceAnswersFromTheMachineRoot) {
    // No script: the panel is cancelled. Each panel of the process takes the
    // next answer, so the second one takes the second.
    EXPECT_FALSE(authorizeWallpaperFolder(FolderKind::tahoeVideos));
    // Two panel answers: the first panel already ran, so the next call takes the second, OK with
    // the videos folder. The host path is percent-encoded into the file URL.
    std::ofstream(machine_.path() / "ui-script.json")
        << R"({"openPanel":[{"response":"cancel"},{"response":"ok","urls":["file://)"
        << plat::machine::percentEncodePath(videos_.string()) << R"(/"]}]})";
    EXPECT_TRUE(authorizeWallpaperFolder(FolderKind::tahoeVideos));
    EXPECT_TRUE(hasWallpaperFolderAccess(FolderKind::tahoeVideos));
    // The default interface logs each panel's title and response to ui-log.jsonl in the machine
    // root.
    const std::string log = fileText(machine_.path() / "ui-log.jsonl");
    EXPECT_NE(log.find(R"("title":"Allow Tahoe Wallpaper Video Access")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("response":"ok")"), std::string::npos) << log;
}

} // namespace
} // namespace cantovela::staging
