#include "platform/process/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/procfs.hpp"
#include "platform/machine/machine.hpp"

namespace plat::process {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kDeletedSuffix = " (deleted)";

using procfs::gone;

ssize_t readRetrying(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

struct StatFields {
    char state = '?';
    std::uint64_t startTime = 0;
};

// The state (field 3) and start time (field 22) of /proc/<pid>/stat.
Result<StatFields> readStat(int dir) {
    auto text = procfs::readFile(dir, "stat", procfs::kMaxStatBytes);
    if (!text) return text.error();
    const auto state = procfs::statField(*text, procfs::kStateField);
    const auto start = procfs::statField(*text, procfs::kStartTimeField);
    StatFields fields;
    if (!state || state->size() != 1 || !start || !procfs::parseDecimal(*start, fields.startTime))
        return Error::posix(EIO);
    fields.state = (*state)[0];
    return fields;
}

// The effective uid: the second value of the "Uid:" line of /proc/<pid>/status.
Result<uid_t> readEffectiveUid(int dir) {
    auto text = procfs::readFile(dir, "status", procfs::kMaxStatusBytes);
    if (!text) return text.error();
    std::uint32_t real = 0, effective = 0;
    if (!procfs::statusIds(*text, "Uid:", real, effective)) return Error::posix(EIO);
    return static_cast<uid_t>(effective);
}

// Whether the first "MACHINE_ROOT=" entry of the initial environment holds
// ours (nothing: no such entry, or an empty one). The environment is read in
// chunks, at most kMaxEnvironmentBytes of it, and only as much of the value
// is kept as the comparison needs.
Result<bool> hasMachineRoot(int dir, const std::optional<std::string>& ours) {
    UniqueFd fd(::openat(dir, "environ", O_RDONLY | O_CLOEXEC));
    if (!fd) return procfs::error(errno);
    static constexpr std::string_view prefix = "MACHINE_ROOT=";
    const std::size_t keep = ours ? ours->size() + 1 : 1;
    enum class State { prefix, value, skip } state = State::prefix;
    std::size_t matched = 0;
    std::string value;
    const auto same = [&] { return ours ? value == *ours : value.empty(); };
    std::size_t total = 0;
    char buffer[kReadChunk];
    while (total < kMaxEnvironmentBytes) {
        const ssize_t got =
            readRetrying(fd.get(), buffer, std::min(sizeof buffer, kMaxEnvironmentBytes - total));
        if (got < 0) return procfs::error(errno);
        if (got == 0) return state == State::value ? same() : !ours;
        total += static_cast<std::size_t>(got);
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            switch (state) {
            case State::prefix:
                if (c == '\0') {
                    matched = 0;
                } else if (c == prefix[matched]) {
                    if (++matched == prefix.size()) state = State::value;
                } else {
                    state = State::skip;
                }
                break;
            case State::value:
                if (c == '\0') return same();
                if (value.size() < keep) value.push_back(c);
                break;
            case State::skip:
                if (c == '\0') {
                    state = State::prefix;
                    matched = 0;
                }
                break;
            }
        }
    }
    // Cut by the cap: an entry being read is incomplete and matches nothing.
    return state == State::value ? false : !ours;
}

struct Executable {
    std::filesystem::path path;
    bool replaced = false;
};

// The target of /proc/<pid>/exe. Linux adds " (deleted)" to the link of an
// executable that was removed or replaced; the suffix is taken off unless the
// file at the full text is the executable itself.
Result<Executable> readExecutable(int dir) {
    char buffer[kMaxExecutablePathBytes];
    const ssize_t n = ::readlinkat(dir, "exe", buffer, sizeof buffer);
    if (n < 0) return procfs::error(errno);
    if (static_cast<std::size_t>(n) >= sizeof buffer) return Error::posix(ENAMETOOLONG);
    std::string text(buffer, static_cast<std::size_t>(n));
    Executable exe;
    if (text.size() > kDeletedSuffix.size() && std::string_view(text).ends_with(kDeletedSuffix)) {
        struct stat running {};
        struct stat named {};
        const bool same = ::fstatat(dir, "exe", &running, 0) == 0 && ::stat(text.c_str(), &named) == 0 &&
                          running.st_dev == named.st_dev && running.st_ino == named.st_ino;
        if (!same) {
            text.resize(text.size() - kDeletedSuffix.size());
            exe.replaced = true;
        }
    }
    exe.path = std::move(text);
    return exe;
}

Result<void> readArguments(int dir, ProcessInfo& info) {
    bool truncated = false;
    auto text = procfs::readFile(dir, "cmdline", kMaxArgumentBytes, &truncated);
    if (!text) return text.error();
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        if (end == std::string_view::npos && truncated) break; // a cut argument is left out
        if (info.arguments.size() == kMaxArguments) {
            truncated = true;
            break;
        }
        info.arguments.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    info.argumentsTruncated = truncated;
    return success();
}

enum class Scope { any, thisMachine };

// Describes the process of dir. With Scope::thisMachine, a process of
// another machine fails early (EPERM) without its other files being read.
Result<ProcessInfo> describe(int dir, pid_t pid, Scope scope, uid_t ourUid,
                             const std::optional<std::string>& ourRoot) {
    ProcessInfo info;
    info.pid = pid;
    auto uid = readEffectiveUid(dir);
    if (!uid) return uid.error();
    info.effectiveUid = *uid;
    if (info.effectiveUid == ourUid) {
        auto same = hasMachineRoot(dir, ourRoot);
        if (same) {
            info.onThisMachine = *same;
        } else if (same.error().code == ESRCH) {
            return same.error();
        }
    }
    if (scope == Scope::thisMachine && !info.onThisMachine) return Error::posix(EPERM);
    auto stat = readStat(dir);
    if (!stat) return stat.error();
    if (stat->state == 'Z' || stat->state == 'X') return gone();
    info.startTime = stat->startTime;
    auto exe = readExecutable(dir);
    if (!exe) {
        // Kernel threads have no executable; a process that ended meanwhile
        // lost its own.
        if (exe.error().code == ESRCH) {
            auto again = readStat(dir);
            if (again && again->state != 'Z' && again->state != 'X' && again->startTime == info.startTime)
                return Error::posix(ENOENT);
        }
        return exe.error();
    }
    info.executable = std::move(exe->path);
    info.executableReplaced = exe->replaced;
    auto args = readArguments(dir, info);
    if (!args) return args.error();
    return info;
}

} // namespace

