// The installed packages and the base library on the real Vulkan driver
// (lavapipe, with the validation layer on): every declared variant builds,
// and the shaders keep the uniform block's contract when they draw.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects_tree.hpp"
#include "native-runtime/metal/effect.hpp"
#include "native-runtime/metal/pipeline_cache.hpp"
#include "native-runtime/visualization/render.hpp"
#include "platform/core/log.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/machine/bundle.hpp"
#include "support/vulkan_test.hpp"

namespace cantovela::metal {
namespace {

namespace fs = std::filesystem;
using visualization::render::Uniforms;

using cantovela::metal::testing::ALL_VARIANTS;
constexpr std::uint32_t kWidth = 128, kHeight = 64; // points, at scale 1
// Rows where the wash is at full strength: up to 0.6 of the height from the
// bottom, down to 16 points above the bottom edge.
constexpr std::size_t kFullFrom = kHeight - kHeight * 6 / 10, kFullTo = kHeight - 16;

class RealDeviceTest : public cantovela::testing::VulkanTest {
  protected:
    void SetUp() override {
        VulkanTest::SetUp();
        plat::Bundle::setMainForTesting(fs::path(CANTOVELA_EXTENSION_BUNDLE));
        auto made = plat::gpu::makeVulkanDevice();
        ASSERT_TRUE(made.ok()) << "no Vulkan device: " << made.error().description;
        device_ = use(*made);
    }
    void TearDown() override {
        VulkanTest::TearDown();
        plat::Bundle::setMainForTesting(std::nullopt);
    }

    // Draws one full-screen triangle with the block into a drawable of the
    // block's size, the scissor open, and answers the shown frame (RGBA8
    // premultiplied, row 0 at the top).
    plat::ImageRef draw(const std::shared_ptr<plat::gpu::RenderPipelineState>& pipeline,
                        const Uniforms& block) {
        const auto width = static_cast<std::uint32_t>(block.at(Uniforms::WIDTH));
        const auto height = static_cast<std::uint32_t>(block.at(Uniforms::HEIGHT));
        auto layer = plat::MetalLayer::make();
        layer->setDrawableSize({double(width), double(height)});
        layer->setDevice(device_);
        auto queue = device_->newCommandQueue();
        auto drawable = layer->nextDrawable();
        EXPECT_TRUE(queue && drawable);
        if (!queue || !drawable) return nullptr;
        auto buffer = queue->commandBuffer();
        plat::gpu::RenderPassDescriptor pass;
        pass.colorTexture = drawable->texture();
        auto encoder = buffer->renderCommandEncoder(pass);
        encoder->setRenderPipelineState(pipeline);
        encoder->setFragmentBytes(block.values.data(), Uniforms::BYTE_SIZE, 0);
        encoder->setScissorRect({0, 0, width, height});
        encoder->drawPrimitives(plat::gpu::PrimitiveType::triangle, 0, 3);
        encoder->endEncoding();
        buffer->presentDrawable(drawable);
        buffer->commit();
        drawable.reset();
        plat::gpu::waitUntilIdle(*device_);
        EXPECT_EQ(buffer->status(), plat::gpu::CommandBufferStatus::completed);
        return layer->shownFrame().image;
    }

