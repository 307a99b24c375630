#include "native-runtime/visualization/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "native-runtime/visualization/profiles.hpp"

namespace cantovela::visualization::render {
namespace {

Row row_of(std::span<const float, BAND_COUNT> span) {
    Row r;
    std::copy(span.begin(), span.end(), r.begin());
    return r;
}

// A block with distinct content in every row and scalar.
Uniforms sample_block(float style) {
    Uniforms block;
    for (std::size_t k = 0; k < Uniforms::FLOAT_COUNT; ++k)
        block.values[k] = static_cast<float>(0.5 + 0.4 * std::sin(0.9 * double(k)));
    block.at(Uniforms::STYLE) = style;
    return block;
}

TEST(UniformsTest, LayoutMatchesTheShaderBlock) {
    Uniforms block;
    block.at(Uniforms::STYLE) = 4.0f;
    EXPECT_EQ(block.values[394], 4.0f);
    block.row(5)[63] = 2.0f;
    EXPECT_EQ(block.values[0x5FC / 4], 2.0f);
    EXPECT_EQ(&block.at(Uniforms::MATERIAL_VALUES), &block.values[0x650 / 4]);
}

TEST(UniformsTest, GlassWaveWritesTheGlassProfilesOfRowZero) {
    const Uniforms block = sample_block(0.0f);
    const Uniforms out = Uniforms::prepared(block);
    const ProfileRows rows = glass::profiles(row_of(block.row(0)));
    for (std::size_t r = 0; r < 3; ++r)
        EXPECT_EQ(row_of(out.row(2 + r)), rows[r]) << r;
    for (std::size_t r : {0u, 1u, 5u})
        EXPECT_EQ(row_of(out.row(r)), row_of(block.row(r))) << r;
    EXPECT_TRUE(std::equal(out.values.begin() + 384, out.values.end(), block.values.begin() + 384));
}

TEST(UniformsTest, SilkRibbonsReadsTheIncomingRows) {
    const Uniforms block = sample_block(1.0f);
    const Uniforms out = Uniforms::prepared(block);
    EXPECT_EQ(row_of(out.row(1)), band_profile(row_of(block.row(0)), 0));
    const ProfileRows rows = silk::profiles(row_of(block.row(2)), row_of(block.row(3)), row_of(block.row(4)));
    for (std::size_t r = 0; r < 3; ++r)
        EXPECT_EQ(row_of(out.row(2 + r)), rows[r]) << r;
    EXPECT_EQ(row_of(out.row(0)), row_of(block.row(0)));
    EXPECT_EQ(row_of(out.row(5)), row_of(block.row(5)));
    EXPECT_EQ(out.at(Uniforms::SCALAR_321), block.at(Uniforms::SCALAR_321));
}

TEST(UniformsTest, LightTraceSmoothsRowZeroAndStoresItsPeak) {
    const Uniforms block = sample_block(4.0f);
    const Uniforms out = Uniforms::prepared(block);
    Uniforms expected = block;
    const float peak = prepare_light_trace_bands(expected);
    EXPECT_EQ(row_of(out.row(0)), row_of(expected.row(0)));
    EXPECT_NE(row_of(out.row(0)), row_of(block.row(0)));
    EXPECT_EQ(out.at(Uniforms::SCALAR_321), peak);
    EXPECT_EQ(peak, *std::max_element(out.row(0).begin(), out.row(0).end()));
    EXPECT_TRUE(std::equal(out.values.begin() + BAND_COUNT, out.values.begin() + 384,
                           block.values.begin() + BAND_COUNT));
}

TEST(UniformsTest, OtherStylesAreReturnedUnchanged) {
    for (float style : {2.0f, 3.0f, 5.0f, 0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const Uniforms block = sample_block(style);
        const Uniforms out = Uniforms::prepared(block);
        EXPECT_EQ(std::memcmp(out.values.data(), block.values.data(), Uniforms::BYTE_SIZE), 0) << style;
    }
}

TEST(LightTraceBandsTest, ConstantRowStaysAndImpulseSpreadsWithClampedEnds) {
    Row constant;
    constant.fill(0.3f);
    EXPECT_FLOAT_EQ(prepare_light_trace_bands(constant), 0.3f);
    for (float v : constant)
        EXPECT_FLOAT_EQ(v, 0.3f);

    Row impulse{};
    impulse[0] = 1.0f;
    EXPECT_EQ(prepare_light_trace_bands(impulse), 0.796875f);
    EXPECT_EQ(impulse[0], 0.796875f);
    EXPECT_FLOAT_EQ(impulse[1], 0.65f * 5.0f / 16.0f);
    EXPECT_FLOAT_EQ(impulse[2], 0.65f * 1.0f / 16.0f);
    EXPECT_EQ(impulse[3], 0.0f);

    Row silent{};
    EXPECT_EQ(prepare_light_trace_bands(silent), 0.0f);
}

// Extent input over owned rows.
struct Extent {
    Row bands{};
    std::array<float, 3 * BAND_COUNT> rows{};
    Row row_4{};
    float gain = 1.0f;
    std::size_t style = 0;

    float at(float height, float x = 0.815f) const {
        return visual_extent({bands, rows, row_4, gain, 1.0f, style, height}, x);
    }
};

TEST(VisualExtentTest, WorkedExamples) {
    struct Case {
        const char* name;
        std::size_t style;
        float band, rows, row_4, gain, height, expected;
    };
    const Case cases[] = {
        {"glass silent", 0, 0, 0, 0, 1.0f, 1000, 0.2656f},
        {"glass gain 1.5 at half level", 0, 0.5f, 0, 0, 1.5f, 1000, 0.6079f},
        {"silk follows rows 1-3", 1, 0, 1.0f, 0, 1.0f, 1000, 0.808025f},
        {"silk ignores bands", 1, 1.0f, 0, 0, 1.0f, 1000, (815 * 0.035f + 24) / 1000 + 0.185f},
        {"classic silent: base 8", 2, 0, 0, 0, 1.0f, 1000, 0.221525f},
        {"classic full: n = 140", 2, 1.0f, 0, 0, 1.0f, 1000, 0.781525f},
        {"classic follows row 4", 2, 0, 0, 0.5f, 1.0f, 1000, 0.501525f},
        {"notes silent", 3, 0, 0, 0, 1.0f, 1000, 0.297525f},
        {"notes full", 3, 1.0f, 0, 0, 1.0f, 1000, 0.900625f},
        {"notes small display", 3, 0.5f, 0, 0, 1.0f, 200, 0.9476745f},
        {"trace silent", 4, 0, 0, 0, 1.0f, 1000, 0.2296f},
        {"clamped to 1", 0, 1.0f, 0, 0, 1.5f, 60, 1.0f},
        {"unknown style", 5, 0, 0, 0, 1.0f, 1000, 1.0f},
        {"zero height", 0, 0, 0, 0, 1.0f, 0, 1.0f},
        {"negative height", 0, 0, 0, 0, 1.0f, -100, 1.0f},
        {"NaN height", 0, 0, 0, 0, 1.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {"infinite height", 0, 0, 0, 0, 1.0f, std::numeric_limits<float>::infinity(), 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Extent e;
        e.style = c.style;
        e.gain = c.gain;
        e.bands.fill(c.band);
        e.rows.fill(0.0f);
        e.rows[150] = c.rows; // inside row 3
        e.row_4[63] = c.row_4;
        EXPECT_NEAR(e.at(c.height), c.expected, 2e-6f);
    }
}

// The floating-notes weight is ((3 − 2u)·0.1)·u² with u² as one factor;
// multiplying by u twice lands 2 ulp off here.
TEST(VisualExtentTest, FloatingNotesWeightTakesUSquaredAsOneFactor) {
    Extent e;
    e.style = STYLE_FLOATING_NOTES;
    e.bands.fill(0.5f);
    EXPECT_EQ(e.at(178), 0x1.fe0b82p-1f); // (w·u)·u: 0x1.fe0b86p-1
    EXPECT_EQ(e.at(239), 0x1.c65bc6p-1f); // (w·u)·u: 0x1.c65bc2p-1
}

TEST(VisualExtentTest, MaximaIgnoreNaN) {
    Extent e;
    e.bands.fill(std::numeric_limits<float>::quiet_NaN());
    e.bands[7] = 0.0f;
    EXPECT_NEAR(e.at(1000), 0.2656f, 2e-6f);
    EXPECT_EQ(Extent{}.at(1000, std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

} // namespace
} // namespace cantovela::visualization::render
