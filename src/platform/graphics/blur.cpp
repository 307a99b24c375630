#include "platform/graphics/blur.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace plat {

namespace {

// The three box widths (odd) whose succession approximates the Gaussian.
void boxesForGaussian(double sigma, int sizes[3]) {
    constexpr int n = 3;
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const double m = (12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4 * lower - 4);
    const int smaller = static_cast<int>(std::lround(m));
    for (int i = 0; i < n; ++i)
        sizes[i] = i < smaller ? lower : upper;
}

// One box pass of radius r over `count` samples, from src to dst.
void boxPass(const std::uint8_t* src, std::uint8_t* dst, std::size_t count, int r) {
    if (r <= 0) {
        std::copy_n(src, count, dst);
        return;
    }
    const long n = static_cast<long>(count);
    const std::uint32_t width = static_cast<std::uint32_t>(2 * r + 1);
    // Rounded division by the box width through a fixed-point reciprocal.
    const std::uint64_t inv = ((std::uint64_t(1) << 32) + width - 1) / width;
    std::uint32_t sum = 0;
    for (long i = 0; i <= r && i < n; ++i)
        sum += src[i];
    for (long i = 0; i < n; ++i) {
        dst[i] = static_cast<std::uint8_t>((std::uint64_t(sum) * inv + (std::uint64_t(1) << 31)) >> 32);
        const long add = i + r + 1, drop = i - r;
        if (add < n) sum += src[add];
        if (drop >= 0) sum -= src[drop];
    }
}

} // namespace

void gaussianBlurAlpha(std::uint8_t* data, std::size_t width, std::size_t height, std::size_t stride,
                       double sigma) {
    if (!data || width == 0 || height == 0 || !std::isfinite(sigma) || sigma < 0.3) return;
    int sizes[3];
    boxesForGaussian(sigma, sizes);
    std::vector<std::uint8_t> line(std::max(width, height));
    std::vector<std::uint8_t> tmp(std::max(width, height));
    // Rows.
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = data + y * stride;
        std::copy(row, row + width, line.begin());
        for (int k = 0; k < 3; ++k) {
            boxPass(line.data(), tmp.data(), width, (sizes[k] - 1) / 2);
            line.swap(tmp);
        }
        std::copy(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(width), row);
    }
    // Columns, a few at a time would be faster; one at a time keeps it simple.
    for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t y = 0; y < height; ++y)
            line[y] = data[y * stride + x];
        for (int k = 0; k < 3; ++k) {
            boxPass(line.data(), tmp.data(), height, (sizes[k] - 1) / 2);
            line.swap(tmp);
        }
        for (std::size_t y = 0; y < height; ++y)
            data[y * stride + x] = line[y];
    }
}

} // namespace plat
