#pragma once
// Leases: a regular file held open read-only under a shared flock for as long
// as it is in use, opened so that nothing at the name can block or redirect
// the opening, and checked to still be the file the name gives.
//
// Taking a lease on a path:
//   1. open with O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC: a
//      symbolic link in the last component is refused, and a FIFO or device
//      put at the name returns at once instead of waiting for a writer;
//   2. fstat the descriptor: anything but a regular file is refused;
//   3. flock(LOCK_SH | LOCK_NB): a file another process holds under an
//      exclusive lock is refused (a shared lock elsewhere does not matter);
//   4. lstat the path: it must name the same device and inode as the
//      descriptor, else the file was replaced after the open.
// A refused lease leaves no descriptor open. Reads go through the descriptor
// with pread, so a file put at the name later is never read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/files.hpp"

namespace plat::files {

// What tells one version of a file from another: the descriptor's device and
// inode, its size and its modification time to the nanosecond.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    FileTime modified;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const Attributes& attributes);

class FileLease {
  public:
    // Errors: POSIX EINVAL for a path holding a NUL, the file error of the
    // open (a link at the name is POSIX ELOOP; a missing file Cocoa 260),
    // POSIX EINVAL for anything but a regular file, POSIX EWOULDBLOCK when another process holds an
    // exclusive lock, the file error of the lstat, and POSIX ESTALE when the
    // path names another file than the one opened.
    static Result<FileLease> acquire(const std::filesystem::path& path);

    FileLease(FileLease&&) noexcept = default;
    FileLease& operator=(FileLease&&) noexcept = default;

    int descriptor() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // The descriptor's identity when the lease was taken.
    const FileIdentity& identity() const { return identity_; }
    // The descriptor's identity now (fstat).
    Result<FileIdentity> currentIdentity() const;

    // Reads from offset into buffer (pread; interrupted reads retried);
    // returns the bytes read, 0 at the end of the file.
    Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

    // The file's whole content from offset 0, at most maxBytes, with the
    // descriptor's identity as it was across the read. A file larger than
    // maxBytes fails with POSIX EFBIG before anything is read; a file whose
    // size or modification time changed during the read fails with POSIX
    // ESTALE.
    struct Contents {
        Bytes bytes;
        FileIdentity identity;
    };
    Result<Contents> readContents(std::size_t maxBytes) const;

  private:
    FileLease(UniqueFd fd, std::filesystem::path path, FileIdentity identity)
        : fd_(std::move(fd)), path_(std::move(path)), identity_(identity) {}

    UniqueFd fd_;
    std::filesystem::path path_;
    FileIdentity identity_;
};

// For tests: while a holder lives, every lease taken in this process calls
// the hook with the path after a successful open and before the lstat (so a
// test can put another file at the name). Holders may not nest.
class ScopedLeaseHook {
  public:
    explicit ScopedLeaseHook(std::function<void(const std::filesystem::path&)> hook);
    ~ScopedLeaseHook();
    ScopedLeaseHook(const ScopedLeaseHook&) = delete;
    ScopedLeaseHook& operator=(const ScopedLeaseHook&) = delete;
};

} // namespace plat::files
