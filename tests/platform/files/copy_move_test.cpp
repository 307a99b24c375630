#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/files.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/refusal.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace files_test;
namespace pf = plat::files;
using cantovela::testing::TempDir;

std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

void setTimes(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// ---- copyItem -------------------------------------------------------------------

TEST(CopyItem, CopiesContentModeAndTime) {
    TempDir dir("files-copy");
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5 << 20} + 3}) {
        SCOPED_TRACE(size);
        const std::string content = patterned(size);
        writeText(dir / "src", content);
        ::chmod((dir / "src").c_str(), 0640);
        setTimes(dir / "src", 1700000000, 123456789);
        ASSERT_TRUE(succeeded(pf::copyItem(dir / "src", dir / "dst")));
        EXPECT_EQ(readText(dir / "dst"), content);
        EXPECT_EQ(modeOf(dir / "dst"), 0640u);
        auto a = pf::attributes(dir / "dst", pf::Links::noFollow);
        ASSERT_TRUE(succeeded(a));
        EXPECT_EQ(a->modified, (pf::FileTime{1700000000, 123456789}));
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"dst", "src"}));
        fs::remove(dir / "dst");
    }
    ASSERT_TRUE(succeeded(pf::copyItem(dir / "src", dir / "private", {.mode = 0600})));
    EXPECT_EQ(modeOf(dir / "private"), 0600u);
}

TEST(CopyItem, NeverReplaces) {
    TempDir dir("files-copy");
    writeText(dir / "src", "new");
    writeText(dir / "file", "old");
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    for (const char* name : {"file", "dangling", "folder"}) {
        SCOPED_TRACE(name);
        auto r = pf::copyItem(dir / "src", dir / name);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isCocoa(r.error(), plat::cocoa::kFileWriteFileExists, EEXIST));
    }
    EXPECT_EQ(readText(dir / "file"), "old");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"dangling", "file", "folder", "src"}));
}

