// Metal layers with the fake device: drawable limits, retirement, and the
// shown frame in the compositor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/gpu/fake_device.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"

namespace {

using plat::gpu::CommandBufferStatus;
using plat::gpu::FakeDevice;

TEST(MetalLayer, HandsOutDrawablesOnlyForAUsableSizeAndDevice) {
    auto device = FakeDevice::make();
    device->setMaxTextureSide(100);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double w, h;
        std::uint32_t expectW, expectH; // 0: none
    };
    const Case cases[] = {
        {10, 20, 10, 20}, {0.5, 0.5, 1, 1}, {1.4, 99.6, 1, 100}, {100.4, 7, 100, 7},
        {0, 10, 0, 0},    {0.49, 10, 0, 0}, {-1, 10, 0, 0},      {100.5, 10, 0, 0},
        {10, 101, 0, 0},  {nan, 10, 0, 0},  {10, inf, 0, 0},     {-inf, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        auto layer = plat::MetalLayer::make();
        layer->setDrawableSize({c.w, c.h});
        EXPECT_FALSE(layer->nextDrawable()); // no device
        layer->setDevice(device);
        auto d = layer->nextDrawable();
        if (c.expectW == 0) {
            EXPECT_FALSE(d);
            EXPECT_EQ(layer->drawableCount(), 0u);
        } else {
            ASSERT_TRUE(d);
            EXPECT_EQ(d->texture()->width(), c.expectW);
            EXPECT_EQ(d->texture()->height(), c.expectH);
        }
    }
    auto layer = plat::MetalLayer::make();
    layer->setDrawableSize({10, 10});
    layer->setDevice(device);
    layer->setPixelFormat(plat::MetalPixelFormat::rgba16Float);
    EXPECT_FALSE(layer->nextDrawable());
    layer->setPixelFormat(plat::MetalPixelFormat::bgra8Unorm);
    EXPECT_TRUE(layer->nextDrawable());
}

TEST(MetalLayer, AtMostTwoDrawablesExistAndReleasedOnesAreReused) {
    auto device = FakeDevice::make();
    auto layer = plat::MetalLayer::make();
    layer->setDrawableSize({16, 8});
    layer->setDevice(device);
    EXPECT_EQ(layer->maximumDrawableCount(), 2u);

    auto a = layer->nextDrawable();
    auto b = layer->nextDrawable();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_FALSE(layer->nextDrawable()); // never waits
    EXPECT_EQ(device->liveCounts().drawables, 2u);

    auto* first = a.get();
    a.reset();
    auto c = layer->nextDrawable();
    EXPECT_EQ(c.get(), first); // the same drawable again
    EXPECT_EQ(device->liveCounts().drawables, 2u);

    // A new size replaces a kept drawable of the old size.
    c.reset();
    layer->setDrawableSize({32, 8});
    auto d = layer->nextDrawable();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->texture()->width(), 32u);
    EXPECT_EQ(device->liveCounts().drawables, 2u);
    EXPECT_EQ(layer->drawableCount(), 2u);

    layer->setMaximumDrawableCount(1);
    EXPECT_EQ(layer->maximumDrawableCount(), 1u);
    b.reset(); // over the maximum now: freed instead of kept
    EXPECT_EQ(layer->drawableCount(), 1u);
    EXPECT_FALSE(layer->nextDrawable());
    layer->setMaximumDrawableCount(0);
    EXPECT_EQ(layer->maximumDrawableCount(), 1u);
    layer->setMaximumDrawableCount(3);
    EXPECT_EQ(layer->maximumDrawableCount(), 2u);
}

TEST(MetalLayer, RemovingTheDeviceFreesDrawablesAndEmptiesTheShownFrame) {
    auto device = FakeDevice::make();
    auto queue = device->newCommandQueue();
    auto layer = plat::MetalLayer::make();
    layer->setDrawableSize({4, 4});
    layer->setDevice(device);
    EXPECT_EQ(layer->device(), device);

    auto present = [&] {
        auto d = layer->nextDrawable();
        EXPECT_TRUE(d);
        auto buffer = queue->commandBuffer();
        buffer->presentDrawable(d);
        buffer->commit();
        return buffer;
    };
    present();
    const auto shown = layer->shownFrame();
    ASSERT_TRUE(shown.image);
    EXPECT_EQ(layer->drawableCount(), 1u);

    // Setting the same device again changes nothing.
    layer->setDevice(device);
    EXPECT_EQ(layer->shownFrame().generation, shown.generation);
    EXPECT_EQ(layer->drawableCount(), 1u);

    layer->setDevice(nullptr);
    EXPECT_FALSE(layer->device());
    EXPECT_FALSE(layer->shownFrame().image);
    EXPECT_GT(layer->shownFrame().generation, shown.generation);
    EXPECT_EQ(layer->drawableCount(), 0u);
    EXPECT_EQ(device->liveCounts().drawables, 0u);
    EXPECT_FALSE(layer->nextDrawable());

    // A present still in flight when the device goes shows nothing after.
    layer->setDevice(device);
    device->setStatusAfterCommit(CommandBufferStatus::committed);
    present();
    layer->setDevice(nullptr);
    const auto emptied = layer->shownFrame().generation;
    EXPECT_EQ(layer->drawableCount(), 1u); // still held by the buffer
    device->completeInFlight();
    EXPECT_FALSE(layer->shownFrame().image);
    EXPECT_EQ(layer->shownFrame().generation, emptied);
    EXPECT_EQ(layer->drawableCount(), 0u);
    EXPECT_EQ(device->liveCounts().drawables, 0u);
}

