// The renderer on the recording fake device with frames from a real feed:
// creation, resize, the draw rules (mirror, held frames, no frame, dimming,
// scissor, luminance), the pipeline choice, the in-flight queue, failures,
// retirement and destruction, and the uniform bytes the shaders get.

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metal_renderer_rig.hpp"
#include "native-runtime/visualization/profiles.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"

namespace cantovela::wallpaper_runtime::testing {
namespace {

using plat::gpu::CommandBufferStatus;
using plat::gpu::FakeCommand;
using plat::gpu::FakeDevice;
using plat::gpu::FakeRenderPass;
namespace vis = visualization;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

class MetalRendererFakeTest : public ::testing::Test, public FrameDriver {
  protected:
    void SetUp() override {
        bundle_ = write_fake_bundle(bundle_dir_.path(), *device_, bundle_options_);
        plat::Bundle::setMainForTesting(bundle_);
        layer_->setDrawableSize({800, 200});
        ASSERT_TRUE(start_frames());
    }

    // A renderer of width x height points at scale on the fake device.
    std::unique_ptr<MetalRenderer> make(float width = 400, float height = 100, float scale = 2) {
        auto renderer = MetalRenderer::create(layer_, width, height, scale, device_, feed());
        if (!renderer) {
            ADD_FAILURE() << renderer.error().debugDescription();
            return nullptr;
        }
        return std::move(renderer).value();
    }

    std::size_t submitted() const { return device_->committedBuffers().size(); }
    FakeRenderPass last_pass() const {
        const auto buffers = device_->committedBuffers();
        if (buffers.empty() || buffers.back().passes.size() != 1) {
            ADD_FAILURE() << "no single-pass buffer committed";
            return {};
        }
        return buffers.back().passes[0];
    }
    Uniforms last_block() const {
        const auto block = block_of(last_pass());
        if (!block) ADD_FAILURE() << "no 1680-byte block at index 0";
        return block.value_or(Uniforms{});
    }
    std::string last_fragment() const {
        const FakeRenderPass pass = last_pass();
        const FakeCommand* c = command_of(pass, FakeCommand::Kind::setPipeline);
        return c ? c->fragmentFunction : std::string();
    }
    plat::gpu::ScissorRect last_scissor() const {
        const FakeRenderPass pass = last_pass();
        const FakeCommand* c = command_of(pass, FakeCommand::Kind::setScissor);
        return c ? c->scissor : plat::gpu::ScissorRect{9999, 9999, 0, 0};
    }
    // Draws and answers whether a buffer was committed.
    bool draws(MetalRenderer& r, bool mirror = false, const float* luminance = nullptr, std::size_t count = 0,
               float dimming = 0) {
        const std::size_t before = submitted();
        EXPECT_TRUE(r.draw(mirror, luminance, count, dimming));
        return submitted() > before;
    }