TEST(CopyItem, SourcesOtherThanFiles) {
    TempDir dir("files-copy");
    // A link is copied as a link with the same target text.
    fs::create_symlink("../elsewhere/target", dir / "link");
    ASSERT_TRUE(succeeded(pf::copyItem(dir / "link", dir / "copy")));
    EXPECT_EQ(fs::read_symlink(dir / "copy"), "../elsewhere/target");

    auto missing = pf::copyItem(dir / "missing", dir / "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileReadNoSuchFile, ENOENT));

    fs::create_directory(dir / "folder");
    auto folder = pf::copyItem(dir / "folder", dir / "x");
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(isPosix(folder.error(), EISDIR));

    // A FIFO is refused at once, never opened (opening would block).
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = std::async(std::launch::async, [&] { return pf::copyItem(dir / "fifo", dir / "x"); });
    ASSERT_EQ(fifo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = fifo.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isPosix(r.error(), EINVAL));
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(CopyItem, RefusalsLeaveNoDestinationAndNoTemporary) {
    TempDir dir("files-copy");
    fs::create_directory(dir / "out");
    writeText(dir / "src", patterned(3 << 20));
    struct Row {
        const char* name;
        pf::RefusalRule rule;
    } rows[] = {
        {"ENOSPC partway", {.call = pf::Call::write, .error = ENOSPC, .afterBytes = 1 << 20}},
        {"EACCES on create", {.call = pf::Call::create, .error = EACCES}},
        {"EIO on fsync", {.call = pf::Call::sync, .error = EIO}},
        {"EIO on setting the size", {.call = pf::Call::truncate, .error = EIO}},
        {"EPERM on times", {.call = pf::Call::setTimes, .error = EPERM}},
        {"EIO on placing", {.call = pf::Call::rename, .error = EIO}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        r.rule.under = dir / "out";
        pf::ScopedRefusal refusal(r.rule);
        auto result = pf::copyItem(dir / "src", dir / "out/dst");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().root().code, r.rule.error) << result.error().debugDescription();
        EXPECT_TRUE(fs::is_empty(dir / "out"));
    }
}

TEST(CopyItem, FallsBackToReadAndWriteWhereCopyRangeIsUnsupported) {
    TempDir dir("files-copy");
    const std::string content = patterned((2 << 20) + 17);
    writeText(dir / "src", content);
    for (int err : {ENOSYS, EXDEV, EOPNOTSUPP, EINVAL}) {
        SCOPED_TRACE(err);
        // The first data call is copy_file_range; refuse it once.
        pf::ScopedRefusal refusal({.call = pf::Call::write, .error = err, .times = 1, .under = dir / "dst"});
        ASSERT_TRUE(succeeded(pf::copyItem(dir / "src", dir / "dst")));
        EXPECT_EQ(refusal.refusals(), 1u);
        EXPECT_EQ(readText(dir / "dst"), content);
        fs::remove(dir / "dst");
    }
}

TEST(CopyItem, CopiesSparseFilesOver4GiBCheaply) {
    TempDir dir("files-copy");
    constexpr off_t kSize = (off_t{4} << 30) + (off_t{3} << 20) + 5;
    {
        plat::UniqueFd fd(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd.get(), "past 4 GiB", 10, (off_t{4} << 30) + 100), 10);
        ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
        // Without hole support the copy would write 4 GiB: not for a unit test.
        if (::lseek(fd.get(), 0, SEEK_HOLE) >= kSize) GTEST_SKIP() << "no hole support here";
    }
    ASSERT_TRUE(succeeded(pf::copyItem(dir / "big", dir / "copy")));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    EXPECT_LT(st.st_blocks * 512, 64 << 20); // holes stayed holes
    plat::UniqueFd fd(::open((dir / "copy").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[16] = {};
    ASSERT_EQ(::pread(fd.get(), buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "head");
    ASSERT_EQ(::pread(fd.get(), buffer, 12, (off_t{4} << 30) + 99), 12);
    EXPECT_EQ(std::string(buffer, 12), std::string("\0past 4 GiB\0", 12));
    ASSERT_EQ(::pread(fd.get(), buffer, 8, kSize - 8), 8);
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
}

TEST(CopyFileContents, StopsWhereTheSourceEnds) {
    TempDir dir("files-copy");
    writeText(dir / "src", "0123456789");
    plat::UniqueFd from(::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    plat::UniqueFd to(::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    auto copied = pf::copyFileContents(from.get(), to.get(), 4);
    ASSERT_TRUE(succeeded(copied));
    EXPECT_EQ(*copied, 4u);
    EXPECT_EQ(readText(dir / "dst"), "0123");
    copied = pf::copyFileContents(from.get(), to.get(), 1000);
    ASSERT_TRUE(succeeded(copied));
    EXPECT_EQ(*copied, 10u);
    EXPECT_EQ(readText(dir / "dst"), "0123456789");
}

// ---- moveItem -------------------------------------------------------------------

// With renameat2's flag, and where the file system refuses the flag (EINVAL)
// so that link and unlink, or for a folder mkdir and rename, take over.
TEST(MoveItem, MovesFilesFoldersAndLinksWithoutReplacing) {
    TempDir dir("files-move");
    writeText(dir / "file", "file");
    fs::create_directories(dir / "folder/sub");
    writeText(dir / "folder/sub/x", "x");
    fs::create_symlink("file", dir / "link");
    auto flagRefused = [&](std::initializer_list<const char*> sources) {
        std::vector<pf::RefusalRule> rules;
        for (const char* source : sources)
            rules.push_back({.call = pf::Call::rename, .error = EINVAL, .times = 1, .under = dir / source});
        return rules;
    };
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback" : "renameat2");
        std::optional<pf::ScopedRefusal> refusal;
        if (fallback) refusal.emplace(flagRefused({"file", "folder", "link"}));
        ASSERT_TRUE(succeeded(pf::moveItem(dir / "file", dir / "file2")));
        ASSERT_TRUE(succeeded(pf::moveItem(dir / "folder", dir / "folder2")));
        ASSERT_TRUE(succeeded(pf::moveItem(dir / "link", dir / "link2")));
        EXPECT_EQ(readText(dir / "file2"), "file");
        EXPECT_EQ(readText(dir / "folder2/sub/x"), "x");
        EXPECT_EQ(fs::read_symlink(dir / "link2"), "file");
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"file2", "folder2", "link2"}));
        if (refusal) {
            EXPECT_EQ(refusal->refusals(), 3u);
        }
        fs::rename(dir / "file2", dir / "file");
        fs::rename(dir / "folder2", dir / "folder");
        fs::rename(dir / "link2", dir / "link");
    }
    writeText(dir / "other", "other");
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback" : "renameat2");
        std::optional<pf::ScopedRefusal> refusal;
        if (fallback) refusal.emplace(flagRefused({"file", "folder", "other", "link"}));
        for (auto [from, to] :
             {std::pair{"file", "other"}, {"folder", "other"}, {"other", "folder"}, {"link", "file"}}) {
            SCOPED_TRACE(std::string(from) + " -> " + to);
            auto r = pf::moveItem(dir / from, dir / to);
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(isCocoa(r.error(), plat::cocoa::kFileWriteFileExists, EEXIST));
        }
        if (refusal) {
            EXPECT_EQ(refusal->refusals(), 4u);
        }
        EXPECT_EQ(readText(dir / "other"), "other");
        EXPECT_EQ(readText(dir / "file"), "file");
        EXPECT_EQ(readText(dir / "folder/sub/x"), "x");
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"file", "folder", "link", "other"}));
    }
    auto missing = pf::moveItem(dir / "missing", dir / "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileNoSuchFile, ENOENT));
}

