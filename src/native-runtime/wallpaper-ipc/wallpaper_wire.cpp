/*
 * Encodes and decodes the data socket's fixed-size little-endian messages and turns a frame packet
 * into a `Frame`. `Frame::decode` hands an unfilled frame to `decode_into`, which does the
 * following in order: it checks size, magic, version and band count; it reads the 345 floats,
 * clamping the first 322; it range-checks the scalars and flags that follow; it replaces the wire
 * style code with a style index; and it validates or zeroes the material block. `upper_fraction`
 * passes the decoded values to the visualizer's extent computation. The hello, envelope and
 * acknowledgement structs each pair an encoder and a size-checking decoder at fixed offsets.
 */
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "native-runtime/visualization/common.hpp"
#include "native-runtime/visualization/material.hpp"
#include "native-runtime/visualization/render.hpp"
#include "platform/core/byte_order.hpp"

namespace cantovela::wallpaper_wire {
namespace {

namespace vis = cantovela::visualization;

// If the wire layout and the visualizer's constants ever differ, compilation fails, so the
// fixed-size spans built below cannot run past the values.
static_assert(BAND_COUNT == vis::BAND_COUNT);
static_assert(MATERIAL_VALUE_COUNT == vis::MATERIAL_VALUE_COUNT);
// The material block must end where the held flag starts, and that flag must be the last value:
// 328 + 16 = 344, and 344 + 1 = 345.
static_assert(HELD_INDEX == MATERIAL_INDEX + MATERIAL_VALUE_COUNT && HELD_INDEX + 1 == FRAME_VALUES);

// The x of the extent computation: the share of the height above the fixed
// 1 - x at the bottom.
constexpr float EXTENT_FRACTION = 0.815f;
// Light-trace without mirroring reserves this share below its extent, on a
// height scaled by MIRROR_SCALE.
constexpr float MIRROR_RESERVE = static_cast<float>(LIGHT_TRACE_MIRROR_RESERVE);
constexpr float MIRROR_SCALE = 1.13f;
static_assert(MIRROR_RESERVE == 0.13f);

// Compares only the magic's characters, not a terminator; callers check the buffer's size first,
// so at least four bytes are readable.
bool has_magic(const std::uint8_t* p, std::string_view magic) {
    return std::memcmp(p, magic.data(), magic.size()) == 0;
}

// Accepts finite values in [0.5, 1.5]. For example, 1.0 passes, while 1.6, 0.4 and NaN fail.
bool within_unit_gain(float v) {
    return std::isfinite(v) && v >= 0.5f && v <= 1.5f;
}

// Only exactly 0 or 1 passes, and -0.0 also passes because it compares equal to 0. A value such as
// 0.5 fails.
bool is_flag(float v) {
    return v == 0.0f || v == 1.0f;
}

// Decodes into `frame`; false when the bytes are not a valid frame.
bool decode_into(std::span<const std::uint8_t> bytes, Frame& frame) {
    // The length must be exactly 1404, so every offset read below, up to 24 + 344 × 4 + 3, stays
    // inside the buffer.
    if (bytes.size() != FRAME_PACKET_SIZE) return false;
    const std::uint8_t* p = bytes.data();
    if (!has_magic(p + PACKET_MAGIC_OFFSET, FRAME_MAGIC) ||
        plat::loadLittleEndian16(p + PACKET_VERSION_OFFSET) != PROTOCOL_VERSION ||
        plat::loadLittleEndian16(p + PACKET_BAND_COUNT_OFFSET) != BAND_COUNT)
        return false;

    // The timestamp at offset 16 is not read here; freshness is judged separately from the raw
    // packet.
    frame.sequence = plat::loadLittleEndian64(p + PACKET_SEQUENCE_OFFSET);
    const std::uint8_t* values = p + PACKET_VALUES_OFFSET;
    // Reads value k at byte 24 + 4k. On little-endian hosts a memcpy reads the bytes as they are,
    // with no alignment demand; other hosts convert through the byte-order helper.
    auto value_at = [values](std::size_t k) {
        if constexpr (std::endian::native == std::endian::little) {
            float f;
            std::memcpy(&f, values + 4 * k, sizeof f);
            return f;
        } else {
            return plat::loadLittleEndianFloat(values + 4 * k);
        }
    };

    // Values 0 … 321 are clamped as they are read; the first loop covers a
    // multiple of the vector width.
    FrameValues& v = frame.values;
    // (321 + 1) / 8 × 8 = 320, so the first loop clamps values 0 to 319 and the second clamps 320
    // and 321. Values 322 to 344 are copied raw and checked afterwards.
    constexpr std::size_t clamped_bulk = (SCALAR_321_INDEX + 1) / 8 * 8;
    for (std::size_t k = 0; k < clamped_bulk; ++k)
        v[k] = vis::sanitised(value_at(k));
    for (std::size_t k = clamped_bulk; k <= SCALAR_321_INDEX; ++k)
        v[k] = vis::sanitised(value_at(k));
    for (std::size_t k = SCALAR_321_INDEX + 1; k < FRAME_VALUES; ++k)
        v[k] = value_at(k);

    // These three were not sanitised, so a NaN or infinite value reaches this point and rejects
    // the frame.
    if (!within_unit_gain(v[GAIN_INDEX]) || !within_unit_gain(v[SCALAR_323_INDEX]) ||
        !within_unit_gain(v[DISPLAY_HEIGHT_INDEX]))
        return false;
    if (!is_flag(v[MIRROR_INDEX]) || !is_flag(v[MATERIAL_FLAG_INDEX]) || !is_flag(v[HELD_INDEX]))
        return false;

    // For example, code 7.0 maps to index 3, while 4.0 or 7.5 has no style and rejects the frame.
    // Overwriting value 324 means later readers see the index, not the code.
    const std::optional<std::size_t> style = style_for_wire_code(v[STYLE_INDEX]);
    if (!style) return false;
    v[STYLE_INDEX] = static_cast<float>(*style);

    float* material = v.data() + MATERIAL_INDEX;
    // With the flag at 0, all 16 slots are zeroed whatever was sent. With the flag at 1, only the
    // schema's total count goes to validation, and the validated values are written back.
    if (v[MATERIAL_FLAG_INDEX] == 0.0f) {
        std::fill_n(material, MATERIAL_VALUE_COUNT, 0.0f);
    } else {
        const std::size_t count = vis::material::schema_for(*style)->total();
        const auto validated =
            vis::material::Material::from_values(*style, std::span<const float>(material, count));
        if (!validated) return false;
        std::copy(validated->all_values().begin(), validated->all_values().end(), material);
    }
    return true;
}

} // namespace

// A linear search with exact float equality: 3.0 maps to index 1, but 3.0001 maps to nothing.
std::optional<std::size_t> style_for_wire_code(float code) {
    for (std::size_t style = 0; style < WIRE_STYLE_CODES.size(); ++style)
        if (code == static_cast<float>(WIRE_STYLE_CODES[style])) return style;
    return std::nullopt;
}
std::optional<Frame> Frame::decode(std::span<const std::uint8_t> bytes) {
    // The unfilled constructor skips zeroing 345 floats that `decode_into` overwrites. On failure
    // the partially written frame is discarded.
    std::optional<Frame> result(std::in_place, Frame::Unfilled{});
    if (!decode_into(bytes, *result)) result.reset();
    return result;
}

float Frame::upper_fraction(float height) const {
    // Rows 1 to 3 go in as one 192-value span starting at 65; this works because they are
    // contiguous at 65, 129 and 193.
    vis::render::ExtentInput input{
        .bands = std::span<const float, BAND_COUNT>(values.data() + BANDS_INDEX, BAND_COUNT),
        .rows_1_to_3 = std::span<const float, 3 * BAND_COUNT>(values.data() + ROW_1_INDEX, 3 * BAND_COUNT),
        .row_4 = std::span<const float, BAND_COUNT>(values.data() + ROW_4_INDEX, BAND_COUNT),
        .gain = values[GAIN_INDEX],
        .value_323 = values[SCALAR_323_INDEX],
        .style = vis::style_index_of(values[STYLE_INDEX]),
        .height = height,
    };
    // The extent is computed on the height divided by 1.13, and the reserve is then added on the
    // full scale. For example, e = 0.5 gives (0.5 + 0.13) / 1.13 ≈ 0.558.
    if (reserves_mirror()) {
        input.height = height / MIRROR_SCALE;
        const float e = vis::render::visual_extent(input, EXTENT_FRACTION);
        return (e + MIRROR_RESERVE) / MIRROR_SCALE;
    }
    return vis::render::visual_extent(input, EXTENT_FRACTION);
}

bool Frame::reserves_mirror() const {
    // This relies on `decode` having stored the style index in value 324.
    return values[STYLE_INDEX] == static_cast<float>(vis::STYLE_LIGHT_TRACE) && values[MIRROR_INDEX] == 0.0f;
}

Packet encode_frame_packet(std::uint64_t sequence, std::uint64_t timestamp_ns,
                           std::span<const float, FRAME_VALUES> values) {
    // The buffer starts zeroed and then every byte is written: 4 + 2 + 2 + 8 + 8 + 345 × 4 = 1404.
    Packet packet{};
    std::uint8_t* p = packet.data();
    std::memcpy(p + PACKET_MAGIC_OFFSET, FRAME_MAGIC.data(), FRAME_MAGIC.size());
    plat::storeLittleEndian16(p + PACKET_VERSION_OFFSET, PROTOCOL_VERSION);
    plat::storeLittleEndian16(p + PACKET_BAND_COUNT_OFFSET, static_cast<std::uint16_t>(BAND_COUNT));
    plat::storeLittleEndian64(p + PACKET_SEQUENCE_OFFSET, sequence);
    plat::storeLittleEndian64(p + PACKET_TIMESTAMP_OFFSET, timestamp_ns);
    for (std::size_t k = 0; k < FRAME_VALUES; ++k)
        plat::storeLittleEndianFloat(p + PACKET_VALUES_OFFSET + 4 * k, values[k]);
    return packet;
}

// Layout: magic at bytes 0–3, version at 4–5, packet size at 6–7 (1404 fits in 16 bits), session
// at 8–15 and connection at 16–23.
std::array<std::uint8_t, FeedHello::SIZE> FeedHello::encode() const {
    std::array<std::uint8_t, SIZE> out{};
    std::memcpy(out.data(), HELLO_MAGIC.data(), HELLO_MAGIC.size());
    plat::storeLittleEndian16(out.data() + 4, PROTOCOL_VERSION);
    plat::storeLittleEndian16(out.data() + 6, static_cast<std::uint16_t>(FRAME_PACKET_SIZE));
    plat::storeLittleEndian64(out.data() + 8, session);
    plat::storeLittleEndian64(out.data() + 16, connection);
    return out;
}

std::optional<FeedHello> FeedHello::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != SIZE) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    if (!has_magic(p, HELLO_MAGIC) || plat::loadLittleEndian16(p + 4) != PROTOCOL_VERSION ||
        plat::loadLittleEndian16(p + 6) != FRAME_PACKET_SIZE)
        return std::nullopt;
    // Session and connection are taken as sent; only the header fields are checked.
    return FeedHello{plat::loadLittleEndian64(p + 8), plat::loadLittleEndian64(p + 16)};
}

