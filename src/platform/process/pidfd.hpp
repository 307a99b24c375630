#pragma once
// pidfd system calls. Called directly: glibc 2.36's <sys/pidfd.h> declares
// them without C linkage, so C++ cannot link against it.

#include <csignal>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace plat::process::detail {

// A close-on-exec pidfd for pid; -1 with errno on failure.
inline int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

inline int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

} // namespace plat::process::detail
