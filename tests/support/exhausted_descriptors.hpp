#pragma once
// Every free file descriptor taken (under a lowered limit), for tests of what
// fails with "Too many open files"; release() or the end of the holder gives
// them back and restores the limit.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace cantovela::testing {

// Whether this build can run with every descriptor taken. The sanitizer
// build cannot: UndefinedBehaviorSanitizer checks an object's type through a
// pipe of its own and reports a fault when it cannot make one.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kDescriptorsExhaustible = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kDescriptorsExhaustible = false;
#else
inline constexpr bool kDescriptorsExhaustible = true;
#endif
#else
inline constexpr bool kDescriptorsExhaustible = true;
#endif

class ExhaustedDescriptors {
  public:
    // Leaves `free` descriptors free.
    explicit ExhaustedDescriptors(int free = 0) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, kLimit);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fds_.push_back(fd);
        for (; free > 0 && !fds_.empty(); --free) {
            ::close(fds_.back());
            fds_.pop_back();
        }
    }
    ~ExhaustedDescriptors() { release(); }
    ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
    ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;

    void release() {
        for (int fd : fds_)
            ::close(fd);
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    static constexpr rlim_t kLimit = 256;
    rlimit saved_{};
    std::vector<int> fds_;
};

} // namespace cantovela::testing
