// On the real driver (lavapipe, validation layer on): everything released
// right after a commit stays alive until the GPU is done with it. In the unit
// program so the asan preset runs it.
#include <gtest/gtest.h>

#include "platform/gpu/vulkan_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace gpu_test;

class VulkanLifetime : public VulkanTest {};

TEST_F(VulkanLifetime, EverythingReleasedRightAfterACommitLivesUntilTheFenceSignals) {
    cantovela::testing::TempDir dir;
    const auto libraryPath = writeTestLibrary(dir.path());
    const std::size_t baseline = plat::gpu::liveVulkanDevices();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A device of its own, so that the device goes as well.
        auto made = plat::gpu::makeVulkanDevice();
        ASSERT_TRUE(made.ok()) << made.error().description;
        std::shared_ptr<plat::gpu::Device> device = std::move(*made);
        auto queue = device->newCommandQueue();
        auto library = device->newLibrary(libraryPath);
        ASSERT_TRUE(library.ok()) << library.error().description;
        plat::gpu::RenderPipelineDescriptor descriptor;
        descriptor.vertexFunction = (*library)->newFunction("test_vertex");
        descriptor.fragmentFunction = (*library)->newFunction("test_fragment");
        auto pipeline = device->newRenderPipelineState(descriptor);
        ASSERT_TRUE(pipeline.ok()) << pipeline.error().description;
        // The surface keeps its layer in the last round; the frame still lands.
        auto layer = plat::MetalLayer::make();
        layer->setDrawableSize({512, 256});
        layer->setDevice(device);

        auto first = drawInto(*queue, *layer, *pipeline, {{Block::of({0, 0.5f, 0, 0.5f})}});
        auto second = drawInto(*queue, *layer, *pipeline, {{Block::of({0.25f, 0, 0, 1})}});
        ASSERT_TRUE(first && second);

        // Released at once, as a destroy that does not wait releases them.
        descriptor = {};
        first.reset();
        second.reset();
        pipeline = plat::Error();
        library = plat::Error();
        queue.reset();
        device.reset();
        if (round < 2) layer.reset();

        if (layer) {
            // The layer keeps its device (and so the rest) until it lets go.
            // Both frames are shown, in order: the second stays.
            ASSERT_TRUE(eventually([&] {
                auto image = layer->shownFrame().image;
                return image && pixel(*image, 511, 255) == Rgba{64, 0, 0, 255};
            }));
            layer->setDevice(nullptr);
            EXPECT_FALSE(layer->shownFrame().image);
        }
        // The device frees itself once its last buffer has completed.
        ASSERT_TRUE(eventually([&] { return plat::gpu::liveVulkanDevices() == baseline; }));
    }
}

} // namespace
