#include "platform/identity/signature_block.hpp"

#include <algorithm>
#include <cstring>

namespace plat::identity {

namespace {

void putU16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putU32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint16_t getU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void putText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

Bytes encodeFields(const SignatureBlock& block) {
    Bytes out;
    out.reserve(kMaxBlockSize);
    putU32(out, kBlockMagic);
    putU32(out, kBlockVersion);
    putU32(out, block.flags);
    putU16(out, static_cast<std::uint16_t>(block.teamIdentifier.size()));
    putU16(out, static_cast<std::uint16_t>(block.signingIdentifier.size()));
    out.insert(out.end(), block.publicKey.begin(), block.publicKey.end());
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
    putU32(out, static_cast<std::uint32_t>(out.size() + kBlockTrailerSize));
    putText(out, kTrailerMagic);
    return out;
}

Bytes SignatureBlock::signedMessage(const Sha256Digest& contentDigest) const {
    Bytes out = encodeFields(*this);
    out.insert(out.end(), contentDigest.begin(), contentDigest.end());
    return out;
}

std::optional<std::uint32_t> trailerBlockLength(std::span<const std::uint8_t, kBlockTrailerSize> trailer) {
    if (std::memcmp(trailer.data() + 4, kTrailerMagic.data(), kTrailerMagic.size()) != 0) return std::nullopt;
    return getU32(trailer.data());
}

std::optional<SignatureBlock> parseSignatureBlock(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kMinBlockSize || bytes.size() > kMaxBlockSize) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    if (getU32(p) != kBlockMagic || getU32(p + 4) != kBlockVersion) return std::nullopt;
    const std::size_t teamSize = getU16(p + 12);
    const std::size_t identifierSize = getU16(p + 14);
    if (teamSize > kMaxTeamIdentifierBytes || identifierSize > kMaxSigningIdentifierBytes)
        return std::nullopt;
    if (bytes.size() != kMinBlockSize + teamSize + identifierSize) return std::nullopt;
    const auto trailer = bytes.last<kBlockTrailerSize>();
    const auto length = trailerBlockLength(trailer);
    if (!length || *length != bytes.size()) return std::nullopt;

    SignatureBlock block;
    block.flags = getU32(p + 8);
    std::copy_n(p + 16, kPublicKeySize, block.publicKey.begin());
    const char* text = reinterpret_cast<const char*>(p + kBlockFieldsSize);
    block.teamIdentifier.assign(text, teamSize);
    block.signingIdentifier.assign(text + teamSize, identifierSize);
    if (!blockIdentifiersFit(block.teamIdentifier, block.signingIdentifier)) return std::nullopt;
    std::copy_n(p + kBlockFieldsSize + teamSize + identifierSize, kSignatureSize, block.signature.begin());
    return block;
}

} // namespace plat::identity
