#pragma once
// The trust store: which public keys sign for which team.
//
// Each team has a folder under the machine's "/Library/Security/CodeSignatureTrust"
// named by its team identifier; every regular file in it whose name ends in
// ".pem" holds one trusted Ed25519 public key in PEM form. A key signs for a
// team only when it is in that team's folder.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/identity/signature_block.hpp"

namespace plat::identity {

inline constexpr std::string_view kTrustStorePath = "/Library/Security/CodeSignatureTrust";
inline constexpr std::string_view kTrustedKeyExtension = ".pem";
// At most this many key files of a team are read, each up to kMaxKeyFileBytes.
inline constexpr std::size_t kMaxTrustedKeysPerTeam = 64;

// The team's folder under the machine root. Fails with EINVAL for a team
// identifier that is not one plain path component.
Result<std::filesystem::path> trustStoreTeamFolder(std::string_view teamIdentifier);

// Whether key is a trusted key of the team. Any failure to read the store
// counts as not trusted.
bool isTrustedTeamKey(std::string_view teamIdentifier, const PublicKey& key);

} // namespace plat::identity
