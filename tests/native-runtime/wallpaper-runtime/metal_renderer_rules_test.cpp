// The renderer's pure rules: dimming clamp, fast-variant test, pipeline
// choice, scissor and the uniform block, byte by byte.

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "native-runtime/visualization/profiles.hpp"
#include "native-runtime/visualization/render.hpp"
#include "native-runtime/wallpaper-runtime/metal_renderer.hpp"

namespace cantovela::wallpaper_runtime {
namespace {

namespace wire = wallpaper_wire;
namespace vis = visualization;
using metal::EffectSlot;
using metal::PipelineVariant;
using vis::render::Uniforms;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(MetalRendererRulesTest, DimmingIsClampedAndNonFiniteIsZero) {
    const struct {
        float in, out;
    } cases[] = {{0.0f, 0.0f}, {0.1f, 0.1f}, {0.24f, 0.24f}, {0.5f, 0.24f},   {-0.1f, 0.0f},
                 {NaN, 0.0f},  {INF, 0.0f},  {-INF, 0.0f},   {1e-30f, 1e-30f}};
    for (const auto& c : cases)
        EXPECT_EQ(clamped_dimming(c.in), c.out) << c.in;
}

TEST(MetalRendererRulesTest, FastVariantWorkedValues) {
    const struct {
        const char* name;
        float scale, height;
        std::uint32_t texture_height;
        bool allowed;
    } cases[] = {
        {"v = 792.975, even", 2.0f, 500.0f, 1000, true},
        {"v = 793.767, odd", 2.0f, 500.0f, 1001, false},
        {"1002 is more than a pixel off", 2.0f, 500.0f, 1002, false},
        {"one pixel off is fine: v = 792.18", 2.0f, 500.0f, 999, true},
        {"v = 951.47, odd", 1.5f, 800.0f, 1200, false},
        {"scale below 1", 0.5f, 2000.0f, 1000, false},
        {"v within 0.002 of 327", 2.0f, 206.0f, 412, false},
        {"v within 0.002 of 1022", 1.0f, 1289.0f, 1289, false},
        {"q above its floor: v = 5.23", 1.0f, 5.0f, 5, false},
        {"zero height", 2.0f, 0.0f, 1000, false},
        {"negative height", 2.0f, -500.0f, 1000, false},
        {"NaN scale", NaN, 500.0f, 1000, false},
        {"infinite height", 2.0f, INF, 1000, false},
        {"no texture rows", 1.0f, 0.5f, 0, false},
        {"texture above 16384", 1.0f, 16385.0f, 16385, false},
        {"texture of 16384", 1.0f, 16384.0f, 16384, true}, // v = 12984.7, even
    };
    for (const auto& c : cases)
        EXPECT_EQ(fast_variant_allowed(c.scale, c.height, c.texture_height), c.allowed) << c.name;
}

TEST(MetalRendererRulesTest, PipelineChoiceTable) {
    const struct {
        std::optional<std::size_t> style;
        bool fast;
        EffectSlot slot;
        PipelineVariant variant;
    } cases[] = {
        {0, false, EffectSlot::GlassWave, PipelineVariant::Wallpaper},
        {0, true, EffectSlot::GlassWave, PipelineVariant::Wallpaper},
        {1, false, EffectSlot::SilkRibbons, PipelineVariant::Wallpaper},
        {1, true, EffectSlot::SilkRibbons, PipelineVariant::WallpaperFast},
        {2, true, EffectSlot::ClassicSpectrum, PipelineVariant::Wallpaper},
        {3, true, EffectSlot::FloatingNotes, PipelineVariant::Wallpaper},
        {4, true, EffectSlot::LightTrace, PipelineVariant::Wallpaper},
        {std::nullopt, false, EffectSlot::SilkRibbons, PipelineVariant::Wallpaper},
        {std::nullopt, true, EffectSlot::SilkRibbons, PipelineVariant::WallpaperFast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style ? std::to_string(*c.style) + (c.fast ? " fast" : "") : "no frame");
        const PipelineChoice choice = pipeline_choice(c.style, c.fast);
        EXPECT_EQ(choice.slot, c.slot);
        EXPECT_EQ(choice.variant, c.variant);
    }
}

TEST(MetalRendererRulesTest, ScissorShadesTheLowerFractionUnlessDimmed) {
    const struct {
        const char* name;
        float dimming, fraction;
        std::uint32_t y, height;
    } cases[] = {
        {"a quarter", 0.0f, 0.25f, 750, 250},
        {"all", 0.0f, 1.0f, 0, 1000},
        {"none", 0.0f, 0.0f, 1000, 0},
        {"floor of 0.3337 x 1000 rows above", 0.0f, 0.6663f, 333, 667},
        {"dimming opens it", 0.24f, 0.25f, 0, 1000},
        {"the least dimming opens it", 1e-30f, 0.25f, 0, 1000},
        {"above 1 is clamped", 0.0f, 1.5f, 0, 1000},
        {"NaN shades nothing", 0.0f, NaN, 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const plat::gpu::ScissorRect r = scissor_for(c.dimming, c.fraction, 640, 1000);
        EXPECT_EQ(r.x, 0u);
        EXPECT_EQ(r.width, 640u);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.height, c.height);
    }
}

// A decoded frame of a style with every value distinct (so that a value
// landing at the wrong offset shows).
wire::Frame distinct_frame(std::size_t style, bool material) {
    wire::Frame frame;
    for (std::size_t k = 0; k < wire::FRAME_VALUES; ++k)
        frame.values[k] = 0.001f * static_cast<float>(k);
    frame.values[wire::OPACITY_INDEX] = 0.875f;
    frame.values[wire::GAIN_INDEX] = 1.25f;
    frame.values[wire::SCALAR_323_INDEX] = 0.75f;
    frame.values[wire::STYLE_INDEX] = static_cast<float>(style);
    frame.values[wire::MIRROR_INDEX] = 1.0f;
    frame.values[wire::MATERIAL_FLAG_INDEX] = material ? 1.0f : 0.0f;
    frame.values[wire::HELD_INDEX] = 0.0f;
    return frame;
}

BlockInputs geometry() {
    BlockInputs in;
    in.dimming = 0.125f;
    in.upper_fraction = 0.4375f;
    in.width = 800.0f;
    in.height = 300.0f;
    in.scale = 2.0f;
    return in;
}

TEST(MetalRendererRulesTest, BlockWithoutFrame) {
    const Uniforms block = uniform_block(nullptr, geometry());
    const struct {
        std::size_t offset;
        float value;
    } set[] = {{0x604, 1.0f},   {0x61C, 1.0f},   {0x620, 1.0f},   {0x624, 1.0f}, {0x628, 1.0f},
               {0x62C, 0.125f}, {0x630, 800.0f}, {0x634, 300.0f}, {0x638, 2.0f}, {0x63C, 3.0f}};
    for (std::size_t offset = 0; offset < Uniforms::BYTE_SIZE; offset += 4) {
        float expected = 0.0f;
        for (const auto& s : set)
            if (s.offset == offset) expected = s.value;
        EXPECT_EQ(block.at(offset), expected) << std::hex << "0x" << offset;
    }
}

TEST(MetalRendererRulesTest, BlockWithAFrameFollowsTheLayout) {
    for (bool material : {false, true}) {
        SCOPED_TRACE(material ? "material" : "no material");
        const wire::Frame frame = distinct_frame(vis::STYLE_CLASSIC_SPECTRUM, material);
        const wire::FrameValues& v = frame.values;
        const Uniforms block = uniform_block(&frame, geometry());
        for (std::size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(block.row(0)[i], v[1 + i]) << i;
            EXPECT_EQ(block.row(1)[i], 0.0f) << i;
            EXPECT_EQ(block.row(5)[i], v[257 + i]) << i;
        }
        for (std::size_t i = 0; i < 192; ++i)
            EXPECT_EQ(block.values[128 + i], v[65 + i]) << i;
        EXPECT_EQ(block.at(0x600), v[321]);
        EXPECT_EQ(block.at(0x604), 0.4375f);
        EXPECT_EQ(block.at(0x608), 1.0f);
        EXPECT_EQ(block.at(0x60C), 0.0f);
        EXPECT_EQ(block.at(0x610), 0.875f);
        EXPECT_EQ(block.at(0x614), 0.0f);
        EXPECT_EQ(block.at(0x618), 0.0f);
        EXPECT_EQ(block.at(0x61C), 1.0f);
        EXPECT_EQ(block.at(0x620), 1.25f);
        EXPECT_EQ(block.at(0x624), 0.75f);
        EXPECT_EQ(block.at(0x628), 2.0f);
        EXPECT_EQ(block.at(0x62C), 0.125f);
        EXPECT_EQ(block.at(0x630), 800.0f);
        EXPECT_EQ(block.at(0x634), 300.0f);
        EXPECT_EQ(block.at(0x638), 2.0f);
        EXPECT_EQ(block.at(0x63C), 3.0f);
        EXPECT_EQ(block.at(0x640), material ? 3.0f : 0.0f);
        for (std::size_t offset = 0x644; offset < 0x650; offset += 4)
            EXPECT_EQ(block.at(offset), 0.0f);
        for (std::size_t i = 0; i < 16; ++i)
            EXPECT_EQ(block.at(0x650 + 4 * i), v[328 + i]) << i;
    }
}

TEST(MetalRendererRulesTest, BlockIsPreparedForTheStyle) {
    const wire::Frame glass = distinct_frame(vis::STYLE_GLASS_WAVE, false);
    const Uniforms glass_block = uniform_block(&glass, geometry());
    vis::Row bands;
    std::memcpy(bands.data(), glass.values.data() + 1, sizeof bands);
    const vis::ProfileRows glass_rows = vis::glass::profiles(bands);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(glass_block.row(2 + r)[i], glass_rows[r][i]);
    EXPECT_EQ(glass_block.at(0x640), 0.0f);

    const wire::Frame silk = distinct_frame(vis::STYLE_SILK_RIBBONS, true);
    const Uniforms silk_block = uniform_block(&silk, geometry());
    const vis::Row profile = vis::band_profile(bands, 0);
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(silk_block.row(1)[i], profile[i]);
    EXPECT_EQ(silk_block.at(0x640), 2.0f);
    EXPECT_EQ(silk_block.at(0x604), 0.4375f);
    EXPECT_EQ(silk_block.at(0x62C), 0.125f);
}

TEST(MetalRendererRulesTest, LightTraceTakesTheLuminanceRow) {
    const wire::Frame trace = distinct_frame(vis::STYLE_LIGHT_TRACE, false);
    std::array<float, 64> luminance;
    for (std::size_t i = 0; i < 64; ++i)
        luminance[i] = 0.5f + 0.005f * static_cast<float>(i);

    BlockInputs in = geometry();
    const Uniforms without = uniform_block(&trace, in);
    in.luminance = luminance.data();
    const Uniforms with = uniform_block(&trace, in);

    vis::render::Uniforms expected_row0;
    std::memcpy(expected_row0.values.data(), trace.values.data() + 1, 64 * sizeof(float));
    const float peak = vis::render::prepare_light_trace_bands(expected_row0);
    for (const Uniforms* block : {&without, &with}) {
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(block->row(0)[i], expected_row0.values[i]);
        EXPECT_EQ(block->at(0x600), peak);
    }
    EXPECT_EQ(without.at(0x60C), 0.0f);
    EXPECT_EQ(with.at(0x60C), 1.0f);
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(without.row(1)[i], 0.0f);
        EXPECT_EQ(with.row(1)[i], luminance[i]);
    }

