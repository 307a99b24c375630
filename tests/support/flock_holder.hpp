#pragma once
// A child process that holds a flock on a file until the holder ends, for
// tests of what another process's lock does to this one.

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cantovela::testing {

class FlockHolder {
  public:
    // operation: LOCK_EX or LOCK_SH. Returns once the child holds the lock.
    FlockHolder(const std::filesystem::path& path, int operation) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const char status = (fd >= 0 && ::flock(fd, operation) == 0) ? 'y' : 'n';
            if (::write(ready[1], &status, 1) != 1) ::_exit(1);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char status = 'n';
        ssize_t n;
        do
            n = ::read(ready[0], &status, 1);
        while (n < 0 && errno == EINTR);
        ::close(ready[0]);
        if (pid_ < 0 || n != 1 || status != 'y') ADD_FAILURE() << "the child could not lock " << path;
    }
    ~FlockHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

} // namespace cantovela::testing
