#pragma once
// Pixel reads of RGBA8 images for picture checks.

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

// Pixel (x, y) with y counted from the top row.
inline Rgba pixel(const plat::Image& image, std::size_t x, std::size_t y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

} // namespace cantovela::testing
