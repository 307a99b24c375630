#include "platform/machine/file_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace plat::machine {

Result<FileLock> FileLock::acquire(const std::filesystem::path& lockFile) {
    UniqueFd fd(
        ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
    if (!fd) return fileError(errno, FileOperation::write, lockFile.string());
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return Error::posix(errno, "flock " + lockFile.string());
    }
    return FileLock(std::move(fd));
}

} // namespace plat::machine
