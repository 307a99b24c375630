/*
 * Tests the bounded readers: readFile and readFileBytes for regular files, readAll for descriptors
 * of unknown length such as pipes and /proc files, and readExactlyAt for positioned reads.
 * Size-limited reads fail with POSIX EFBIG past their limit, a missing file gives a Cocoa read
 * error with ENOENT at its root, and non-regular files are refused with EINVAL.
 */
#include "platform/core/file_io.hpp"

#include <cerrno>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

// Binary mode keeps NUL bytes and every char value unchanged.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Looks at the innermost error, since a file error may hold the POSIX one beneath a Cocoa one.
bool hasPosixRoot(const plat::Error& error, int err) {
    return error.root().is(plat::kPosixErrorDomain, err);
}

TEST(ReadFile, ReadsUpToTheLimitAndRefusesMore) {
    cantovela::testing::TempDir dir("file-io");
    struct Row {
        std::size_t size;
        std::size_t limit;
        bool fits;
    } rows[] = {
        {0, 0, true},       {1, 0, false},       {10, 10, true},         {11, 10, false},
        {5000, 5000, true}, {5001, 5000, false}, {70000, 1 << 20, true}, {70000, 69999, false},
    };
    // Each limit is tried at the exact size, which must fit, and one byte past it, which must
    // fail; a limit of 0 still reads an empty file.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes, limit " + std::to_string(r.limit));
        std::string content(r.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7);
        write(dir / "f", content);
        auto text = plat::readFile(dir / "f", r.limit);
        auto bytes = plat::readFileBytes(dir / "f", r.limit);
        if (r.fits) {
            ASSERT_TRUE(text.ok()) << text.error().debugDescription();
            EXPECT_EQ(*text, content);
            ASSERT_TRUE(bytes.ok());
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
        } else {
            ASSERT_FALSE(text.ok());
            EXPECT_TRUE(text.error().is(plat::kPosixErrorDomain, EFBIG));
            EXPECT_FALSE(bytes.ok());
        }
    }
}

TEST(ReadFile, MissingFilesAndOtherKindsAreErrors) {
    cantovela::testing::TempDir dir("file-io");
    auto missing = plat::readFile(dir / "missing", 100);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile));
    EXPECT_TRUE(hasPosixRoot(missing.error(), ENOENT));

    auto folder = plat::readFile(dir.path(), 100);
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(folder.error().is(plat::kPosixErrorDomain, EINVAL));

    // A FIFO with no writer must not block the read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = plat::readFile(dir / "fifo", 100);
    ASSERT_FALSE(fifo.ok());
    EXPECT_TRUE(fifo.error().is(plat::kPosixErrorDomain, EINVAL));
}

// Streams of unknown length (pipes, /proc files) are read to their end and
// cut off past the limit.
TEST(ReadAll, StreamsAreBoundedWhileReading) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{100'000}}) {
        // Each size is read with a limit equal to it, one above and one below; for size 0 the
        // below case repeats 0.
        for (const std::size_t limit : {size, size + 1, size == 0 ? 0 : size - 1}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, limit " + std::to_string(limit));
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            plat::UniqueFd readEnd(fds[0]);
            const std::string content(size, 'p');
            // The writer needs its own thread because 100000 bytes would fill the pipe buffer and
            // block before readAll starts draining.
            std::thread writer([fd = fds[1], &content] {
                // The write end closes when the thread ends, letting readAll see end of file.
                plat::UniqueFd writeEnd(fd);
                (void)plat::writeAll(writeEnd.get(), content.data(), content.size());
            });
            auto text = plat::readAll(readEnd.get(), limit);
            // Drain what is left so the writer finishes.
            char sink[4096];
            while (::read(readEnd.get(), sink, sizeof sink) > 0) {
            }
            writer.join();
            if (limit >= size) {
                ASSERT_TRUE(text.ok());
                EXPECT_EQ(*text, content);
            } else {
                ASSERT_FALSE(text.ok());
                EXPECT_TRUE(text.error().is(plat::kPosixErrorDomain, EFBIG));
            }
        }
    }
    auto status =
        plat::readAll(plat::UniqueFd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)).get(), 1 << 16);
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->starts_with("Name:"));
    // -1 is no descriptor, so readAll fails with EBADF.
    EXPECT_TRUE(plat::readAll(-1, 10).error().is(plat::kPosixErrorDomain, EBADF));
}

TEST(ReadExactlyAt, ReadsAtOffsetsAndFailsOnShortFiles) {
    cantovela::testing::TempDir dir("file-io");
    write(dir / "f", "0123456789");
    plat::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    char buffer[4] = {};
    ASSERT_TRUE(plat::readExactlyAt(fd.get(), 6, buffer, 4).ok());
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // Only 3 bytes remain from offset 7, so a 4-byte exact read fails with EIO instead of
    // returning short.
    EXPECT_TRUE(plat::readExactlyAt(fd.get(), 7, buffer, 4).error().is(plat::kPosixErrorDomain, EIO));
    EXPECT_TRUE(plat::readExactlyAt(fd.get(), 10, buffer, 0).ok());
}

} // namespace
