#include <cerrno>
#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/files.hpp"
#include "platform/files/refusal.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace files_test;
namespace pf = plat::files;
using cantovela::testing::TempDir;

TEST(FileAttributes, OfEachKindFollowingOrNot) {
    TempDir dir("files-attrs");
    writeText(dir / "file", "12345");
    ::chmod((dir / "file").c_str(), 0641);
    const struct timespec times[2] = {{1, 0}, {1700000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink("file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    auto file = pf::attributes(dir / "file", pf::Links::noFollow);
    ASSERT_TRUE(succeeded(file));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
    EXPECT_EQ(file->type, pf::FileType::regular);
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->mode, 0641u);
    EXPECT_EQ(file->modified, (pf::FileTime{1700000000, 987654321}));
    EXPECT_DOUBLE_EQ(file->modified.secondsSince1970(), 1700000000.987654321);
    EXPECT_EQ(file->device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(file->inode, static_cast<std::uint64_t>(st.st_ino));

    auto followed = pf::attributes(dir / "link", pf::Links::follow);
    ASSERT_TRUE(succeeded(followed));
    EXPECT_EQ(*followed, *file);
    auto link = pf::attributes(dir / "link", pf::Links::noFollow);
    ASSERT_TRUE(succeeded(link));
    EXPECT_EQ(link->type, pf::FileType::symlink);
    EXPECT_EQ(link->size, 4u); // "file"
    EXPECT_NE(link->inode, file->inode);

    EXPECT_EQ(pf::attributes(dir / "folder", pf::Links::noFollow)->type, pf::FileType::folder);
    EXPECT_EQ(pf::attributes(dir / "fifo", pf::Links::noFollow)->type, pf::FileType::other);

    plat::UniqueFd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    auto ofFd = pf::attributesOf(fd.get());
    ASSERT_TRUE(succeeded(ofFd));
    EXPECT_EQ(*ofFd, *file);

    auto missing = pf::attributes(dir / "missing", pf::Links::follow);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileReadNoSuchFile, ENOENT));

    // Existence: a dangling link exists as a link only.
    fs::create_symlink("nowhere", dir / "dangling");
    EXPECT_TRUE(pf::exists(dir / "dangling", pf::Links::noFollow));
    EXPECT_FALSE(pf::exists(dir / "dangling", pf::Links::follow));
    EXPECT_TRUE(pf::exists(dir / "link", pf::Links::follow));
    EXPECT_FALSE(pf::exists(dir / "missing", pf::Links::noFollow));
}

TEST(Sha256OfFile, MatchesTheDigestOfTheBytes) {
    TempDir dir("files-sha");
    struct Row {
        std::string content;
        const char* hex; // known digest, or nullptr to compare with plat::sha256
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Several read chunks, not a multiple of any.
        {std::string((3 << 20) + 11, 'q'), nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.content.size());
        writeText(dir / "f", r.content);
        auto hex = pf::sha256HexOfFile(dir / "f");
        ASSERT_TRUE(succeeded(hex));
        EXPECT_EQ(*hex, r.hex ? std::string(r.hex) : *plat::sha256Hex(r.content));
        auto digest = pf::sha256OfFile(dir / "f");
        ASSERT_TRUE(succeeded(digest));
        EXPECT_EQ(plat::hexEncode(*digest), *hex);
    }
}

TEST(Sha256OfFile, Failures) {
    TempDir dir("files-sha");
    auto missing = pf::sha256OfFile(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isCocoa(missing.error(), plat::cocoa::kFileReadNoSuchFile, ENOENT));

    auto folder = pf::sha256OfFile(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(isPosix(folder.error(), EINVAL));

    // A FIFO with no writer: refused at once, never read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = std::async(std::launch::async, [&] { return pf::sha256OfFile(dir / "fifo"); });
    ASSERT_EQ(fifo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = fifo.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isPosix(r.error(), EINVAL));

    writeText(dir / "f", std::string(4 << 20, 'x'));
    pf::ScopedRefusal refusal({.call = pf::Call::read, .error = EIO, .afterCalls = 2, .under = dir / "f"});
    auto failed = pf::sha256OfFile(dir / "f");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(isPosix(failed.error(), EIO));
    EXPECT_EQ(refusal.refusals(), 1u);
}

} // namespace
