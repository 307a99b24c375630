#include "platform/files/lease.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/files/refusal.hpp"
#include "support/flock_holder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using files_test::writeText;
using plat::files::FileLease;
using plat::files::ScopedLeaseHook;

std::string textOf(const FileLease& lease) {
    auto contents = lease.readContents(1 << 20);
    EXPECT_TRUE(contents.ok());
    if (!contents) return {};
    return std::string(contents->bytes.begin(), contents->bytes.end());
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileLease, HoldsASharedLockOnTheOpenedFile) {
    cantovela::testing::TempDir dir("lease");
    const fs::path path = dir / "asset.png";
    writeText(path, "picture");

    int fd = -1;
    {
        auto lease = FileLease::acquire(path);
        ASSERT_TRUE(lease.ok()) << lease.error().debugDescription();
        fd = lease->descriptor();
        EXPECT_TRUE(isOpen(fd));
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(textOf(*lease), "picture");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(lease->identity().inode, st.st_ino);
        EXPECT_EQ(lease->identity().size, 7u);
        EXPECT_EQ(lease->identity().modified.nanoseconds, st.st_mtim.tv_nsec);

        // Another shared lock is fine; an exclusive one is refused while held.
        auto second = FileLease::acquire(path);
        EXPECT_TRUE(second.ok());
        const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    EXPECT_FALSE(isOpen(fd)) << "the descriptor outlived the lease";
}

TEST(FileLease, RefusesWhatIsNotARegularFileAtTheName) {
    cantovela::testing::TempDir dir("lease");
    writeText(dir / "target.png", "x");
    fs::create_symlink("target.png", dir / "link.png");
    fs::create_directory(dir / "folder");
    const struct {
        const char* name;
        fs::path path;
        std::string domain;
        std::int64_t code;
    } cases[] = {
        {"missing", dir / "missing.png", std::string(plat::kCocoaErrorDomain),
         plat::cocoa::kFileReadNoSuchFile},
        {"link to a regular file", dir / "link.png", std::string(plat::kPosixErrorDomain), ELOOP},
        {"folder", dir / "folder", std::string(plat::kPosixErrorDomain), EINVAL},
        {"character device", "/dev/null", std::string(plat::kPosixErrorDomain), EINVAL},
        {"path with a NUL naming another file",
         fs::path(dir.path().string() + "/target.png" + std::string(1, '\0') + "x"),
         std::string(plat::kPosixErrorDomain), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lease = FileLease::acquire(c.path);
        ASSERT_FALSE(lease.ok());
        EXPECT_EQ(lease.error().domain, c.domain);
        EXPECT_EQ(lease.error().code, c.code) << lease.error().debugDescription();
    }
}

TEST(FileLease, AFifoAtTheNameReturnsAtOnceWithoutALease) {
    cantovela::testing::TempDir dir("lease");
    const fs::path fifo = dir / "asset.mov";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return FileLease::acquire(fifo); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::timeout) {
        auto lease = pending.get();
        ASSERT_FALSE(lease.ok());
        EXPECT_TRUE(lease.error().is(plat::kPosixErrorDomain, EINVAL));
        return;
    }
    // Release the blocked open before failing.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    pending.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "the lease blocked on a FIFO";
}

TEST(FileLease, AnExclusiveLockInAnotherProcessRefusesTheLease) {
    cantovela::testing::TempDir dir("lease");
    const fs::path path = dir / "asset.png";
    writeText(path, "x");
    {
        cantovela::testing::FlockHolder holder(path, LOCK_EX);
        auto lease = FileLease::acquire(path);
        ASSERT_FALSE(lease.ok());
        EXPECT_TRUE(lease.error().is(plat::kPosixErrorDomain, EWOULDBLOCK));
    }
    {
        cantovela::testing::FlockHolder holder(path, LOCK_SH);
        EXPECT_TRUE(FileLease::acquire(path).ok());
    }
    EXPECT_TRUE(FileLease::acquire(path).ok());
}

TEST(FileLease, AFileSwappedInBetweenOpenAndCheckGivesNoLease) {
    cantovela::testing::TempDir dir("lease");
    const fs::path path = dir / "asset.png";
    writeText(dir / "other.png", "other");
    fs::create_symlink("other.png", dir / "link.png");

    const struct {
        const char* name;
        std::function<void()> swap;
        std::int64_t code;
    } cases[] = {
        {"file moved over it", [&] { fs::rename(dir / "other.png", path); }, ESTALE},
        {"link moved over it", [&] { fs::rename(dir / "link.png", path); }, ESTALE},
        {"removed", [&] { fs::remove(path); }, ENOENT},
        {"untouched", [] {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        writeText(path, "leased");
        if (!fs::exists(dir / "other.png")) writeText(dir / "other.png", "other");
        if (!fs::is_symlink(dir / "link.png")) fs::create_symlink("other.png", dir / "link.png");
        int hookCalls = 0;
        std::optional<FileLease> lease;
        {
            ScopedLeaseHook hook([&](const fs::path& p) {
                EXPECT_EQ(p, path);
                ++hookCalls;
                c.swap();
            });
            auto taken = FileLease::acquire(path);
            ASSERT_EQ(taken.ok(), c.code == 0) << (taken.ok() ? "" : taken.error().debugDescription());
            if (taken.ok()) {
                lease.emplace(std::move(*taken));
            } else {
                EXPECT_EQ(taken.error().root().code, c.code) << taken.error().debugDescription();
            }
        }
        EXPECT_EQ(hookCalls, 1);
        if (lease) {
            EXPECT_EQ(textOf(*lease), "leased");
        }
    }
}

TEST(FileLease, ASwapAfterTheLeaseKeepsReadingTheLeasedFile) {
    cantovela::testing::TempDir dir("lease");
    const fs::path path = dir / "asset.png";
    writeText(path, "leased file");
    auto lease = FileLease::acquire(path);
    ASSERT_TRUE(lease.ok());
    writeText(dir / "new.png", "a newer file of another size");
    fs::rename(dir / "new.png", path);
    EXPECT_EQ(textOf(*lease), "leased file");
    std::uint8_t buffer[6] = {};
    auto n = lease->readAt(7, buffer);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buffer, buffer + *n), "file");
    auto now = lease->currentIdentity();
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(*now, lease->identity());
}

TEST(FileLease, ReadContentsIsBoundedAndSeesChanges) {
    cantovela::testing::TempDir dir("lease");
    const fs::path path = dir / "asset.png";
    writeText(path, std::string(100, 'a'));
    auto lease = FileLease::acquire(path);
    ASSERT_TRUE(lease.ok());

    auto capped = lease->readContents(99);
    ASSERT_FALSE(capped.ok());
    EXPECT_TRUE(capped.error().is(plat::kPosixErrorDomain, EFBIG));
    auto exact = lease->readContents(100);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->bytes.size(), 100u);
    EXPECT_EQ(exact->identity, lease->identity());

    // Rewritten in place: the identity moves with it.
    writeText(path, "short");
    auto rewritten = lease->readContents(100);
    ASSERT_TRUE(rewritten.ok());
    EXPECT_EQ(std::string(rewritten->bytes.begin(), rewritten->bytes.end()), "short");
    EXPECT_EQ(rewritten->identity.size, 5u);

    // A refused read fails the call.
    plat::files::ScopedRefusal refusal(plat::files::RefusalRule{plat::files::Call::read, EIO});
    auto refused = lease->readContents(100);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(plat::kPosixErrorDomain, EIO));
}

TEST(FileLease, AnEmptyFileHasEmptyContents) {
    cantovela::testing::TempDir dir("lease");
    writeText(dir / "empty", "");
    auto lease = FileLease::acquire(dir / "empty");
    ASSERT_TRUE(lease.ok());
    auto contents = lease->readContents(10);
    ASSERT_TRUE(contents.ok());
    EXPECT_TRUE(contents->bytes.empty());
}

} // namespace
