#pragma once
// The uniform block of the effect shaders, light-trace band smoothing and
// the visual extent of the visualizer.

#include <array>
#include <cstddef>
#include <span>

#include "native-runtime/visualization/common.hpp"

namespace cantovela::visualization::render {

// The 1680-byte uniform block: six rows of 64 at 0x000 … 0x500, then
// scalars from 0x600. Offsets below are byte offsets.
struct Uniforms {
    static constexpr std::size_t FLOAT_COUNT = 420;
    static constexpr std::size_t BYTE_SIZE = FLOAT_COUNT * sizeof(float);
    static constexpr std::size_t ROW_BYTES = BAND_COUNT * sizeof(float);

    static constexpr std::size_t SCALAR_321 = 0x600; // light-trace: the largest smoothed band
    static constexpr std::size_t UPPER_FRACTION = 0x604;
    static constexpr std::size_t MIRROR = 0x608;
    static constexpr std::size_t LUMINANCE_FLAG = 0x60C;
    static constexpr std::size_t OPACITY = 0x610;
    static constexpr std::size_t CONSTANT_ONE = 0x61C;
    static constexpr std::size_t GAIN = 0x620;
    static constexpr std::size_t SCALAR_323 = 0x624;
    static constexpr std::size_t STYLE = 0x628;
    static constexpr std::size_t DIMMING = 0x62C;
    static constexpr std::size_t WIDTH = 0x630;
    static constexpr std::size_t HEIGHT = 0x634;
    static constexpr std::size_t SCALE = 0x638;
    static constexpr std::size_t CONSTANT_THREE = 0x63C;
    static constexpr std::size_t MATERIAL_ID = 0x640;
    static constexpr std::size_t MATERIAL_VALUES = 0x650;

    std::array<float, FLOAT_COUNT> values{};

    // The float at a byte offset (a multiple of 4 below 1680).
    float& at(std::size_t byte_offset) { return values[byte_offset / sizeof(float)]; }
    float at(std::size_t byte_offset) const { return values[byte_offset / sizeof(float)]; }

    // Row r (0 … 5) of 64 floats at byte offset r × 0x100.
    std::span<float, BAND_COUNT> row(std::size_t r) {
        return std::span<float, BAND_COUNT>(values.data() + r * BAND_COUNT, BAND_COUNT);
    }
    std::span<const float, BAND_COUNT> row(std::size_t r) const {
        return std::span<const float, BAND_COUNT>(values.data() + r * BAND_COUNT, BAND_COUNT);
    }

    // The block completed for the style at 0x628: glass-wave writes the glass
    // profiles of row 0 to rows 2–4; silk-ribbons writes row 0's band profile
    // to row 1 and the silk profiles of rows 2–4 to rows 2–4; light-trace
    // smooths row 0 and stores its peak at 0x600. Other styles are returned
    // unchanged.
    static Uniforms prepared(const Uniforms& block);
};
static_assert(sizeof(Uniforms) == Uniforms::BYTE_SIZE && Uniforms::BYTE_SIZE == 1680);

// Smooths row 0 of the block with the 1-4-6-4-1 kernel (ends clamped) and
// blends it 0.65 : 0.35 with the original; returns the new row's maximum.
float prepare_light_trace_bands(std::span<float, BAND_COUNT> row0);
float prepare_light_trace_bands(Uniforms& block);

// What the extent depends on. Views into the caller's values.
struct ExtentInput {
    std::span<const float, BAND_COUNT> bands;
    std::span<const float, 3 * BAND_COUNT> rows_1_to_3;
    std::span<const float, BAND_COUNT> row_4;
    float gain = 1.0f;      // value 322
    float value_323 = 1.0f; // passed through; not read here
    std::size_t style = 0;  // style index
    float height = 0.0f;    // drawable height in points
};

// Fraction of the height, from the bottom, that the visualizer may reach:
// 1 - x plus the style's level applied to x·H and its base in points,
// clamped to [0, 1]. 1.0 for a degenerate height, an unknown style or a
// non-finite result.
float visual_extent(const ExtentInput& input, float x);

} // namespace cantovela::visualization::render
