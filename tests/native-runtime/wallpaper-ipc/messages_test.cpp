/*
 * Checks the byte layouts of the wire messages and the freshness check on frame packets. Each
 * message type is encoded and compared with a hand-written little-endian byte list. It is then
 * decoded back to an equal value and fed altered or wrongly sized buffers, which decode must
 * refuse. Frame packets come from PacketBuilder, with the timestamp set relative to a fixed now so
 * the 750 ms window and its edges are hit exactly. Both the explicit-time and the clock overloads
 * of packet_is_fresh are exercised.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "native-runtime/wallpaper-ipc/packet_builder.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_ipc.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"

namespace cantovela::wallpaper_wire {
namespace {

using testing::PacketBuilder;

// Copies an encoded std::array into a vector so that EXPECT_EQ can compare it with a hand-written
// byte list of the same element type.
template <std::size_t N> std::vector<std::uint8_t> vec(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

TEST(FeedHelloTest, EncodesTheFixedHeadThenSessionAndConnection) {
    const FeedHello hello{0x0102030405060708ull, 0xA1A2A3A4A5A6A7A8ull};
    const auto bytes = hello.encode();
    // Magic, then version 10 and packet size 0x057C = 1404 as little-endian 16-bit values, then
    // each 64-bit id lowest byte first: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
    const std::vector<std::uint8_t> expected = {'T',  'G',  'W',  'S',  10,   0,    0x7C, 0x05,
                                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                                0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1};
    EXPECT_EQ(vec(bytes), expected);
    EXPECT_EQ(FeedHello::decode(bytes), hello);
}

TEST(FeedHelloTest, DecodeRefusesOtherHeadsAndLengths) {
    const auto good = vec(FeedHello{1, 2}.encode());
    // Copies the valid encoding with one byte replaced, so each check below differs from a good
    // packet in a single field.
    auto changed = [&](std::size_t at, std::uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    EXPECT_FALSE(FeedHello::decode(changed(3, 'X')));  // magic
    EXPECT_FALSE(FeedHello::decode(changed(4, 9)));    // version
    EXPECT_FALSE(FeedHello::decode(changed(6, 0x7B))); // packet size 1403
    // One byte short and, below, one byte extra: decode needs the exact 24-byte length, not just a
    // long enough prefix.
    EXPECT_FALSE(FeedHello::decode(std::vector<std::uint8_t>(good.begin(), good.end() - 1)));
    auto longer = good;
    longer.push_back(0);
    EXPECT_FALSE(FeedHello::decode(longer));
}

TEST(MediaEnvelopeTest, RoundTripsAndEnforcesRevisionAndLength) {
    // 0x00400000 is 4 MiB, the largest length decode accepts; one more, or the full 32-bit
    // maximum, is refused.
    const MediaEnvelope envelope{0x1122334455667788ull, 0x00400000};
    const auto bytes = envelope.encode();
    const std::vector<std::uint8_t> expected = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                                0x22, 0x11, 0x00, 0x00, 0x40, 0x00};
    EXPECT_EQ(vec(bytes), expected);
    EXPECT_EQ(MediaEnvelope::decode(bytes), envelope); // exactly 4 MiB

    // A zero length is valid, while a zero in the first field is refused whatever the length.
    EXPECT_EQ(MediaEnvelope::decode(MediaEnvelope{7, 0}.encode()), (MediaEnvelope{7, 0}));
    EXPECT_FALSE(MediaEnvelope::decode(MediaEnvelope{7, MAX_MEDIA_BYTES + 1}.encode()));
    EXPECT_FALSE(MediaEnvelope::decode(MediaEnvelope{7, 0xFFFFFFFFu}.encode()));
    EXPECT_FALSE(MediaEnvelope::decode(MediaEnvelope{0, 10}.encode()));
    // 11 bytes, one fewer than the 12-byte encoding.
    EXPECT_FALSE(MediaEnvelope::decode(std::vector<std::uint8_t>(11, 1)));
}

TEST(AcknowledgementTest, CopiesTheSequenceBytesOfThePacket) {
    PacketBuilder builder;
    builder.sequence = 0xDEADBEEF00C0FFEEull;
    const Packet packet = encode_frame_packet(builder.sequence, builder.timestamp_ns, builder.values);
    const auto ack = Acknowledgement::for_packet(packet);
    // The acknowledgement is the 8 bytes at offset 8 of the packet, where the sequence sits, so
    // for_packet can copy them without decoding the whole packet.
    EXPECT_TRUE(std::equal(ack.begin(), ack.end(), packet.begin() + 8));
    EXPECT_EQ(ack, Acknowledgement{builder.sequence}.encode());
    EXPECT_EQ(Acknowledgement::decode(ack), Acknowledgement{builder.sequence});
    EXPECT_FALSE(Acknowledgement::decode(std::vector<std::uint8_t>(7, 0)));
    EXPECT_FALSE(Acknowledgement::decode(std::vector<std::uint8_t>(9, 0)));
}

TEST(FreshnessTest, WindowIsInclusiveOf750MillisecondsAndRefusesTheFuture) {
    const std::int64_t now = 1'700'000'123'456'789'000;
    struct Case {
        const char* name;
        std::int64_t age_ns;
        bool fresh;
    };
    const Case cases[] = {
        {"now", 0, true},
        {"749 ms", 749'000'000, true},
        {"exactly 750 ms", 750'000'000, true},
        {"750 ms + 1 ns", 750'000'001, false},
        {"751 ms", 751'000'000, false},
        {"1 ns in the future", -1, false},
        {"1 ms in the future", -1'000'000, false},
    };
    for (const Case& c : cases) {
        PacketBuilder builder;
        // A negative age puts the timestamp after now, which must count as stale.
        builder.timestamp_ns = static_cast<std::uint64_t>(now - c.age_ns);
        const auto bytes = builder.bytes();
        EXPECT_EQ(wallpaper_ipc::packet_is_fresh(bytes, now), c.fresh) << c.name;

        // The clock overload must give the same answer as passing the same time directly.
        const plat::ManualClock clock(now);
        EXPECT_EQ(wallpaper_ipc::packet_is_fresh(bytes, clock), c.fresh) << c.name;
    }
}

TEST(FreshnessTest, ExtremeTimestampsAndShortPacketsAreStale) {
    PacketBuilder builder;
    builder.timestamp_ns = ~0ull; // beyond any signed time
    // All ones lies beyond any signed nanosecond time and must come out stale against a
    // present-day now.
    EXPECT_FALSE(wallpaper_ipc::packet_is_fresh(builder.bytes(), 1'700'000'000'000'000'000));
    builder.timestamp_ns = 0;
    // Timestamp 0 at now 750'000'000 is exactly 750 ms old, the inclusive edge, so it is fresh.
    EXPECT_TRUE(wallpaper_ipc::packet_is_fresh(builder.bytes(), 750'000'000));
    // Now -1 puts the same timestamp 1 ns in the future.
    EXPECT_FALSE(wallpaper_ipc::packet_is_fresh(builder.bytes(), -1));
    // With timestamp and now both 0 the age is zero, so the false result below comes from the
    // 23-byte length alone.
    builder.length = 23;
    EXPECT_FALSE(wallpaper_ipc::packet_is_fresh(builder.bytes(), 0));
}

} // namespace
} // namespace cantovela::wallpaper_wire
