#pragma once
// An exclusive lock on a lock file beside state that several processes of
// the machine update (the desktop-image state, preference domains).

#include <filesystem>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat::machine {

// An exclusive flock on a lock file, held while the object lives. The lock
// file is created (mode 0600, never through a symbolic link) when missing
// and is never removed, so every holder locks the same inode.
class FileLock {
  public:
    // Blocks until the lock is held. Errors: the file error of a failed
    // open, or the POSIX error of flock.
    static Result<FileLock> acquire(const std::filesystem::path& lockFile);

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

} // namespace plat::machine