    FakeBundleOptions bundle_options_;
    std::shared_ptr<FakeDevice> device_ = FakeDevice::make();
    std::shared_ptr<plat::MetalLayer> layer_ = plat::MetalLayer::make();
    cantovela::testing::TempDir bundle_dir_{"renderer-bundle"};
    std::filesystem::path bundle_;
};

TEST(MetalRendererExportsTest, NullHandleIsAnsweredWithoutACrash) {
    EXPECT_FALSE(tg_wallpaper_metal_draw(nullptr, false, nullptr, 0, 0.0f));
    EXPECT_FALSE(tg_wallpaper_metal_resize(nullptr, 800, 600));
    EXPECT_FALSE(tg_wallpaper_metal_retire_drawables(nullptr));
    tg_wallpaper_metal_destroy(nullptr);
}

TEST(MetalRendererExportsTest, CreateRefusesBadArgumentsBeforeLookingForADevice) {
    auto layer = plat::MetalLayer::make();
    const struct {
        const char* name;
        float width, height, scale;
    } cases[] = {
        {"scale 0", 400, 100, 0},        {"negative width", -400, 100, 2}, {"NaN height", 400, NaN, 2},
        {"infinite width", INF, 100, 2}, {"zero height", 400, 0, 2},       {"negative scale", 400, 100, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tg_wallpaper_metal_create(layer.get(), c.width, c.height, c.scale), nullptr);
        EXPECT_FALSE(MetalRenderer::valid_geometry(c.width, c.height, c.scale));
    }
    EXPECT_EQ(tg_wallpaper_metal_create(nullptr, 400, 100, 2), nullptr);
    // A layer that no shared pointer holds cannot be kept.
    plat::MetalLayer loose;
    EXPECT_EQ(tg_wallpaper_metal_create(&loose, 400, 100, 2), nullptr);
    EXPECT_EQ(layer->device(), nullptr);
}

TEST_F(MetalRendererFakeTest, CreationLoadsOnlyTheBaseLibraryAndGivesTheLayerItsDevice) {
    auto r = make();
    ASSERT_TRUE(r);
    EXPECT_EQ(layer_->device(), device_);
    EXPECT_EQ(device_->newLibraryCalls(), 1u);
    EXPECT_EQ(device_->newPipelineCalls(), 1u);
    for (std::size_t s = 0; s < metal::EFFECT_SLOT_COUNT; ++s)
        EXPECT_EQ(r->pipelines().slot_state(static_cast<metal::EffectSlot>(s)),
                  metal::BundledPipelines::SlotState::Untried);
    EXPECT_EQ(r->pipelines().effects_directory(), bundle_ / "Contents/Resources/Effects");
    EXPECT_EQ(r->in_flight(), 0u);
    EXPECT_FALSE(r->failed());
    EXPECT_FALSE(r->holds_inputs());
    EXPECT_EQ(r->last_opacity(), 0.0f);
    EXPECT_EQ(submitted(), 0u);
}

TEST_F(MetalRendererFakeTest, CreationFailuresReleaseEverythingAndLeaveTheLayer) {
    const plat::Error gpu_error(std::string(plat::gpu::kErrorDomain), 4, "scripted");
    const struct {
        const char* name;
        std::function<void(FakeDevice&, const std::filesystem::path& resources)> script;
        bool device;
        RendererFailure failure;
    } cases[] = {
        {"no device", [](FakeDevice&, const auto&) {}, false, RendererFailure::no_device},
        {"no default library",
         [](FakeDevice&, const auto& resources) { std::filesystem::remove(resources / "default.metallib"); },
         true, RendererFailure::no_default_library},
        {"library not loadable", [&](FakeDevice& d, const auto&) { d.setNewLibraryError(gpu_error); }, true,
         RendererFailure::no_default_library},
        {"no vertex function", [](FakeDevice& d, const auto&) { d.setMissingFunctions({"preview_vertex"}); },
         true, RendererFailure::missing_base_function},
        {"no fragment function",
         [](FakeDevice& d, const auto&) { d.setMissingFunctions({"wallpaper_backdrop_fragment"}); }, true,
         RendererFailure::missing_base_function},
        {"pipeline fails", [&](FakeDevice& d, const auto&) { d.setPipelineError(gpu_error); }, true,
         RendererFailure::base_pipeline_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = FakeDevice::make();
        cantovela::testing::TempDir dir("renderer-bundle");
        const auto bundle = write_fake_bundle(dir.path(), *device);
        plat::Bundle::setMainForTesting(bundle);
        c.script(*device, bundle / "Contents/Resources");
        auto layer = plat::MetalLayer::make();
        auto r = MetalRenderer::create(layer, 400, 100, 2, c.device ? device : nullptr, feed());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().domain, RENDERER_ERROR_DOMAIN);
        EXPECT_EQ(r.error().code, static_cast<std::int64_t>(c.failure)) << r.error().description;
        EXPECT_EQ(layer->device(), nullptr);
        const auto live = device->liveCounts();
        EXPECT_EQ(live.commandQueues, 0u);
        EXPECT_EQ(live.libraries, 0u);
        EXPECT_EQ(live.functions, 0u);
        EXPECT_EQ(live.pipelines, 0u);
    }
    plat::Bundle::setMainForTesting(bundle_);
}

TEST_F(MetalRendererFakeTest, ResizeAcceptsOnlyPositiveFiniteSizesAndForgetsTheKeptInputs) {
    auto r = make(400, 100, 2);
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM).with_held(true)));
    EXPECT_TRUE(draws(*r));
    EXPECT_TRUE(r->holds_inputs());
    EXPECT_FALSE(draws(*r));

    for (auto [w, h] : {std::pair{0.0f, 100.0f}, {800.0f, -1.0f}, {NaN, 100.0f}, {800.0f, INF}}) {
        EXPECT_FALSE(r->resize(w, h)) << w << " x " << h;
        EXPECT_EQ(r->width(), 400.0f);
        EXPECT_EQ(r->height(), 100.0f);
        EXPECT_TRUE(r->holds_inputs());
    }
    EXPECT_TRUE(r->resize(800, 600));
    EXPECT_EQ(r->width(), 800.0f);
    EXPECT_EQ(r->height(), 600.0f);
    EXPECT_EQ(r->scale(), 2.0f);
    EXPECT_FALSE(r->holds_inputs());
    // The same held frame is drawn again, with the new size in the block.
    EXPECT_TRUE(draws(*r));
    EXPECT_EQ(last_block().at(0x630), 800.0f);
    EXPECT_EQ(last_block().at(0x634), 600.0f);
    EXPECT_EQ(last_block().at(0x638), 2.0f);
}

