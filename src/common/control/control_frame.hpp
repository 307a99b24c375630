#pragma once
// Frames of the control socket "ipc/c.sock": the message kinds, the 12-byte
// header, the renderer build identity in its text form, and the bounded
// little-endian field readers every payload parser reads through.
//
// Frame layout (little-endian):
//   0  4  magic "TGC1"
//   4  2  version, always 6
//   6  2  kind
//   8  4  payload length, 0 to 4096
//   12    payload
//
// Failures are Cocoa and POSIX errors as the control socket reports them
// (see the codes below); the codec itself fails only with coderInvalidValue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/encoding.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace cantovela::control {

// Control message kinds (u16 on the wire). No message has the number 3; a
// receiver treats it, like any other number, as a kind it does not expect.
enum class ControlMessageKind : std::uint16_t {
    hello = 1,                      // client to server
    welcome = 2,                    // server to client
    assignment = 4,                 // server to extension
    acknowledgement = 5,            // extension to server
    readinessQuery = 6,             // host tool to server
    readinessReply = 7,             // server to host tool
    topology = 8,                   // extension to server
    surfaces = 9,                   // extension to server
    readinessQueryWithRevision = 10 // host tool to server
};

constexpr std::uint16_t raw(ControlMessageKind kind) {
    return static_cast<std::uint16_t>(kind);
}

inline constexpr std::array<std::uint8_t, 4> FRAME_MAGIC = {0x54, 0x47, 0x43, 0x31}; // "TGC1"
inline constexpr std::uint16_t FRAME_VERSION = 6;
inline constexpr std::size_t FRAME_HEADER_SIZE = 12;
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 4096;

// hello payload: client flag, 32 identity bytes, protocol version (u16).
inline constexpr std::size_t IDENTITY_SIZE = 32;
inline constexpr std::size_t HELLO_SIZE = 1 + IDENTITY_SIZE + 2;
inline constexpr std::uint8_t CLIENT_FLAG_RENDERER = 0;  // the extension's renderer connection
inline constexpr std::uint8_t CLIENT_FLAG_HOST_TOOL = 1; // the host tool's readiness probe
// welcome payload: session (u64), connection (u64).
inline constexpr std::size_t WELCOME_SIZE = 16;

// The renderer build identity, and the server's audit token, in bytes.
using ControlIdentity = std::array<std::uint8_t, IDENTITY_SIZE>;

// Error codes of the Cocoa domain the control socket uses.
inline constexpr std::int64_t COCOA_FILE_READ_INVALID_FILE_NAME = 258; // fileReadInvalidFileName
inline constexpr std::int64_t COCOA_CODER_INVALID_VALUE = 4866;        // coderInvalidValue

plat::Error invalidValueError(std::string description = "The data isn't in the correct format.");
plat::Error invalidFileNameError(std::string description = "The file name is invalid.");
// A POSIX-domain error with the system's text for err.
plat::Error posixError(int err);

struct FrameHeader {
    std::uint16_t kind = 0;
    std::uint32_t length = 0;
    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Header plus payload. A payload over 4096 bytes fails with coderInvalidValue.
plat::Result<plat::Bytes> encodeFrame(std::uint16_t kind, std::span<const std::uint8_t> payload);

// Validates a header: exactly 12 bytes, "TGC1" and version 6 (the first six
// bytes compared as one sequence), a length of at most 4096. Any failure is
// coderInvalidValue.
plat::Result<FrameHeader> decodeHeader(std::span<const std::uint8_t> header);

// The 32 bytes of a 64-character hex text (0-9, a-f, A-F, two characters per
// byte, in order); nothing for any other length or character, a sign
// included.
std::optional<ControlIdentity> buildIdentityBytes(std::string_view hex);

// The little-endian value of that width at offset from the start of data;
// nothing when the offset is negative or the field runs past the end.
std::optional<std::uint16_t> readUInt16(std::span<const std::uint8_t> data, std::int64_t offset);
std::optional<std::uint32_t> readUInt32(std::span<const std::uint8_t> data, std::int64_t offset);
std::optional<std::uint64_t> readUInt64(std::span<const std::uint8_t> data, std::int64_t offset);
// The u32 at offset reinterpreted as an IEEE float (for layout fields).
std::optional<float> readFloat32(std::span<const std::uint8_t> data, std::int64_t offset);

// Little-endian writers for building payloads.
void appendUInt8(plat::Bytes& out, std::uint8_t value);
void appendUInt16(plat::Bytes& out, std::uint16_t value);
void appendUInt32(plat::Bytes& out, std::uint32_t value);
void appendUInt64(plat::Bytes& out, std::uint64_t value);
void appendFloat32(plat::Bytes& out, float value);
void appendBytes(plat::Bytes& out, std::span<const std::uint8_t> bytes);

} // namespace cantovela::control
