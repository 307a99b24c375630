// The renderer destroyed right after a draw on the real driver: nothing it
// released may be freed while the GPU still uses it (a use-after-free on
// Vulkan, caught by the validation layer and by the asan preset, which runs
// this program), and the frame still lands in the layer.

#include <memory>

#include <gtest/gtest.h>

#include "metal_renderer_gpu_rig.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/transaction.hpp"
#include "support/eventually.hpp"

namespace cantovela::wallpaper_runtime::testing {
namespace {

using MetalRendererLifetimeTest = GpuRendererTest;

TEST_F(MetalRendererLifetimeTest, DestroyRightAfterADrawIsClean) {
    const std::size_t baseline = plat::gpu::liveVulkanDevices();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A device of its own, so that it goes too once the GPU is done.
        auto made = plat::gpu::makeVulkanDevice();
        ASSERT_TRUE(made.ok()) << made.error().description;
        std::shared_ptr<plat::gpu::Device> device = std::move(made).value();
        auto layer = plat::MetalLayer::make();
        layer->setDrawableSize({WIDTH * SCALE, HEIGHT * SCALE});
        auto created = MetalRenderer::create(layer, WIDTH, HEIGHT, SCALE, device, feed());
        ASSERT_TRUE(created) << created.error().debugDescription();
        void* handle = std::move(created).value().release();

        ASSERT_TRUE(show(frame_of(round == 1 ? sim::STYLE_SILK_RIBBONS : sim::STYLE_GLASS_WAVE)));
        EXPECT_TRUE(tg_wallpaper_metal_draw(handle, false, nullptr, 0, 0.1f));
        EXPECT_TRUE(tg_wallpaper_metal_draw(handle, false, nullptr, 0, 0.2f));
        tg_wallpaper_metal_destroy(handle);
        device.reset();

        // The layer still gets the last frame; once it lets go of its
        // device, the device and everything it made are freed.
        ASSERT_TRUE(cantovela::testing::eventually([&] { return layer->shownFrame().generation >= 2; }));
        ASSERT_TRUE(layer->shownFrame().image);
        if (round == 2) {
            layer->setDevice(nullptr);
            EXPECT_FALSE(layer->shownFrame().image);
        }
        layer.reset();
        plat::Transaction::flush(); // changes outside a transaction hold their layers until then
        ASSERT_TRUE(
            cantovela::testing::eventually([&] { return plat::gpu::liveVulkanDevices() == baseline; }));
    }
}

} // namespace
} // namespace cantovela::wallpaper_runtime::testing
