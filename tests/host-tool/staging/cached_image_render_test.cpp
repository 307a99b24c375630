/*
 * Tests cachedImageRender, which looks in one cache folder for a single bitmap render of a picture
 * at a requested width and height and returns its URL or nothing. Each test lays files into a
 * fresh machine root through CachedRenderTest. Render names are built as cachedRenderPrefix, then
 * a 16-character lowercase hex suffix, then .bmp. The cases cover which names count as candidates,
 * the aspect-ratio check against the bitmap's real pixels, files that are not usable regular
 * bitmaps, the folder's own type and access, sizes that must not touch the disk, and the cap on
 * listed entries.
 */
#include "host-tool/staging/cached_image_render.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/encoding.hpp"
#include "platform/files/refusal.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/graphics/png.hpp"
#include "support/bmp_writer.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using cantovela::staging::cachedImageRender;
using cantovela::staging::cachedRenderLookup;
using cantovela::staging::cachedRenderPrefix;
using cantovela::staging::Url;
using namespace cantovela::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The only suffix shape OnlyExactNamesAreCandidates accepts: sixteen characters, all lowercase
// hex.
constexpr const char* kSuffix = "0123456789abcdef";
// The picture every render is keyed to by default; the file is never created, so the lookup has to
// work from the URL alone.
const Url kPicture =
    Url::fromFileSystemPath("/Users/me/Library/Containers/com.example.photos/Beach Day.heic");

// Replaces any earlier content. An ASSERT in a void helper ends only this helper on failure, not
// the calling test.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// O_TRUNC is not passed, so an existing file keeps its bytes; used for names that must be listed
// but hold no bitmap.
void touch(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// A machine root with the agent's cache folder in it.
class CachedRenderTest : public ::testing::Test {
  protected:
    // Mirrors the agent's macOS cache path under the temporary root, so
    // FindsTheRenderOfThePictureAtItsSize can also name the folder by that macOS path.
    CachedRenderTest() {
        folder_ =
            root_ /
            "Users/me/Library/Caches/com.example.wallpaper/extension-com.apple.wallpaper.extension.image";
        fs::create_directories(folder_);
    }

    Url folderUrl() const { return Url::fromFileSystemPath(folder_, true); }
    // With the defaults this is the one name the lookup should accept for kPicture at w x h.
    std::string renderName(std::int64_t w, std::int64_t h, const std::string& suffix = kSuffix,
                           const Url& picture = kPicture) const {
        return cachedRenderPrefix(picture, w, h) + suffix + ".bmp";
    }
    // nullopt means the lookup found no single usable render for that picture and size.
    std::optional<Url> lookUp(std::int64_t w, std::int64_t h, const Url& picture = kPicture) const {
        return cachedImageRender(folderUrl(), picture, w, h);
    }

    // The simulated machine root. macOS paths given to the lookup resolve inside it, which the
    // byMacPath check relies on.
    TempMachineRoot root_{"render"};
    fs::path folder_;
};

} // namespace

// Renders at two sizes sit beside an unrelated bitmap, and each size must find only its own name.
TEST_F(CachedRenderTest, FindsTheRenderOfThePictureAtItsSize) {
    const std::string name = renderName(2880, 1800);
    writeFile(folder_ / name, solidBmp(2880, 1800));
    writeFile(folder_ / renderName(1440, 900), solidBmp(1440, 900));
    touch(folder_ / "unrelated.bmp");

    // The 1440 x 900 render shares the picture's hash, so only the size part of the prefix keeps
    // it out of this match.
    const auto found = lookUp(2880, 1800);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, folderUrl().appendingPathComponent(name));
    // The same folder named by its macOS path.
    const auto byMacPath = cachedImageRender(
        Url::fromFileSystemPath(
            "/Users/me/Library/Caches/com.example.wallpaper/extension-com.apple.wallpaper.extension.image/",
            true),
        kPicture, 2880, 1800);
    ASSERT_TRUE(byMacPath.has_value());
    EXPECT_EQ(byMacPath->lastPathComponent(), name);
    // Bound to the folder, as the stager takes it.
    EXPECT_EQ(cachedRenderLookup(folderUrl())(kPicture, 1440, 900),
              folderUrl().appendingPathComponent(renderName(1440, 900)));

    // The ratio test: a 2880 x 1800 render under a 1920 x 1080 name is not
    // that render; a shape within 0.002 of the request is.
    fs::rename(folder_ / name, folder_ / renderName(1920, 1080));
    // The file still holds 2880 x 1800 pixels, a ratio of 1.6, while 1920 / 1080 is about 1.778.
    // That is far beyond the 0.002 tolerance, so the matching name alone is not enough.
    EXPECT_FALSE(lookUp(1920, 1080).has_value());
    fs::rename(folder_ / renderName(1920, 1080), folder_ / renderName(2880, 1801));
    // 2880 / 1801 is about 1.5991, within 0.0009 of the file's 1.6, so the render is accepted even
    // though its height is off by one.
    EXPECT_TRUE(lookUp(2880, 1801).has_value());
}

