// The control frame codec, the identity text and the field readers, checked
// against literal bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/control/control_frame.hpp"

namespace cantovela::control {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The codec reports every refusal tested here as this Cocoa coder error, so tests check the domain
// and code rather than the message.
bool isInvalidValue(const plat::Error& e) {
    return e.is(plat::kCocoaErrorDomain, COCOA_CODER_INVALID_VALUE);
}

// Builds the expected 12-byte header by hand: four magic bytes, a 16-bit version of 6, then the
// kind in 16 bits and the length in 32 bits, each least significant byte first. Kind 9 with length
// 0 gives 9, 0, 0, 0, 0, 0 after the version.
Bytes header(std::uint16_t kind, std::uint32_t length) {
    Bytes h = {0x54, 0x47, 0x43, 0x31, 0x06, 0x00};
    h.push_back(static_cast<std::uint8_t>(kind));
    h.push_back(static_cast<std::uint8_t>(kind >> 8));
    for (int i = 0; i < 4; ++i)
        h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    return h;
}

// These are the numbers carried in the header's kind field. No kind here uses 3.
TEST(ControlFrameTest, KindsHaveTheirWireNumbers) {
    EXPECT_EQ(raw(ControlMessageKind::hello), 1);
    EXPECT_EQ(raw(ControlMessageKind::welcome), 2);
    EXPECT_EQ(raw(ControlMessageKind::assignment), 4);
    EXPECT_EQ(raw(ControlMessageKind::acknowledgement), 5);
    EXPECT_EQ(raw(ControlMessageKind::readinessQuery), 6);
    EXPECT_EQ(raw(ControlMessageKind::readinessReply), 7);
    EXPECT_EQ(raw(ControlMessageKind::topology), 8);
    EXPECT_EQ(raw(ControlMessageKind::surfaces), 9);
    EXPECT_EQ(raw(ControlMessageKind::readinessQueryWithRevision), 10);
}

TEST(ControlFrameTest, EncodesHeaderThenPayload) {
    // An empty payload gives the header alone, with a length of 0.
    const auto empty = encodeFrame(9, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, header(9, 0));

    const Bytes payload = {0xAA, 0xBB, 0xCC};
    const auto frame = encodeFrame(0x0102, payload);
    ASSERT_TRUE(frame);
    Bytes expected = {'T', 'G', 'C', '1', 6, 0, 0x02, 0x01, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(*frame, expected);
}

TEST(ControlFrameTest, PayloadLimitIs4096Bytes) {
    // 4096 is the largest payload accepted. One byte more is refused outright and gives no frame.
    const auto largest = encodeFrame(4, Bytes(4096, 0x5A));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 12u + 4096u);
    EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 12), header(4, 4096));

    const auto over = encodeFrame(4, Bytes(4097, 0x5A));
    ASSERT_FALSE(over);
    EXPECT_TRUE(isInvalidValue(over.error())) << over.error().debugDescription();
}

TEST(ControlFrameTest, DecodesValidHeaders) {
    for (std::uint32_t length : {0u, 1u, 16u, 4096u}) {
        const auto decoded = decodeHeader(header(7, length));
        ASSERT_TRUE(decoded) << length;
        EXPECT_EQ(*decoded, (FrameHeader{7, length}));
    }
    // Kind 3 and unknown kinds are the receiver's business, not the codec's.
    EXPECT_EQ(decodeHeader(header(3, 0))->kind, 3);
    EXPECT_EQ(decodeHeader(header(0xFFFF, 0))->kind, 0xFFFF);
}

TEST(ControlFrameTest, RefusesMalformedHeaders) {
    struct Row {
        std::string name;
        Bytes bytes;
    };
    // Each row changes one thing in a valid header with length 16: its size, its version, or a
    // length above the 4096 limit.
    std::vector<Row> rows = {
        {"11 bytes",
         [] {
             auto h = header(2, 16);
             h.pop_back();
             return h;
         }()},
        {"13 bytes",
         [] {
             auto h = header(2, 16);
             h.push_back(0);
             return h;
         }()},
        {"empty", {}},
        {"version 7",
         [] {
             auto h = header(2, 16);
             h[4] = 7;
             return h;
         }()},
        {"version high byte",
         [] {
             auto h = header(2, 16);
             h[5] = 1;
             return h;
         }()},
        {"length 4097", header(2, 4097)},
        {"length 0xFFFFFFFF", header(2, 0xFFFFFFFFu)},
    };
    // Each of the four magic bytes is altered on its own, so the check must cover every one of
    // them.
    for (std::size_t i = 0; i < 4; ++i) {
        auto h = header(2, 16);
        h[i] ^= 0x20; // one magic byte off
        rows.push_back({"magic byte " + std::to_string(i), h});
    }
    for (const Row& row : rows) {
        const auto decoded = decodeHeader(row.bytes);
        ASSERT_FALSE(decoded) << row.name;
        EXPECT_TRUE(isInvalidValue(decoded.error())) << row.name;
    }
}

