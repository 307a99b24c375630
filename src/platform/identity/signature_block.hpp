#pragma once
// The signature block that codesign appends to an executable.
//
// The block sits at the very end of the file. All integers are big-endian.
//
//   offset     size  field
//   0          4     header magic 0x43564353 ("CVCS")
//   4          4     format version (1)
//   8          4     flags (kBlockFlag*)
//   12         2     team identifier length T (at most kMaxTeamIdentifierBytes)
//   14         2     signing identifier length I (at most kMaxSigningIdentifierBytes)
//   16         32    the signer's Ed25519 public key
//   48         T     team identifier (no NUL bytes)
//   48+T       I     signing identifier (no NUL bytes)
//   48+T+I     64    Ed25519 signature
//   112+T+I    4     block length L = 124 + T + I (this whole block)
//   116+T+I    8     trailer magic "CVSIGEND"
//
// The signature covers the block's first 48 + T + I bytes followed by the
// SHA-256 digest of the file's bytes before the block. A reader finds the
// block from the file's last 12 bytes (length and trailer magic).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/encoding.hpp"

namespace plat::identity {

inline constexpr std::uint32_t kBlockMagic = 0x43564353;
inline constexpr std::uint32_t kBlockVersion = 1;
inline constexpr std::string_view kTrailerMagic = "CVSIGEND";

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kBlockFieldsSize = 48;  // up to and including the public key
inline constexpr std::size_t kBlockTrailerSize = 12; // length + trailer magic
inline constexpr std::size_t kMaxTeamIdentifierBytes = 255;
inline constexpr std::size_t kMaxSigningIdentifierBytes = 1023;
inline constexpr std::size_t kMinBlockSize = kBlockFieldsSize + kSignatureSize + kBlockTrailerSize;
inline constexpr std::size_t kMaxBlockSize =
    kMinBlockSize + kMaxTeamIdentifierBytes + kMaxSigningIdentifierBytes;

// The signer declared the signature ad hoc (made with a throwaway key).
inline constexpr std::uint32_t kBlockFlagAdhoc = 0x2;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

struct SignatureBlock {
    std::uint32_t flags = 0;
    std::string teamIdentifier;
    std::string signingIdentifier;
    PublicKey publicKey{};
    Signature signature{};

    // The whole block as it is appended to a file.
    Bytes encode() const;
    // What the signature covers: the block's fields, then the content digest.
    Bytes signedMessage(const Sha256Digest& contentDigest) const;

    friend bool operator==(const SignatureBlock&, const SignatureBlock&) = default;
};

// Whether the identifiers fit in a block: within their length limits and
// without NUL bytes.
bool blockIdentifiersFit(std::string_view teamIdentifier, std::string_view signingIdentifier);

// The block length a file's last kBlockTrailerSize bytes announce, when they
// hold the trailer magic; nothing otherwise. The length is not checked.
std::optional<std::uint32_t> trailerBlockLength(std::span<const std::uint8_t, kBlockTrailerSize> trailer);

// Parses exactly one whole block. Nothing when the magic, version, lengths or
// identifiers are wrong or the bytes are not exactly the block.
std::optional<SignatureBlock> parseSignatureBlock(std::span<const std::uint8_t> bytes);

} // namespace plat::identity
