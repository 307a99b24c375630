/*
 * Serializes and parses the signature block. The layout is a 16-byte big-endian header (magic,
 * version, flags, team length, identifier length), the public key from byte 16, the two
 * identifiers, the signature, then a trailer of a 4-byte big-endian length and the trailer magic.
 * encode and signedMessage share encodeFields, so the signed message is exactly the encoded block
 * minus signature and trailer, followed by the content digest. parseSignatureBlock accepts a span
 * only if its size, magic, version, identifier lengths and trailer length all agree.
 */
#include "platform/identity/signature_block.hpp"

#include <algorithm>
#include <cstring>

#include "platform/core/byte_order.hpp"

namespace plat::identity {

namespace {

void putText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

Bytes encodeFields(const SignatureBlock& block) {
    Bytes out(kBlockFieldsSize);
    // Reserves the largest block size so later inserts do not reallocate.
    out.reserve(kMaxBlockSize);
    storeBigEndian32(&out[0], kBlockMagic);
    storeBigEndian32(&out[4], kBlockVersion);
    storeBigEndian32(&out[8], block.flags);
    storeBigEndian16(&out[12], static_cast<std::uint16_t>(block.teamIdentifier.size()));
    storeBigEndian16(&out[14], static_cast<std::uint16_t>(block.signingIdentifier.size()));
    std::copy(block.publicKey.begin(), block.publicKey.end(), out.begin() + 16);
    putText(out, block.teamIdentifier);
    putText(out, block.signingIdentifier);
    return out;
}

} // namespace

bool blockIdentifiersFit(std::string_view teamIdentifier, std::string_view signingIdentifier) {
    return teamIdentifier.size() <= kMaxTeamIdentifierBytes &&
           signingIdentifier.size() <= kMaxSigningIdentifierBytes &&
           teamIdentifier.find('\0') == std::string_view::npos &&
           signingIdentifier.find('\0') == std::string_view::npos;
}

Bytes SignatureBlock::encode() const {
    Bytes out = encodeFields(*this);
    out.insert(out.end(), signature.begin(), signature.end());
    const std::size_t length = out.size();
    out.resize(length + 4);
    // The recorded length is that of the whole block, trailer included; parseSignatureBlock
    // requires it to equal the span's size.
    storeBigEndian32(&out[length], static_cast<std::uint32_t>(length + kBlockTrailerSize));
    putText(out, kTrailerMagic);
    return out;
}

// The signature covers the header fields, key and identifiers plus the content digest, but never
// itself or the trailer.
Bytes SignatureBlock::signedMessage(const Sha256Digest& contentDigest) const {
    Bytes out = encodeFields(*this);
    out.insert(out.end(), contentDigest.begin(), contentDigest.end());
    return out;
}

// Checks only the trailer magic and returns the block length the trailer records, so the trailer
// alone gives the block's length.
std::optional<std::uint32_t> trailerBlockLength(std::span<const std::uint8_t, kBlockTrailerSize> trailer) {
    if (std::memcmp(trailer.data() + 4, kTrailerMagic.data(), kTrailerMagic.size()) != 0) return std::nullopt;
    return loadBigEndian32(trailer.data());
}

std::optional<SignatureBlock> parseSignatureBlock(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kMinBlockSize || bytes.size() > kMaxBlockSize) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    if (loadBigEndian32(p) != kBlockMagic || loadBigEndian32(p + 4) != kBlockVersion) return std::nullopt;
    const std::size_t teamSize = loadBigEndian16(p + 12);
    const std::size_t identifierSize = loadBigEndian16(p + 14);
    if (teamSize > kMaxTeamIdentifierBytes || identifierSize > kMaxSigningIdentifierBytes)
        return std::nullopt;
    // The size must match the identifier lengths exactly, so kMinBlockSize is the size of a block
    // with two empty identifiers.
    if (bytes.size() != kMinBlockSize + teamSize + identifierSize) return std::nullopt;
    const auto trailer = bytes.last<kBlockTrailerSize>();
    const auto length = trailerBlockLength(trailer);
    if (!length || *length != bytes.size()) return std::nullopt;

    SignatureBlock block;
    block.flags = loadBigEndian32(p + 8);
    std::copy_n(p + 16, kPublicKeySize, block.publicKey.begin());
    const char* text = reinterpret_cast<const char*>(p + kBlockFieldsSize);
    block.teamIdentifier.assign(text, teamSize);
    block.signingIdentifier.assign(text + teamSize, identifierSize);
    // The lengths were already bounded above; this call additionally refuses identifiers that
    // contain a NUL byte.
    if (!blockIdentifiersFit(block.teamIdentifier, block.signingIdentifier)) return std::nullopt;
    // The signature sits right after the identifiers and just before the trailer.
    std::copy_n(p + kBlockFieldsSize + teamSize + identifierSize, kSignatureSize, block.signature.begin());
    return block;
}

} // namespace plat::identity
