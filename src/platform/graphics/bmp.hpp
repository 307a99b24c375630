#pragma once
// Windows bitmaps (BMP): the subset the image source reads. Info headers of
// 40 (BITMAPINFOHEADER), 108 (V4) and 124 (V5) bytes; 24-bit and 32-bit
// uncompressed pixels and 32-bit bit-fields (masks after a 40-byte header,
// or inside a V4/V5 header); rows bottom-up or top-down. Everything else
// (RLE, palettes, 16-bit, embedded JPEG or PNG, OS/2 headers) is refused.
//
// Sizes are computed in 64 bits with overflow checks, so no header can make
// a row or the pixel area wrap around. The layout is read from the headers
// alone; the pixels are checked to be all there only when decoding, after
// the caller has compared the size with its pixel cap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace plat::bmp {

inline constexpr std::string_view kBmpType = "com.microsoft.bmp";

// What the headers say about the pixels.
struct Layout {
    std::uint32_t width = 0;   // 1 ... 2^31 - 1
    std::uint32_t height = 0;  // 1 ... 2^31 - 1
    bool topDown = false;      // first row in the file is the top one
    unsigned bitsPerPixel = 0; // 24 or 32
    // Masks of a 32-bit pixel read as a little-endian word; for uncompressed
    // 32-bit pixels the fourth byte is unused (alphaMask 0: opaque).
    std::uint32_t redMask = 0, greenMask = 0, blueMask = 0, alphaMask = 0;
    std::uint64_t pixelOffset = 0; // from the file's start
    std::uint64_t rowBytes = 0;    // a stored row, padded to 4 bytes
    bool hasAlpha() const { return alphaMask != 0; }
};

// Whether data starts like a BMP file this reader knows: "BM" and an info
// header of 40, 108 or 124 bytes.
bool looksLikeBmp(std::span<const std::uint8_t> data);

// Reads and checks the headers. Errors in the image source's domain:
// unsupportedFormat for a variant this reader does not handle,
// decodeFailed for a malformed header.
Result<Layout> readLayout(std::span<const std::uint8_t> data);

// Straight-alpha 8-bit pixels, rows top to bottom: RGB (3 channels) for an
// opaque layout, RGBA (4) with alpha.
struct Pixels {
    std::size_t width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> bytes;
};

// Decodes the pixels, averaged over shrink x shrink blocks (1: full size;
// the result is ceil(width / shrink) x ceil(height / shrink), blocks at the
// right and bottom edges averaged over the pixels they hold, colour weighted
// by alpha). Pixels that do not all lie within data fail (decodeFailed).
Result<Pixels> decode(std::span<const std::uint8_t> data, const Layout& layout, std::uint32_t shrink = 1);

} // namespace plat::bmp