// The hash input is the URL's decoded path exactly as given, including a "./" segment. A URL that
// names the same file another way gets a different prefix.
TEST_F(CachedRenderTest, ThePrefixHashesThePathAsGiven) {
    const std::string path = "/Users/me/Pictures/./Beach Day.heic";
    // %20 is decoded in path, as the next assertion checks, while the "./" segment stays.
    const Url picture = Url::parse("file:///Users/me/Pictures/./Beach%20Day.heic");
    ASSERT_EQ(picture.path, path);
    // The prefix is the lowercase hex SHA-256 of that path followed by "-640-400-0-". renderName
    // then adds the suffix and the extension.
    EXPECT_EQ(cachedRenderPrefix(picture, 640, 400), plat::sha256Hex(path).value() + "-640-400-0-");
    writeFile(folder_ / renderName(640, 400, kSuffix, picture), solidBmp(640, 400));
    EXPECT_TRUE(lookUp(640, 400, picture).has_value());
    // Not standardized: the same file by its standard path has another name.
    EXPECT_FALSE(lookUp(640, 400, picture.standardized()).has_value());
}

// Every stat, open or listing under the folder is refused with EIO. A zero or negative width or
// height must give nothing before any such call, so the refusal count stays at zero.
TEST_F(CachedRenderTest, ZeroSizesGiveNothingWithoutTouchingTheFolder) {
    writeFile(folder_ / renderName(640, 400), solidBmp(640, 400));
    plat::files::ScopedRefusal refusal(std::vector<plat::files::RefusalRule>{
        {.call = plat::files::Call::stat, .error = EIO, .under = folder_},
        {.call = plat::files::Call::open, .error = EIO, .under = folder_},
        {.call = plat::files::Call::list, .error = EIO, .under = folder_},
    });
    // Covers zero in either dimension, both zero, and a negative value in either dimension.
    for (auto [w, h] : {std::pair{0, 400}, {640, 0}, {0, 0}, {-640, 400}, {640, -400}}) {
        EXPECT_FALSE(lookUp(w, h).has_value());
        EXPECT_EQ(refusal.refusals(), 0u) << w << "x" << h;
    }
    // A valid size does reach the folder and is refused. The nonzero count shows the refusal rules
    // were live during the loop.
    EXPECT_FALSE(lookUp(640, 400).has_value());
    EXPECT_GE(refusal.refusals(), 1u);
}

// Each near-miss name is added beside the ones before it, and none may be taken as the render.
TEST_F(CachedRenderTest, OnlyExactNamesAreCandidates) {
    const std::string prefix = cachedRenderPrefix(kPicture, 640, 400);
    const std::string notCandidates[] = {
        prefix + kSuffix + ".BMP",                                 // extension in upper case
        prefix + "0123456789abcde.bmp",                            // 15 characters
        prefix + "0123456789abcdef0.bmp",                          // 17 characters
        prefix + "0123456789ABCDEF.bmp",                           // upper-case hex
        prefix + "0123456789abcdeg.bmp",                           // not hex
        prefix + kSuffix + ".bmp.tmp",                             // another extension
        cachedRenderPrefix(kPicture, 640, 401) + kSuffix + ".bmp", // another size
    };
    for (const auto& name : notCandidates) {
        SCOPED_TRACE(name);
        writeFile(folder_ / name, solidBmp(640, 400));
        EXPECT_FALSE(lookUp(640, 400).has_value()) << "taken as the render";
    }
    // Beside all of them, the one real render is found: none was a second candidate.
    writeFile(folder_ / renderName(640, 400), solidBmp(640, 400));
    // All seven near misses are still present. Finding a value here shows none of them counted as
    // a second candidate, which would have made the match ambiguous.
    EXPECT_TRUE(lookUp(640, 400).has_value());
    // A second render of the same picture and size makes the match ambiguous.
    writeFile(folder_ / renderName(640, 400, "fedcba9876543210"), solidBmp(640, 400));
    // Two exact names for one picture and size give nothing rather than a pick between them.
    EXPECT_FALSE(lookUp(640, 400).has_value());
}

