/*
 * Contrast statistics in one pass: the mean as brightness, and the population deviation from the
 * mean of squares.
 */
#include "extension/background/sampling_records.hpp"

#include <algorithm>
#include <cmath>

namespace cantovela::background {

WallpaperContrastSample::WallpaperContrastSample(std::span<const double> luminances) {
    if (luminances.empty()) return;
    double sum = 0, squares = 0;
    for (double v : luminances) {
        sum += v;
        squares += v * v;
    }
    const auto n = static_cast<double>(luminances.size());
    brightness = sum / n;
    // Clamped because rounding can push the difference slightly below zero, for example when all
    // values are equal.
    variation = std::sqrt(std::max(0.0, squares / n - brightness * brightness));
}

} // namespace cantovela::background
