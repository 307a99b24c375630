/*
 * Reads and writes whole buffers over file descriptors, with loops that retry on EINTR. readFile
 * and readFileBytes open the path, accept only regular files, check the fstat size against
 * maxBytes, and then read to the end through readInto, which enforces the limit again on the bytes
 * actually read. Their failures become fileError values that name the path, while readAll,
 * readExactlyAt and writeAll report bare POSIX errors.
 */
#include "platform/core/file_io.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/unique_fd.hpp"

namespace plat {
namespace {

constexpr std::size_t kFirstChunk = 4096;

// Reads fd to its end into data, with room for sizeHint bytes at first. 0
// when done, else the errno of a failed read, or EFBIG past maxBytes.
template <class Buffer> int readInto(int fd, std::size_t maxBytes, std::size_t sizeHint, Buffer& data) {
    // Room for one byte more than allowed tells a longer stream apart.
    const std::size_t limit = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    // The buffer starts one byte past the hint, at least 4097, and is capped at limit. A
    // 10000-byte file gets a 10001-byte buffer, so a single pass reads it and the next read
    // returns 0 without any resize.
    data.resize(std::min(limit, std::max(sizeHint, kFirstChunk) + 1));
    std::size_t filled = 0;
    for (;;) {
        if (filled == data.size()) {
            // A full buffer of maxBytes + 1 means the stream exceeded the limit. With maxBytes
            // 100, the buffer is 101 bytes, filling it sets filled to 101, and the result is
            // EFBIG.
            if (filled > maxBytes) return EFBIG;
            // Doubles the buffer, growing to at least 4096, and never past limit.
            data.resize(std::min(limit, std::max(filled, kFirstChunk / 2) * 2));
        }
        const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    data.resize(filled);
    return 0;
}

Error tooLarge(const std::filesystem::path& path, std::size_t maxBytes) {
    return fileError(EFBIG, FileOperation::read, path.string(),
                     "Larger than " + std::to_string(maxBytes) + " bytes");
}

template <class Buffer>
Result<Buffer> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps open from waiting on a FIFO before the regular-file check rejects it, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return fileError(errno, FileOperation::read, path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fileError(errno, FileOperation::read, path.string());
    if (!S_ISREG(st.st_mode)) return fileError(EINVAL, FileOperation::read, path.string(), kNotRegularFile);
    // An early check against the fstat size. readInto repeats the check on the bytes actually
    // read, since the file can change in between.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge(path, maxBytes);
    Buffer data;
    if (const int err = readInto(fd.get(), maxBytes, static_cast<std::size_t>(st.st_size), data)) {
        // EFBIG here means the reads returned more than maxBytes bytes.
        if (err == EFBIG) return tooLarge(path, maxBytes);
        return fileError(err, FileOperation::read, path.string());
    }
    return data;
}

} // namespace

Result<std::string> readAll(int fd, std::size_t maxBytes) {
    std::string data;
    // With no size hint, the buffer starts at 4097 bytes, or at maxBytes + 1 if that is smaller.
    if (const int err = readInto(fd, maxBytes, 0, data)) return Error::posix(err);
    return data;
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    return readRegularFile<std::string>(path, maxBytes);
}

Result<Bytes> readFileBytes(const std::filesystem::path& path, std::size_t maxBytes) {
    return readRegularFile<Bytes>(path, maxBytes);
}

Result<void> readExactlyAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // pread at offset + done leaves the descriptor's file position unchanged.
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::posix(errno);
        }
        // Reaching end of file before size bytes is reported as EIO.
        if (n == 0) return Error::posix(EIO);
        done += static_cast<std::size_t>(n);
    }
    return success();
}

Result<void> writeAll(int fd, const void* buffer, std::size_t size) {
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // write may accept fewer bytes than asked, so the loop resumes at done.
        const ssize_t n = ::write(fd, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::posix(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return success();
}

} // namespace plat
