#pragma once
// Material schemas of the five styles and validation of a frame's material
// values.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "native-runtime/visualization/common.hpp"

namespace cantovela::visualization::material {

// One named group of material values: as many values as it has defaults,
// starting at `offset`, each within [min, max].
struct MaterialSlot {
    std::string_view name;
    std::span<const float> defaults;
    std::size_t offset = 0;
    float min = 0.0f;
    float max = 0.0f;

    constexpr std::size_t count() const { return defaults.size(); }
};

// A named set of values for the schema's preset range.
struct MaterialPreset {
    std::string_view name;
    std::span<const float> values;
};

struct MaterialSchema {
    std::span<const MaterialSlot> slots;
    std::span<const MaterialPreset> presets;
    // Material values the presets set: `preset_offset` onwards, as many as
    // each preset holds.
    std::size_t preset_offset = 0;
    // Positions in `slots` of the slots holding one value.
    std::span<const std::size_t> single_value_slots;

    // Offset plus value count of the last slot.
    constexpr std::size_t total() const {
        const MaterialSlot& last = slots.back();
        return last.offset + last.count();
    }
};

// The schema of a style, or null for a style above 4.
const MaterialSchema* schema_for(std::size_t style);

// The schemas indexed by style.
std::span<const MaterialSchema, STYLE_COUNT> schemas();

// A validated material: 16 values of which the schema's first `total` are
// meaningful (the rest are 0), and the style.
class Material {
  public:
    // Every slot's defaults at its offset; nothing for a style above 4.
    static std::optional<Material> default_for(std::size_t style);
    // The schema's total values, each within its slot's range; nothing
    // otherwise (NaN is never within range).
    static std::optional<Material> from_values(std::size_t style, std::span<const float> values);

    std::size_t style() const { return style_; }
    // The first `total` values of the schema.
    std::span<const float> values() const;
    // All 16 values, zeros after the schema's total.
    const std::array<float, MATERIAL_VALUE_COUNT>& all_values() const { return values_; }

    friend bool operator==(const Material&, const Material&) = default;

  private:
    Material(std::size_t style, const std::array<float, MATERIAL_VALUE_COUNT>& values)
        : style_(style), values_(values) {}

    std::size_t style_;
    std::array<float, MATERIAL_VALUE_COUNT> values_;
};

} // namespace cantovela::visualization::material
