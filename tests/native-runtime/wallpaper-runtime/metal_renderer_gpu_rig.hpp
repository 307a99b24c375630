#pragma once
// The renderer on the real driver: lavapipe pinned (unless the environment
// already names a driver), the validation layer on and any validation
// message a test failure; the bundle's shader libraries and packages; frames
// from a real feed; what the layer shows read back pixel by pixel.

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

#include "metal_renderer_rig.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/image.hpp"

namespace cantovela::wallpaper_runtime::testing {

// Before any device is made.
inline const bool DRIVER_PINNED = [] {
    ::setenv("VK_DRIVER_FILES", CANTOVELA_LAVAPIPE_ICD, 0);
    ::setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 0);
    return true;
}();

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Rgba& p) {
        return o << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
    }
};

// Pixel (x, y) of a shown frame (RGBA8 premultiplied), y from the top.
inline Rgba pixel(const plat::Image& image, std::size_t x, std::size_t y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// A renderer test on the default device with frames from a FrameDriver.
class GpuRendererTest : public ::testing::Test, public FrameDriver {
  public:
    static constexpr float WIDTH = 256, HEIGHT = 64, SCALE = 2; // 512 x 128 pixels

  protected:
    void SetUp() override {
        ASSERT_TRUE(DRIVER_PINNED);
        before_ = plat::gpu::validationMessageCount();
        plat::gpu::setValidationMessageHandler(
            [](std::string_view message) { ADD_FAILURE() << "Vulkan validation: " << message; });
        plat::Bundle::setMainForTesting(std::filesystem::path(CANTOVELA_EXTENSION_BUNDLE));
        layer_->setDrawableSize({WIDTH * SCALE, HEIGHT * SCALE});
        ASSERT_TRUE(start_frames());
    }
    void TearDown() override {
        // Whatever is still in flight finishes first, so that its messages count.
        if (device_) plat::gpu::waitUntilIdle(*device_);
        EXPECT_EQ(plat::gpu::validationMessageCount(), before_);
        plat::gpu::setValidationMessageHandler(nullptr);
    }

    std::unique_ptr<MetalRenderer> make() {
        if (!device_) {
            ADD_FAILURE() << "no default GPU device";
            return nullptr;
        }
        auto renderer = MetalRenderer::create(layer_, WIDTH, HEIGHT, SCALE, device_, feed());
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

  private:
    std::uint64_t before_ = 0;
};

} // namespace cantovela::wallpaper_runtime::testing
