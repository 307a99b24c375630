#pragma once
// Gaussian blur of an 8-bit alpha plane, approximated by three box blurs in
// each direction. Pixels outside the plane count as 0.

#include <cstddef>
#include <cstdint>

namespace plat {

// Blurs `width` x `height` bytes, rows `stride` apart, in place, with a
// Gaussian of standard deviation `sigma` pixels (nothing for sigma < 0.3 or
// not finite).
void gaussianBlurAlpha(std::uint8_t* data, std::size_t width, std::size_t height, std::size_t stride,
                       double sigma);

} // namespace plat