TEST_F(MetalRendererFakeTest, MirrorRules) {
    const struct {
        const char* name;
        std::uint8_t style;
        bool mirror_flag;
        bool mirror_call;
        bool drawn;
    } cases[] = {
        {"light-trace flag 0, mirror call", sim::STYLE_LIGHT_TRACE, false, true, true},
        {"light-trace flag 0, plain call", sim::STYLE_LIGHT_TRACE, false, false, false},
        {"light-trace flag 1, plain call", sim::STYLE_LIGHT_TRACE, true, false, true},
        {"light-trace flag 1, mirror call", sim::STYLE_LIGHT_TRACE, true, true, false},
        {"glass-wave flag 1, mirror call", sim::STYLE_GLASS_WAVE, true, true, false},
        {"glass-wave flag 1, plain call", sim::STYLE_GLASS_WAVE, true, false, true},
        {"glass-wave flag 0, mirror call", sim::STYLE_GLASS_WAVE, false, true, false},
        {"classic flag 0, plain call", sim::STYLE_CLASSIC_SPECTRUM, false, false, true},
        {"notes flag 0, mirror call", sim::STYLE_FLOATING_NOTES, false, true, false},
    };
    auto r = make();
    ASSERT_TRUE(r);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(show(frame_of(c.style).with_mirror(c.mirror_flag)));
        EXPECT_EQ(draws(*r, c.mirror_call), c.drawn);
    }
}

TEST_F(MetalRendererFakeTest, HeldFramesAreRedrawnOnlyWhenAnInputChanges) {
    auto r = make();
    ASSERT_TRUE(r);
    std::array<float, 64> luminance;
    luminance.fill(0.4f);
    ASSERT_TRUE(show(frame_of(sim::STYLE_LIGHT_TRACE).with_mirror(true).with_held(true)));

    const struct {
        const char* name;
        const float* luminance;
        std::size_t count;
        float dimming;
        bool drawn;
    } steps[] = {
        {"first", nullptr, 0, 0.1f, true},
        {"same", nullptr, 0, 0.1f, false},
        {"count 63 is no luminance either", luminance.data(), 63, 0.1f, false},
        {"dimming 0.1 to 0.2", nullptr, 0, 0.2f, true},
        {"luminance given", luminance.data(), 64, 0.2f, true},
        {"same luminance", luminance.data(), 64, 0.2f, false},
        {"luminance dropped", nullptr, 64, 0.2f, true},
        {"dimming NaN never matches", nullptr, 0, NaN, true},
        {"NaN again", nullptr, 0, NaN, true},
        {"above the clamp, still another argument", nullptr, 0, 0.5f, true},
        {"0.6 draws as 0.24 too, but is another argument", nullptr, 0, 0.6f, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(draws(*r, false, s.luminance, s.count, s.dimming), s.drawn);
        EXPECT_TRUE(r->holds_inputs());
    }

    // One luminance value changes.
    EXPECT_TRUE(draws(*r, false, luminance.data(), 64, 0.2f));
    luminance[17] = 0.41f;
    EXPECT_TRUE(draws(*r, false, luminance.data(), 64, 0.2f));
    EXPECT_FALSE(draws(*r, false, luminance.data(), 64, 0.2f));
    // A NaN luminance never matches.
    luminance[3] = NaN;
    EXPECT_TRUE(draws(*r, false, luminance.data(), 64, 0.2f));
    EXPECT_TRUE(draws(*r, false, luminance.data(), 64, 0.2f));
    luminance[3] = 0.4f;

    // Another held frame with other values.
    ASSERT_TRUE(show(frame_of(sim::STYLE_LIGHT_TRACE, 0.25f).with_mirror(true).with_held(true)));
    EXPECT_TRUE(draws(*r, false, luminance.data(), 64, 0.2f));
    EXPECT_FALSE(draws(*r, false, luminance.data(), 64, 0.2f));

    // A frame that is not held is drawn every time and drops the kept inputs.
    ASSERT_TRUE(show(frame_of(sim::STYLE_LIGHT_TRACE, 0.25f).with_mirror(true)));
    EXPECT_TRUE(draws(*r, false, luminance.data(), 64, 0.2f));
    EXPECT_FALSE(r->holds_inputs());
    EXPECT_TRUE(draws(*r, false, luminance.data(), 64, 0.2f));

    // They are dropped even when that draw finds no drawable, by a frame that
    // is not held and when there is no frame.
    for (bool frame : {true, false}) {
        SCOPED_TRACE(frame ? "not held" : "no frame");
        device_->setDrawableBehaviour(FakeDevice::DrawableBehaviour::make);
        ASSERT_TRUE(show(frame_of(sim::STYLE_LIGHT_TRACE).with_mirror(true).with_held(true)));
        EXPECT_TRUE(draws(*r, false, nullptr, 0, 0.0f));
        ASSERT_TRUE(r->holds_inputs());
        if (frame)
            ASSERT_TRUE(show(frame_of(sim::STYLE_LIGHT_TRACE).with_mirror(true)));
        else
            stop_frames();
        device_->setDrawableBehaviour(FakeDevice::DrawableBehaviour::none);
        EXPECT_FALSE(draws(*r, false, nullptr, 0, 0.0f));
        EXPECT_FALSE(r->holds_inputs());
    }
}

TEST_F(MetalRendererFakeTest, HeldFrameSkippedByTheMirrorRuleKeepsItsInputs) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM).with_held(true)));
    EXPECT_TRUE(draws(*r, false, nullptr, 0, 0.0f));
    EXPECT_FALSE(draws(*r, true, nullptr, 0, 0.3f)); // the mirror call never draws it
    EXPECT_TRUE(r->holds_inputs());
    EXPECT_FALSE(draws(*r, false, nullptr, 0, 0.0f));
}

