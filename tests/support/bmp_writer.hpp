#pragma once
// A small BMP writer for tests: 40-byte, V4 and V5 info headers, 24-bit and
// 32-bit pixels, 32-bit bit-fields with any masks, rows bottom-up or
// top-down, and the pieces broken variants are made of (fields patched after
// writing, headers without pixels, embedded JPEG or PNG data).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace cantovela::testing {

struct BmpColor {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const BmpColor&, const BmpColor&) = default;
};
using BmpPixelFn = std::function<BmpColor(int x, int y)>;

enum class BmpHeader { info, v4, v5 };

struct BmpOptions {
    BmpHeader header = BmpHeader::info;
    int bitsPerPixel = 24;  // 24 or 32
    bool bitFields = false; // 32-bit only: the masks below are written
    std::uint32_t redMask = 0x00FF0000, greenMask = 0x0000FF00, blueMask = 0x000000FF;
    std::uint32_t alphaMask = 0; // V4/V5 only
    bool topDown = false;
    bool padLastRow = true;
    // The fourth byte of uncompressed 32-bit pixels.
    bool writeAlphaByte = true;
};

// Offsets of the header fields a test may patch.
namespace bmp_field {
inline constexpr std::size_t kFileSize = 2, kPixelOffset = 10, kInfoSize = 14, kWidth = 18, kHeight = 22,
                             kPlanes = 26, kBitsPerPixel = 28, kCompression = 30, kImageSize = 34;
} // namespace bmp_field

