/*
 * Provides blocking descriptor read and write loops that retry on EINTR and turn errno into Error
 * values. readAll reads from the current offset with a size cap. readExactly uses pread, so the
 * descriptor's offset is left unchanged. writeAll keeps writing after short writes.
 */
#include "platform/identity/file_io.hpp"

#include <cerrno>

namespace plat::identity::detail {

Result<std::string> readAll(int fd, std::size_t maxBytes) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::posix(errno);
        }
        if (n == 0) return data;
        // Checked before appending, so a file of exactly maxBytes succeeds and one byte more fails
        // with EFBIG, without ever holding more than maxBytes.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) return Error::posix(EFBIG);
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void> readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's file offset unchanged, so reads at different offsets do
        // not disturb one another.
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::posix(errno);
        }
        // End of file before size bytes counts as an I/O error, never as a short success.
        if (n == 0) return Error::posix(EIO);
        done += static_cast<std::size_t>(n);
    }
    return success();
}

Result<void> writeAll(int fd, const void* buffer, std::size_t size) {
    const auto* in = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::posix(errno);
        }
        // A short write advances past the bytes written and retries for the rest.
        done += static_cast<std::size_t>(n);
    }
    return success();
}

} // namespace plat::identity::detail
