// The control socket's frames, read one after another from a byte stream as
// the client reads them, and the field readers and identity text every
// payload parser goes through.
#include <algorithm>
#include <cctype>
#include <string>

#include "common/control/control_frame.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/core/byte_order.hpp"

namespace ctl = cantovela::control;

namespace {

using cantovela::fuzz::Input;
using cantovela::fuzz::require;

// Each reader answers exactly when the field lies inside the data, with the
// little-endian value there.
void readFieldsAt(Input data, std::int64_t offset) {
    const auto inside = [&](std::size_t width) {
        return offset >= 0 && static_cast<std::uint64_t>(offset) + width <= data.size();
    };
    const auto at = [&] { return data.data() + offset; };
    const auto u16 = ctl::readUInt16(data, offset);
    require(u16.has_value() == inside(2) && (!u16 || *u16 == plat::loadLittleEndian16(at())), "readUInt16");
    const auto u32 = ctl::readUInt32(data, offset);
    require(u32.has_value() == inside(4) && (!u32 || *u32 == plat::loadLittleEndian32(at())), "readUInt32");
    const auto u64 = ctl::readUInt64(data, offset);
    require(u64.has_value() == inside(8) && (!u64 || *u64 == plat::loadLittleEndian64(at())), "readUInt64");
    const auto f32 = ctl::readFloat32(data, offset);
    require(f32.has_value() == inside(4), "readFloat32");
}

void readIdentity(std::string_view text) {
    const auto identity = ctl::buildIdentityBytes(text);
    if (!identity) return;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    require(text.size() == 64 && plat::hexEncode(*identity) == lower, "an identity is its hex text");
}

} // namespace

void cantovela::fuzz::control_frame(Input data) {
    readIdentity(asText(data));
    if (data.size() >= 64) readIdentity(asText(data.first(64)));

    // Offsets near both ends, and one taken from the data itself.
    const auto size = static_cast<std::int64_t>(data.size());
    for (std::int64_t offset : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, size - 9, size - 8,
                                size - 4, size - 2, size, std::int64_t{INT64_MAX}, std::int64_t{INT64_MIN}})
        readFieldsAt(data, offset);
    if (data.size() >= 8)
        readFieldsAt(data, static_cast<std::int64_t>(plat::loadLittleEndian64(data.data())));

    Input rest = data;
    while (rest.size() >= ctl::FRAME_HEADER_SIZE) {
        const Input headerBytes = rest.first(ctl::FRAME_HEADER_SIZE);
        const auto header = ctl::decodeHeader(headerBytes);
        if (!header) {
            require(header.error().code == ctl::COCOA_CODER_INVALID_VALUE,
                    "header failures are coderInvalidValue");
            return;
        }
        require(header->length <= ctl::MAX_PAYLOAD_SIZE, "payload length within its cap");
        rest = rest.subspan(ctl::FRAME_HEADER_SIZE);
        if (rest.size() < header->length) return;
        const Input payload = rest.first(header->length);
        const auto encoded = ctl::encodeFrame(header->kind, payload);
        require(encoded.ok() && encoded->size() == ctl::FRAME_HEADER_SIZE + payload.size() &&
                    std::equal(headerBytes.begin(), headerBytes.end(), encoded->begin()) &&
                    std::equal(payload.begin(), payload.end(), encoded->begin() + ctl::FRAME_HEADER_SIZE),
                "a frame encodes back to its bytes");
        rest = rest.subspan(header->length);
    }
    (void)ctl::decodeHeader(rest);
}
