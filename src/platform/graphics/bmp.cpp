/*
 * Parses uncompressed BMP files with 24-bit or 32-bit pixels into 8-bit RGB or RGBA pixels,
 * optionally shrunk by an integer factor through box averaging. readLayout checks the file and
 * info headers and derives a Layout: size, row order, channel masks, padded row length and pixel
 * offset. decode then checks that the pixel area fits the data and picks a decoder. That decoder
 * is either a byte-summing path for opaque shrinking or decodeRows, driven by a per-pixel fetcher
 * (Bgr24, Bgra32 or Masked). decode relies on a Layout that readLayout made from the same data.
 * Every error carries the image-source domain and a "BMP: " prefix.
 */
#include "platform/graphics/bmp.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <string>

#include "platform/graphics/image_source.hpp"

namespace plat::bmp {

namespace {

// The 14-byte file header holds the signature at 0 and the pixel offset at 10. The info header's
// size field follows at 14.
constexpr std::size_t kFileHeaderBytes = 14;
// Info header sizes accepted. With the 40-byte header, bit-field masks come as 12 extra bytes
// after it. The 108- and 124-byte headers hold the masks, alpha included, at offset 40 of the
// header.
constexpr std::uint32_t kInfoHeader = 40, kV4Header = 108, kV5Header = 124;

// Compression values of the info header.
constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5;

Error bmpError(ImageSourceError code, std::string description) {
    return Error(std::string(kImageSourceErrorDomain), static_cast<std::int64_t>(code),
                 "BMP: " + std::move(description));
}

Error malformed(std::string description) {
    return bmpError(ImageSourceError::decodeFailed, std::move(description));
}

Error unsupported(std::string description) {
    return bmpError(ImageSourceError::unsupportedFormat, std::move(description));
}

// Little-endian read; callers check that the bytes at `at` and after lie inside the span.
std::uint16_t u16At(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

std::uint32_t u32At(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
           (static_cast<std::uint32_t>(d[at + 2]) << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

bool knownInfoHeader(std::uint32_t size) {
    return size == kInfoHeader || size == kV4Header || size == kV5Header;
}

// A mask is one run of set bits.
bool contiguous(std::uint32_t mask) {
    if (mask == 0) return false;
    // Shifting the mask down and adding one must clear every bit. For example, 0x0FF0 becomes 0xFF
    // and 0xFF & 0x100 is 0, so it passes. 0x0F0F becomes 0xF0F, and 0xF0F & 0xF10 is 0xF00, so it
    // fails.
    const std::uint32_t shifted = mask >> std::countr_zero(mask);
    return (shifted & (shifted + 1)) == 0;
}

struct Rgba8 {
    std::uint8_t r, g, b, a;
};

struct Bgr24 {
    // Each pixel is three bytes stored blue, green, red; there is no alpha, so it is opaque.
    Rgba8 operator()(const std::uint8_t* row, std::size_t x) const {
        const std::uint8_t* p = row + 3 * x;
        return {p[2], p[1], p[0], 255};
    }
};

// Bytes B, G, R and (with alpha) A.
struct Bgra32 {
    bool alpha;
    // Without alpha the fourth byte is ignored and the pixel is opaque.
    Rgba8 operator()(const std::uint8_t* row, std::size_t x) const {
        const std::uint8_t* p = row + 4 * x;
        return {p[2], p[1], p[0], alpha ? p[3] : std::uint8_t{255}};
    }
};

// Any contiguous masks, each channel scaled to 8 bits.
struct Masked {
    struct Channel {
        std::uint32_t mask = 0;
        int shift = 0;
        std::uint64_t max = 0; // largest value of the field; 0 for an absent channel
        std::uint8_t take(std::uint32_t word) const {
            if (max == 0) return 255;
            const std::uint64_t v = (word & mask) >> shift;
            // Rounded scaling to 0..255. For example, a 5-bit field has max 31: v = 31 gives (7905
            // + 15) / 31 = 255, and v = 16 gives 132.
            return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
        }
        static Channel of(std::uint32_t mask) {
            if (mask == 0) return {};
            const int shift = std::countr_zero(mask);
            // max is the mask shifted down, that is, the largest value the field can hold.
            return {mask, shift, (std::uint64_t{mask} >> shift)};
        }
    };
    Channel r, g, b, a;
    Rgba8 operator()(const std::uint8_t* row, std::size_t x) const {
        const std::uint8_t* p = row + 4 * x;
        // The little-endian word is assembled from the bytes so that the file's masks apply to it
        // unchanged.
        const std::uint32_t word =
            static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        return {r.take(word), g.take(word), b.take(word), a.take(word)};
    }
};

// kAlpha selects 3 or 4 output channels; Fetch turns the pixel at x of a stored row into RGBA.
template <class Fetch, bool kAlpha>
void decodeRows(std::span<const std::uint8_t> data, const Layout& layout, std::uint32_t shrink,
                const Fetch& fetch, Pixels& out) {
    constexpr std::size_t ch = kAlpha ? 4 : 3;
    const std::size_t W = layout.width, H = layout.height, s = shrink;
    const auto rowAt = [&](std::size_t y) {
        // Rows are stored bottom-up unless the height was negative. For example, with H = 4,
        // output row 0 reads stored row 3.
        const std::size_t stored = layout.topDown ? y : H - 1 - y;
        return data.data() + layout.pixelOffset + stored * layout.rowBytes;
    };
    if (s == 1) {
        for (std::size_t y = 0; y < H; ++y) {
            const std::uint8_t* row = rowAt(y);
            std::uint8_t* d = out.bytes.data() + y * W * ch;
            for (std::size_t x = 0; x < W; ++x, d += ch) {
                const Rgba8 p = fetch(row, x);
                d[0] = p.r, d[1] = p.g, d[2] = p.b;
                if constexpr (kAlpha) d[3] = p.a;
            }
        }
        return;
    }
    // Sums per output column: colour (weighted by alpha when there is one)
    // and alpha.
    std::vector<std::uint64_t> sums(out.width * ch);
    for (std::size_t oy = 0; oy < out.height; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        // The last block of rows may be short. For example, with H = 10 and s = 4, output row 2
        // covers rows 8 and 9 only.
        const std::size_t y0 = oy * s, y1 = std::min(y0 + s, H);
        for (std::size_t y = y0; y < y1; ++y) {
            const std::uint8_t* row = rowAt(y);
            std::uint64_t* sum = sums.data();
            for (std::size_t x0 = 0; x0 < W; x0 += s, sum += ch) {
                const std::size_t x1 = std::min(x0 + s, W);
                std::uint64_t r = 0, g = 0, b = 0, a = 0;
                for (std::size_t x = x0; x < x1; ++x) {
                    const Rgba8 p = fetch(row, x);
                    if constexpr (kAlpha) {
                        // Colour is weighted by alpha, so transparent pixels do not pull the
                        // average toward their hidden colour.
                        r += std::uint64_t{p.r} * p.a, g += std::uint64_t{p.g} * p.a;
                        b += std::uint64_t{p.b} * p.a, a += p.a;
                    } else {
                        r += p.r, g += p.g, b += p.b;
                    }
                }
                sum[0] += r, sum[1] += g, sum[2] += b;
                if constexpr (kAlpha) sum[3] += a;
            }
        }
        std::uint8_t* d = out.bytes.data() + oy * out.width * ch;
        const std::uint64_t rows = y1 - y0;
        for (std::size_t ox = 0; ox < out.width; ++ox, d += ch) {
            // The pixel count of the block, which is smaller at the right edge. For example, with
            // W = 10 and s = 4, column 2 spans x 8..9, so n = rows * 2.
            const std::uint64_t n = rows * (std::min((ox + 1) * s, W) - ox * s);
            const std::uint64_t* sum = sums.data() + ox * ch;
            if constexpr (kAlpha) {
                const std::uint64_t a = sum[3];
                for (int c = 0; c < 3; ++c)
                    d[c] = a == 0 ? 0 : static_cast<std::uint8_t>((sum[c] + a / 2) / a);
                d[3] = static_cast<std::uint8_t>((a + n / 2) / n);
            } else {
                for (int c = 0; c < 3; ++c)
                    d[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
            }
        }
    }
}

// sums[i] += bytes[i]; the two never overlap. GCC's default cost model at
// -O2 leaves this widening loop scalar, at a third of the speed.
template <class Sum>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("vect-cost-model=dynamic")))
#endif
void addBytes(Sum* __restrict sums, const std::uint8_t* __restrict bytes, std::size_t count) {
    // The loop only widens bytes into the sums; the counts that decode picks keep each sum inside
    // the Sum type.
    for (std::size_t i = 0; i < count; ++i)
        sums[i] += bytes[i];
}

// Opaque 24-bit and usual 32-bit pixels shrunk: the rows of a block are
// added byte by byte first (a plain widening sum the compiler vectorizes),
// then each block's columns. Colour bytes are B, G, R at 0, 1, 2 of each
// pixel.
template <class Sum>
void decodeOpaqueShrunk(std::span<const std::uint8_t> data, const Layout& layout, std::uint32_t shrink,
                        Pixels& out) {
    const std::size_t W = layout.width, H = layout.height, s = shrink;
    // For 32-bit pixels, acc also sums the unused fourth byte, which is skipped when the columns
    // are added.
    const std::size_t bpp = layout.bitsPerPixel / 8, rowLength = W * bpp;
    std::vector<Sum> acc(rowLength);
    for (std::size_t oy = 0; oy < out.height; ++oy) {
        std::fill(acc.begin(), acc.end(), 0);
        const std::size_t y0 = oy * s, y1 = std::min(y0 + s, H);
        for (std::size_t y = y0; y < y1; ++y) {
            const std::size_t stored = layout.topDown ? y : H - 1 - y;
            const std::uint8_t* row = data.data() + layout.pixelOffset + stored * layout.rowBytes;
            // Adds every byte of the row at once; pixel boundaries matter only when the columns
            // are gathered below.
            addBytes(acc.data(), row, rowLength);
        }
        std::uint8_t* d = out.bytes.data() + oy * out.width * 3;
        const std::uint64_t rows = y1 - y0;
        for (std::size_t ox = 0; ox < out.width; ++ox, d += 3) {
            const std::size_t x0 = ox * s, x1 = std::min(x0 + s, W);
            std::uint64_t b = 0, g = 0, r = 0;
            // Reads blue, green and red at offsets 0, 1 and 2 of each summed pixel.
            for (const Sum* p = acc.data() + x0 * bpp; p < acc.data() + x1 * bpp; p += bpp)
                b += p[0], g += p[1], r += p[2];
            const std::uint64_t n = rows * (x1 - x0);
            // Output is written in R, G, B order, the reverse of the stored order.
            d[0] = static_cast<std::uint8_t>((r + n / 2) / n);
            d[1] = static_cast<std::uint8_t>((g + n / 2) / n);
            d[2] = static_cast<std::uint8_t>((b + n / 2) / n);
        }
    }
}

} // namespace

bool looksLikeBmp(std::span<const std::uint8_t> data) {
    // Checks only the signature and a known info header size, without reading the rest.
    return data.size() >= kFileHeaderBytes + 4 && data[0] == 'B' && data[1] == 'M' &&
           knownInfoHeader(u32At(data, kFileHeaderBytes));
}

Result<Layout> readLayout(std::span<const std::uint8_t> data) {
    if (data.size() < kFileHeaderBytes + 4 || data[0] != 'B' || data[1] != 'M')
        return unsupported("not a bitmap file");
    const std::uint32_t infoSize = u32At(data, kFileHeaderBytes);
    if (!knownInfoHeader(infoSize))
        return unsupported("info header of " + std::to_string(infoSize) + " bytes");
    // The whole info header is present from here, so every fixed-offset read below stays inside
    // the data.
    if (data.size() < kFileHeaderBytes + infoSize) return malformed("truncated header");

    const std::size_t info = kFileHeaderBytes;
    // Width and height are signed in the file; a negative height means rows are stored top-down.
    const auto width = static_cast<std::int32_t>(u32At(data, info + 4));
    const auto height = static_cast<std::int32_t>(u32At(data, info + 8));
    const std::uint16_t planes = u16At(data, info + 12);
    const std::uint16_t bits = u16At(data, info + 14);
    const std::uint32_t compression = u32At(data, info + 16);

    switch (compression) {
    case kRgb:
    case kBitFields:
        break;
    case kRle8:
    case kRle4:
        return unsupported("run-length encoded pixels");
    case kJpeg:
        return unsupported("embedded JPEG");
    case kPng:
        return unsupported("embedded PNG");
    default:
        return unsupported("compression " + std::to_string(compression));
    }
    // Palette and 16-bit formats are refused as unsupported rather than as malformed.
    if (bits == 1 || bits == 2 || bits == 4 || bits == 8)
        return unsupported("palette of " + std::to_string(bits) + " bits");
    if (bits == 16) return unsupported("16-bit pixels");
    if (compression == kRgb && bits != 24 && bits != 32)
        return unsupported(std::to_string(bits) + "-bit pixels");
    if (compression == kBitFields && bits != 32) return unsupported(std::to_string(bits) + "-bit bit-fields");
    if (width <= 0) return malformed("width " + std::to_string(width));
    if (height == 0 || height == std::numeric_limits<std::int32_t>::min())
        return malformed("height " + std::to_string(height));
    if (planes != 1) return malformed(std::to_string(planes) + " planes");

    Layout layout;
    layout.width = static_cast<std::uint32_t>(width);
    layout.topDown = height < 0;
    // The height is negated in 64 bits before being narrowed to an unsigned value.
    layout.height = static_cast<std::uint32_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    layout.bitsPerPixel = bits;

    std::uint64_t headersEnd = kFileHeaderBytes + infoSize;
    if (compression == kBitFields) {
        std::size_t masksAt = info + 40;
        if (infoSize == kInfoHeader) {
            // With the 40-byte header the masks come after it and the pixels must start after them
            // too; there is no alpha mask in this case.
            headersEnd += 12;
            if (data.size() < headersEnd) return malformed("truncated bit-field masks");
        }
        layout.redMask = u32At(data, masksAt);
        layout.greenMask = u32At(data, masksAt + 4);
        layout.blueMask = u32At(data, masksAt + 8);
        layout.alphaMask = infoSize == kInfoHeader ? 0 : u32At(data, masksAt + 12);
        const std::uint32_t masks[] = {layout.redMask, layout.greenMask, layout.blueMask};
        for (std::uint32_t m : masks)
            if (!contiguous(m)) return malformed("colour mask is empty or not contiguous");
        if (layout.alphaMask != 0 && !contiguous(layout.alphaMask))
            return malformed("alpha mask is not contiguous");
        // Any two masks sharing a bit are refused, so each bit of the word feeds at most one
        // channel.
        if ((layout.redMask & layout.greenMask) || (layout.redMask & layout.blueMask) ||
            (layout.greenMask & layout.blueMask) ||
            (layout.alphaMask & (layout.redMask | layout.greenMask | layout.blueMask)))
            return malformed("masks overlap");
    } else if (bits == 32) {
        // Plain 32-bit pixels use the usual byte layout: red in byte 2, green in byte 1, blue in
        // byte 0.
        layout.redMask = 0x00FF0000, layout.greenMask = 0x0000FF00, layout.blueMask = 0x000000FF;
    }

    // The file header's pixel offset must not point back into the headers or masks.
    layout.pixelOffset = u32At(data, 10);
    if (layout.pixelOffset < headersEnd) return malformed("pixels overlap the headers");
    // ((width x bits + 31) / 32) x 4, and the whole area after the offset,
    // all in 64 bits with overflow checks.
    std::uint64_t rowBits = 0, area = 0, end = 0;
    if (__builtin_mul_overflow(std::uint64_t{layout.width}, std::uint64_t{bits}, &rowBits) ||
        __builtin_add_overflow(rowBits, 31, &rowBits))
        return malformed("row size overflows");
    // Rows are padded to 4 bytes. For example, width 3 at 24 bits gives 72 + 31 = 103 bits, then
    // 103 / 32 * 4 = 12 bytes for 9 bytes of pixels.
    layout.rowBytes = rowBits / 32 * 4;
    if (__builtin_mul_overflow(layout.rowBytes, std::uint64_t{layout.height}, &area) ||
        __builtin_add_overflow(area, layout.pixelOffset, &end))
        return malformed("pixel area overflows");
    return layout;
}

Result<Pixels> decode(std::span<const std::uint8_t> data, const Layout& layout, std::uint32_t shrink) {
    // A shrink of 0 is treated as no shrinking.
    if (shrink == 0) shrink = 1;
    // The last row may go without its padding.
    const std::uint64_t lastRow = (std::uint64_t{layout.width} * layout.bitsPerPixel + 7) / 8;
    // For example, width 3 at 24 bits needs pixelOffset + 12 * (H - 1) + 9 bytes; unpadded last
    // rows are still accepted.
    const std::uint64_t needed =
        layout.pixelOffset + layout.rowBytes * (std::uint64_t{layout.height} - 1) + lastRow;
    if (needed > data.size())
        return malformed("truncated pixels: " + std::to_string(needed) + " bytes needed, " +
                         std::to_string(data.size()) + " present");

    Pixels out;
    // Rounded up so that partial edge blocks still yield a pixel. For example, width 10 with
    // shrink 4 gives 3 columns.
    out.width = (layout.width + shrink - 1) / shrink;
    out.height = (layout.height + shrink - 1) / shrink;
    out.channels = layout.hasAlpha() ? 4 : 3;
    try {
        // A failed allocation is reported as an oversized image rather than thrown.
        out.bytes.resize(out.width * out.height * out.channels);
    } catch (const std::bad_alloc&) {
        return bmpError(ImageSourceError::tooLarge, "not enough memory for the pixels");
    }
    // Standard 32-bit means the usual byte masks, with either no alpha or alpha in the top byte;
    // only these can use the fixed-byte fetchers.
    const bool standard32 = layout.bitsPerPixel == 32 && layout.redMask == 0x00FF0000 &&
                            layout.greenMask == 0x0000FF00 && layout.blueMask == 0x000000FF &&
                            (layout.alphaMask == 0 || layout.alphaMask == 0xFF000000);
    // Sums of up to 257 rows of bytes fit 16 bits, of up to 2^24 rows 32.
    const bool opaqueBytes = !layout.hasAlpha() && (layout.bitsPerPixel == 24 || standard32);
    // The 16-bit sums hold up to 257 rows of bytes because 257 * 255 = 65535; larger shrinks use
    // 32-bit sums. Column sums are always 64-bit.
    if (opaqueBytes && shrink > 1 && shrink <= 257)
        decodeOpaqueShrunk<std::uint16_t>(data, layout, shrink, out);
    else if (opaqueBytes && shrink > 1 && shrink < (1u << 24))
        decodeOpaqueShrunk<std::uint32_t>(data, layout, shrink, out);
    else if (layout.bitsPerPixel == 24)
        decodeRows<Bgr24, false>(data, layout, shrink, Bgr24{}, out);
    else if (standard32 && layout.hasAlpha())
        decodeRows<Bgra32, true>(data, layout, shrink, Bgra32{true}, out);
    else if (standard32)
        decodeRows<Bgra32, false>(data, layout, shrink, Bgra32{false}, out);
    else {
        // Any other mask set goes through Masked, which scales each field to 8 bits.
        const Masked masked{Masked::Channel::of(layout.redMask), Masked::Channel::of(layout.greenMask),
                            Masked::Channel::of(layout.blueMask), Masked::Channel::of(layout.alphaMask)};
        if (layout.hasAlpha())
            decodeRows<Masked, true>(data, layout, shrink, masked, out);
        else
            decodeRows<Masked, false>(data, layout, shrink, masked, out);
    }
    return out;
}

} // namespace plat::bmp
