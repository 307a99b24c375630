/*
 * Checks that the 16- and 32-bit big-endian store and load helpers put the most significant byte
 * first and read back what they wrote, including values with the high bit set.
 */
#include "platform/core/byte_order.hpp"

#include <gtest/gtest.h>

TEST(ByteOrder, BigEndianLayout) {
    std::uint8_t bytes[4] = {};
    plat::storeBigEndian32(bytes, 0x01020304u);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0x02);
    EXPECT_EQ(bytes[2], 0x03);
    EXPECT_EQ(bytes[3], 0x04);
    EXPECT_EQ(plat::loadBigEndian32(bytes), 0x01020304u);
    plat::storeBigEndian16(bytes, 0xA1B2);
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(bytes[1], 0xB2);
    EXPECT_EQ(plat::loadBigEndian16(bytes), 0xA1B2);
    const std::uint8_t high[4] = {0xFF, 0xFE, 0x80, 0x01};
    EXPECT_EQ(plat::loadBigEndian32(high), 0xFFFE8001u);
}
