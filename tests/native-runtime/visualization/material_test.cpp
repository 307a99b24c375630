#include "native-runtime/visualization/material.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cantovela::visualization::material {
namespace {

TEST(MaterialSchemaTest, SlotsAreContiguousAndTotalsMatchTheStyles) {
    const std::size_t totals[] = {16, 16, 16, 5, 11};
    ASSERT_EQ(schemas().size(), 5u);
    for (std::size_t style = 0; style < 5; ++style) {
        SCOPED_TRACE(style);
        const MaterialSchema& schema = schemas()[style];
        EXPECT_EQ(schema.total(), totals[style]);
        std::size_t next = 0;
        for (const MaterialSlot& slot : schema.slots) {
            EXPECT_EQ(slot.offset, next) << slot.name;
            EXPECT_LT(slot.min, slot.max);
            for (float d : slot.defaults) {
                EXPECT_GE(d, slot.min) << slot.name;
                EXPECT_LE(d, slot.max) << slot.name;
            }
            next += slot.count();
        }
        for (std::size_t index : schema.single_value_slots)
            EXPECT_EQ(schema.slots[index].count(), 1u);
    }
    EXPECT_EQ(schema_for(5), nullptr);
}

TEST(MaterialSchemaTest, PresetsStartWithTheDefaultsAndStayInRange) {
    const std::size_t preset_counts[] = {15, 15, 15, 3, 9};
    for (std::size_t style = 0; style < 5; ++style) {
        SCOPED_TRACE(style);
        const MaterialSchema& schema = schemas()[style];
        const Material defaults = *Material::default_for(style);
        ASSERT_EQ(schema.presets.size(), 5u);
        for (std::size_t p = 0; p < schema.presets.size(); ++p) {
            const MaterialPreset& preset = schema.presets[p];
            SCOPED_TRACE(std::string(preset.name));
            ASSERT_EQ(preset.values.size(), preset_counts[style]);
            // A preset applied over the defaults is a valid material.
            std::vector<float> values(defaults.values().begin(), defaults.values().end());
            for (std::size_t k = 0; k < preset.values.size(); ++k) {
                if (p == 0) {
                    EXPECT_EQ(preset.values[k], values[schema.preset_offset + k]);
                }
                values[schema.preset_offset + k] = preset.values[k];
            }
            EXPECT_TRUE(Material::from_values(style, values));
        }
    }
}

TEST(MaterialTest, DefaultsAreWrittenAtTheirOffsets) {
    EXPECT_FALSE(Material::default_for(5));

    const Material notes = *Material::default_for(3);
    EXPECT_EQ(notes.style(), 3u);
    const std::array<float, 16> expected_notes = {0.0f, 0.94f, 0.75f, 1.0f, 1.0f};
    EXPECT_EQ(notes.all_values(), expected_notes);
    EXPECT_EQ(notes.values().size(), 5u);

    const Material trace = *Material::default_for(4);
    const std::array<float, 16> expected_trace = {1.0f,  1.0f, 0.015f, 0.67f, 1.0f, 0.2f,
                                                  0.38f, 1.0f, 0.68f,  0.25f, 1.0f};
    EXPECT_EQ(trace.all_values(), expected_trace);

    const Material classic = *Material::default_for(2);
    EXPECT_EQ(classic.values().size(), 16u);
    EXPECT_EQ(classic.values()[0], 0.025f);
    EXPECT_EQ(classic.values()[15], 0.66f);
}

struct FromValuesCase {
    const char* name;
    std::size_t style;
    std::vector<float> values;
    bool accepted;
};

TEST(MaterialTest, FromValuesChecksCountAndEveryRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> glass(15, 0.5f);
    glass.push_back(1.0f);
    auto glass_rear = [&](float rear) {
        std::vector<float> v = glass;
        v[15] = rear;
        return v;
    };
    const std::vector<float> trace = {1.0f, 3.0f, 0, 0, 0, 0, 0, 0, 0, 0, 1.0f};

    const FromValuesCase cases[] = {
        {"notes within range", 3, {0.5f, 0.5f, 0.5f, 1.0f, 2.0f}, true},
        {"notes trail above 2", 3, {0.5f, 0.5f, 0.5f, 1.0f, 2.0001f}, false},
        {"notes six values", 3, {0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 0.0f}, false},
        {"notes four values", 3, {0.5f, 0.5f, 0.5f, 1.0f}, false},
        {"notes size below 0.6", 3, {0.5f, 0.5f, 0.5f, 0.5f, 1.0f}, false},
        {"notes hue NaN", 3, {nan, 0.5f, 0.5f, 1.0f, 1.0f}, false},
        {"trace peak 3", 4, trace, true},
        {"trace peak above 3", 4, {1.0f, 3.001f, 0, 0, 0, 0, 0, 0, 0, 0, 1.0f}, false},
        {"trace colour above 1", 4, {1.0f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 1.01f}, false},
        {"glass rear at minimum", 0, glass_rear(0.25f), true},
        {"glass rear below minimum", 0, glass_rear(0.2499f), false},
        {"glass rear at maximum", 0, glass_rear(1.25f), true},
        {"glass colour negative", 0,
         [&] {
             auto v = glass;
             v[3] = -0.01f;
             return v;
         }(),
         false},
        {"classic width above 0.9", 2,
         [&] {
             auto v = glass;
             v[15] = 0.91f;
             return v;
         }(),
         false},
        {"unknown style", 5, {0.5f}, false},
    };
    for (const FromValuesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto material = Material::from_values(c.style, c.values);
        ASSERT_EQ(material.has_value(), c.accepted);
        if (!material) continue;
        EXPECT_EQ(material->style(), c.style);
        ASSERT_EQ(material->values().size(), c.values.size());
        for (std::size_t k = 0; k < 16; ++k)
            EXPECT_EQ(material->all_values()[k], k < c.values.size() ? c.values[k] : 0.0f) << k;
    }
}

} // namespace
} // namespace cantovela::visualization::material
