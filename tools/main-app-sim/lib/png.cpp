/*
 * Paints a fixed sunset picture into an RGBA buffer and encodes it as PNG. Each pixel's colour
 * comes from its centre in unit coordinates: a sky gradient above v = 0.6, a water gradient below
 * it, and a sun disc overlaid in the sky. A failure in making or encoding the image gives an empty
 * vector.
 */
#include "main-app-sim/lib/png.hpp"

#include <algorithm>
#include <cmath>

#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"

namespace cantovela::main_app_sim {

std::vector<std::uint8_t> cover_art_png(std::size_t size) {
    // Clamping to 1..512 makes a zero size give one pixel and keeps the buffer at most 512*512*4
    // bytes, 1 MiB.
    size = std::clamp<std::size_t>(size, 1, 512);
    std::vector<std::uint8_t> rgba(size * size * 4);
    const double s = static_cast<double>(size);
    for (std::size_t y = 0; y < size; ++y) {
        for (std::size_t x = 0; x < size; ++x) {
            const double u = (static_cast<double>(x) + 0.5) / s;
            const double v = (static_cast<double>(y) + 0.5) / s;
            double r, g, b;
            // At v = 0.3, t = 0.5 gives r 0.65, g 0.325 and b 0.375.
            if (v < 0.6) { // sky: violet to orange
                const double t = v / 0.6;
                r = 0.35 + 0.6 * t;
                g = 0.15 + 0.35 * t;
                b = 0.55 - 0.35 * t;
            } else { // water
                const double t = (v - 0.6) / 0.4;
                r = 0.10 + 0.1 * (1 - t);
                g = 0.15 + 0.1 * (1 - t);
                b = 0.35 + 0.2 * (1 - t);
            }
            const double dx = u - 0.5, dy = v - 0.55;
            // The disc has radius about 0.173, the square root of 0.03, around (0.5, 0.55). The v
            // < 0.6 test cuts it at the horizon, so only its upper part shows.
            if (dx * dx + dy * dy < 0.03 && v < 0.6) { // the sun
                r = 1.0;
                g = 0.8;
                b = 0.4;
            }
            std::uint8_t* p = &rgba[(y * size + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(r, 0.0, 1.0) * 255));
            p[1] = static_cast<std::uint8_t>(std::lround(std::clamp(g, 0.0, 1.0) * 255));
            p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(b, 0.0, 1.0) * 255));
            // Alpha is always fully opaque, so the straight colours are already valid
            // premultiplied values.
            p[3] = 255;
        }
    }
    auto image = plat::Image::make(size, size, plat::PixelFormat::rgba8Premultiplied, std::move(rgba));
    if (!image) return {};
    return std::move(plat::pngData(**image)).valueOr(std::vector<std::uint8_t>{});
}

} // namespace cantovela::main_app_sim