// Each case puts exactly one thing under the render's exact name, and each must be refused. A
// plain good bitmap under that name is then accepted.
TEST_F(CachedRenderTest, TheCandidateMustBeAUsableBitmap) {
    const fs::path render = folder_ / renderName(640, 400);
    // A good bitmap kept outside the folder, so the symlink case fails only because the candidate
    // is a link.
    const fs::path elsewhere = root_ / "elsewhere.bmp";
    writeFile(elsewhere, solidBmp(640, 400));
    // A valid PNG of the requested size, so that case fails only on its format.
    auto png = plat::Image::make(640, 400, plat::PixelFormat::rgba8Premultiplied,
                                 std::vector<std::uint8_t>(640 * 400 * 4, 255));
    const Bytes pngData = plat::pngData(*png.value()).value();
    const Bytes good = solidBmp(640, 400);

    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"PNG data under a .bmp name", [&] { writeFile(render, pngData); }},
        {"a link to a good render", [&] { fs::create_symlink(elsewhere, render); }},
        {"a folder", [&] { fs::create_directory(render); }},
        {"an empty file", [&] { touch(render); }},
        {"pixels cut short", [&] { writeFile(render, Bytes(good.begin(), good.end() - 100)); }},
        {"an unsupported bitmap", [&] { writeFile(render, palettedBmp(640, 400)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, because an earlier case may have left a directory under this name.
        fs::remove_all(render);
        c.make();
        EXPECT_FALSE(lookUp(640, 400).has_value());
    }
    fs::remove_all(render);
    writeFile(render, good);
    EXPECT_TRUE(lookUp(640, 400).has_value());
}

// Opening a FIFO for reading can block until a writer appears. The lookup has to give nothing here
// without waiting on it.
TEST_F(CachedRenderTest, AFifoCandidateGivesNothingAtOnce) {
    ASSERT_EQ(::mkfifo((folder_ / renderName(640, 400)).c_str(), 0644), 0);
    // Run on its own thread so that a hang fails the test instead of
    // stopping the run.
    auto done = std::make_shared<std::promise<bool>>();
    // The promise is shared with the detached thread, so it stays alive even if the test stops
    // waiting after the timeout.
    auto result = done->get_future();
    std::thread([done, url = folderUrl()] {
        done->set_value(cachedImageRender(url, kPicture, 640, 400).has_value());
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited on the FIFO";
    EXPECT_FALSE(result.get());
}

// Only a real directory is searched. A symlink to the folder, a missing path, a file, and a
// non-file URL each give nothing, while the folder itself still works afterwards.
TEST_F(CachedRenderTest, TheFolderMustBeARealFolder) {
    writeFile(folder_ / renderName(640, 400), solidBmp(640, 400));
    const fs::path link = root_ / "link-to-cache";
    fs::create_directory_symlink(folder_, link);
    EXPECT_FALSE(cachedImageRender(Url::fromFileSystemPath(link, true), kPicture, 640, 400).has_value());
    EXPECT_FALSE(
        cachedImageRender(Url::fromFileSystemPath(root_ / "missing", true), kPicture, 640, 400).has_value());
    EXPECT_FALSE(
        cachedImageRender(Url::fromFileSystemPath(folder_ / renderName(640, 400)), kPicture, 640, 400)
            .has_value());
    EXPECT_FALSE(cachedImageRender(Url::parse("https://example.com/cache/"), kPicture, 640, 400).has_value());
    EXPECT_TRUE(lookUp(640, 400).has_value());
    // Renders in subfolders are not looked for.
    fs::create_directory(folder_ / "sub");
    // The lookup does not descend into subfolders, so the render one level down is not found.
    fs::rename(folder_ / renderName(640, 400), folder_ / "sub" / renderName(640, 400));
    EXPECT_FALSE(lookUp(640, 400).has_value());
}

// Once machine.json lists the Caches folder as protected, the lookup fails. It succeeds only after
// a ScopedAccess for the folder is started and while that access object lives.
TEST_F(CachedRenderTest, AProtectedFolderNeedsScopedAccess) {
    writeFile(folder_ / renderName(640, 400), solidBmp(640, 400));
    std::ofstream(root_ / "machine.json") << R"({"protectedFolders":["/Users/me/Library/Caches"]})";
    EXPECT_FALSE(lookUp(640, 400).has_value());
    auto access = plat::files::ScopedAccess::start(folder_);
    ASSERT_TRUE(access.ok());
    EXPECT_TRUE(lookUp(640, 400).has_value());
}

// The cap counts visible entries only: 19,998 numbered files, the render and a-folder make exactly
// 20,000. One more makes the lookup give nothing.
TEST_F(CachedRenderTest, AtMost20000VisibleEntriesAreListed) {
    writeFile(folder_ / renderName(640, 400), solidBmp(640, 400));
    // Hidden entries are neither candidates nor counted.
    for (int i = 0; i < 50; ++i)
        touch(folder_ / (".hidden-" + std::to_string(i)));
    // A hidden entry with a second exact render name. If hidden entries were candidates, it would
    // make the match ambiguous.
    touch(folder_ / ("." + renderName(640, 400, "fedcba9876543210")));
    for (int i = 1; i < 19'999; ++i)
        touch(folder_ / ("entry-" + std::to_string(i)));
    fs::create_directory(folder_ / "a-folder"); // folders count too
    // 20,000 visible entries.
    EXPECT_TRUE(lookUp(640, 400).has_value());
    touch(folder_ / "entry-20000");
    // The 20,001st visible entry exceeds the cap, so nothing is returned even though the render is
    // still there.
    EXPECT_FALSE(lookUp(640, 400).has_value());
}
