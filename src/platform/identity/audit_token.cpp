#include "platform/identity/audit_token.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/net/unix_socket.hpp"

namespace plat::identity {

namespace {

// /proc/<pid>/stat is one short line; status is about 1.5 KiB.
constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxStatusBytes = 64 * 1024;
constexpr std::size_t kMaxLoginUidBytes = 64;

Error gone() {
    return Error::posix(ESRCH);
}

// A failure to reach a file of /proc/<pid> means the process is gone.
Error procError(int err) {
    return (err == ENOENT || err == ESRCH) ? gone() : Error::posix(err);
}

template <class T> bool parseNumber(std::string_view text, T& out) {
    if (text.empty()) return false;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

Result<UniqueFd> openProcessDirectory(pid_t pid) {
    if (pid <= 0) return gone();
    const std::string path = "/proc/" + std::to_string(pid);
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return procError(errno);
    return dir;
}

Result<std::string> readProcFile(int dir, const char* name, std::size_t maxBytes) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return procError(errno);
    auto text = plat::readAll(fd.get(), maxBytes);
    if (!text) return procError(static_cast<int>(text.error().code));
    return text;
}

// Fields of /proc/<pid>/stat from field 3 (the state) on. The command name in
// field 2 may hold spaces and parentheses, so the split starts after the last
// closing parenthesis.
std::vector<std::string_view> statFieldsAfterName(std::string_view line) {
    std::vector<std::string_view> fields;
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) return fields;
    std::string_view rest = line.substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return fields;
}

// Index into statFieldsAfterName() of stat field n (1-based, n >= 3).
constexpr std::size_t statIndex(std::size_t field) {
    return field - 3;
}

struct StatValues {
    std::uint64_t startTime = 0;
    std::int64_t session = 0;
};

Result<StatValues> readStat(int dir) {
    auto text = readProcFile(dir, "stat", kMaxStatBytes);
    if (!text) return text.error();
    const auto fields = statFieldsAfterName(*text);
    StatValues values;
    if (fields.size() <= statIndex(22) || !parseNumber(fields[statIndex(22)], values.startTime) ||
        !parseNumber(fields[statIndex(6)], values.session))
        return Error::posix(EIO);
    return values;
}

// The real and effective ids of a "Uid:" or "Gid:" line of
// /proc/<pid>/status ("Uid:\treal\teffective\tsaved\tfs").
bool statusIds(std::string_view status, std::string_view key, std::uint32_t& real, std::uint32_t& effective) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        auto end = status.find('\n', pos);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(pos, end - pos);
        pos = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        std::uint32_t values[2] = {};
        for (auto& value : values) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) return false;
            line.remove_prefix(start);
            const auto stop = line.find_first_of(" \t");
            if (!parseNumber(line.substr(0, stop), value)) return false;
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        real = values[0];
        effective = values[1];
        return true;
    }
    return false;
}

} // namespace

std::array<std::uint8_t, AuditToken::kSize> AuditToken::bytes() const {
    std::array<std::uint8_t, kSize> out{};
    std::memcpy(out.data(), words.data(), kSize);
    return out;
}

AuditToken AuditToken::fromBytes(std::span<const std::uint8_t, kSize> bytes) {
    AuditToken token;
    std::memcpy(token.words.data(), bytes.data(), kSize);
    return token;
}

// The audit token of a process, eight 32-bit words in host byte order:
//   word 0  login uid: /proc/<pid>/loginuid, 4294967295 when unset or when
//           the kernel keeps none
//   word 1  effective uid      (/proc/<pid>/status "Uid:" second value)
//   word 2  effective gid      (/proc/<pid>/status "Gid:" second value)
//   word 3  real uid           (/proc/<pid>/status "Uid:" first value)
//   word 4  real gid           (/proc/<pid>/status "Gid:" first value)
//   word 5  process id
//   word 6  session id         (field 6 of /proc/<pid>/stat)
//   word 7  low 32 bits of the start time in clock ticks after boot
//           (field 22 of /proc/<pid>/stat)
// Every file is read through one descriptor of /proc/<pid>, which stays bound
// to this process even if it exits and its pid is reused meanwhile: the reads
// then fail instead of describing another process.
Result<AuditToken> auditTokenForPid(pid_t pid) {
    auto dir = openProcessDirectory(pid);
    if (!dir) return dir.error();
    auto stat = readStat(dir->get());
    if (!stat) return stat.error();
    auto status = readProcFile(dir->get(), "status", kMaxStatusBytes);
    if (!status) return status.error();

    AuditToken token;
    auto& w = token.words;
    if (!statusIds(*status, "Uid:", w[AuditToken::realUidWord], w[AuditToken::effectiveUidWord]) ||
        !statusIds(*status, "Gid:", w[AuditToken::realGidWord], w[AuditToken::effectiveGidWord]))
        return Error::posix(EIO);

    w[AuditToken::loginUidWord] = kUnsetLoginUid;
    // A missing or unreadable loginuid counts as unset; a process that exited
    // meanwhile is caught by the second stat read below.
    auto login = readProcFile(dir->get(), "loginuid", kMaxLoginUidBytes);
    if (login) {
        std::string_view text = *login;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.remove_suffix(1);
        std::uint32_t value = 0;
        if (parseNumber(text, value)) w[AuditToken::loginUidWord] = value;
    }

    w[AuditToken::pidWord] = static_cast<std::uint32_t>(pid);
    w[AuditToken::sessionIdWord] = static_cast<std::uint32_t>(stat->session);
    w[AuditToken::startTimeWord] = static_cast<std::uint32_t>(stat->startTime);

    // The stat file is read again last, so a process that exited during the
    // reads above is reported gone rather than half described.
    auto again = readStat(dir->get());
    if (!again) return again.error();
    if (again->startTime != stat->startTime) return gone();
    return token;
}

Result<std::uint64_t> processStartTime(pid_t pid) {
    auto dir = openProcessDirectory(pid);
    if (!dir) return dir.error();
    auto stat = readStat(dir->get());
    if (!stat) return stat.error();
    return stat->startTime;
}

Result<void> verifyAuditToken(const AuditToken& token) {
    const pid_t pid = token.pid();
    if (pid <= 0) return gone();
    auto start = processStartTime(pid);
    if (!start) return start.error();
    if (static_cast<std::uint32_t>(*start) != token.startTime()) return gone();
    return success();
}

Result<AuditToken> auditTokenForPeer(int socket) {
    auto cred = net::peerCredentials(socket);
    if (!cred) return cred.error();
    if (cred->pid <= 0) return gone();
    auto token = auditTokenForPid(cred->pid);
    if (!token) return token.error();
    if (token->effectiveUid() != cred->uid) return gone();
    return token;
}

} // namespace plat::identity