TEST(MoveItem, AcrossDevicesCopiesThenRemoves) {
    TempDir dir("files-move");
    const std::string content = patterned(1 << 20);
    writeText(dir / "file", content);
    ::chmod((dir / "file").c_str(), 0604);
    {
        pf::ScopedRefusal exdev({.call = pf::Call::rename, .error = EXDEV, .under = dir / "file"});
        ASSERT_TRUE(succeeded(pf::moveItem(dir / "file", dir / "moved")));
        EXPECT_EQ(exdev.refusals(), 1u);
    }
    EXPECT_FALSE(fs::exists(dir / "file"));
    EXPECT_EQ(readText(dir / "moved"), content);
    EXPECT_EQ(modeOf(dir / "moved"), 0604u);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"moved"});

    // The source cannot be removed: the copy goes again and the source stays.
    {
        pf::ScopedRefusal exdev({{.call = pf::Call::rename, .error = EXDEV, .under = dir / "moved"},
                                 {.call = pf::Call::unlink, .error = EACCES, .under = dir / "moved"}});
        auto r = pf::moveItem(dir / "moved", dir / "again");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isCocoa(r.error(), plat::cocoa::kFileWriteNoPermission, EACCES));
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"moved"});

    // A folder is not copied across devices.
    fs::create_directory(dir / "folder");
    {
        pf::ScopedRefusal exdev({.call = pf::Call::rename, .error = EXDEV});
        auto r = pf::moveItem(dir / "folder", dir / "folder2");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isPosix(r.error(), EXDEV));
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_FALSE(fs::exists(dir / "folder2"));
}

// ---- removeItem -----------------------------------------------------------------

TEST(RemoveItem, NeverFollowsLinks) {
    TempDir outside("files-outside");
    writeText(outside / "precious", "keep");
    TempDir dir("files-remove");
    fs::create_directories(dir / "tree/a/b");
    writeText(dir / "tree/a/b/file", "x");
    writeText(dir / "tree/.hidden", "x");
    fs::create_directory_symlink(outside.path(), dir / "tree/a/to-outside");
    fs::create_symlink(outside / "precious", dir / "tree/a/b/to-file");
    fs::create_directory_symlink(outside.path(), dir / "link-to-outside");

    ASSERT_TRUE(succeeded(pf::removeItem(dir / "link-to-outside")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-outside")));
    ASSERT_TRUE(succeeded(pf::removeItem(dir / "tree")));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(readText(outside / "precious"), "keep");
    EXPECT_EQ(namesIn(outside.path()), std::set<std::string>{"precious"});

    auto missing = pf::removeItem(dir / "tree");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileNoSuchFile, ENOENT));
}

TEST(RemoveItem, LargeAndDeepTrees) {
    TempDir dir("files-remove");
    // More entries than one batch of the walk.
    fs::create_directory(dir / "wide");
    for (int i = 0; i < 5000; ++i)
        writeText(dir / "wide" / std::to_string(i), "");
    ASSERT_TRUE(succeeded(pf::removeItem(dir / "wide")));
    EXPECT_FALSE(fs::exists(dir / "wide"));

    // A chain as deep as allowed goes; one level more fails and stays.
    auto chain = [&](std::size_t levels) {
        fs::path p = dir / "deep";
        for (std::size_t i = 1; i < levels; ++i)
            p /= "d";
        fs::create_directories(p);
    };
    chain(pf::kMaxFolderDepth);
    ASSERT_TRUE(succeeded(pf::removeItem(dir / "deep")));
    chain(pf::kMaxFolderDepth + 1);
    auto r = pf::removeItem(dir / "deep");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isPosix(r.error(), ENAMETOOLONG));
    EXPECT_TRUE(fs::exists(dir / "deep"));
    fs::remove_all(dir / "deep");
}

TEST(RemoveItem, StopsAtTheFirstFailure) {
    TempDir dir("files-remove");
    fs::create_directories(dir / "tree/sub");
    writeText(dir / "tree/sub/locked", "x");
    writeText(dir / "tree/free", "x");
    pf::ScopedRefusal refusal({.call = pf::Call::unlink, .error = EACCES, .under = dir / "tree/sub/locked"});
    auto r = pf::removeItem(dir / "tree");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isCocoa(r.error(), plat::cocoa::kFileWriteNoPermission, EACCES));
    EXPECT_EQ(r.error().filePath, (dir / "tree/sub/locked").string());
    EXPECT_TRUE(fs::exists(dir / "tree/sub/locked"));
}