    std::shared_ptr<plat::gpu::Device> device_;
    plat::LogCapture log_;
};

// A block as the renderer fills it for a fresh frame of the style: rows from
// a smooth pattern, the upper fraction given, opacity 1, no material.
Uniforms block_for(std::size_t style, float upper_fraction, float dimming, std::uint32_t width = kWidth,
                   std::uint32_t height = kHeight) {
    Uniforms u;
    for (std::size_t b = 0; b < 64; ++b) {
        const float x = float(b) / 63.0f;
        u.row(0)[b] = 0.35f + 0.3f * std::sin(6.0f * x);
        for (std::size_t r = 1; r < 5; ++r)
            u.row(r + 1)[b] = 0.45f + 0.35f * std::sin(4.0f * x + float(r));
    }
    u.at(Uniforms::SCALAR_321) = 0.6f;
    u.at(Uniforms::MIRROR) = style == 4 ? 0.0f : 1.0f;
    u.at(Uniforms::OPACITY) = 1.0f;
    u.at(Uniforms::CONSTANT_ONE) = 1.0f;
    u.at(Uniforms::GAIN) = 1.0f;
    u.at(Uniforms::SCALAR_323) = 1.0f;
    u.at(Uniforms::STYLE) = float(style);
    u.at(Uniforms::WIDTH) = float(width);
    u.at(Uniforms::HEIGHT) = float(height);
    u.at(Uniforms::SCALE) = 1.0f;
    u = Uniforms::prepared(u);
    u.at(Uniforms::CONSTANT_THREE) = 3.0f;
    u.at(Uniforms::DIMMING) = dimming;
    u.at(Uniforms::UPPER_FRACTION) = upper_fraction;
    return u;
}

struct Pixel {
    int r, g, b, a;
};
Pixel at(const plat::ImageRef& image, std::size_t x, std::size_t y) {
    const std::uint8_t* p = image->row(y) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}
void for_each_pixel(const plat::ImageRef& image,
                    const std::function<void(std::size_t, std::size_t, Pixel)>& f) {
    for (std::size_t y = 0; y < image->height(); ++y)
        for (std::size_t x = 0; x < image->width(); ++x)
            f(x, y, at(image, x, y));
}

TEST_F(RealDeviceTest, EveryDeclaredVariantAndTheBasePipelineBuild) {
    BundledPipelines cache(bundle_directory());
    for (EffectSlot slot : testing::ALL_SLOTS) {
        for (PipelineVariant variant : ALL_VARIANTS) {
            const bool declared =
                variant != PipelineVariant::WallpaperFast || slot == EffectSlot::SilkRibbons;
            EXPECT_EQ(cache.pipeline(*device_, slot, variant) != nullptr, declared)
                << slot_info(slot).effect_id << " variant " << int(variant);
        }
    }
    std::size_t loaded = 0, created = 0;
    for (const plat::LogEntry& entry : log_.entries()) {
        if (!entry.subsystem.empty()) continue; // the device's own log
        loaded += entry.message.starts_with("Cantovela loaded ");
        created += entry.message.starts_with("Cantovela created ");
        EXPECT_FALSE(entry.message.starts_with("Cannot") || entry.message.starts_with("Missing"))
            << entry.message;
    }
    EXPECT_EQ(loaded, 5u);
    EXPECT_EQ(created, 21u);

    auto library =
        device_->newLibrary(fs::path(CANTOVELA_EXTENSION_BUNDLE) / "Contents/Resources/default.metallib");
    ASSERT_TRUE(library.ok()) << library.error().description;
    auto base = device_->newRenderPipelineState(pipeline_descriptor(
        (*library)->newFunction("preview_vertex"), (*library)->newFunction("wallpaper_backdrop_fragment")));
    EXPECT_TRUE(base.ok()) << (base ? "" : base.error().description);
}

TEST_F(RealDeviceTest, ShadersKeepTheBlocksContract) {
    BundledPipelines cache(bundle_directory());
    constexpr float kUpper = 0.5f;
    constexpr std::size_t kTop = kHeight / 2; // rows above may hold the wash only
    for (std::size_t style = 0; style < 5; ++style) {
        SCOPED_TRACE("style " + std::to_string(style));
        auto pipeline = cache.pipeline(*device_, *slot_for_style(style), PipelineVariant::Wallpaper);
        ASSERT_NE(pipeline, nullptr);

        // Without dimming: nothing above the upper fraction, something below,
        // colour never above alpha.
        auto frame = draw(pipeline, block_for(style, kUpper, 0.0f));
        ASSERT_TRUE(frame);
        int drawn = 0;
        for_each_pixel(frame, [&](std::size_t x, std::size_t y, Pixel p) {
            EXPECT_TRUE(p.r <= p.a && p.g <= p.a && p.b <= p.a) << x << "," << y;
            if (y + 1 < kTop) {
                EXPECT_EQ(p.a, 0) << "above the upper fraction at " << x << "," << y;
            }
            drawn += p.a > 0;
        });
        EXPECT_GT(drawn, 50);

        // Dimming: the wash alone above, fading to nothing at the top row;
        // the band the effects draw in (from 16 points above the bottom edge
        // up to 0.6 of the height) at least as dark as the full wash.
        frame = draw(pipeline, block_for(style, kUpper, 0.2f));
        ASSERT_TRUE(frame);
        for_each_pixel(frame, [&](std::size_t x, std::size_t y, Pixel p) {
            if (y + 1 < kTop) {
                EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0 && p.a <= 52) << x << "," << y;
            }
            if (y == 0) {
                EXPECT_LE(p.a, 1) << x << "," << y;
            }
            if (y >= kFullFrom && y < kFullTo) {
                EXPECT_GE(p.a, 50) << x << "," << y;
            }
        });

        // Opacity 0: nothing at all, dimming included.
        Uniforms hidden = block_for(style, kUpper, 0.2f);
        hidden.at(Uniforms::OPACITY) = 0.0f;
        frame = draw(pipeline, hidden);
        ASSERT_TRUE(frame);
        for_each_pixel(frame, [&](std::size_t x, std::size_t y, Pixel p) {
            EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0 && p.a == 0) << x << "," << y;
        });
    }
}

