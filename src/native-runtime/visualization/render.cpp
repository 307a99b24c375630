#include "native-runtime/visualization/render.hpp"

#include <algorithm>
#include <cmath>

#include "native-runtime/visualization/profiles.hpp"

namespace cantovela::visualization::render {
namespace {

Row row_copy(std::span<const float, BAND_COUNT> row) {
    Row out;
    std::copy(row.begin(), row.end(), out.begin());
    return out;
}

void write_row(std::span<float, BAND_COUNT> dest, const Row& row) {
    std::copy(row.begin(), row.end(), dest.begin());
}

} // namespace

float prepare_light_trace_bands(std::span<float, BAND_COUNT> row0) {
    const Row b = row_copy(row0);
    constexpr std::ptrdiff_t last = BAND_COUNT - 1;
    auto at = [&](std::ptrdiff_t i) {
        return b[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(i, 0, last))];
    };
    float peak = 0.0f;
    for (std::ptrdiff_t i = 0; i <= last; ++i) {
        const float s = (at(i - 2) + 4.0f * at(i - 1) + 6.0f * at(i) + 4.0f * at(i + 1) + at(i + 2)) / 16.0f;
        const float v = 0.65f * s + 0.35f * at(i);
        row0[static_cast<std::size_t>(i)] = v;
        if (v > peak) peak = v;
    }
    return peak;
}

float prepare_light_trace_bands(Uniforms& block) {
    return prepare_light_trace_bands(block.row(0));
}

Uniforms Uniforms::prepared(const Uniforms& block) {
    Uniforms out = block;
    switch (style_index_of(block.at(STYLE))) {
    case STYLE_GLASS_WAVE: {
        const ProfileRows rows = glass::profiles(row_copy(block.row(0)));
        for (std::size_t r = 0; r < 3; ++r)
            write_row(out.row(2 + r), rows[r]);
        break;
    }
    case STYLE_SILK_RIBBONS: {
        write_row(out.row(1), band_profile(row_copy(block.row(0)), 0));
        const ProfileRows rows =
            silk::profiles(row_copy(block.row(2)), row_copy(block.row(3)), row_copy(block.row(4)));
        for (std::size_t r = 0; r < 3; ++r)
            write_row(out.row(2 + r), rows[r]);
        break;
    }
    case STYLE_LIGHT_TRACE:
        out.at(SCALAR_321) = prepare_light_trace_bands(out.row(0));
        break;
    default:
        break;
    }
    return out;
}

float visual_extent(const ExtentInput& input, float x) {
    const float h = input.height;
    const float b = x * h;
    if (!std::isfinite(b) || !(b > 0.0f)) return 1.0f;

    const float m = maximum(input.bands);
    const float r = maximum(input.rows_1_to_3);
    const float t = maximum(input.row_4);
    const float g = input.gain;
    auto phi = [g](float v) { return g * v / ((g - 1.0f) * v + 1.0f); };

    float level = 0.0f;
    float base = 0.0f;
    switch (input.style) {
    case STYLE_GLASS_WAVE:
        level = 0.7f * phi(m) + 0.04f;
        base = 48.0f;
        break;
    case STYLE_SILK_RIBBONS:
        level = 0.7f * phi(r) + 0.035f;
        base = 24.0f;
        break;
    case STYLE_CLASSIC_SPECTRUM: {
        const float n = std::max(std::floor(0.7f * b * 0.25f), 3.0f) - 2.0f;
        level = 0.035f;
        base = 4.0f * std::ceil(n * phi(std::max(m, t))) + 8.0f;
        break;
    }
    case STYLE_FLOATING_NOTES: {
        const float u = std::clamp((b - 112.0f) / 228.0f, 0.0f, 1.0f);
        // u² is one factor: ((3 − 2u)·0.1)·(u·u), not ((3 − 2u)·0.1·u)·u.
        const float u2 = u * u;
        const float w = (3.0f - 2.0f * u) * 0.1f * u2 + 0.64f;
        level = 0.035f + w * std::pow(phi(std::max(m, r)), 0.76f);
        base = 84.0f;
        break;
    }
    case STYLE_LIGHT_TRACE:
        level = 0.7f * phi(m) + 0.04f;
        base = 12.0f;
        break;
    default:
        return 1.0f;
    }

    const float o = b * level + base;
    if (!std::isfinite(o)) return 1.0f;
    return std::clamp(o / h + 1.0f - x, 0.0f, 1.0f);
}

} // namespace cantovela::visualization::render