    // Other styles never take it.
    const wire::Frame notes = distinct_frame(vis::STYLE_FLOATING_NOTES, false);
    const Uniforms notes_block = uniform_block(&notes, in);
    EXPECT_EQ(notes_block.at(0x60C), 0.0f);
    EXPECT_EQ(notes_block.row(1)[5], 0.0f);
}

TEST(MetalRendererRulesTest, HeldInputsCompareAsF32) {
    DrawInputs a;
    a.values.fill(0.5f);
    a.dimming = 0.1f;
    DrawInputs b = a;
    EXPECT_TRUE(a.same_as(b));
    b.dimming = 0.2f;
    EXPECT_FALSE(a.same_as(b));
    b = a;
    b.values[344] = 0.0f;
    EXPECT_FALSE(a.same_as(b));
    b = a;
    b.luminance[3] = 1.0f; // ignored while neither has luminance
    EXPECT_TRUE(a.same_as(b));
    b.luminance_present = true;
    EXPECT_FALSE(a.same_as(b));
    a.luminance_present = true;
    EXPECT_FALSE(a.same_as(b));
    a.luminance = b.luminance;
    EXPECT_TRUE(a.same_as(b));
    a.dimming = b.dimming = NaN;
    EXPECT_FALSE(a.same_as(b));
    a.dimming = b.dimming = 0.0f;
    a.luminance[0] = b.luminance[0] = NaN;
    EXPECT_FALSE(a.same_as(b));
}

} // namespace
} // namespace cantovela::wallpaper_runtime
