#include "common/control/control_frame.hpp"

#include <algorithm>
#include <bit>

namespace cantovela::control {
namespace {

template <class T>
std::optional<T> readLittleEndian(std::span<const std::uint8_t> data, std::int64_t offset) {
    if (offset < 0) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(offset);
    if (start > data.size() || data.size() - start < sizeof(T)) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<T>(data[start + i]) << (8 * i));
    return value;
}

template <class T> void appendLittleEndian(plat::Bytes& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
    static constexpr std::array<std::uint8_t, 6> prefix = {FRAME_MAGIC[0],
                                                           FRAME_MAGIC[1],
                                                           FRAME_MAGIC[2],
                                                           FRAME_MAGIC[3],
                                                           static_cast<std::uint8_t>(FRAME_VERSION),
                                                           static_cast<std::uint8_t>(FRAME_VERSION >> 8)};
    if (header.size() != FRAME_HEADER_SIZE || !std::equal(prefix.begin(), prefix.end(), header.begin()))
        return invalidValueError();
    const std::uint32_t length = *readUInt32(header, 8);
    if (length > MAX_PAYLOAD_SIZE) return invalidValueError();
    return FrameHeader{*readUInt16(header, 6), length};
}

std::optional<ControlIdentity> buildIdentityBytes(std::string_view hex) {
    if (hex.size() != 2 * IDENTITY_SIZE) return std::nullopt;
    ControlIdentity bytes{};
    for (std::size_t i = 0; i < IDENTITY_SIZE; ++i) {
        const int high = hexDigit(hex[2 * i]);
        const int low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

std::optional<std::uint16_t> readUInt16(std::span<const std::uint8_t> data, std::int64_t offset) {
    return readLittleEndian<std::uint16_t>(data, offset);
}
std::optional<std::uint32_t> readUInt32(std::span<const std::uint8_t> data, std::int64_t offset) {
    return readLittleEndian<std::uint32_t>(data, offset);
}
std::optional<std::uint64_t> readUInt64(std::span<const std::uint8_t> data, std::int64_t offset) {
    return readLittleEndian<std::uint64_t>(data, offset);
}
std::optional<float> readFloat32(std::span<const std::uint8_t> data, std::int64_t offset) {
    const auto bits = readUInt32(data, offset);
    if (!bits) return std::nullopt;
    return std::bit_cast<float>(*bits);
}

void appendUInt8(plat::Bytes& out, std::uint8_t value) {
    out.push_back(value);
}
void appendUInt16(plat::Bytes& out, std::uint16_t value) {
    appendLittleEndian(out, value);
}
void appendUInt32(plat::Bytes& out, std::uint32_t value) {
    appendLittleEndian(out, value);
}
void appendUInt64(plat::Bytes& out, std::uint64_t value) {
    appendLittleEndian(out, value);
}
void appendFloat32(plat::Bytes& out, float value) {
    appendLittleEndian(out, std::bit_cast<std::uint32_t>(value));
}
void appendBytes(plat::Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace cantovela::control
