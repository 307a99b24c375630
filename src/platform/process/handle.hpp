#pragma once
// One process instance held by a pidfd, and signals sent through it.
//
// A pid names whatever process runs under it now; a pidfd names the process
// it was opened for, for as long as it is held. Opening checks the start time
// after the pidfd exists: when the caller pins one (from a scan or an audit
// token) and the process under the pid started at another time, the pid was
// reused and opening fails with POSIX ESRCH. A signal through the pidfd can
// never reach a later process that took the pid over.
//
// ESRCH from any call here means the process is gone (isGone()).

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/process/process.hpp"

namespace plat::process {

// Whether an error says the process is gone (POSIX ESRCH).
bool isGone(const Error& error);

class ProcessHandle {
  public:
    // Opens the process under pid. With startTime (clock ticks after boot,
    // as ProcessInfo gives it), a process that started at another time is
    // refused with ESRCH. A process that has already ended (a zombie
    // included) is refused with ESRCH.
    static Result<ProcessHandle> open(pid_t pid, std::optional<std::uint64_t> startTime = std::nullopt);
    // Opens the process instance an audit token names: its pid word, and its
    // start-time word compared with the low 32 bits of the start time.
    static Result<ProcessHandle> open(const identity::AuditToken& token);

    ProcessHandle(ProcessHandle&&) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&&) noexcept = default;

    pid_t pid() const { return pid_; }
    std::uint64_t startTime() const { return startTime_; }
    // The pidfd: readable once the process has ended.
    int fd() const { return fd_.get(); }

    // Sends sig (0 only checks). ESRCH once the process has ended.
    Result<void> signal(int sig) const;
    // Whether the process has ended (it may not be reaped yet).
    bool hasExited() const;
    // Waits until the process ends; true when it has, false when the timeout
    // passed first. No timeout waits for as long as it takes. Reaps nothing:
    // the end of a process that is not our child is seen all the same.
    Result<bool> waitForExit(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;
    // Describes the process; ESRCH when it has ended.
    Result<ProcessInfo> info() const;

  private:
    friend class Child;
    ProcessHandle(UniqueFd fd, pid_t pid, std::uint64_t startTime)
        : fd_(std::move(fd)), pid_(pid), startTime_(startTime) {}
    static Result<ProcessHandle> open(pid_t pid, std::optional<std::uint64_t> startTime,
                                      std::uint64_t startTimeMask);

    UniqueFd fd_;
    pid_t pid_ = 0;
    std::uint64_t startTime_ = 0;
};

// ProcessHandle::open(pid, startTime) then signal(sig): ESRCH when the
// process is gone or the pid now names another process.
Result<void> sendSignal(pid_t pid, int sig, std::optional<std::uint64_t> startTime = std::nullopt);
// The same for the process instance an audit token names.
Result<void> sendSignal(const identity::AuditToken& token, int sig);

} // namespace plat::process
