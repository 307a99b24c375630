#include "platform/identity/audit_token.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/procfs.hpp"
#include "platform/net/unix_socket.hpp"

namespace plat::identity {

namespace {

constexpr std::size_t kMaxLoginUidBytes = 64;

using procfs::gone;

struct StatValues {
    std::uint64_t startTime = 0;
    std::int64_t session = 0;
};

Result<StatValues> readStat(int dir) {
    auto text = procfs::readFile(dir, "stat", procfs::kMaxStatBytes);
    if (!text) return text.error();
    const auto start = procfs::statField(*text, procfs::kStartTimeField);
    const auto session = procfs::statField(*text, procfs::kSessionField);
    StatValues values;
    if (!start || !session || !procfs::parseDecimal(*start, values.startTime) ||
        !procfs::parseDecimal(*session, values.session))
        return Error::posix(EIO);
    return values;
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
    auto dir = procfs::openProcessDirectory(pid);
    if (!dir) return dir.error();
    auto stat = readStat(dir->get());
    if (!stat) return stat.error();
    auto status = procfs::readFile(dir->get(), "status", procfs::kMaxStatusBytes);
    if (!status) return status.error();

    AuditToken token;
    auto& w = token.words;
    if (!procfs::statusIds(*status, "Uid:", w[AuditToken::realUidWord], w[AuditToken::effectiveUidWord]) ||
        !procfs::statusIds(*status, "Gid:", w[AuditToken::realGidWord], w[AuditToken::effectiveGidWord]))
        return Error::posix(EIO);

    w[AuditToken::loginUidWord] = kUnsetLoginUid;
    // A missing or unreadable loginuid counts as unset; a process that exited
    // meanwhile is caught by the second stat read below.
    auto login = procfs::readFile(dir->get(), "loginuid", kMaxLoginUidBytes);
    if (login) {
        std::string_view text = *login;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.remove_suffix(1);
        std::uint32_t value = 0;
        if (procfs::parseDecimal(text, value)) w[AuditToken::loginUidWord] = value;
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
    auto dir = procfs::openProcessDirectory(pid);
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
