#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/core/byte_order.hpp"
#include "platform/gpu/fake_device.hpp"
#include "platform/gpu/library_container.hpp"
#include "platform/graphics/layer.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace plat::gpu;

constexpr auto kLibraryInvalid = static_cast<std::int64_t>(ErrorCode::libraryInvalid);
constexpr auto kPipelineFailed = static_cast<std::int64_t>(ErrorCode::pipelineFailed);

std::shared_ptr<plat::MetalLayer> layerOf(const std::shared_ptr<FakeDevice>& device, double w = 8,
                                          double h = 4) {
    auto layer = plat::MetalLayer::make();
    layer->setDrawableSize({w, h});
    layer->setDevice(device);
    return layer;
}

std::shared_ptr<RenderPipelineState> pipelineOf(FakeDevice& device, const char* vertex = "v",
                                                const char* fragment = "f") {
    device.setLibraryFunctions("/lib/a.metallib", {vertex, fragment});
    auto library = device.newLibrary("/lib/a.metallib");
    EXPECT_TRUE(library.ok());
    RenderPipelineDescriptor d;
    d.vertexFunction = (*library)->newFunction(vertex);
    d.fragmentFunction = (*library)->newFunction(fragment);
    auto p = device.newRenderPipelineState(d);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : nullptr;
}