TEST_F(MetalRendererFakeTest, LuminanceIsUsedOnlyWithExactly64ValuesAndAPointer) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_LIGHT_TRACE).with_mirror(true)));
    std::array<float, 65> luminance;
    for (std::size_t i = 0; i < luminance.size(); ++i)
        luminance[i] = 0.01f * static_cast<float>(i);

    const struct {
        const char* name;
        const float* pointer;
        std::size_t count;
        bool used;
    } cases[] = {
        {"64 values", luminance.data(), 64, true},
        {"63 values", luminance.data(), 63, false},
        {"65 values", luminance.data(), 65, false},
        {"none", luminance.data(), 0, false},
        {"a null pointer with count 64", nullptr, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(draws(*r, false, c.pointer, c.count, 0.0f));
        const Uniforms block = last_block();
        EXPECT_EQ(block.at(0x60C), c.used ? 1.0f : 0.0f);
        for (std::size_t i = 0; i < 64; ++i)
            EXPECT_EQ(block.row(1)[i], c.used ? luminance[i] : 0.0f) << i;
    }
}

TEST_F(MetalRendererFakeTest, DimmingIsClampedAndOpensTheScissor) {
    auto r = make(400, 100, 2);
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM, 0.3f)));
    const float fraction = feed().latest_frame()->upper_fraction(100.0f);
    ASSERT_GT(fraction, 0.0f);
    ASSERT_LT(fraction, 1.0f);
    const auto top = static_cast<std::uint32_t>(std::floor((1.0f - fraction) * 200.0f));

    const struct {
        float dimming, drawn_as;
        bool whole;
    } cases[] = {{0.5f, 0.24f, true}, {0.24f, 0.24f, true}, {0.1f, 0.1f, true},  {0.0f, 0.0f, false},
                 {NaN, 0.0f, false},  {INF, 0.0f, false},   {-1.0f, 0.0f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dimming);
        ASSERT_TRUE(draws(*r, false, nullptr, 0, c.dimming));
        const Uniforms block = last_block();
        EXPECT_EQ(block.at(0x62C), c.drawn_as);
        EXPECT_EQ(block.at(0x604), fraction);
        const plat::gpu::ScissorRect s = last_scissor();
        EXPECT_EQ(s.x, 0u);
        EXPECT_EQ(s.width, 800u);
        EXPECT_EQ(s.y, c.whole ? 0u : top);
        EXPECT_EQ(s.height, c.whole ? 200u : 200u - top);
    }
    // The pass always clears the whole drawable first.
    const FakeRenderPass pass = last_pass();
    EXPECT_EQ(pass.loadAction, plat::gpu::LoadAction::clear);
    EXPECT_EQ(pass.storeAction, plat::gpu::StoreAction::store);
    EXPECT_EQ(pass.clearColor.red, 0.0);
    EXPECT_EQ(pass.clearColor.alpha, 0.0);
    EXPECT_EQ(pass.width, 800u);
    EXPECT_EQ(pass.height, 200u);
    EXPECT_TRUE(pass.ended);
    const FakeCommand* draw = command_of(pass, FakeCommand::Kind::draw);
    ASSERT_TRUE(draw);
    EXPECT_EQ(draw->primitive, plat::gpu::PrimitiveType::triangle);
    EXPECT_EQ(draw->vertexStart, 0u);
    EXPECT_EQ(draw->vertexCount, 3u);
    EXPECT_EQ(device_->committedBuffers().back().presents, 1u);
}