std::array<std::uint8_t, MediaEnvelope::SIZE> MediaEnvelope::encode() const {
    std::array<std::uint8_t, SIZE> out{};
    plat::storeLittleEndian64(out.data(), revision);
    plat::storeLittleEndian32(out.data() + 8, length);
    return out;
}

std::optional<MediaEnvelope> MediaEnvelope::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != SIZE) return std::nullopt;
    MediaEnvelope envelope{plat::loadLittleEndian64(bytes.data()),
                           plat::loadLittleEndian32(bytes.data() + 8)};
    // A revision of 0 is rejected, and so is a length above 4 MiB (4,194,304). Both checks happen
    // before any payload is read.
    if (envelope.revision == 0 || envelope.length > MAX_MEDIA_BYTES) return std::nullopt;
    return envelope;
}

std::array<std::uint8_t, Acknowledgement::SIZE> Acknowledgement::encode() const {
    std::array<std::uint8_t, SIZE> out{};
    plat::storeLittleEndian64(out.data(), sequence);
    return out;
}

std::optional<Acknowledgement> Acknowledgement::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != SIZE) return std::nullopt;
    // Any eight bytes form a valid acknowledgement.
    return Acknowledgement{plat::loadLittleEndian64(bytes.data())};
}

std::array<std::uint8_t, Acknowledgement::SIZE>
Acknowledgement::for_packet(std::span<const std::uint8_t, FRAME_PACKET_SIZE> packet) {
    std::array<std::uint8_t, SIZE> out{};
    // Copies the raw sequence bytes, so the reply echoes exactly what arrived, with no
    // re-encoding.
    std::copy_n(packet.begin() + PACKET_SEQUENCE_OFFSET, SIZE, out.begin());
    return out;
}

} // namespace cantovela::wallpaper_wire
