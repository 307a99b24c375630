/*
 * Builds and checks control-frame headers and supplies the bounds-checked little-endian field
 * readers and writers that payload code uses. encodeFrame writes magic, version, kind and length
 * ahead of the payload, and decodeHeader checks those same bytes on the way back in. Every reader
 * goes through readField, which checks the offset against the span before loading. Every writer
 * goes through appendField, which grows the buffer and stores the value in place at its old end.
 */
#include "common/control/control_frame.hpp"

#include <algorithm>

#include "platform/core/byte_order.hpp"

namespace cantovela::control {
namespace {

// A field of sizeof(T) bytes at offset, read by load; nothing when the
// offset is negative or the field runs past the end.
template <class T>
std::optional<T> readField(std::span<const std::uint8_t> data, std::int64_t offset,
                           T (*load)(const std::uint8_t*)) {
    // The sign is checked before the cast, so a negative offset can never turn into a huge
    // unsigned start.
    if (offset < 0) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(offset);
    // Comparing start with the size before subtracting keeps the subtraction from wrapping. For
    // example, a 12-byte span with a u32 at offset 10 leaves 2 bytes, fewer than 4, so the result
    // is nothing; offset 8 leaves exactly 4 and is read.
    if (start > data.size() || data.size() - start < sizeof(T)) return std::nullopt;
    return load(data.data() + start);
}

template <class T> void appendField(plat::Bytes& out, T value, void (*store)(std::uint8_t*, T)) {
    const std::size_t at = out.size();
    // The buffer is grown first so that the store writes into the sizeof(T) new bytes at the old
    // end.
    out.resize(at + sizeof(T));
    store(out.data() + at, value);
}

} // namespace

plat::Error invalidValueError(std::string description) {
    return plat::Error(std::string(plat::kCocoaErrorDomain), COCOA_CODER_INVALID_VALUE,
                       std::move(description));
}

plat::Error invalidFileNameError(std::string description) {
    return plat::Error(std::string(plat::kCocoaErrorDomain), COCOA_FILE_READ_INVALID_FILE_NAME,
                       std::move(description));
}

plat::Error posixError(int err) {
    return plat::Error::posix(err);
}

plat::Result<plat::Bytes> encodeFrame(std::uint16_t kind, std::span<const std::uint8_t> payload) {
    // The size is checked here so the cast to u32 for the length field below can never truncate.
    if (payload.size() > MAX_PAYLOAD_SIZE) return invalidValueError();
    plat::Bytes frame;
    frame.reserve(FRAME_HEADER_SIZE + payload.size());
    frame.insert(frame.end(), FRAME_MAGIC.begin(), FRAME_MAGIC.end());
    appendUInt16(frame, FRAME_VERSION);
    appendUInt16(frame, kind);
    appendUInt32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

plat::Result<FrameHeader> decodeHeader(std::span<const std::uint8_t> header) {
    // The version is laid out low byte first (6, 0), matching how appendUInt16 writes it in
    // encodeFrame.
    static constexpr std::array<std::uint8_t, 6> prefix = {FRAME_MAGIC[0],
                                                           FRAME_MAGIC[1],
                                                           FRAME_MAGIC[2],
                                                           FRAME_MAGIC[3],
                                                           static_cast<std::uint8_t>(FRAME_VERSION),
                                                           static_cast<std::uint8_t>(FRAME_VERSION >> 8)};
    // Checking for exactly 12 bytes first guarantees the length at offset 8 and the kind at offset
    // 6 both fit, so the unchecked dereferences that follow never meet nothing.
    if (header.size() != FRAME_HEADER_SIZE || !std::equal(prefix.begin(), prefix.end(), header.begin()))
        return invalidValueError();
    const std::uint32_t length = *readUInt32(header, 8);
    // Because of this bound, a receiver never allocates more than 4096 bytes for a payload.
    if (length > MAX_PAYLOAD_SIZE) return invalidValueError();
    return FrameHeader{*readUInt16(header, 6), length};
}

std::optional<ControlIdentity> buildIdentityBytes(std::string_view hex) {
    // The length is checked before decoding. At two characters per byte, the 64 characters fill
    // the 32-byte array exactly.
    if (hex.size() != 2 * IDENTITY_SIZE) return std::nullopt;
    const auto decoded = plat::hexDecode(hex);
    if (!decoded) return std::nullopt;
    ControlIdentity bytes{};
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    return bytes;
}

std::optional<std::uint16_t> readUInt16(std::span<const std::uint8_t> data, std::int64_t offset) {
    return readField(data, offset, plat::loadLittleEndian16);
}
std::optional<std::uint32_t> readUInt32(std::span<const std::uint8_t> data, std::int64_t offset) {
    return readField(data, offset, plat::loadLittleEndian32);
}
std::optional<std::uint64_t> readUInt64(std::span<const std::uint8_t> data, std::int64_t offset) {
    return readField(data, offset, plat::loadLittleEndian64);
}
std::optional<float> readFloat32(std::span<const std::uint8_t> data, std::int64_t offset) {
    // Same bounds as readUInt32; only the interpretation of the four bytes differs.
    return readField(data, offset, plat::loadLittleEndianFloat);
}

// A single byte has no byte order, so it is pushed directly.
void appendUInt8(plat::Bytes& out, std::uint8_t value) {
    out.push_back(value);
}
void appendUInt16(plat::Bytes& out, std::uint16_t value) {
    appendField(out, value, plat::storeLittleEndian16);
}
void appendUInt32(plat::Bytes& out, std::uint32_t value) {
    appendField(out, value, plat::storeLittleEndian32);
}
void appendUInt64(plat::Bytes& out, std::uint64_t value) {
    appendField(out, value, plat::storeLittleEndian64);
}
void appendFloat32(plat::Bytes& out, float value) {
    appendField(out, value, plat::storeLittleEndianFloat);
}
void appendBytes(plat::Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace cantovela::control