// One pass into a drawable of the layer, presented and committed.
std::shared_ptr<CommandBuffer> drawFrame(CommandQueue& queue, plat::MetalLayer& layer,
                                         const std::shared_ptr<RenderPipelineState>& pipeline) {
    auto drawable = layer.nextDrawable();
    if (!drawable) return nullptr;
    auto buffer = queue.commandBuffer();
    RenderPassDescriptor pass;
    pass.colorTexture = drawable->texture();
    auto encoder = buffer->renderCommandEncoder(pass);
    encoder->setRenderPipelineState(pipeline);
    encoder->drawPrimitives(PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    buffer->presentDrawable(drawable);
    buffer->commit();
    return buffer;
}

TEST(FakeDevice, RecordsEveryCommandWithCopiesOfTheFragmentBytes) {
    auto device = FakeDevice::make();
    auto pipeline = pipelineOf(*device, "vert", "frag");
    auto queue = device->newCommandQueue();
    auto layer = layerOf(device, 30, 20);

    auto drawable = layer->nextDrawable();
    ASSERT_TRUE(drawable);
    EXPECT_EQ(drawable->texture()->width(), 30u);
    EXPECT_EQ(drawable->texture()->height(), 20u);
    EXPECT_EQ(drawable->texture()->pixelFormat(), PixelFormat::bgra8Unorm);
    auto buffer = queue->commandBuffer();
    RenderPassDescriptor pass{
        drawable->texture(), LoadAction::clear, StoreAction::store, {0.1, 0.2, 0.3, 0.4}};
    auto encoder = buffer->renderCommandEncoder(pass);
    ASSERT_TRUE(encoder);
    // A second encoder while one is open is refused.
    EXPECT_FALSE(buffer->renderCommandEncoder(pass));
    std::vector<float> block(420, 0.f);
    block[0x604 / 4] = 0.75f;
    encoder->setRenderPipelineState(pipeline);
    encoder->setFragmentBytes(block.data(), block.size() * 4, 0);
    block[0x604 / 4] = 9.f; // the recording keeps the bytes as they were set
    encoder->setScissorRect({0, 5, 30, 15});
    encoder->drawPrimitives(PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    buffer->presentDrawable(drawable);
    EXPECT_EQ(buffer->status(), CommandBufferStatus::notEnqueued);
    buffer->commit();
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
    EXPECT_FALSE(buffer->error());

    const auto records = device->committedBuffers();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.presents, 1u);
    ASSERT_EQ(r.passes.size(), 1u);
    const auto& p = r.passes[0];
    EXPECT_EQ(p.width, 30u);
    EXPECT_EQ(p.height, 20u);
    EXPECT_EQ(p.loadAction, LoadAction::clear);
    EXPECT_EQ(p.storeAction, StoreAction::store);
    EXPECT_EQ(p.clearColor.alpha, 0.4);
    EXPECT_TRUE(p.ended);
    ASSERT_EQ(p.commands.size(), 4u);
    EXPECT_EQ(p.commands[0].kind, FakeCommand::Kind::setPipeline);
    EXPECT_EQ(p.commands[0].vertexFunction, "vert");
    EXPECT_EQ(p.commands[0].fragmentFunction, "frag");
    EXPECT_EQ(p.commands[0].fragmentLibrary, "/lib/a.metallib");
    EXPECT_EQ(p.commands[0].pipelineId, FakeDevice::pipelineId(*pipeline));
    EXPECT_EQ(p.commands[1].kind, FakeCommand::Kind::setFragmentBytes);
    ASSERT_EQ(p.commands[1].bytes.size(), 1680u);
    EXPECT_EQ(plat::loadLittleEndianFloat(p.commands[1].bytes.data() + 0x604), 0.75f);
    EXPECT_EQ(p.commands[1].index, 0u);
    EXPECT_EQ(p.commands[2].kind, FakeCommand::Kind::setScissor);
    EXPECT_EQ(p.commands[2].scissor.y, 5u);
    EXPECT_EQ(p.commands[2].scissor.height, 15u);
    EXPECT_EQ(p.commands[3].kind, FakeCommand::Kind::draw);
    EXPECT_EQ(p.commands[3].vertexCount, 3u);

    // A present shows the scripted colour in the layer and returns the drawable.
    drawable.reset();
    const auto shown = layer->shownFrame();
    ASSERT_TRUE(shown.image);
    EXPECT_EQ(shown.image->width(), 30u);
    EXPECT_EQ(shown.image->pixels()[3], 255);
    EXPECT_EQ(layer->drawableCount(), 1u);
    // Nothing is recorded into a committed buffer.
    encoder->drawPrimitives(PrimitiveType::triangle, 0, 3);
    EXPECT_EQ(device->committedBuffers()[0].passes[0].commands.size(), 4u);
}

TEST(FakeDevice, ScriptedCompletionKeepsBuffersInFlightUntilMovedOn) {
    auto device = FakeDevice::make();
    device->setPresentColor({10, 20, 30, 40});
    device->setStatusAfterCommit(CommandBufferStatus::committed);
    auto pipeline = pipelineOf(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOf(device);

    auto first = drawFrame(*queue, *layer, pipeline);
    auto second = drawFrame(*queue, *layer, pipeline);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status(), CommandBufferStatus::committed);
    EXPECT_EQ(device->inFlightCount(), 2u);
    // Both drawables are held by the buffers in flight.
    EXPECT_FALSE(layer->nextDrawable());
    EXPECT_FALSE(layer->shownFrame().image);

    EXPECT_EQ(device->completeInFlight(1), 1u);
    EXPECT_EQ(first->status(), CommandBufferStatus::completed);
    EXPECT_EQ(second->status(), CommandBufferStatus::committed);
    ASSERT_TRUE(layer->shownFrame().image);
    EXPECT_EQ(layer->shownFrame().image->pixels()[0], 10);
    EXPECT_EQ(layer->shownFrame().image->pixels()[3], 40);
    EXPECT_TRUE(layer->nextDrawable()); // the first buffer's drawable is back

    const auto generation = layer->shownFrame().generation;
    EXPECT_EQ(device->completeInFlight(5, CommandBufferStatus::error), 1u);
    EXPECT_EQ(second->status(), CommandBufferStatus::error);
    ASSERT_TRUE(second->error());
    EXPECT_EQ(second->error()->code, static_cast<std::int64_t>(ErrorCode::deviceLost));
    EXPECT_EQ(layer->shownFrame().generation, generation); // a failed buffer presents nothing
    EXPECT_EQ(layer->drawableCount(), 2u);
    EXPECT_EQ(device->completeInFlight(), 0u);

    // A buffer scripted to fail fails at commit.
    device->setStatusAfterCommit(CommandBufferStatus::error);
    auto third = drawFrame(*queue, *layer, pipeline);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->status(), CommandBufferStatus::error);
    EXPECT_EQ(device->committedBuffers().size(), 3u);
}

