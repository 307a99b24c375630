#pragma once
// Support for the GPU module's tests on the real Vulkan driver (see
// support/vulkan_test.hpp): the test shaders (compiled from GLSL at build
// time) packed into a library container, and passes drawn with them.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/core/byte_order.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/library_container.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/layer.hpp"
#include "support/eventually.hpp"
#include "support/vulkan_test.hpp"

namespace gpu_test {

using cantovela::testing::eventually;
using cantovela::testing::pixel;
using cantovela::testing::Rgba;
using cantovela::testing::VulkanTest;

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
