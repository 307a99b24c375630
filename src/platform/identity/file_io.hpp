#pragma once
// Descriptor ownership and bounded reads shared by the identity module.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "platform/core/result.hpp"

namespace plat::identity::detail {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Reads the whole file behind fd from its current offset, at most maxBytes;
// a longer file fails with EFBIG.
Result<std::string> readAll(int fd, std::size_t maxBytes);

// Reads exactly size bytes at offset; a short file fails with EIO.
Result<void> readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// Writes all of size bytes, retrying on EINTR and short writes.
Result<void> writeAll(int fd, const void* buffer, std::size_t size);

} // namespace plat::identity::detail
