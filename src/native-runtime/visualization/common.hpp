#pragma once
// Shapes and small helpers shared by the visualization modules.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace cantovela::visualization {

inline constexpr std::size_t BAND_COUNT = 64;
inline constexpr std::size_t MATERIAL_VALUE_COUNT = 16;

// Style indices.
inline constexpr std::size_t STYLE_GLASS_WAVE = 0;
inline constexpr std::size_t STYLE_SILK_RIBBONS = 1;
inline constexpr std::size_t STYLE_CLASSIC_SPECTRUM = 2;
inline constexpr std::size_t STYLE_FLOATING_NOTES = 3;
inline constexpr std::size_t STYLE_LIGHT_TRACE = 4;
inline constexpr std::size_t STYLE_COUNT = 5;

// One row: a value per band, lowest band first.
using Row = std::array<float, BAND_COUNT>;
// Three rows, as the glass and silk profiles produce them.
using ProfileRows = std::array<Row, 3>;

// Infinite or NaN counts as 0; anything else is clamped to [0, 1]. Written
// without branches so that loops over rows vectorise.
inline float sanitised(float v) {
    const float clamped = v < 1.0f ? v : 1.0f;
    // False for NaN, zero, negatives and +infinity.
    const bool kept = (v > 0.0f) & (v < std::numeric_limits<float>::infinity());
    return kept ? clamped : 0.0f;
}

// The largest value, starting from 0; NaN is ignored.
constexpr float maximum(std::span<const float> values) {
    float m = 0.0f;
    for (float v : values)
        if (v > m) m = v;
    return m;
}

// The style index a float holds, or STYLE_COUNT when it is not exactly one.
constexpr std::size_t style_index_of(float v) {
    for (std::size_t s = 0; s < STYLE_COUNT; ++s)
        if (v == static_cast<float>(s)) return s;
    return STYLE_COUNT;
}

} // namespace cantovela::visualization