inline void putU16(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    if (d.size() < at + 2) d.resize(at + 2);
    d[at] = static_cast<std::uint8_t>(v), d[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void putU32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
    if (d.size() < at + 4) d.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        d[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A copy of bmp with a 16-bit or 32-bit field set.
inline std::vector<std::uint8_t> withU32(std::vector<std::uint8_t> bmp, std::size_t at, std::uint32_t v) {
    putU32(bmp, at, v);
    return bmp;
}
inline std::vector<std::uint8_t> withU16(std::vector<std::uint8_t> bmp, std::size_t at, std::uint32_t v) {
    putU16(bmp, at, v);
    return bmp;
}

// The value a mask's field holds for an 8-bit channel value, rounded.
inline std::uint32_t bmpFieldOf(std::uint8_t value, std::uint32_t mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint64_t max = std::uint64_t{mask} >> shift;
    return static_cast<std::uint32_t>(((value * max + 127) / 255) << shift);
}

// The 8-bit value a reader gets back from a mask's field.
inline std::uint8_t bmpChannelOf(std::uint8_t value, std::uint32_t mask) {
    if (mask == 0) return 255;
    const int shift = std::countr_zero(mask);
    const std::uint64_t max = std::uint64_t{mask} >> shift;
    const std::uint64_t field = bmpFieldOf(value, mask) >> shift;
    return static_cast<std::uint8_t>((field * 255 + max / 2) / max);
}

inline std::size_t bmpInfoSize(BmpHeader header) {
    return header == BmpHeader::info ? 40 : header == BmpHeader::v4 ? 108 : 124;
}

// The headers alone for width x height (pixel offset right after them).
inline std::vector<std::uint8_t> bmpHeaders(std::int32_t width, std::int32_t height,
                                            const BmpOptions& o = {}) {
    const std::size_t infoSize = bmpInfoSize(o.header);
    const bool masksAfter = o.bitFields && o.header == BmpHeader::info;
    const std::size_t offset = 14 + infoSize + (masksAfter ? 12 : 0);
    std::vector<std::uint8_t> d(offset, 0);
    d[0] = 'B', d[1] = 'M';
    putU32(d, bmp_field::kPixelOffset, static_cast<std::uint32_t>(offset));
    putU32(d, bmp_field::kInfoSize, static_cast<std::uint32_t>(infoSize));
    putU32(d, bmp_field::kWidth, static_cast<std::uint32_t>(width));
    putU32(d, bmp_field::kHeight, static_cast<std::uint32_t>(height));
    putU16(d, bmp_field::kPlanes, 1);
    putU16(d, bmp_field::kBitsPerPixel, static_cast<std::uint32_t>(o.bitsPerPixel));
    putU32(d, bmp_field::kCompression, o.bitFields ? 3 : 0);
    putU32(d, 38, 2835), putU32(d, 42, 2835); // 72 dpi
    if (o.bitFields || o.header != BmpHeader::info) {
        putU32(d, 54, o.redMask), putU32(d, 58, o.greenMask), putU32(d, 62, o.blueMask);
        if (o.header != BmpHeader::info) {
            putU32(d, 66, o.alphaMask);
            putU32(d, 70, 0x73524742); // "sRGB"
        }
    }
    if (o.header == BmpHeader::v5) putU32(d, 122, 4); // rendering intent
    return d;
}

// A whole file of width x height pixels from fn (x, y from the top left).
inline std::vector<std::uint8_t> bmpOf(int width, int height, const BmpPixelFn& fn,
                                       const BmpOptions& o = {}) {
    std::vector<std::uint8_t> d = bmpHeaders(width, o.topDown ? -height : height, o);
    const std::size_t bytesPerPixel = static_cast<std::size_t>(o.bitsPerPixel) / 8;
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * o.bitsPerPixel + 31) / 32 * 4;
    const std::size_t start = d.size();
    d.resize(start + rowBytes * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        const int y = o.topDown ? row : height - 1 - row;
        std::uint8_t* p = d.data() + start + static_cast<std::size_t>(row) * rowBytes;
        for (int x = 0; x < width; ++x, p += bytesPerPixel) {
            const BmpColor c = fn(x, y);
            if (o.bitFields) {
                const std::uint32_t word = bmpFieldOf(c.r, o.redMask) | bmpFieldOf(c.g, o.greenMask) |
                                           bmpFieldOf(c.b, o.blueMask) | bmpFieldOf(c.a, o.alphaMask);
                for (int i = 0; i < 4; ++i)
                    p[i] = static_cast<std::uint8_t>(word >> (8 * i));
            } else {
                p[0] = c.b, p[1] = c.g, p[2] = c.r;
                if (bytesPerPixel == 4) p[3] = o.writeAlphaByte ? c.a : 0;
            }
        }
    }
    if (!o.padLastRow) d.resize(d.size() - (rowBytes - static_cast<std::size_t>(width) * bytesPerPixel));
    putU32(d, bmp_field::kFileSize, static_cast<std::uint32_t>(d.size()));
    putU32(d, bmp_field::kImageSize, static_cast<std::uint32_t>(d.size() - start));
    return d;
}

// A file of uniform colour, quick to make in any size.
inline std::vector<std::uint8_t> solidBmp(int width, int height, BmpColor c = {40, 90, 200, 255},
                                          const BmpOptions& o = {}) {
    return bmpOf(
        width, height, [c](int, int) { return c; }, o);
}

// A 40-byte header with compression 4 (JPEG) or 5 (PNG) around data.
inline std::vector<std::uint8_t> bmpEmbedding(std::span<const std::uint8_t> data, std::int32_t width,
                                              std::int32_t height, std::uint32_t compression) {
    std::vector<std::uint8_t> d = bmpHeaders(width, height);
    putU16(d, bmp_field::kBitsPerPixel, 0);
    putU32(d, bmp_field::kCompression, compression);
    putU32(d, bmp_field::kImageSize, static_cast<std::uint32_t>(data.size()));
    d.insert(d.end(), data.begin(), data.end());
    putU32(d, bmp_field::kFileSize, static_cast<std::uint32_t>(d.size()));
    return d;
}

// An 8-bit file with a 256-entry grey palette (palettes are refused).
inline std::vector<std::uint8_t> palettedBmp(int width, int height, std::uint32_t compression = 0) {
    std::vector<std::uint8_t> d = bmpHeaders(width, height);
    putU16(d, bmp_field::kBitsPerPixel, 8);
    putU32(d, bmp_field::kCompression, compression);
    putU32(d, 46, 256);
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 4; ++c)
            d.push_back(c == 3 ? 0 : static_cast<std::uint8_t>(i));
    putU32(d, bmp_field::kPixelOffset, static_cast<std::uint32_t>(d.size()));
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 3) / 4 * 4;
    d.resize(d.size() + rowBytes * static_cast<std::size_t>(height), 7);
    putU32(d, bmp_field::kFileSize, static_cast<std::uint32_t>(d.size()));
    return d;
}

} // namespace cantovela::testing
