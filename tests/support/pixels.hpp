#pragma once
// Pixel reads of images for picture checks.

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "platform/graphics/image.hpp"

namespace cantovela::testing {

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Rgba& p) {
        return o << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
    }
};

// Pixel (x, y) with y counted from the top row, as RGBA whatever the
// image's format.
inline Rgba pixel(const plat::Image& image, std::size_t x, std::size_t y) {
    if (image.format() == plat::PixelFormat::gray8) {
        const int v = image.row(y)[x];
        return {v, v, v, 255};
    }
    const std::uint8_t* p = image.row(y) + x * 4;
    if (image.format() == plat::PixelFormat::bgra8Premultiplied) return {p[2], p[1], p[0], p[3]};
    return {p[0], p[1], p[2], p[3]};
}

} // namespace cantovela::testing