TEST_F(RealDeviceTest, ClassicBandLightsItsColumnFromTheBottomInTeal) {
    BundledPipelines cache(bundle_directory());
    auto pipeline = cache.pipeline(*device_, EffectSlot::ClassicSpectrum, PipelineVariant::Wallpaper);
    ASSERT_NE(pipeline, nullptr);
    Uniforms block = block_for(2, 1.0f, 0.0f, 640, 96);
    for (std::size_t b = 0; b < 64; ++b) {
        block.row(0)[b] = 0.0f;
        block.row(5)[b] = 0.0f;
    }
    block.row(0)[20] = 0.5f; // columns of 10 points: band 20 covers x 200 ... 209
    auto frame = draw(pipeline, block);
    ASSERT_TRUE(frame);
    int lit = 0, top = 96;
    for_each_pixel(frame, [&](std::size_t x, std::size_t y, Pixel p) {
        if (x < 200 || x >= 210) {
            EXPECT_EQ(p.a, 0) << "only band 20's column is lit, not " << x << "," << y;
        } else if (p.a > 0) {
            ++lit;
            top = std::min(top, int(y));
        }
    });
    // Half the full bar: 0.7 of 0.815 x 96 points in 4-point cells, less two.
    EXPECT_GT(lit, 0);
    EXPECT_LT(top, 96 - 4 * 5);
    EXPECT_GT(top, 96 - 4 * 9);
    // The bottom cell: the default first colour (0.025, 0.98, 0.74), teal.
    const Pixel bottom = at(frame, 205, 96 - 2);
    EXPECT_EQ(bottom.a, 255);
    EXPECT_NEAR(bottom.r, 6, 2);
    EXPECT_NEAR(bottom.g, 250, 2);
    EXPECT_NEAR(bottom.b, 189, 2);
}

TEST_F(RealDeviceTest, BasePipelineDrawsTheWashOnly) {
    auto library =
        device_->newLibrary(fs::path(CANTOVELA_EXTENSION_BUNDLE) / "Contents/Resources/default.metallib");
    ASSERT_TRUE(library.ok());
    auto pipeline = device_->newRenderPipelineState(pipeline_descriptor(
        (*library)->newFunction("preview_vertex"), (*library)->newFunction("wallpaper_backdrop_fragment")));
    ASSERT_TRUE(pipeline.ok());
    for (const float dimming : {0.0f, 0.24f}) {
        SCOPED_TRACE(dimming);
        Uniforms block = block_for(1, 0.5f, dimming);
        block.at(Uniforms::OPACITY) = 0.5f;
        auto frame = draw(*pipeline, block);
        ASSERT_TRUE(frame);
        // Black, the same across each row, at full strength in the band the
        // effects draw in and fading to nothing at the top and bottom rows.
        const int alpha = int(std::lround(255.0 * dimming * 0.5));
        for_each_pixel(frame, [&](std::size_t x, std::size_t y, Pixel p) {
            EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 0 && p.a == at(frame, 0, y).a) << x << "," << y;
            if (y == 0 || y + 1 == kHeight) {
                EXPECT_LE(p.a, 1) << x << "," << y;
            }
            if (y >= kFullFrom && y < kFullTo) {
                EXPECT_LE(std::abs(p.a - alpha), 1) << x << "," << y;
            }
        });
    }
}

} // namespace
} // namespace cantovela::metal
