#pragma once
// Peer checks for tests whose servers run in this process (or as this
// user): they accept any peer of this user in place of the signed identity
// the real checks require.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <unistd.h>

#include "platform/identity/audit_token.hpp"

namespace cantovela::testing {

// A peer check (0 accepts and has written the peer's 32-byte audit token to
// token) that accepts any peer running as this user.
inline std::function<std::int32_t(int socket, std::uint8_t* token)> sameUserPeer() {
    return [](int socket, std::uint8_t* token) -> std::int32_t {
        const auto peer = plat::identity::auditTokenForPeer(socket);
        if (!peer || peer->effectiveUid() != ::geteuid()) return -1;
        const auto bytes = peer->bytes();
        std::copy(bytes.begin(), bytes.end(), token);
        return 0;
    };
}

// This process's audit token, as a server in it is seen by its peers; all
// zero when it cannot be read.
inline std::array<std::uint8_t, 32> ownAuditToken() {
    const auto token = plat::identity::auditTokenForPid(::getpid());
    return token ? token->bytes() : std::array<std::uint8_t, 32>{};
}

} // namespace cantovela::testing