TEST(FakeDevice, WaitUntilCompletedReturnsOnceAnotherThreadCompletes) {
    auto device = FakeDevice::make();
    device->setStatusAfterCommit(CommandBufferStatus::scheduled);
    auto queue = device->newCommandQueue();
    auto unused = queue->commandBuffer();
    unused->waitUntilCompleted(); // never committed: at once
    auto buffer = queue->commandBuffer();
    buffer->commit();
    EXPECT_EQ(buffer->status(), CommandBufferStatus::scheduled);
    auto waiter = std::async(std::launch::async, [&] { buffer->waitUntilCompleted(); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    device->completeInFlight();
    waiter.get();
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
}

TEST(FakeDevice, ScriptedFailuresOfBuffersEncodersAndDrawables) {
    auto device = FakeDevice::make();
    auto queue = device->newCommandQueue();
    device->setCommandBuffersFail(true);
    EXPECT_FALSE(queue->commandBuffer());
    device->setCommandBuffersFail(false);
    auto buffer = queue->commandBuffer();
    ASSERT_TRUE(buffer);
    device->setEncodersFail(true);
    EXPECT_FALSE(buffer->renderCommandEncoder({}));
    device->setEncodersFail(false);
    EXPECT_TRUE(buffer->renderCommandEncoder({}));

    auto layer = layerOf(device);
    auto kept = layer->nextDrawable();
    ASSERT_TRUE(kept);
    kept.reset(); // back to the layer, kept for reuse
    device->setDrawableBehaviour(FakeDevice::DrawableBehaviour::none);
    EXPECT_FALSE(layer->nextDrawable()); // even with a kept drawable
    device->setDrawableBehaviour(FakeDevice::DrawableBehaviour::throwException);
    EXPECT_THROW(layer->nextDrawable(), std::runtime_error);
    EXPECT_EQ(layer->drawableCount(), 1u); // the layer is unchanged by the throw
    device->setDrawableBehaviour(FakeDevice::DrawableBehaviour::make);
    auto a = layer->nextDrawable();
    auto b = layer->nextDrawable();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(layer->nextDrawable());
}

TEST(FakeDevice, RecordingMistakesFailTheBufferAsOnTheRealDevice) {
    auto device = FakeDevice::make();
    auto pipeline = pipelineOf(*device);
    auto queue = device->newCommandQueue();
    std::vector<std::uint8_t> bytes(4100, 1);
    const std::vector<std::pair<const char*, std::function<void(RenderCommandEncoder&)>>> mistakes{
        {"a draw without a pipeline",
         [](RenderCommandEncoder& e) { e.drawPrimitives(PrimitiveType::triangle, 0, 3); }},
        {"bytes at index 1", [&](RenderCommandEncoder& e) { e.setFragmentBytes(bytes.data(), 16, 1); }},
        {"4100 bytes", [&](RenderCommandEncoder& e) { e.setFragmentBytes(bytes.data(), bytes.size(), 0); }},
        {"a pipeline of another kind",
         [](RenderCommandEncoder& e) {
             struct Foreign : RenderPipelineState {};
             e.setRenderPipelineState(std::make_shared<Foreign>());
         }},
    };
    for (const auto& [label, mistake] : mistakes) {
        SCOPED_TRACE(label);
        auto buffer = queue->commandBuffer();
        auto encoder = buffer->renderCommandEncoder({});
        mistake(*encoder);
        encoder->endEncoding();
        buffer->commit();
        EXPECT_EQ(buffer->status(), CommandBufferStatus::error);
        ASSERT_TRUE(buffer->error());
        EXPECT_EQ(buffer->error()->code, static_cast<std::int64_t>(ErrorCode::encodingInvalid));
    }
    // The same with a pipeline set first is fine.
    auto buffer = queue->commandBuffer();
    auto encoder = buffer->renderCommandEncoder({});
    encoder->setRenderPipelineState(pipeline);
    encoder->setFragmentBytes(bytes.data(), 4096, 0);
    encoder->drawPrimitives(PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    buffer->commit();
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
}

TEST(FakeDevice, LibrariesFromFilesOrScriptedNames) {
    cantovela::testing::TempDir dir;
    plat::Bytes code(20, 0);
    plat::storeLittleEndian32(code.data(), kSpirvMagic);
    std::vector<LibraryEntry> entries{{LibraryEntry::Stage::vertex, "effect_vertex", code},
                                      {LibraryEntry::Stage::fragment, "wallpaper_fragment", code}};
    auto bytes = encodeLibraryContainer(entries);
    ASSERT_TRUE(bytes.ok());
    std::ofstream(dir / "E.metallib", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    std::ofstream(dir / "bad.metallib") << "TGML";

    auto device = FakeDevice::make();
    auto library = device->newLibrary(dir / "E.metallib");
    ASSERT_TRUE(library.ok());
    auto fn = (*library)->newFunction("wallpaper_fragment");
    ASSERT_TRUE(fn);
    EXPECT_EQ(fn->name(), "wallpaper_fragment");
    EXPECT_FALSE((*library)->newFunction("wallpaper_fast_fragment"));
    device->setMissingFunctions({"effect_vertex"});
    EXPECT_FALSE((*library)->newFunction("effect_vertex"));
    device->setMissingFunctions({});
    EXPECT_TRUE((*library)->newFunction("effect_vertex"));

    auto bad = device->newLibrary(dir / "bad.metallib");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, kLibraryInvalid);
    auto missing = device->newLibrary(dir / "missing.metallib");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().root().is(plat::kPosixErrorDomain, ENOENT));

    device->setLibraryFunctions("/nowhere/x.metallib", {"only"});
    auto scripted = device->newLibrary("/nowhere/x.metallib");
    ASSERT_TRUE(scripted.ok());
    EXPECT_TRUE((*scripted)->newFunction("only"));

    device->setNewLibraryError(plat::Error(std::string(kErrorDomain), kLibraryInvalid, "scripted"));
    auto failed = device->newLibrary(dir / "E.metallib");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description, "scripted");
    EXPECT_EQ(device->newLibraryCalls(), 5u);
}

TEST(FakeDevice, PipelinesFailWhenScripted) {
    auto device = FakeDevice::make();
    device->setLibraryFunctions("/l.metallib", {"v", "f", "g"});
    auto library = device->newLibrary("/l.metallib");
    ASSERT_TRUE(library.ok());
    auto v = (*library)->newFunction("v"), f = (*library)->newFunction("f"), g = (*library)->newFunction("g");

    auto pipe = [](std::shared_ptr<Function> vertex, std::shared_ptr<Function> fragment) {
        RenderPipelineDescriptor d;
        d.vertexFunction = std::move(vertex);
        d.fragmentFunction = std::move(fragment);
        return d;
    };
    auto ok = device->newRenderPipelineState(pipe(v, f));
    ASSERT_TRUE(ok.ok());
    auto again = device->newRenderPipelineState(pipe(v, f));
    ASSERT_TRUE(again.ok());
    EXPECT_NE(FakeDevice::pipelineId(**ok), FakeDevice::pipelineId(**again));

    EXPECT_EQ(device->newRenderPipelineState(pipe(v, nullptr)).error().code, kPipelineFailed);
    device->failPipelinesWithFunction("g");
    auto withG = device->newRenderPipelineState(pipe(v, g));
    ASSERT_FALSE(withG.ok());
    EXPECT_EQ(withG.error().code, kPipelineFailed);
    EXPECT_TRUE(device->newRenderPipelineState(pipe(v, f)).ok());
    device->setPipelineError(plat::Error("x", 1, "all"));
    EXPECT_EQ(device->newRenderPipelineState(pipe(v, f)).error().description, "all");
    EXPECT_EQ(device->newPipelineCalls(), 6u);
}

TEST(FakeDevice, CountsLiveObjectsAndKeepsInFlightWorkAlive) {
    auto device = FakeDevice::make();
    device->setStatusAfterCommit(CommandBufferStatus::committed);
    {
        auto queue = device->newCommandQueue();
        auto pipeline = pipelineOf(*device);
        auto layer = layerOf(device);
        const auto counts = device->liveCounts();
        EXPECT_EQ(counts.commandQueues, 1u);
        EXPECT_EQ(counts.libraries, 0u); // pipelineOf let its library go
        EXPECT_EQ(counts.functions, 0u);
        EXPECT_EQ(counts.pipelines, 1u);
        ASSERT_TRUE(drawFrame(*queue, *layer, pipeline));
        // Everything is released by the caller at once, as a destroy that does
        // not wait would; the buffer in flight keeps what it uses.
    }
    auto counts = device->liveCounts();
    EXPECT_EQ(counts.commandQueues, 0u);
    EXPECT_EQ(counts.commandBuffers, 1u);
    EXPECT_EQ(counts.pipelines, 1u);
    EXPECT_EQ(counts.drawables, 1u);
    EXPECT_EQ(counts.encoders, 0u);
    device->completeInFlight();
    counts = device->liveCounts();
    EXPECT_EQ(counts.commandBuffers, 0u);
    EXPECT_EQ(counts.pipelines, 0u);
    EXPECT_EQ(counts.drawables, 0u); // the layer is gone, so the drawable is freed
}

} // namespace