TEST_F(MetalRendererFakeTest, BytesTheShadersRead) {
    auto r = make(400, 100, 2);
    ASSERT_TRUE(r);
    std::array<float, 64> luminance;
    for (std::size_t i = 0; i < 64; ++i)
        luminance[i] = 0.2f + 0.01f * static_cast<float>(i);

    struct Case {
        const char* name;
        sim::Delivery delivery;
        bool mirror_call;
        float style, material_id, luminance_flag;
        bool luminance_row, silk_row;
    };
    const Case cases[] = {
        {"classic with material", frame_of(sim::STYLE_CLASSIC_SPECTRUM).with_default_material(), false, 2, 3,
         0, false, false},
        {"glass without material", frame_of(sim::STYLE_GLASS_WAVE), false, 0, 0, 0, false, false},
        {"silk: row 1 is the band profile", frame_of(sim::STYLE_SILK_RIBBONS, 0.7f).with_default_material(),
         false, 1, 2, 0, false, true},
        {"notes ignore the luminance", frame_of(sim::STYLE_FLOATING_NOTES), false, 3, 0, 0, false, false},
        {"light-trace with luminance", frame_of(sim::STYLE_LIGHT_TRACE).with_default_material(), true, 4, 5,
         1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(show(c.delivery));
        const wire::Frame frame = *feed().latest_frame();
        ASSERT_TRUE(draws(*r, c.mirror_call, luminance.data(), 64, 0.125f));
        const Uniforms block = last_block();
        EXPECT_EQ(block.at(0x604), frame.upper_fraction(100.0f));
        EXPECT_EQ(block.at(0x60C), c.luminance_flag);
        EXPECT_EQ(block.at(0x610), frame.values[0]);
        EXPECT_EQ(block.at(0x628), c.style);
        EXPECT_EQ(block.at(0x62C), 0.125f);
        EXPECT_EQ(block.at(0x63C), 3.0f);
        EXPECT_EQ(block.at(0x640), c.material_id);
        vis::Row bands;
        std::copy_n(frame.values.begin() + 1, 64, bands.begin());
        const vis::Row profile = vis::band_profile(bands, 0);
        for (std::size_t i = 0; i < 64; ++i) {
            const float expected = c.luminance_row ? luminance[i] : c.silk_row ? profile[i] : 0.0f;
            EXPECT_EQ(block.row(1)[i], expected) << i;
        }
    }
}

TEST_F(MetalRendererFakeTest, WithoutAFrameOneEmptyPassIsDrawnThenNothing) {
    auto r = make(400, 100, 2);
    ASSERT_TRUE(r);
    // Nothing yet: opacity 0 and last opacity 0.
    EXPECT_FALSE(draws(*r));
    ASSERT_TRUE(show(frame_of(sim::STYLE_GLASS_WAVE).with_held(true)));
    EXPECT_TRUE(draws(*r));
    EXPECT_EQ(r->last_opacity(), 1.0f);

    stop_frames();
    EXPECT_TRUE(draws(*r, false, nullptr, 0, 0.5f));
    EXPECT_FALSE(r->holds_inputs());
    EXPECT_EQ(r->last_opacity(), 0.0f);
    const Uniforms block = last_block();
    Uniforms expected;
    expected.at(0x604) = 1.0f;
    expected.at(0x61C) = 1.0f;
    expected.at(0x620) = 1.0f;
    expected.at(0x624) = 1.0f;
    expected.at(0x628) = 1.0f;
    expected.at(0x62C) = 0.24f;
    expected.at(0x630) = 400.0f;
    expected.at(0x634) = 100.0f;
    expected.at(0x638) = 2.0f;
    expected.at(0x63C) = 3.0f;
    EXPECT_EQ(std::memcmp(block.values.data(), expected.values.data(), Uniforms::BYTE_SIZE), 0);
    // Drawn as silk-ribbons; 400 x 100 at scale 2 in a 200-pixel drawable
    // passes the fast test (v = 158.995).
    EXPECT_EQ(last_fragment(), fragment_name(metal::EffectSlot::SilkRibbons, "wallpaper_fast"));

    EXPECT_FALSE(draws(*r));
    EXPECT_FALSE(draws(*r, false, nullptr, 0, 0.2f));

    // A frame of opacity 0 after that draws nothing either.
    ASSERT_TRUE(show(frame_of(sim::STYLE_GLASS_WAVE).with_value(wire::OPACITY_INDEX, 0.0f)));
    EXPECT_FALSE(draws(*r));
    ASSERT_TRUE(show(frame_of(sim::STYLE_GLASS_WAVE).with_value(wire::OPACITY_INDEX, 0.5f)));
    EXPECT_TRUE(draws(*r));
    // Opacity back to 0 draws once more to clear the picture.
    ASSERT_TRUE(show(frame_of(sim::STYLE_GLASS_WAVE).with_value(wire::OPACITY_INDEX, 0.0f)));
    EXPECT_TRUE(draws(*r));
    EXPECT_FALSE(draws(*r));
}

TEST_F(MetalRendererFakeTest, PipelineForEachStyle) {
    auto r = make(400, 100, 2);
    ASSERT_TRUE(r);
    const struct {
        std::uint8_t style;
        metal::EffectSlot slot;
        const char* variant;
    } cases[] = {
        {sim::STYLE_GLASS_WAVE, metal::EffectSlot::GlassWave, "wallpaper"},
        {sim::STYLE_SILK_RIBBONS, metal::EffectSlot::SilkRibbons, "wallpaper_fast"},
        {sim::STYLE_CLASSIC_SPECTRUM, metal::EffectSlot::ClassicSpectrum, "wallpaper"},
        {sim::STYLE_FLOATING_NOTES, metal::EffectSlot::FloatingNotes, "wallpaper"},
        {sim::STYLE_LIGHT_TRACE, metal::EffectSlot::LightTrace, "wallpaper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        ASSERT_TRUE(show(frame_of(c.style).with_mirror(true)));
        ASSERT_TRUE(draws(*r));
        EXPECT_EQ(last_fragment(), fragment_name(c.slot, c.variant));
        const FakeRenderPass pass = last_pass();
        const FakeCommand* set = command_of(pass, FakeCommand::Kind::setPipeline);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->vertexFunction, "effect_vertex");
    }
}

TEST_F(MetalRendererFakeTest, ARendererDrawingOneStyleLoadsOnePackage) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_GLASS_WAVE)));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(draws(*r));
    EXPECT_EQ(device_->newLibraryCalls(), 2u); // the default library and glass-wave's
    EXPECT_EQ(device_->newPipelineCalls(), 2u);
    for (std::size_t s = 0; s < metal::EFFECT_SLOT_COUNT; ++s) {
        const auto slot = static_cast<metal::EffectSlot>(s);
        EXPECT_EQ(r->pipelines().slot_state(slot), slot == metal::EffectSlot::GlassWave
                                                       ? metal::BundledPipelines::SlotState::Loaded
                                                       : metal::BundledPipelines::SlotState::Untried);
    }
}