TEST(MetalLayer, DrawablesInUseCountAgainstTheLimitAcrossADeviceChange) {
    auto first = FakeDevice::make();
    auto second = FakeDevice::make();
    auto layer = plat::MetalLayer::make();
    layer->setDrawableSize({4, 4});
    layer->setDevice(first);
    auto held = layer->nextDrawable();
    layer->setDevice(second);
    auto a = layer->nextDrawable();
    EXPECT_TRUE(a);
    EXPECT_FALSE(layer->nextDrawable()); // the old device's drawable is still in use
    held.reset();
    EXPECT_EQ(first->liveCounts().drawables, 0u); // not kept: it belongs to the old device
    EXPECT_TRUE(layer->nextDrawable());
}

// --- The shown frame in the compositor -------------------------------------------

struct Pixel {
    int r, g, b, a;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};
Pixel at(const plat::Image& image, std::size_t x, std::size_t yFromTop) {
    const std::uint8_t* p = image.row(yFromTop) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

class MetalLayerCompositing : public testing::Test {
  protected:
    void SetUp() override {
        root = plat::Layer::make();
        root->setFrame({0, 0, 20, 10});
        layer = plat::MetalLayer::make();
        layer->setFrame({10, 0, 10, 10});
        layer->setDrawableSize({10, 10});
        layer->setDevice(device);
        root->addSublayer(layer);
        plat::Transaction::flush();
    }
    void present(std::array<std::uint8_t, 4> rgba) {
        device->setPresentColor(rgba);
        auto d = layer->nextDrawable();
        ASSERT_TRUE(d);
        auto buffer = queue->commandBuffer();
        buffer->presentDrawable(d);
        buffer->commit();
    }
    plat::ImageRef render() {
        auto image = compositor.renderImage(root->committedTree(), 20, 10, 1);
        EXPECT_TRUE(image.ok());
        return image.ok() ? *image : nullptr;
    }

    std::shared_ptr<FakeDevice> device = FakeDevice::make();
    std::shared_ptr<plat::gpu::CommandQueue> queue = device->newCommandQueue();
    plat::LayerRef root;
    std::shared_ptr<plat::MetalLayer> layer;
    plat::Compositor compositor;
};

TEST_F(MetalLayerCompositing, DrawsEachNewShownFrameWithoutACommit) {
    auto empty = render();
    EXPECT_EQ(at(*empty, 15, 5), (Pixel{0, 0, 0, 0}));

    present({0, 128, 0, 128});
    const auto published = plat::Transaction::publications();
    auto first = render();
    EXPECT_FALSE(compositor.lastStats().frameReused);
    EXPECT_EQ(at(*first, 15, 5), (Pixel{0, 128, 0, 128}));
    EXPECT_EQ(at(*first, 12, 0), (Pixel{0, 128, 0, 128}));
    EXPECT_EQ(at(*first, 5, 5), (Pixel{0, 0, 0, 0})); // outside the layer's bounds
    // Only the layer's area was drawn again.
    EXPECT_LE(compositor.lastStats().pixelsRedrawn, std::size_t(12 * 10));

    // Unchanged: the previous frame is reused.
    render();
    EXPECT_TRUE(compositor.lastStats().frameReused);

    present({200, 0, 0, 255});
    auto second = render();
    EXPECT_FALSE(compositor.lastStats().frameReused);
    EXPECT_EQ(at(*second, 15, 5), (Pixel{200, 0, 0, 255}));
    EXPECT_EQ(plat::Transaction::publications(), published); // no commit involved

    // Retirement: the layer shows nothing, not the old picture.
    layer->setDevice(nullptr);
    auto retired = render();
    EXPECT_EQ(at(*retired, 15, 5), (Pixel{0, 0, 0, 0}));
}

TEST_F(MetalLayerCompositing, TheLayersOpacityAndBoundsApply) {
    present({0, 0, 255, 255});
    layer->setOpacity(0.5f);
    layer->setFrame({0, 0, 20, 10}); // the 10 x 10 frame is stretched over the bounds
    plat::Transaction::flush();
    auto image = render();
    const Pixel p = at(*image, 2, 2);
    EXPECT_NEAR(p.b, 128, 2);
    EXPECT_NEAR(p.a, 128, 2);
    EXPECT_EQ(p.r, 0);
    const Pixel q = at(*image, 18, 8);
    EXPECT_NEAR(q.a, 128, 2);

    // A fresh compositor draws the current frame as well.
    plat::Compositor other;
    auto again = other.renderImage(root->committedTree(), 20, 10, 1);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(at(**again, 2, 2), p);
}

} // namespace
