#include "native-runtime/visualization/material.hpp"

#include <algorithm>

namespace cantovela::visualization::material {
namespace {

// glass-wave
constexpr float glass_colors[] = {0.02f, 0.96f, 1.0f, 0.06f, 0.52f, 1.0f,  0.3f, 0.23f,
                                  1.0f,  0.7f,  0.2f, 1.0f,  1.0f,  0.22f, 0.88f};
constexpr float glass_rear[] = {1.0f};
constexpr MaterialSlot glass_slots[] = {
    {"colors", glass_colors, 0, 0.0f, 1.0f},
    {"rear", glass_rear, 15, 0.25f, 1.25f},
};
constexpr float glass_ocean[] = {0.0f, 0.85f, 0.75f, 0.0f, 0.7f, 0.95f, 0.05f, 0.48f,
                                 1.0f, 0.18f, 0.32f, 1.0f, 0.4f, 0.3f,  1.0f};
constexpr float glass_sunset[] = {1.0f,  0.78f, 0.25f, 1.0f, 0.5f,  0.25f, 1.0f, 0.3f,
                                  0.42f, 0.85f, 0.24f, 0.7f, 0.55f, 0.25f, 1.0f};
constexpr float glass_aurora[] = {0.1f, 1.0f,  0.6f,  0.05f, 0.9f,  0.85f, 0.1f, 0.65f,
                                  1.0f, 0.45f, 0.35f, 1.0f,  0.85f, 0.3f,  0.95f};
constexpr float glass_frost[] = {0.7f, 0.92f, 1.0f, 0.62f, 0.82f, 1.0f,  0.7f, 0.78f,
                                 1.0f, 0.82f, 0.8f, 1.0f,  0.92f, 0.86f, 1.0f};
constexpr MaterialPreset glass_presets[] = {
    {"Prism", glass_colors},  {"Ocean", glass_ocean}, {"Sunset", glass_sunset},
    {"Aurora", glass_aurora}, {"Frost", glass_frost},
};
constexpr std::size_t glass_single[] = {1};

// silk-ribbons
constexpr float silk_colors[] = {0.02f, 0.94f, 1.0f,  0.12f, 0.55f, 1.0f,  0.72f, 0.34f,
                                 1.0f,  1.0f,  0.23f, 0.52f, 1.0f,  0.72f, 0.24f};
constexpr float silk_rear[] = {1.0f};
constexpr MaterialSlot silk_slots[] = {
    {"colors", silk_colors, 0, 0.0f, 1.0f},
    {"rear", silk_rear, 15, 0.25f, 1.25f},
};
constexpr float silk_ocean[] = {0.05f, 0.95f, 0.8f,  0.02f, 0.75f, 1.0f, 0.1f, 0.5f,
                                1.0f,  0.3f,  0.35f, 1.0f,  0.55f, 0.4f, 1.0f};
constexpr float silk_rose[] = {1.0f, 0.6f,  0.75f, 1.0f,  0.4f, 0.62f, 0.92f, 0.3f,
                               0.7f, 0.75f, 0.35f, 0.95f, 1.0f, 0.7f,  0.8f};
constexpr float silk_ember[] = {1.0f,  0.85f, 0.3f,  1.0f,  0.6f,  0.18f, 1.0f, 0.38f,
                                0.15f, 0.95f, 0.22f, 0.25f, 0.75f, 0.15f, 0.4f};
constexpr float silk_jade[] = {0.2f, 1.0f,  0.7f, 0.1f,  0.85f, 0.55f, 0.3f, 0.95f,
                               0.8f, 0.55f, 1.0f, 0.75f, 0.85f, 1.0f,  0.6f};
constexpr MaterialPreset silk_presets[] = {
    {"Dyed Silk", silk_colors}, {"Ocean", silk_ocean}, {"Rose", silk_rose},
    {"Ember", silk_ember},      {"Jade", silk_jade},
};
constexpr std::size_t silk_single[] = {1};

// classic-spectrum
constexpr float classic_colors[] = {0.025f, 0.98f, 0.74f, 0.22f,  1.0f, 0.06f,  1.0f,  0.94f,
                                    0.055f, 1.0f,  0.48f, 0.035f, 1.0f, 0.105f, 0.045f};
constexpr float classic_width[] = {0.66f};
constexpr MaterialSlot classic_slots[] = {
    {"colors", classic_colors, 0, 0.0f, 1.0f},
    {"width", classic_width, 15, 0.3f, 0.9f},
};
constexpr float classic_ocean[] = {0.1f,  0.32f, 1.0f,  0.05f, 0.56f, 1.0f, 0.0f, 0.78f,
                                   0.96f, 0.12f, 0.92f, 0.86f, 0.62f, 1.0f, 0.94f};
constexpr float classic_sunset[] = {0.56f, 0.22f, 1.0f,  0.92f, 0.26f, 0.78f, 1.0f, 0.34f,
                                    0.46f, 1.0f,  0.56f, 0.24f, 1.0f,  0.82f, 0.26f};
constexpr float classic_aurora[] = {0.05f, 0.96f, 0.62f, 0.04f, 0.86f, 0.88f, 0.16f, 0.56f,
                                    1.0f,  0.5f,  0.36f, 1.0f,  0.86f, 0.32f, 0.96f};
constexpr float classic_frost[] = {0.62f, 0.78f, 1.0f,  0.7f, 0.84f, 1.0f,  0.78f, 0.89f,
                                   1.0f,  0.86f, 0.93f, 1.0f, 0.94f, 0.97f, 1.0f};
constexpr MaterialPreset classic_presets[] = {
    {"Spectrum", classic_colors}, {"Ocean", classic_ocean}, {"Sunset", classic_sunset},
    {"Aurora", classic_aurora},   {"Frost", classic_frost},
};
constexpr std::size_t classic_single[] = {1};

// floating-notes
constexpr float notes_hue[] = {0.0f};
constexpr float notes_span[] = {0.94f};
constexpr float notes_tint[] = {0.75f};
constexpr float notes_size[] = {1.0f};
constexpr float notes_trail[] = {1.0f};
constexpr MaterialSlot notes_slots[] = {
    {"hue", notes_hue, 0, 0.0f, 1.0f},     {"span", notes_span, 1, 0.0f, 1.0f},
    {"tint", notes_tint, 2, 0.0f, 1.0f},   {"size", notes_size, 3, 0.6f, 1.4f},
    {"trail", notes_trail, 4, 0.0f, 2.0f},
};
constexpr float notes_spectrum[] = {0.0f, 0.94f, 0.75f};
constexpr float notes_ocean[] = {0.45f, 0.25f, 0.8f};
constexpr float notes_sunset[] = {0.83f, 0.28f, 0.8f};
constexpr float notes_aurora[] = {0.25f, 0.55f, 0.7f};
constexpr float notes_moonlight[] = {0.55f, 0.15f, 0.25f};
constexpr MaterialPreset notes_presets[] = {
    {"Spectrum", notes_spectrum}, {"Ocean", notes_ocean},         {"Sunset", notes_sunset},
    {"Aurora", notes_aurora},     {"Moonlight", notes_moonlight},
};
constexpr std::size_t notes_single[] = {3, 4};

// light-trace
constexpr float trace_halo[] = {1.0f};
constexpr float trace_peak[] = {1.0f};
constexpr float trace_left[] = {0.015f, 0.67f, 1.0f};
constexpr float trace_center[] = {0.2f, 0.38f, 1.0f};
constexpr float trace_right[] = {0.68f, 0.25f, 1.0f};
constexpr MaterialSlot trace_slots[] = {
    {"halo", trace_halo, 0, 0.0f, 2.0f},   {"peak", trace_peak, 1, 0.0f, 3.0f},
    {"left", trace_left, 2, 0.0f, 1.0f},   {"center", trace_center, 5, 0.0f, 1.0f},
    {"right", trace_right, 8, 0.0f, 1.0f},
};
constexpr float trace_blue_violet[] = {0.015f, 0.67f, 1.0f, 0.2f, 0.38f, 1.0f, 0.68f, 0.25f, 1.0f};
constexpr float trace_sunset[] = {1.0f, 0.62f, 0.18f, 1.0f, 0.32f, 0.42f, 0.78f, 0.22f, 0.95f};
constexpr float trace_lagoon[] = {0.1f, 0.95f, 0.7f, 0.05f, 0.75f, 0.95f, 0.2f, 0.45f, 1.0f};
constexpr float trace_ember[] = {1.0f, 0.85f, 0.25f, 1.0f, 0.5f, 0.1f, 0.95f, 0.18f, 0.2f};
constexpr float trace_rose[] = {1.0f, 0.55f, 0.8f, 0.85f, 0.4f, 1.0f, 0.55f, 0.45f, 1.0f};
constexpr MaterialPreset trace_presets[] = {
    {"Blue Violet", trace_blue_violet},
    {"Sunset", trace_sunset},
    {"Lagoon", trace_lagoon},
    {"Ember", trace_ember},
    {"Rose", trace_rose},
};
constexpr std::size_t trace_single[] = {0, 1};

constexpr std::array<MaterialSchema, STYLE_COUNT> SCHEMAS = {{
    {glass_slots, glass_presets, 0, glass_single},
    {silk_slots, silk_presets, 0, silk_single},
    {classic_slots, classic_presets, 0, classic_single},
    {notes_slots, notes_presets, 0, notes_single},
    {trace_slots, trace_presets, 2, trace_single},
}};

// Each material value's range, gathered from the slots.
struct ValueBounds {
    std::array<float, MATERIAL_VALUE_COUNT> min{};
    std::array<float, MATERIAL_VALUE_COUNT> max{};
};

constexpr std::array<ValueBounds, STYLE_COUNT> BOUNDS = [] {
    std::array<ValueBounds, STYLE_COUNT> bounds{};
    for (std::size_t style = 0; style < STYLE_COUNT; ++style)
        for (const MaterialSlot& slot : SCHEMAS[style].slots)
            for (std::size_t k = 0; k < slot.count(); ++k) {
                bounds[style].min[slot.offset + k] = slot.min;
                bounds[style].max[slot.offset + k] = slot.max;
            }
    return bounds;
}();

static_assert(SCHEMAS[0].total() == 16 && SCHEMAS[1].total() == 16 && SCHEMAS[2].total() == 16 &&
              SCHEMAS[3].total() == 5 && SCHEMAS[4].total() == 11);

} // namespace

const MaterialSchema* schema_for(std::size_t style) {
    return style < SCHEMAS.size() ? &SCHEMAS[style] : nullptr;
}

std::span<const MaterialSchema, STYLE_COUNT> schemas() {
    return SCHEMAS;
}

std::optional<Material> Material::default_for(std::size_t style) {
    const MaterialSchema* schema = schema_for(style);
    if (!schema) return std::nullopt;
    std::array<float, MATERIAL_VALUE_COUNT> values{};
    for (const MaterialSlot& slot : schema->slots)
        for (std::size_t k = 0; k < slot.count(); ++k)
            values[slot.offset + k] = slot.defaults[k];
    return Material(style, values);
}

std::optional<Material> Material::from_values(std::size_t style, std::span<const float> input) {
    const MaterialSchema* schema = schema_for(style);
    if (!schema || input.size() != schema->total()) return std::nullopt;
    const ValueBounds& bounds = BOUNDS[style];
    std::array<float, MATERIAL_VALUE_COUNT> values{};
    std::copy(input.begin(), input.end(), values.begin());
    // Values past the total are 0 and bounded by [0, 0]; NaN fails both
    // comparisons.
    bool within = true;
    for (std::size_t k = 0; k < MATERIAL_VALUE_COUNT; ++k)
        within &= (bounds.min[k] <= values[k]) & (values[k] <= bounds.max[k]);
    if (!within) return std::nullopt;
    return Material(style, values);
}

std::span<const float> Material::values() const {
    return std::span<const float>(values_).first(SCHEMAS[style_].total());
}

} // namespace cantovela::visualization::material