TEST_F(MetalRendererFakeTest, FastVariantFollowsTheDrawableHeight) {
    const struct {
        const char* name;
        float height, scale;
        double drawable_height;
        const char* variant;
    } cases[] = {
        {"1000 pixels: v = 792.975, even", 500, 2, 1000, "wallpaper_fast"},
        {"1001 pixels: v = 793.767, odd", 500, 2, 1001, "wallpaper"},
        {"1002 pixels: more than a pixel off", 500, 2, 1002, "wallpaper"},
        {"scale 1.5, 1200 pixels: v = 951.47, odd", 800, 1.5f, 1200, "wallpaper"},
        {"scale 0.5", 2000, 0.5f, 1000, "wallpaper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layer_->setDrawableSize({800, c.drawable_height});
        auto r = make(400, c.height, c.scale);
        ASSERT_TRUE(r);
        ASSERT_TRUE(show(frame_of(sim::STYLE_SILK_RIBBONS)));
        ASSERT_TRUE(draws(*r));
        EXPECT_EQ(last_fragment(), fragment_name(metal::EffectSlot::SilkRibbons, c.variant));
    }
}

TEST_F(MetalRendererFakeTest, UnavailablePipelinesFallBackToWallpaperThenTheBasePipeline) {
    ASSERT_TRUE(show(frame_of(sim::STYLE_SILK_RIBBONS)));
    {
        device_->failPipelinesWithFunction(fragment_name(metal::EffectSlot::SilkRibbons, "wallpaper_fast"));
        auto r = make();
        ASSERT_TRUE(r);
        ASSERT_TRUE(draws(*r));
        EXPECT_EQ(last_fragment(), fragment_name(metal::EffectSlot::SilkRibbons, "wallpaper"));
    }
    {
        device_->failPipelinesWithFunction(fragment_name(metal::EffectSlot::SilkRibbons, "wallpaper"));
        auto r = make();
        ASSERT_TRUE(r);
        ASSERT_TRUE(draws(*r));
        EXPECT_EQ(last_fragment(), BASE_FRAGMENT_FUNCTION);
        const FakeRenderPass pass = last_pass();
        const FakeCommand* set = command_of(pass, FakeCommand::Kind::setPipeline);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->vertexFunction, BASE_VERTEX_FUNCTION);
        // Asked once each, never again.
        const std::size_t built = device_->newPipelineCalls();
        ASSERT_TRUE(draws(*r));
        EXPECT_EQ(device_->newPipelineCalls(), built);
        EXPECT_EQ(last_fragment(), BASE_FRAGMENT_FUNCTION);
    }
}

