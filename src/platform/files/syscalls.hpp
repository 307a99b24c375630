#pragma once
// Internal to plat::files: the system calls the module makes, each asking the
// installed refusals first. They behave as the calls they wrap (-1 and errno
// on failure). The path argument is a callable giving the path the call acts
// on; it is only called while refusals are installed or, for openings, while
// protected folders are looked up.

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/refusal.hpp"
#include "platform/files/scoped_access.hpp"

namespace plat::files::sys {

template <class PathFn> bool refused(Call call, PathFn&& path) {
    if (!refusalsInstalled()) return false;
    if (const int err = refusedError(call, path())) {
        errno = err;
        return true;
    }
    return false;
}

namespace detail {
// EPERM when path lies in a protected folder this process holds no access to
// (scoped_access.hpp), else 0.
int protectedOpenError(const std::filesystem::path& path);
// The same for the real path of an open descriptor, when it differs from the
// path it was opened by (a link into a protected folder).
int protectedDescriptorError(int fd, const std::filesystem::path& opened);
} // namespace detail

// call: Call::open, Call::create or Call::list, whichever the opening is for.
// Anything in a protected folder without scoped access fails with EPERM,
// before the open by the path given and after it by the descriptor's real
// path.
template <class PathFn>
int openAt(Call call, int dir, const char* name, int flags, mode_t mode, PathFn&& path) {
    if (refused(call, path)) return -1;
    const bool guarded = protectedFolderLookupInstalled();
    std::filesystem::path checked;
    if (guarded) {
        checked = path();
        if (const int err = detail::protectedOpenError(checked)) {
            errno = err;
            return -1;
        }
    }
    int fd;
    do
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 && guarded) {
        if (const int err = detail::protectedDescriptorError(fd, checked)) {
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

// An opening only to change the attributes of what it opens (a folder just
// made, to set its mode): the refusals apply, the protected folders do not,
// as they do not to stat.
template <class PathFn> int openForAttributes(int dir, const char* name, int flags, PathFn&& path) {
    if (refused(Call::open, path)) return -1;
    int fd;
    do
        fd = ::openat(dir, name, flags | O_CLOEXEC, 0);
    while (fd < 0 && errno == EINTR);
    return fd;
}

template <class PathFn> ssize_t read(int fd, void* buffer, std::size_t size, PathFn&& path) {
    if (refused(Call::read, path)) return -1;
    return ::read(fd, buffer, size);
}

template <class PathFn> ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset, PathFn&& path) {
    if (refused(Call::read, path)) return -1;
    return ::pread(fd, buffer, size, offset);
}

// The share of size a refusal lets through; 0 with errno set when refused.
template <class PathFn> std::size_t writable(std::size_t size, PathFn&& path) {
    if (!refusalsInstalled()) return size;
    const ByteDecision d = refusedBytes(Call::write, path(), size);
    if (d.error) errno = d.error;
    return d.error ? 0 : d.allowed;
}

template <class PathFn> ssize_t write(int fd, const void* buffer, std::size_t size, PathFn&& path) {
    if (size > 0 && (size = writable(size, path)) == 0) return -1;
    return ::write(fd, buffer, size);
}

template <class PathFn>
ssize_t pwrite(int fd, const void* buffer, std::size_t size, off_t offset, PathFn&& path) {
    if (size > 0 && (size = writable(size, path)) == 0) return -1;
    return ::pwrite(fd, buffer, size, offset);
}

// copy_file_range, counted as a write to the destination.
template <class PathFn>
ssize_t copyRange(int in, off_t* inOffset, int out, off_t* outOffset, std::size_t size, PathFn&& outPath) {
    if (size > 0 && (size = writable(size, outPath)) == 0) return -1;
    return ::copy_file_range(in, inOffset, out, outOffset, size, 0);
}

template <class PathFn> int truncate(int fd, off_t size, PathFn&& path) {
    if (refused(Call::truncate, path)) return -1;
    return ::ftruncate(fd, size);
}

template <class PathFn> int fsync(int fd, PathFn&& path) {
    if (refused(Call::sync, path)) return -1;
    return ::fsync(fd);
}

template <class PathFn> int fchmod(int fd, mode_t mode, PathFn&& path) {
    if (refused(Call::setMode, path)) return -1;
    return ::fchmod(fd, mode);
}

template <class PathFn> int futimens(int fd, const struct timespec times[2], PathFn&& path) {
    if (refused(Call::setTimes, path)) return -1;
    return ::futimens(fd, times);
}

template <class PathFn>
int renameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags, PathFn&& fromPath) {
    if (refused(Call::rename, fromPath)) return -1;
    return ::renameat2(fromDir, from, toDir, to, flags);
}

template <class PathFn>
int linkAt(int fromDir, const char* from, int toDir, const char* to, PathFn&& fromPath) {
    if (refused(Call::link, fromPath)) return -1;
    return ::linkat(fromDir, from, toDir, to, 0);
}

template <class PathFn> int unlinkAt(int dir, const char* name, int flags, PathFn&& path) {
    if (refused(Call::unlink, path)) return -1;
    return ::unlinkat(dir, name, flags);
}

template <class PathFn> int mkdirAt(int dir, const char* name, mode_t mode, PathFn&& path) {
    if (refused(Call::makeDirectory, path)) return -1;
    return ::mkdirat(dir, name, mode);
}

template <class PathFn> int symlinkAt(const char* target, int dir, const char* name, PathFn&& path) {
    if (refused(Call::makeLink, path)) return -1;
    return ::symlinkat(target, dir, name);
}

template <class PathFn> int statAt(int dir, const char* name, struct stat* st, int flags, PathFn&& path) {
    if (refused(Call::stat, path)) return -1;
    return ::fstatat(dir, name, st, flags);
}

template <class PathFn> int fstat(int fd, struct stat* st, PathFn&& path) {
    if (refused(Call::stat, path)) return -1;
    return ::fstat(fd, st);
}

template <class PathFn>
ssize_t readLinkAt(int dir, const char* name, char* buffer, std::size_t size, PathFn&& path) {
    if (refused(Call::readLink, path)) return -1;
    return ::readlinkat(dir, name, buffer, size);
}

} // namespace plat::files::sys
