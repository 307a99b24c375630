#include "platform/process/handle.hpp"
#include "platform/core/procfs.hpp"
#include "platform/process/pidfd.hpp"

#include <cerrno>
#include <poll.h>

namespace plat::process {

namespace {

using procfs::gone;

// Polls a pidfd for the end of its process: 1 ended, 0 not within timeoutMs,
// -1 with errno on failure.
int pollEnd(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n <= 0) return n;
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

} // namespace

bool isGone(const Error& error) {
    return error.is(kPosixErrorDomain, ESRCH);
}

Result<ProcessHandle> ProcessHandle::open(pid_t pid, std::optional<std::uint64_t> startTime,
                                          std::uint64_t startTimeMask) {
    if (pid <= 0) return gone();
    UniqueFd fd(detail::pidfdOpen(pid));
    if (!fd) return Error::posix(errno);
    // The start time is read after the pidfd exists, and the pidfd is checked
    // after that read: when it shows the process still running, the read
    // described the process the pidfd holds.
    auto start = identity::processStartTime(pid);
    if (!start) return start.error();
    const int ended = pollEnd(fd.get(), 0);
    if (ended != 0) return ended > 0 ? gone() : Error::posix(errno);
    if (startTime && (*start & startTimeMask) != (*startTime & startTimeMask)) return gone();
    return ProcessHandle(std::move(fd), pid, *start);
}

Result<ProcessHandle> ProcessHandle::open(pid_t pid, std::optional<std::uint64_t> startTime) {
    return open(pid, startTime, ~std::uint64_t{0});
}

Result<ProcessHandle> ProcessHandle::open(const identity::AuditToken& token) {
    return open(token.pid(), token.startTime(), 0xffffffffu);
}

Result<void> ProcessHandle::signal(int sig) const {
    if (!fd_) return gone();
    if (hasExited()) return gone();
    if (detail::pidfdSendSignal(fd_.get(), sig) != 0) return Error::posix(errno);
    return success();
}

bool ProcessHandle::hasExited() const {
    return !fd_ || pollEnd(fd_.get(), 0) > 0;
}

Result<bool> ProcessHandle::waitForExit(std::optional<std::chrono::nanoseconds> timeout) const {
    if (!fd_) return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
        int ms = -1;
        if (timeout) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return hasExited();
            // Rounded up, so a wait never ends before its time.
            const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            ms = rounded > 1'000'000 ? 1'000'000 : static_cast<int>(rounded);
        }
        const int n = pollEnd(fd_.get(), ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return Error::posix(errno);
    }
}

Result<ProcessInfo> ProcessHandle::info() const {
    auto info = processInfo(pid_);
    if (!info) return hasExited() ? gone() : info.error();
    // The same start time means the same instance; the pidfd checked after
    // the reads shows that it was still running through them.
    if (info->startTime != startTime_ || hasExited()) return gone();
    return info;
}

Result<void> sendSignal(pid_t pid, int sig, std::optional<std::uint64_t> startTime) {
    auto handle = ProcessHandle::open(pid, startTime);
    if (!handle) return handle.error();
    return handle->signal(sig);
}

Result<void> sendSignal(const identity::AuditToken& token, int sig) {
    auto handle = ProcessHandle::open(token);
    if (!handle) return handle.error();
    return handle->signal(sig);
}

} // namespace plat::process