TEST_F(MetalRendererFakeTest, MissingPackageDrawsTheBasePipeline) {
    cantovela::testing::TempDir dir("renderer-bundle");
    FakeBundleOptions options;
    options.packages[static_cast<std::size_t>(metal::EffectSlot::ClassicSpectrum)] = false;
    plat::Bundle::setMainForTesting(write_fake_bundle(dir.path(), *device_, options));
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM)));
    ASSERT_TRUE(draws(*r));
    EXPECT_EQ(last_fragment(), BASE_FRAGMENT_FUNCTION);
    EXPECT_EQ(r->pipelines().slot_state(metal::EffectSlot::ClassicSpectrum),
              metal::BundledPipelines::SlotState::Failed);
    ASSERT_TRUE(show(frame_of(sim::STYLE_GLASS_WAVE)));
    ASSERT_TRUE(draws(*r));
    EXPECT_EQ(last_fragment(), fragment_name(metal::EffectSlot::GlassWave, "wallpaper"));
}

TEST_F(MetalRendererFakeTest, AtMostTwoBuffersInFlight) {
    device_->setStatusAfterCommit(CommandBufferStatus::committed);
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM)));
    EXPECT_TRUE(draws(*r));
    EXPECT_TRUE(draws(*r));
    EXPECT_EQ(r->in_flight(), 2u);
    EXPECT_FALSE(draws(*r));
    EXPECT_FALSE(draws(*r));
    EXPECT_EQ(device_->commandBuffersMade(), 2u);

    // The oldest completes: room for one more.
    EXPECT_EQ(device_->completeInFlight(1), 1u);
    EXPECT_TRUE(draws(*r));
    EXPECT_EQ(r->in_flight(), 2u);
    EXPECT_FALSE(draws(*r));
    EXPECT_EQ(device_->completeInFlight(), 2u);
    EXPECT_TRUE(draws(*r));
    EXPECT_EQ(r->in_flight(), 1u);
}

TEST_F(MetalRendererFakeTest, ABufferCompletedWithAnErrorMakesTheRendererUnusableForGood) {
    device_->setStatusAfterCommit(CommandBufferStatus::committed);
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM)));
    EXPECT_TRUE(draws(*r));
    EXPECT_TRUE(draws(*r));
    ASSERT_EQ(device_->completeInFlight(1, CommandBufferStatus::error), 1u);
    const std::size_t made = device_->commandBuffersMade();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(r->draw(false, nullptr, 0, 0.0f));
        EXPECT_TRUE(r->retire_drawables());
    }
    EXPECT_TRUE(r->failed());
    EXPECT_EQ(device_->commandBuffersMade(), made);
    // The layer keeps its device: retirement never happened.
    EXPECT_EQ(layer_->device(), device_);
    // Resize still works.
    EXPECT_TRUE(r->resize(500, 120));
    EXPECT_FALSE(r->draw(false, nullptr, 0, 0.0f));
}

