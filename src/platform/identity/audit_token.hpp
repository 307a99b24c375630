#pragma once
// Process audit tokens, also of the process at the other end of a socket.
//
// An audit token is eight 32-bit words in host byte order, 32 bytes in all.
// Its layout is an external interface (the main application reports renderer
// tokens back to the host tool); auditTokenForPid() documents it word by word.
// Word 5 (the pid) and word 7 (the start time) name one process instance: a
// token whose start time no longer matches its pid names a process that is
// gone, whatever now runs under that pid, and is refused with ESRCH.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "platform/core/result.hpp"

namespace plat::identity {

// /proc/<pid>/loginuid of a process started outside any login session.
inline constexpr std::uint32_t kUnsetLoginUid = 4294967295u;

struct AuditToken {
    static constexpr std::size_t kWordCount = 8;
    static constexpr std::size_t kSize = 32;

    enum Word : std::size_t {
        loginUidWord = 0,
        effectiveUidWord = 1,
        effectiveGidWord = 2,
        realUidWord = 3,
        realGidWord = 4,
        pidWord = 5,
        sessionIdWord = 6,
        startTimeWord = 7,
    };

    std::array<std::uint32_t, kWordCount> words{};

    pid_t pid() const { return static_cast<pid_t>(words[pidWord]); }
    std::uint32_t startTime() const { return words[startTimeWord]; }
    uid_t effectiveUid() const { return static_cast<uid_t>(words[effectiveUidWord]); }

    // The 32 bytes as they cross a socket or an interface (host byte order).
    std::array<std::uint8_t, kSize> bytes() const;
    static AuditToken fromBytes(std::span<const std::uint8_t, kSize> bytes);

    friend bool operator==(const AuditToken&, const AuditToken&) = default;
};

// Builds the token of a live process from /proc/<pid>. Fails with ESRCH when
// the process does not exist (or pid is not positive), with the errno of a
// failed read otherwise.
Result<AuditToken> auditTokenForPid(pid_t pid);

// The process's start time in clock ticks after boot (field 22 of
// /proc/<pid>/stat). ESRCH when the process does not exist.
Result<std::uint64_t> processStartTime(pid_t pid);

// Succeeds while the process the token names is alive: its pid exists and its
// start time matches word 7. ESRCH otherwise.
Result<void> verifyAuditToken(const AuditToken& token);

// The audit token of the process at the other end of a connected Unix-domain
// socket: the pid from its peer credentials (plat::net::peerCredentials), the
// token built from that pid. Fails with ESRCH when the peer has no pid in this
// namespace or the process under that pid no longer has the peer's effective
// user id.
Result<AuditToken> auditTokenForPeer(int socket);

} // namespace plat::identity
