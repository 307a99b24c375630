#include "native-runtime/peer-identity/peer_identity.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "cantovela/signing_identities.hpp"
#include "platform/core/byte_order.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/identity/code_requirement.hpp"
#include "platform/identity/code_signing.hpp"
#include "platform/net/unix_socket.hpp"

namespace cantovela::peer_identity {

namespace identity = plat::identity;

namespace {

// The string of a blob already checked to end in a NUL within its length.
std::string_view blob_string(std::span<const std::uint8_t> blob, std::uint32_t length) {
    const char* text = reinterpret_cast<const char*>(blob.data()) + identity::kBlobHeaderSize;
    return std::string_view(text, ::strnlen(text, length - identity::kBlobHeaderSize));
}

bool blob_length_ok(std::uint32_t length, std::size_t limit) {
    return length > identity::kBlobHeaderSize && length <= limit;
}

std::int32_t check_with_team(std::int32_t pid, const std::uint8_t* audit_token, const char* identifier,
                             std::string_view team_id) {
    if (identifier == nullptr) return -1;
    std::optional<identity::AuditToken> token;
    if (audit_token != nullptr)
        token = identity::AuditToken::fromBytes(
            std::span<const std::uint8_t, AUDIT_TOKEN_SIZE>(audit_token, AUDIT_TOKEN_SIZE));
    const identity::AuditToken* token_ptr = token ? &*token : nullptr;

    // A failed query gives its errno, or -1; never 0, which would mean a pass.
    std::array<std::uint8_t, 4> status_bytes{};
    if (auto r =
            identity::codeSigningQuery(pid, identity::CodeSigningOperation::status, token_ptr, status_bytes);
        !r)
        return plat::net::systemErrorNumber(r.error());
    std::array<std::uint8_t, TEAM_BLOB_BUFFER_SIZE> team_blob{};
    if (auto r = identity::codeSigningQuery(pid, identity::CodeSigningOperation::teamIdentifier, token_ptr,
                                            team_blob);
        !r)
        return plat::net::systemErrorNumber(r.error());
    std::array<std::uint8_t, IDENTIFIER_BLOB_BUFFER_SIZE> identifier_blob{};
    if (auto r = identity::codeSigningQuery(pid, identity::CodeSigningOperation::signingIdentifier, token_ptr,
                                            identifier_blob);
        !r)
        return plat::net::systemErrorNumber(r.error());

    std::uint32_t status = 0;
    std::memcpy(&status, status_bytes.data(), sizeof status);
    return signing_blobs_pass(status, team_blob, identifier_blob, team_id, identifier) ? 0 : -1;
}

std::int32_t check_with_service(const identity::AuditToken& token, std::string_view identifier,
                                std::string_view team_id) {
    const auto bytes = token.bytes();
    auto guest = identity::copyGuestWithAuditToken(bytes);
    if (!guest) return identity::osStatus(guest.error());
    auto requirement = identity::createRequirement(code_requirement_text(identifier, team_id));
    if (!requirement) return identity::osStatus(requirement.error());
    return identity::checkValidity(*guest, *requirement);
}

std::int32_t run_peer_identity(int socket, std::int32_t mode, std::uint8_t* token,
                               const expected_identities& identities) {
    if (token == nullptr) return -1;
    auto credentials = plat::net::peerCredentials(socket);
    if (!credentials || credentials->uid != ::geteuid()) return -1;
    auto peer = identity::auditTokenForPeer(socket);
    if (!peer) return -1;
    const std::string_view identifier = mode_identifier(identities, mode);
    if (identifier.empty()) return -1;

    std::int32_t result;
    if (mode == MODE_MAIN_APPLICATION) {
        const auto bytes = peer->bytes();
        const std::string id(identifier);
        result = check_with_team(peer->pid(), bytes.data(), id.c_str(), identities.team_id);
    } else {
        result = check_with_service(*peer, identifier, identities.team_id);
    }
    if (result != 0) return result;
    const auto bytes = peer->bytes();
    std::memcpy(token, bytes.data(), bytes.size());
    return 0;
}

} // namespace

const expected_identities& build_identities() {
    // Never destroyed: the feed thread may check a peer while the process exits.
    static const expected_identities* identities = new expected_identities{
        std::string(build::TEAM_ID),
        std::string(build::MAIN_APP_ID),
        std::string(build::EXTENSION_ID),
        std::string(build::HOST_TOOL_ID),
    };
    return *identities;
}

std::string_view mode_identifier(const expected_identities& identities, std::int32_t mode) {
    switch (mode) {
    case MODE_MAIN_APPLICATION:
        return identities.main_app_id;
    case MODE_EXTENSION:
        return identities.extension_id;
    case MODE_HOST_TOOL:
        return identities.host_tool_id;
    default:
        return {};
    }
}

std::string code_requirement_text(std::string_view identifier, std::string_view team_id) {
    return "anchor trusted and identifier " + identity::quoteRequirementString(identifier) +
           " and certificate leaf[subject.OU] = " + identity::quoteRequirementString(team_id);
}

bool signing_blobs_pass(std::uint32_t status, std::span<const std::uint8_t, TEAM_BLOB_BUFFER_SIZE> team_blob,
                        std::span<const std::uint8_t, IDENTIFIER_BLOB_BUFFER_SIZE> identifier_blob,
                        std::string_view expected_team, std::string_view identifier) {
    if ((status & identity::kStatusValid) == 0 || (status & identity::kStatusAdhoc) != 0 ||
        (status & identity::kStatusSigned) == 0)
        return false;
    const std::uint32_t team_length = plat::loadBigEndian32(team_blob.data() + 4);
    const std::uint32_t identifier_length = plat::loadBigEndian32(identifier_blob.data() + 4);
    if (!blob_length_ok(team_length, TEAM_BLOB_BUFFER_SIZE) ||
        !blob_length_ok(identifier_length, IDENTIFIER_BLOB_BUFFER_SIZE))
        return false;
    if (team_blob[team_length - 1] != 0 || identifier_blob[identifier_length - 1] != 0) return false;
    return blob_string(team_blob, team_length) == expected_team &&
           blob_string(identifier_blob, identifier_length) == identifier;
}

std::int32_t check_signing_identity_for_team(std::int32_t pid, const std::uint8_t* audit_token,
                                             const char* identifier, std::string_view team_id) noexcept {
    try {
        return check_with_team(pid, audit_token, identifier, team_id);
    } catch (...) {
        return -1;
    }
}

std::int32_t peer_identity(int socket, std::int32_t mode, std::uint8_t* token,
                           const expected_identities& identities) noexcept {
    try {
        return run_peer_identity(socket, mode, token, identities);
    } catch (...) {
        return -1;
    }
}

} // namespace cantovela::peer_identity

extern "C" std::int32_t tg_wallpaper_peer_identity(std::int32_t socket, std::int32_t mode,
                                                   std::uint8_t* token) noexcept {
    try {
        return cantovela::peer_identity::peer_identity(socket, mode, token,
                                                       cantovela::peer_identity::build_identities());
    } catch (...) {
        return -1;
    }
}

extern "C" std::int32_t check_signing_identity(std::int32_t pid, const std::uint8_t* audit_token,
                                               const char* identifier) noexcept {
    try {
        return cantovela::peer_identity::check_signing_identity_for_team(
            pid, audit_token, identifier, cantovela::peer_identity::build_identities().team_id);
    } catch (...) {
        return -1;
    }
}
