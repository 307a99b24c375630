#pragma once
// Who is at the other end of a socket: the peer must run as this user and be
// signed by the maker's team with the expected signing identifier.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#define CANTOVELA_EXPORT __attribute__((visibility("default")))

extern "C" {

// 0 when the peer passes, and then its 32-byte audit token is written to
// token; otherwise -1, an errno value or a code-signing status, and token is
// left as it was. Modes: 0 main application, 1 this extension, 2 host tool.
CANTOVELA_EXPORT std::int32_t tg_wallpaper_peer_identity(std::int32_t socket, std::int32_t mode,
                                                         std::uint8_t* token) noexcept;

// 0 when the process (pinned to the instance audit_token names, when given)
// has a valid, non-ad-hoc signature of the maker's team with exactly this
// signing identifier; -1 when its signature was read and does not pass; the
// errno value when it could not be read.
CANTOVELA_EXPORT std::int32_t check_signing_identity(std::int32_t pid, const std::uint8_t* audit_token,
                                                     const char* identifier) noexcept;
}

namespace cantovela::peer_identity {

inline constexpr std::size_t AUDIT_TOKEN_SIZE = 32;
inline constexpr std::size_t TEAM_BLOB_BUFFER_SIZE = 128;
inline constexpr std::size_t IDENTIFIER_BLOB_BUFFER_SIZE = 256;

inline constexpr std::int32_t MODE_MAIN_APPLICATION = 0;
inline constexpr std::int32_t MODE_EXTENSION = 1;
inline constexpr std::int32_t MODE_HOST_TOOL = 2;

struct expected_identities {
    std::string team_id;
    std::string main_app_id;
    std::string extension_id;
    std::string host_tool_id;
};

// The build's identities (team and the three signing identifiers).
const expected_identities& build_identities();

// The identifier a mode requires; empty for an unknown mode.
std::string_view mode_identifier(const expected_identities& identities, std::int32_t mode);

// The code requirement for modes 1 and 2: a trusted anchor, the signing
// identifier and the team identifier.
std::string code_requirement_text(std::string_view identifier, std::string_view team_id);

// The pass rule over the three query results: the status flags, the team
// blob (a 128-byte buffer) and the signing identifier blob (a 256-byte
// buffer), exactly as the queries filled them.
bool signing_blobs_pass(std::uint32_t status, std::span<const std::uint8_t, TEAM_BLOB_BUFFER_SIZE> team_blob,
                        std::span<const std::uint8_t, IDENTIFIER_BLOB_BUFFER_SIZE> identifier_blob,
                        std::string_view expected_team, std::string_view identifier);

// check_signing_identity against a given team identifier.
std::int32_t check_signing_identity_for_team(std::int32_t pid, const std::uint8_t* audit_token,
                                             const char* identifier, std::string_view team_id) noexcept;

// tg_wallpaper_peer_identity against given identities.
std::int32_t peer_identity(int socket, std::int32_t mode, std::uint8_t* token,
                           const expected_identities& identities) noexcept;

} // namespace cantovela::peer_identity
