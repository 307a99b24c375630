/*
 * bytes() encodes values with the real encode_frame_packet, then writes the magic, version and
 * band count over the result and resizes it to length. A test can therefore break exactly one
 * header field, or the size, of an otherwise valid packet. The setters value and material edit
 * values in place and return the builder for chaining before bytes is called.
 */
#pragma once
// Frame packets for tests: the defaults make a valid glass-wave frame; each
// field can be overridden before the bytes are built.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/core/byte_order.hpp"

namespace cantovela::wallpaper_wire::testing {

struct PacketBuilder {
    // Only the first four characters are written; a shorter string leaves the encoder's remaining
    // magic bytes in place.
    std::string magic = "TGSS";
    std::uint16_t version = PROTOCOL_VERSION;
    std::uint16_t band_count = BAND_COUNT;
    // Final byte count: a smaller value truncates the encoded packet, a larger one pads it with
    // zero bytes.
    std::size_t length = FRAME_PACKET_SIZE;
    std::uint64_t sequence = 0x0102030405060708ull;
    std::uint64_t timestamp_ns = 1'700'000'000'000'000'000ull;
    FrameValues values = default_values();

    static FrameValues default_values() {
        FrameValues v{};
        v[OPACITY_INDEX] = 1.0f;
        for (std::size_t k = 0; k < BAND_COUNT; ++k)
            v[BANDS_INDEX + k] = 0.25f;
        v[GAIN_INDEX] = 1.0f;
        v[SCALAR_323_INDEX] = 1.0f;
        v[STYLE_INDEX] = 0.0f;
        v[MIRROR_INDEX] = 1.0f;
        v[DISPLAY_HEIGHT_INDEX] = 1.0f;
        v[MATERIAL_FLAG_INDEX] = 0.0f;
        v[HELD_INDEX] = 0.0f;
        return v;
    }

    PacketBuilder& value(std::size_t index, float v) {
        values[index] = v;
        return *this;
    }

    // Style by wire code, with the material flag and the material values
    // written from value 328 on.
    PacketBuilder& material(float style_code, float flag, std::initializer_list<float> material_values) {
        values[STYLE_INDEX] = style_code;
        values[MATERIAL_FLAG_INDEX] = flag;
        // Material values fill consecutive slots from MATERIAL_INDEX, one per list element.
        std::size_t k = MATERIAL_INDEX;
        for (float m : material_values)
            values[k++] = m;
        return *this;
    }

    std::vector<std::uint8_t> bytes() const {
        const Packet packet = encode_frame_packet(sequence, timestamp_ns, values);
        std::vector<std::uint8_t> out(packet.begin(), packet.end());
        std::memcpy(out.data(), magic.data(), std::min<std::size_t>(4, magic.size()));
        // Written after encoding so a test can set a version or band count the encoder itself
        // would never produce.
        plat::storeLittleEndian16(out.data() + PACKET_VERSION_OFFSET, version);
        plat::storeLittleEndian16(out.data() + PACKET_BAND_COUNT_OFFSET, band_count);
        // Resizing comes last so the header writes above always land in the full-size buffer; a
        // length of 23 then keeps only the first 23 bytes.
        out.resize(length, 0);
        return out;
    }
};

} // namespace cantovela::wallpaper_wire::testing
