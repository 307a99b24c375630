#pragma once
// Processes of this simulated Mac, read from /proc.
//
// A process belongs to this machine when it runs with our effective user id
// and its initial environment (/proc/<pid>/environ) holds the same
// MACHINE_ROOT as ours: the same text, or unset (or empty) in both. Ours is
// read from our environment at the time of each call, so a test that points
// MACHINE_ROOT at its own root sees only the processes it started under that
// root. A process started with a different environment, or that is not ours,
// is never listed. The initial environment is what the process was started
// with: a later setenv() in it changes nothing here.
//
// Every read of one process goes through one descriptor of /proc/<pid>, so a
// pid reused during the reads makes them fail instead of mixing two
// processes. A process that ends or cannot be read during a scan is skipped.
// So is, for that moment, a process in the middle of execve(): the kernel
// shows its new environment only once it has laid out the new program's
// arguments (spawn() returns after that moment).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/core/result.hpp"

namespace plat::process {

inline constexpr std::string_view kErrorDomain = "plat.process";
enum class ErrorCode : std::int64_t {
    timedOut = 2,       // the deadline passed; the child was killed and reaped
    invalidCommand = 3, // a NUL byte in a path, argument or environment entry, or an entry without '='
};

Error processError(ErrorCode code, std::string description);

// Bytes of /proc/<pid>/cmdline read; arguments beyond are cut.
inline constexpr std::size_t kMaxArgumentBytes = 64 * 1024;
inline constexpr std::size_t kMaxArguments = 1024;
// Bytes of /proc/<pid>/environ looked through for MACHINE_ROOT (the kernel
// keeps arguments and environment within a quarter of the stack limit).
inline constexpr std::size_t kMaxEnvironmentBytes = 8 * 1024 * 1024;
// Longest executable path read (PATH_MAX, with its NUL).
inline constexpr std::size_t kMaxExecutablePathBytes = 4096;

// Entries of the pid list for a process count: 256 when the count is below
// 128 or unknown, else the count capped at 32,640, plus 128.
constexpr std::size_t pidListCapacity(std::optional<std::size_t> processCount) {
    if (!processCount || *processCount < 128) return 256;
    return (*processCount < 32640 ? *processCount : 32640) + 128;
}
// The most the pid list ever holds: the capacity for any count above 32,640.
inline constexpr std::size_t kMaxPidListEntries = pidListCapacity(32640);

// Every process id of the system in ascending order (the order /proc lists
// them). The count and the list come from one listing, so the capacity rule
// cuts it only at kMaxPidListEntries. Fails only when /proc cannot be read.
Result<std::vector<pid_t>> listPids();

struct ProcessInfo {
    pid_t pid = 0;
    uid_t effectiveUid = 0;
    // Clock ticks after boot (field 22 of /proc/<pid>/stat); together with
    // the pid it names one process instance.
    std::uint64_t startTime = 0;
    // The executable's path as the kernel knows it. When the file was
    // replaced or removed after the start, Linux adds " (deleted)" to it;
    // that suffix is taken off and executableReplaced set.
    std::filesystem::path executable;
    bool executableReplaced = false;
    // argv, cut to kMaxArgumentBytes and kMaxArguments (argumentsTruncated).
    std::vector<std::string> arguments;
    bool argumentsTruncated = false;
    // Same effective uid and MACHINE_ROOT as ours.
    bool onThisMachine = false;

    // The executable's last path component: the process name killall matches.
    std::string name() const { return executable.filename().string(); }
};

// Our MACHINE_ROOT as the comparison uses it: nothing when unset or empty.
std::optional<std::string> machineRootVariable();

// Describes one process. Fails with POSIX ESRCH when it does not exist (or
// pid is not positive) or has ended (a zombie not yet reaped included), also
// during the reads, and with ENOENT when it has no executable (a kernel
// thread). A process whose environment cannot be read (another user's) is
// described with onThisMachine false.
Result<ProcessInfo> processInfo(pid_t pid);

// The executable's file name alone: a cheap first look (one readlink) for
// scans after a few processes by name, which then describe only those. As
// ProcessInfo::name(), except that a name that itself ends in " (deleted)"
// loses it. Nothing when the process is gone, has no executable or cannot be
// read. Says nothing of the user or the machine.
std::optional<std::string> executableName(pid_t pid);

// This machine's processes in pid order. Kernel threads, ended processes and
// processes that end or cannot be read meanwhile are left out.
std::vector<ProcessInfo> machineProcesses();

// This machine's processes whose name() equals name exactly.
std::vector<ProcessInfo> machineProcessesNamed(std::string_view name);

} // namespace plat::process