TEST_F(MetalRendererFakeTest, NoCommandBufferOrEncoderFailsTheDrawAndEveryLaterOne) {
    for (bool buffers : {true, false}) {
        SCOPED_TRACE(buffers ? "no command buffer" : "no encoder");
        auto device = FakeDevice::make();
        cantovela::testing::TempDir dir("renderer-bundle");
        plat::Bundle::setMainForTesting(write_fake_bundle(dir.path(), *device));
        auto layer = plat::MetalLayer::make();
        layer->setDrawableSize({800, 200});
        auto created = MetalRenderer::create(layer, 400, 100, 2, device, feed());
        ASSERT_TRUE(created);
        auto& r = **created;
        ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM)));
        ASSERT_TRUE(r.draw(false, nullptr, 0, 0.0f));
        if (buffers)
            device->setCommandBuffersFail(true);
        else
            device->setEncodersFail(true);
        EXPECT_FALSE(r.draw(false, nullptr, 0, 0.0f));
        device->setCommandBuffersFail(false);
        device->setEncodersFail(false);
        EXPECT_FALSE(r.draw(false, nullptr, 0, 0.0f));
        EXPECT_TRUE(r.failed());
        EXPECT_EQ(device->committedBuffers().size(), 1u);
        EXPECT_TRUE(r.retire_drawables());
    }
}

TEST_F(MetalRendererFakeTest, NoDrawableOrAThrowingLayerSkipsTheDraw) {
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM)));
    device_->setDrawableBehaviour(FakeDevice::DrawableBehaviour::throwException);
    EXPECT_FALSE(draws(*r));
    device_->setDrawableBehaviour(FakeDevice::DrawableBehaviour::none);
    EXPECT_FALSE(draws(*r));
    EXPECT_FALSE(r->failed());
    EXPECT_EQ(device_->commandBuffersMade(), 0u);

    // Through the exported interface too: no exception crosses it.
    void* handle = r.release();
    device_->setDrawableBehaviour(FakeDevice::DrawableBehaviour::throwException);
    EXPECT_TRUE(tg_wallpaper_metal_draw(handle, false, nullptr, 0, 0.0f));
    device_->setDrawableBehaviour(FakeDevice::DrawableBehaviour::make);
    EXPECT_TRUE(tg_wallpaper_metal_draw(handle, false, nullptr, 0, 0.0f));
    EXPECT_EQ(submitted(), 1u);
    EXPECT_TRUE(tg_wallpaper_metal_resize(handle, 300, 90));
    EXPECT_TRUE(tg_wallpaper_metal_retire_drawables(handle));
    tg_wallpaper_metal_destroy(handle);
}

TEST_F(MetalRendererFakeTest, RetirementWaitsForTheBuffersThenTakesTheDeviceAway) {
    device_->setStatusAfterCommit(CommandBufferStatus::committed);
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_CLASSIC_SPECTRUM).with_held(true)));
    EXPECT_TRUE(draws(*r));
    EXPECT_FALSE(r->retire_drawables());
    EXPECT_FALSE(r->retire_drawables());
    EXPECT_EQ(layer_->device(), device_);

    device_->completeInFlight();
    EXPECT_TRUE(r->retire_drawables());
    EXPECT_EQ(layer_->device(), nullptr);
    EXPECT_EQ(layer_->drawableCount(), 0u);
    EXPECT_EQ(r->last_opacity(), 0.0f);
    EXPECT_FALSE(r->holds_inputs());
    EXPECT_TRUE(r->retire_drawables());

    // The next draw gives the layer its device again and redraws the held
    // frame.
    EXPECT_TRUE(draws(*r));
    EXPECT_EQ(layer_->device(), device_);
}

TEST_F(MetalRendererFakeTest, DestroyDoesNotWaitAndReleasesEverythingOnceTheGpuIsDone) {
    device_->setStatusAfterCommit(CommandBufferStatus::committed);
    auto r = make();
    ASSERT_TRUE(r);
    ASSERT_TRUE(show(frame_of(sim::STYLE_GLASS_WAVE)));
    EXPECT_TRUE(draws(*r));
    EXPECT_TRUE(draws(*r));

    tg_wallpaper_metal_destroy(r.release());
    // The layer keeps its device.
    EXPECT_EQ(layer_->device(), device_);
    EXPECT_EQ(device_->inFlightCount(), 2u);
    EXPECT_EQ(device_->completeInFlight(), 2u);
    const auto live = device_->liveCounts();
    EXPECT_EQ(live.commandQueues, 0u);
    EXPECT_EQ(live.commandBuffers, 0u);
    EXPECT_EQ(live.encoders, 0u);
    EXPECT_EQ(live.libraries, 0u);
    EXPECT_EQ(live.functions, 0u);
    EXPECT_EQ(live.pipelines, 0u);
}

} // namespace
} // namespace cantovela::wallpaper_runtime::testing
