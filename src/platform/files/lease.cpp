#include "platform/files/lease.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/files/internal.hpp"
#include "platform/files/syscalls.hpp"

namespace plat::files {
namespace fs = std::filesystem;

namespace {

// The reason of a lease on a file whose name came to name another file.
constexpr std::string_view kReplaced = "Replaced while opened";

std::mutex hookMutex;
std::function<void(const fs::path&)> leaseHook;

void runHook(const fs::path& path) {
    std::function<void(const fs::path&)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = leaseHook;
    }
    if (hook) hook(path);
}

FileIdentity identityOfStat(const struct stat& st) {
    return identityOf(detail::attributesOfStat(st));
}

} // namespace

FileIdentity identityOf(const Attributes& attributes) {
    return {attributes.device, attributes.inode, attributes.size, attributes.modified};
}

Result<FileLease> FileLease::acquire(const fs::path& path) {
    // A NUL would end the path the system sees early: another file.
    if (path.native().find('\0') != std::string::npos)
        return fileError(EINVAL, FileOperation::read, path.string());
    const auto pathFn = [&path] { return path; };
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(sys::openAt(Call::open, AT_FDCWD, path.c_str(), flags, 0, pathFn));
    if (!fd) return fileError(errno, FileOperation::read, path.string());

    struct stat opened {};
    if (sys::fstat(fd.get(), &opened, pathFn) != 0)
        return fileError(errno, FileOperation::read, path.string());
    if (!S_ISREG(opened.st_mode))
        return fileError(EINVAL, FileOperation::read, path.string(), kNotRegularFile);

    int locked;
    do
        locked = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return fileError(errno, FileOperation::read, path.string());

    runHook(path);

    struct stat named {};
    if (sys::statAt(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW, pathFn) != 0)
        return fileError(errno, FileOperation::read, path.string());
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return fileError(ESTALE, FileOperation::read, path.string(), kReplaced);

    return FileLease(std::move(fd), path, identityOfStat(opened));
}

Result<FileIdentity> FileLease::currentIdentity() const {
    struct stat st {};
    if (sys::fstat(fd_.get(), &st, [this] { return path_; }) != 0)
        return fileError(errno, FileOperation::read, path_.string());
    return identityOfStat(st);
}

Result<std::size_t> FileLease::readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return fileError(EINVAL, FileOperation::read, path_.string());
    for (;;) {
        const ssize_t n = sys::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset),
                                     [this] { return path_; });
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fileError(errno, FileOperation::read, path_.string());
    }
}

Result<FileLease::Contents> FileLease::readContents(std::size_t maxBytes) const {
    auto before = currentIdentity();
    if (!before) return before.error();
    if (before->size > maxBytes) return fileError(EFBIG, FileOperation::read, path_.string());

    Contents contents;
    contents.bytes.resize(static_cast<std::size_t>(before->size));
    std::size_t filled = 0;
    while (filled < contents.bytes.size()) {
        auto n = readAt(filled, std::span(contents.bytes).subspan(filled));
        if (!n) return n.error();
        if (*n == 0) break;
        filled += *n;
    }
    // One more byte at the end tells a file that grew since the stat.
    std::uint8_t probe = 0;
    auto extra = readAt(filled, std::span(&probe, 1));
    if (!extra) return extra.error();

    auto after = currentIdentity();
    if (!after) return after.error();
    if (filled != before->size || *extra != 0 || !(*after == *before))
        return fileError(ESTALE, FileOperation::read, path_.string(), kReplaced);
    contents.identity = *after;
    return contents;
}

ScopedLeaseHook::ScopedLeaseHook(std::function<void(const fs::path&)> hook) {
    std::lock_guard lock(hookMutex);
    leaseHook = std::move(hook);
}

ScopedLeaseHook::~ScopedLeaseHook() {
    std::lock_guard lock(hookMutex);
    leaseHook = nullptr;
}

} // namespace plat::files
