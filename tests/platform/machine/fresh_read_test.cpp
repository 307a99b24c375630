// machine.json is read afresh on every call: a stat each time, a new parse
// only when the file's identity (device, inode, size, nanosecond
// modification time) changed or it was modified too recently to trust.

#include "platform/machine/machine.hpp"
#include "platform/machine/snapshot.hpp"

#include <atomic>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pm = plat::machine;
namespace fs = std::filesystem;

namespace {

struct timespec pastTime(long nanoseconds = 0) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {now.tv_sec - 100, nanoseconds};
}

void setModified(const fs::path& p, struct timespec t) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct timespec modifiedOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
}

ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

// Rewrites the file in place: same inode.
void overwrite(const fs::path& p, const std::string& text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string versionText() {
    auto v = pm::osVersion();
    return v ? v->string() : "error";
}

class FreshReadTest : public ::testing::Test {
  protected:
    fs::path file() const { return root_ / "machine.json"; }

    cantovela::testing::TempMachineRoot machine_{"fresh"};
    const fs::path& root_ = machine_.path();
};

} // namespace

TEST_F(FreshReadTest, UnchangedFileIsParsedOnce) {
    std::ofstream(file()) << R"({"osVersion":"14.0.0"})";
    setModified(file(), pastTime());
    EXPECT_EQ(versionText(), "14.0.0");
    const auto parses = pm::detail::parseCountForTesting();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(versionText(), "14.0.0");
        EXPECT_TRUE(pm::displays().ok());
        EXPECT_TRUE(pm::description().ok());
    }
    EXPECT_EQ(pm::detail::parseCountForTesting(), parses);
}

TEST_F(FreshReadTest, RewriteInPlaceWithSameSizeIsSeenByItsNewTime) {
    std::ofstream(file()) << R"({"osVersion":"14.0.0"})";
    const auto t = pastTime(0);
    setModified(file(), t);
    const auto inode = inodeOf(file());
    EXPECT_EQ(versionText(), "14.0.0");
    const auto parses = pm::detail::parseCountForTesting();

    overwrite(file(), R"({"osVersion":"14.1.0"})");
    setModified(file(), {t.tv_sec, 1}); // one nanosecond later
    ASSERT_EQ(inodeOf(file()), inode);
    EXPECT_EQ(versionText(), "14.1.0");
    EXPECT_EQ(pm::detail::parseCountForTesting(), parses + 1);
    EXPECT_EQ(versionText(), "14.1.0");
    EXPECT_EQ(pm::detail::parseCountForTesting(), parses + 1);
}

TEST_F(FreshReadTest, ReplacementByRenameIsSeenWithSameSizeAndTime) {
    std::ofstream(file()) << R"({"osVersion":"14.0.0"})";
    setModified(file(), pastTime(123456789));
    EXPECT_EQ(versionText(), "14.0.0");

    const fs::path next = root_ / "machine.json.next";
    std::ofstream(next) << R"({"osVersion":"14.2.0"})";
    setModified(next, modifiedOf(file()));
    fs::rename(next, file());
    EXPECT_EQ(versionText(), "14.2.0");
}

TEST_F(FreshReadTest, RecentlyModifiedFileIsReadAgain) {
    // Written just now: a second write within the same timestamp tick could
    // leave size and time alike, so each call reads it again.
    std::ofstream(file()) << R"({"osVersion":"14.0.0"})";
    EXPECT_EQ(versionText(), "14.0.0");
    auto parses = pm::detail::parseCountForTesting();
    overwrite(file(), R"({"osVersion":"14.3.0"})");
    EXPECT_EQ(versionText(), "14.3.0");
    EXPECT_GT(pm::detail::parseCountForTesting(), parses);

    setModified(file(), pastTime());
    EXPECT_EQ(versionText(), "14.3.0");
    parses = pm::detail::parseCountForTesting();
    EXPECT_EQ(versionText(), "14.3.0");
    EXPECT_EQ(pm::detail::parseCountForTesting(), parses);
}

TEST_F(FreshReadTest, CreationRemovalAndBrokenFilesAreSeen) {
    EXPECT_EQ(versionText(), "15.0.0");
    std::ofstream(file()) << R"({"osVersion":"13.0"})";
    EXPECT_EQ(versionText(), "13.0.0");
    fs::remove(file());
    EXPECT_EQ(versionText(), "15.0.0");
    std::ofstream(file()) << R"({"osVersion":)";
    EXPECT_EQ(versionText(), "error");
    auto d = pm::description();
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().is(pm::kErrorDomain, static_cast<std::int64_t>(pm::ErrorCode::invalidDescription)));
    std::ofstream(file()) << R"({"osVersion":"12.1"})";
    EXPECT_EQ(versionText(), "12.1.0");
}

TEST_F(FreshReadTest, EachRootHasItsOwnDescription) {
    cantovela::testing::TempDir other("fresh-other");
    std::ofstream(file()) << R"({"osVersion":"14.0.0"})";
    std::ofstream(other / "machine.json") << R"({"osVersion":"13.0.0"})";
    setModified(file(), pastTime());
    setModified(other / "machine.json", pastTime());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(versionText(), "14.0.0");
        cantovela::testing::ScopedEnv env("MACHINE_ROOT", other.path().c_str());
        EXPECT_EQ(versionText(), "13.0.0");
    }
    cantovela::testing::ScopedEnv none("MACHINE_ROOT", nullptr);
    EXPECT_EQ(versionText(), "15.0.0");
}

TEST_F(FreshReadTest, ConcurrentReadersSeeWholeDescriptions) {
    const std::string one = R"({"displays":[{"id":1}]})";
    const std::string two = R"({"displays":[{"id":1},{"id":2}]})";
    std::ofstream(file()) << one;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto list = pm::displays();
                if (!list || (list->size() != 1 && list->size() != 2)) ++bad;
            }
        });
    for (int i = 0; i < 300; ++i) {
        const fs::path next = root_ / ("machine.json." + std::to_string(i));
        std::ofstream(next) << (i % 2 ? one : two);
        fs::rename(next, file());
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    auto last = pm::displays();
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->size(), 1u);
}