// ---- removeItemsIn --------------------------------------------------------------

// The chosen items of a folder opened without following a link at it: links
// inside go as links, folders with their content, a failing item does not
// stop the rest; a link at the folder itself is never opened.
TEST(RemoveItemsIn, RemovesChosenItemsOfAFolderOpenedWithoutFollowing) {
    TempDir outside("files-outside");
    writeText(outside / "precious", "keep");
    fs::create_directory(outside / "sub");
    TempDir dir("files-prune");
    const fs::path folder = dir / "folder";
    fs::create_directories(folder / "tree/a");
    writeText(folder / "tree/a/file", "x");
    writeText(folder / "stray", "x");
    writeText(folder / "locked", "x");
    writeText(folder / "kept", "x");
    fs::create_symlink(outside / "precious", folder / "to-file");
    fs::create_directory_symlink(outside / "sub", folder / "to-folder");

    fs::create_directory_symlink(outside.path(), dir / "link");
    for (const fs::path& notAFolder : {dir / "link", folder / "stray"}) {
        auto opened = pf::openFolderNoFollow(notAFolder);
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(isPosix(opened.error(), ENOTDIR)) << notAFolder;
    }

    auto opened = pf::openFolderNoFollow(folder);
    ASSERT_TRUE(succeeded(opened));
    pf::ScopedRefusal refusal({.call = pf::Call::unlink, .error = EACCES, .under = folder / "locked"});
    auto removed =
        pf::removeItemsIn(opened->get(), folder, [](const std::string& name) { return name != "kept"; });
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(isCocoa(removed.error(), plat::cocoa::kFileWriteNoPermission, EACCES));
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"kept", "locked"}));
    EXPECT_EQ(namesIn(outside.path()), (std::set<std::string>{"precious", "sub"}));
    EXPECT_EQ(readText(outside / "precious"), "keep");
}

// ---- createDirectory ------------------------------------------------------------

TEST(CreateDirectory, MakesIntermediatesWithTheMode) {
    TempDir dir("files-mkdir");
    ScopedUmask umask(077);
    fs::create_directory(dir / "existing");
    ::chmod((dir / "existing").c_str(), 0751);
    ASSERT_TRUE(succeeded(pf::createDirectory(dir / "existing/a/b/c/", {.mode = 0755})));
    for (const char* p : {"existing/a", "existing/a/b", "existing/a/b/c"})
        EXPECT_EQ(modeOf(dir / p), 0755u) << p;
    EXPECT_EQ(modeOf(dir / "existing"), 0751u); // untouched
    // Again: nothing to do.
    ASSERT_TRUE(succeeded(pf::createDirectory(dir / "existing/a/b/c", {.mode = 0700})));
    EXPECT_EQ(modeOf(dir / "existing/a/b/c"), 0755u);
    // Through a link to a folder.
    fs::create_directory_symlink("existing", dir / "link");
    ASSERT_TRUE(succeeded(pf::createDirectory(dir / "link/x", {.mode = 0700})));
    EXPECT_EQ(modeOf(dir / "existing/x"), 0700u);
}

TEST(CreateDirectory, Failures) {
    TempDir dir("files-mkdir");
    writeText(dir / "file", "x");
    fs::create_directory(dir / "folder");
    struct Row {
        const char* path;
        bool intermediates;
        std::int64_t code; // Cocoa, or -1 for POSIX only
        int posix;
    } rows[] = {
        {"file", true, plat::cocoa::kFileWriteFileExists, EEXIST},
        {"file", false, plat::cocoa::kFileWriteFileExists, EEXIST},
        {"folder", false, plat::cocoa::kFileWriteFileExists, EEXIST},
        {"file/sub", true, -1, ENOTDIR},
        {"missing/sub", false, plat::cocoa::kFileNoSuchFile, ENOENT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        auto result = pf::createDirectory(dir / r.path, {.intermediates = r.intermediates});
        ASSERT_FALSE(result.ok());
        if (r.code < 0)
            EXPECT_TRUE(isPosix(result.error(), r.posix));
        else
            EXPECT_TRUE(isCocoa(result.error(), r.code, r.posix));
    }
    pf::ScopedRefusal refusal({.call = pf::Call::makeDirectory, .error = EACCES, .under = dir / "a/b"});
    auto refused = pf::createDirectory(dir / "a/b/c");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(isCocoa(refused.error(), plat::cocoa::kFileWriteNoPermission, EACCES));
    EXPECT_TRUE(fs::is_directory(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "a/b"));
}

} // namespace
