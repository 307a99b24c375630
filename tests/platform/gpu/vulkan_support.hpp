#pragma once
// Support for tests on the real Vulkan driver: lavapipe pinned (unless the
// environment already names a driver), the validation layer on (with its
// synchronisation checks), any
// validation message a test failure, and the test shaders (compiled from
// GLSL at build time) packed into a library container.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include "platform/core/byte_order.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/library_container.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/layer.hpp"

namespace gpu_test {

// Before any device is made: lavapipe and the validation layer with its
// synchronisation checks, unless the environment says otherwise.
inline const bool kDriverPinned = [] {
    ::setenv("VK_DRIVER_FILES", GPU_TEST_LAVAPIPE_ICD, 0);
    ::setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 0);
    ::setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 0);
    // The loader unloads the driver and the layer with each instance that
    // goes; kept loaded, their globals stay visible to the leak checker
    // (otherwise what only they point to reads as leaked).
    ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    ::dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    return true;
}();

inline plat::Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return plat::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline plat::Bytes spirv(const char* entry) {
    return readBytes(std::filesystem::path(GPU_TEST_SHADER_DIR) / (std::string(entry) + ".spv"));
}

// "test_vertex" and "test_fragment" (see shaders/).
inline std::vector<plat::gpu::LibraryEntry> testEntries() {
    using Stage = plat::gpu::LibraryEntry::Stage;
    return {{Stage::vertex, "test_vertex", spirv("test_vertex")},
            {Stage::fragment, "test_fragment", spirv("test_fragment")}};
}

inline void writeFile(const std::filesystem::path& path, const plat::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::filesystem::path writeTestLibrary(const std::filesystem::path& dir) {
    auto bytes = plat::gpu::encodeLibraryContainer(testEntries());
    EXPECT_TRUE(bytes.ok());
    const auto path = dir / "test.metallib";
    writeFile(path, bytes.ok() ? *bytes : plat::Bytes{});
    return path;
}

// The renderer's 1680-byte block as the test shader reads it.
struct Block {
    std::array<float, 420> f{};
    void set(std::size_t vec, std::array<float, 4> value) {
        for (std::size_t i = 0; i < 4; ++i)
            f[vec * 4 + i] = value[i];
    }
    // Rows above `row` (pixels from the top) take `top`, the others `color`.
    static Block of(std::array<float, 4> color, float row = 0, std::array<float, 4> top = {}) {
        Block b;
        b.set(0, color);
        b.set(1, top);
        b.set(2, {row, 0, 0, 0});
        return b;
    }
};

inline bool validationLayerAvailable() {
    std::uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (const auto& l : layers)
        if (std::string_view(l.layerName) == "VK_LAYER_KHRONOS_validation") return true;
    return false;
}

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Rgba& p) {
        return o << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
    }
};

// Pixel (x, y) of a shown frame, y from the top.
inline Rgba pixel(const plat::Image& image, std::size_t x, std::size_t y) {
    const std::uint8_t* p = image.row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Fails the test on any validation message, from any thread.
class VulkanTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kDriverPinned);
        ASSERT_TRUE(validationLayerAvailable()) << "the Vulkan validation layer is not installed";
        before_ = plat::gpu::validationMessageCount();
        plat::gpu::setValidationMessageHandler(
            [](std::string_view message) { ADD_FAILURE() << "Vulkan validation: " << message; });
    }
    void TearDown() override {
        // Whatever the test left in flight finishes first, so its messages count.
        for (const auto& d : devices_)
            plat::gpu::waitUntilIdle(*d);
        devices_.clear();
        EXPECT_EQ(plat::gpu::validationMessageCount(), before_);
        plat::gpu::setValidationMessageHandler(nullptr);
    }
    // A device the test uses; waited on at the end of the test.
    std::shared_ptr<plat::gpu::Device> use(std::shared_ptr<plat::gpu::Device> device) {
        if (device) devices_.push_back(device);
        return device;
    }

  private:
    std::uint64_t before_ = 0;
    std::vector<std::shared_ptr<plat::gpu::Device>> devices_;
};

// One pass into a drawable of the layer: clear to transparent, then each
// block drawn with its scissor (none: the whole drawable); presented and
// committed.
struct DrawStep {
    DrawStep(Block b, std::optional<plat::gpu::ScissorRect> s = std::nullopt) : block(b), scissor(s) {}
    Block block;
    std::optional<plat::gpu::ScissorRect> scissor;
};

inline std::shared_ptr<plat::gpu::CommandBuffer>
drawInto(plat::gpu::CommandQueue& queue, plat::MetalLayer& layer,
         const std::shared_ptr<plat::gpu::RenderPipelineState>& pipeline,
         const std::vector<DrawStep>& steps) {
    auto drawable = layer.nextDrawable();
    if (!drawable) return nullptr;
    auto buffer = queue.commandBuffer();
    if (!buffer) return nullptr;
    plat::gpu::RenderPassDescriptor pass;
    pass.colorTexture = drawable->texture();
    auto encoder = buffer->renderCommandEncoder(pass);
    if (!encoder) return nullptr;
    encoder->setRenderPipelineState(pipeline);
    for (const auto& step : steps) {
        encoder->setFragmentBytes(step.block.f.data(), sizeof step.block.f, 0);
        if (step.scissor) encoder->setScissorRect(*step.scissor);
        encoder->drawPrimitives(plat::gpu::PrimitiveType::triangle, 0, 3);
    }
    encoder->endEncoding();
    buffer->presentDrawable(drawable);
    buffer->commit();
    return buffer;
}

} // namespace gpu_test