TEST(ControlFrameTest, IdentityTextIsExactly64HexCharacters) {
    // Two characters make one byte, high nibble first, so 00, 01 … 1f give the bytes 0 to 31.
    const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const auto bytes = buildIdentityBytes(lower);
    ASSERT_TRUE(bytes);
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ((*bytes)[i], i);

    // Upper and lower case read alike: ABCDEF and abcdef both give AB CD EF, and the 52 nines fill
    // the last 26 bytes with 0x99.
    std::string upper = "ABCDEFabcdef" + std::string(52, '9');
    const auto mixed = buildIdentityBytes(upper);
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed)[0], 0xAB);
    EXPECT_EQ((*mixed)[1], 0xCD);
    EXPECT_EQ((*mixed)[2], 0xEF);
    EXPECT_EQ((*mixed)[3], 0xAB);
    EXPECT_EQ((*mixed)[31], 0x99);

    const std::string valid(64, 'f');
    // Anything but exactly 64 characters from 0-9, a-f and A-F is refused, including the signs and
    // 0x prefix that strtoul would accept in base 16.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"63 characters", std::string(63, 'a')},
        {"65 characters", std::string(65, 'a')},
        {"empty", ""},
        {"g", "g" + valid.substr(1)},
        {"space", valid.substr(0, 63) + " "},
        {"plus sign", "+f" + valid.substr(2)},
        {"minus sign", "-f" + valid.substr(2)},
        {"0x prefix", "0x" + valid.substr(2)},
        {"NUL", std::string(1, '\0') + valid.substr(1)},
        {"non-ASCII", "\xC3\xA9" + valid.substr(2)},
    };
    for (const auto& [name, text] : refused)
        EXPECT_FALSE(buildIdentityBytes(text)) << name;
}

TEST(ControlFrameTest, FieldReadersStopAtTheEdges) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Values are little-endian. Offset 8 is the last that fits eight bytes in sixteen; offset 9
    // would need a seventeenth.
    EXPECT_EQ(readUInt64(data, 0), 0x0807060504030201ull);
    EXPECT_EQ(readUInt64(data, 8), 0x100F0E0D0C0B0A09ull);
    EXPECT_FALSE(readUInt64(data, 9));
    EXPECT_EQ(readUInt32(data, 12), 0x100F0E0Du);
    EXPECT_FALSE(readUInt32(data, 13));
    EXPECT_EQ(readUInt16(data, 14), 0x100F);
    EXPECT_FALSE(readUInt16(data, 15));
    // Negative offsets, offsets at or past the end, and the extremes are all refused. At
    // INT64_MAX, an offset plus width would overflow.
    for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{16}, std::int64_t{17}, INT64_MIN, INT64_MAX}) {
        EXPECT_FALSE(readUInt16(data, bad)) << bad;
        EXPECT_FALSE(readUInt32(data, bad)) << bad;
        EXPECT_FALSE(readUInt64(data, bad)) << bad;
    }
    EXPECT_FALSE(readUInt16({}, 0));
    // 0x3F800000 is the IEEE 754 single-precision pattern of 1.0, stored least significant byte
    // first.
    EXPECT_EQ(readFloat32(Bytes{0, 0, 0x80, 0x3F}, 0), 1.0f);
    EXPECT_FALSE(readFloat32(Bytes{0, 0, 0x80}, 0));
}

TEST(ControlFrameTest, WritersAreLittleEndian) {
    // Each append adds its value least significant byte first, so the bytes run 1 to 15 followed
    // by 1.0f's pattern.
    Bytes out;
    appendUInt8(out, 0x01);
    appendUInt16(out, 0x0302);
    appendUInt32(out, 0x07060504);
    appendUInt64(out, 0x0F0E0D0C0B0A0908ull);
    appendFloat32(out, 1.0f);
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0x80, 0x3F}));
}

} // namespace
} // namespace cantovela::control
