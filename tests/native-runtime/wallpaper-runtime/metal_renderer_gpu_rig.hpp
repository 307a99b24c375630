#pragma once
// The renderer on the real driver (support/vulkan_test.hpp) with the
// bundle's shader libraries and packages and frames from a real feed; what
// the layer shows read back pixel by pixel.

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

#include "metal_renderer_rig.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/image.hpp"
#include "support/vulkan_test.hpp"

namespace cantovela::wallpaper_runtime::testing {

using cantovela::testing::pixel;
using cantovela::testing::Rgba;

// A renderer test on the default device with frames from a FrameDriver.
class GpuRendererTest : public cantovela::testing::VulkanTest, public FrameDriver {
  public:
    static constexpr float WIDTH = 256, HEIGHT = 64, SCALE = 2; // 512 x 128 pixels

  protected:
    void SetUp() override {
        VulkanTest::SetUp();
        use(device_);
        plat::Bundle::setMainForTesting(std::filesystem::path(CANTOVELA_EXTENSION_BUNDLE));
        layer_->setDrawableSize({WIDTH * SCALE, HEIGHT * SCALE});
        ASSERT_TRUE(start_frames());
    }

    // A renderer for the layer, its drawable `width` x `height` points.
    std::unique_ptr<MetalRenderer> make(float width = WIDTH, float height = HEIGHT) {
        if (!device_) {
            ADD_FAILURE() << "no default GPU device";
            return nullptr;
        }
        layer_->setDrawableSize({width * SCALE, height * SCALE});
        auto renderer = MetalRenderer::create(layer_, width, height, SCALE, device_, feed());
        if (!renderer) {
            ADD_FAILURE() << renderer.error().debugDescription();
            return nullptr;
        }
        return std::move(renderer).value();
    }

    // Draws, waits for the GPU and answers the frame the layer shows (null
    // when it shows none).
    plat::ImageRef drawn(MetalRenderer& r, bool mirror = false, float dimming = 0.0f,
                         const float* luminance = nullptr, std::size_t count = 0) {
        EXPECT_TRUE(r.draw(mirror, luminance, count, dimming));
        plat::gpu::waitUntilIdle(*device_);
        return layer_->shownFrame().image;
    }

    std::shared_ptr<plat::gpu::Device> device_ = plat::gpu::defaultDevice();
    std::shared_ptr<plat::MetalLayer> layer_ = plat::MetalLayer::make();
};

} // namespace cantovela::wallpaper_runtime::testing