Error processError(ErrorCode code, std::string description) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

// One pass over /proc: the count and the list come from the same listing,
// so the capacity never cuts it short below kMaxPidListEntries pids, and
// reading stops there.
Result<std::vector<pid_t>> listPids() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return Error::posix(errno);
    std::vector<pid_t> pids;
    errno = 0;
    while (const dirent* entry = ::readdir(proc)) {
        pid_t pid = 0;
        if (procfs::parseDecimal(std::string_view(entry->d_name), pid) && pid > 0) {
            pids.push_back(pid);
            if (pids.size() == kMaxPidListEntries) break;
        }
        errno = 0;
    }
    const int err = errno;
    ::closedir(proc);
    if (err != 0 && pids.empty()) return Error::posix(err);
    // /proc lists processes in pid order; sort in case a listing does not.
    if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::string> machineRootVariable() {
    const char* value = std::getenv(std::string(machine::kRootVariable).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

Result<ProcessInfo> processInfo(pid_t pid) {
    auto dir = procfs::openProcessDirectory(pid);
    if (!dir) return dir.error();
    return describe(dir->get(), pid, Scope::any, ::geteuid(), machineRootVariable());
}

std::optional<std::string> executableName(pid_t pid) {
    // One readlink, no descriptor: scans call this for every process.
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[kMaxExecutablePathBytes];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    // A file replaced or removed since the start; a name that really ends in
    // the suffix loses it too, which a first look may do.
    if (text.size() > kDeletedSuffix.size() && text.ends_with(kDeletedSuffix))
        text.remove_suffix(kDeletedSuffix.size());
    const auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

namespace {

// This machine's processes whose executable's file name passes the filter,
// looked at before the process is described (arguments, environment).
template <class Filter> std::vector<ProcessInfo> scanMachine(Filter&& keep) {
    std::vector<ProcessInfo> out;
    auto pids = listPids();
    if (!pids) return out;
    const uid_t uid = ::geteuid();
    const auto root = machineRootVariable();
    for (pid_t pid : *pids) {
        auto dir = procfs::openProcessDirectory(pid);
        if (!dir) continue;
        if (auto exe = readExecutable(dir->get()); !exe || !keep(exe->path.filename().string())) continue;
        auto info = describe(dir->get(), pid, Scope::thisMachine, uid, root);
        if (info && keep(info->name())) out.push_back(std::move(*info));
    }
    return out;
}

} // namespace

std::vector<ProcessInfo> machineProcesses() {
    return scanMachine([](const std::string&) { return true; });
}

std::vector<ProcessInfo> machineProcessesNamed(std::string_view name) {
    return scanMachine([name](const std::string& executableName) { return executableName == name; });
}

} // namespace plat::process
