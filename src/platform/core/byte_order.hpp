/*
 * Reads and writes fixed-width integers at a byte pointer by building or splitting them with
 * shifts, so the results never depend on the host's byte order. Floats travel as their 32-bit
 * pattern through std::bit_cast. Callers must supply at least as many bytes as the width.
 */
#pragma once
// Big- and little-endian integers and floats in byte buffers, independent of
// the host's byte order.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace plat {

inline std::uint16_t loadBigEndian16(const std::uint8_t* p) {
    // Both bytes promote to int, so 0xFF << 8 cannot overflow, and the cast keeps the low 16 bits:
    // {0x12, 0x34} gives 0x1234.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

inline std::uint32_t loadBigEndian32(const std::uint8_t* p) {
    // Each byte is widened to uint32_t before shifting, because a promoted int shifted left by 24
    // would overflow for bytes of 0x80 and up.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

inline void storeBigEndian16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline void storeBigEndian32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t loadLittleEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t loadLittleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint64_t loadLittleEndian64(const std::uint8_t* p) {
    // The first four bytes give the low word and the next four give the high word.
    return static_cast<std::uint64_t>(loadLittleEndian32(p)) |
           static_cast<std::uint64_t>(loadLittleEndian32(p + 4)) << 32;
}

inline float loadLittleEndianFloat(const std::uint8_t* p) {
    // Reinterprets the 32-bit pattern as a float without any numeric conversion.
    return std::bit_cast<float>(loadLittleEndian32(p));
}

inline void storeLittleEndian16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void storeLittleEndian32(std::uint8_t* p, std::uint32_t v) {
    // Byte i takes bits 8*i to 8*i+7, so the least significant byte comes first.
    for (std::size_t i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void storeLittleEndian64(std::uint8_t* p, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void storeLittleEndianFloat(std::uint8_t* p, float v) {
    storeLittleEndian32(p, std::bit_cast<std::uint32_t>(v));
}

} // namespace plat
