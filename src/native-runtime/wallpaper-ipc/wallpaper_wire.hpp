#pragma once
// Messages of the data socket, byte by byte, and the decoded spectrum frame.
// Integers and floats are little-endian on the wire.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace cantovela::wallpaper_wire {

inline constexpr std::uint16_t PROTOCOL_VERSION = 10;
inline constexpr std::size_t BAND_COUNT = 64;
inline constexpr std::size_t FRAME_VALUES = 345;
inline constexpr std::size_t FRAME_HEADER_SIZE = 24;
inline constexpr std::size_t FRAME_PACKET_SIZE = FRAME_HEADER_SIZE + FRAME_VALUES * 4;
inline constexpr std::size_t DISPLAY_HEIGHT_INDEX = 326;
inline constexpr std::size_t HELD_INDEX = 344;
inline constexpr std::size_t MAX_MEDIA_BYTES = 4 * 1024 * 1024;
inline constexpr std::int64_t FRESHNESS_WINDOW_NS = 750'000'000;
static_assert(FRAME_PACKET_SIZE == 1404);

inline constexpr std::string_view HELLO_MAGIC = "TGWS";
inline constexpr std::string_view FRAME_MAGIC = "TGSS";

// Byte offsets in a frame packet.
inline constexpr std::size_t PACKET_MAGIC_OFFSET = 0;
inline constexpr std::size_t PACKET_VERSION_OFFSET = 4;
inline constexpr std::size_t PACKET_BAND_COUNT_OFFSET = 6;
inline constexpr std::size_t PACKET_SEQUENCE_OFFSET = 8;
inline constexpr std::size_t PACKET_TIMESTAMP_OFFSET = 16;
inline constexpr std::size_t PACKET_VALUES_OFFSET = 24;

// Indices among the 345 values.
inline constexpr std::size_t OPACITY_INDEX = 0;
inline constexpr std::size_t BANDS_INDEX = 1;
inline constexpr std::size_t ROW_1_INDEX = 65;
inline constexpr std::size_t ROW_2_INDEX = 129;
inline constexpr std::size_t ROW_3_INDEX = 193;
inline constexpr std::size_t ROW_4_INDEX = 257;
inline constexpr std::size_t SCALAR_321_INDEX = 321;
inline constexpr std::size_t GAIN_INDEX = 322;
inline constexpr std::size_t SCALAR_323_INDEX = 323;
inline constexpr std::size_t STYLE_INDEX = 324;
inline constexpr std::size_t MIRROR_INDEX = 325;
inline constexpr std::size_t MATERIAL_FLAG_INDEX = 327;
inline constexpr std::size_t MATERIAL_INDEX = 328;
inline constexpr std::size_t MATERIAL_VALUE_COUNT = 16;

// Style codes on the wire, indexed by style index.
inline constexpr std::array<std::uint8_t, 5> WIRE_STYLE_CODES = {0, 3, 5, 7, 8};

// The share of the spectrum's height that a light-trace frame drawn without
// its mirror reserves below it.
inline constexpr double LIGHT_TRACE_MIRROR_RESERVE = 0.13;

// The style index of a wire code (value 324), or nothing for any other value.
std::optional<std::size_t> style_for_wire_code(float code);

using Packet = std::array<std::uint8_t, FRAME_PACKET_SIZE>;
using FrameValues = std::array<float, FRAME_VALUES>;

// One decoded spectrum frame; value 324 holds the style index.
struct Frame {
    std::uint64_t sequence;
    FrameValues values;

    // A frame of zeros.
    Frame() : sequence(0), values{} {}
    // A frame whose contents the caller writes before reading them.
    struct Unfilled {};
    explicit Frame(Unfilled) {}

    // A valid frame packet decoded, or nothing: exactly 1404 bytes, "TGSS",
    // version 10, 64 bands, values clamped or checked and the material
    // validated against the style's schema.
    static std::optional<Frame> decode(std::span<const std::uint8_t> bytes);

    // The fraction of `height` (points), from the bottom, that the
    // visualizer may cover.
    float upper_fraction(float height) const;

    // Light-trace (style index 4) with mirror flag 0: drawn with the mirror
    // reserve below it.
    bool reserves_mirror() const;

    friend bool operator==(const Frame&, const Frame&) = default;
};
static_assert(std::is_trivially_copyable_v<Frame>);

// A frame packet carrying the given values as they are (style as a wire
// code, nothing clamped).
Packet encode_frame_packet(std::uint64_t sequence, std::uint64_t timestamp_ns,
                           std::span<const float, FRAME_VALUES> values);

// Client to server, once per connection.
struct FeedHello {
    static constexpr std::size_t SIZE = 24;
    std::uint64_t session = 0;
    std::uint64_t connection = 0;

    std::array<std::uint8_t, SIZE> encode() const;
    // Exactly 24 bytes with "TGWS", version 10 and the 1404-byte packet size.
    static std::optional<FeedHello> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const FeedHello&, const FeedHello&) = default;
};

// Server to client, after every frame packet; `length` payload bytes follow.
struct MediaEnvelope {
    static constexpr std::size_t SIZE = 12;
    std::uint64_t revision = 0;
    std::uint32_t length = 0;

    std::array<std::uint8_t, SIZE> encode() const;
    // Exactly 12 bytes with a revision other than 0 and a length of at most
    // 4 MiB.
    static std::optional<MediaEnvelope> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const MediaEnvelope&, const MediaEnvelope&) = default;
};

// Client to server, after each accepted delivery: the packet's sequence
// bytes as received.
struct Acknowledgement {
    static constexpr std::size_t SIZE = 8;
    std::uint64_t sequence = 0;

    std::array<std::uint8_t, SIZE> encode() const;
    static std::optional<Acknowledgement> decode(std::span<const std::uint8_t> bytes);
    // Bytes 8 to 15 of a received packet, copied unchanged.
    static std::array<std::uint8_t, SIZE> for_packet(std::span<const std::uint8_t, FRAME_PACKET_SIZE> packet);

    friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

} // namespace cantovela::wallpaper_wire
