// plat::gpu on the real driver: lavapipe pinned, the validation layer on
// (any message fails the test).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/gpu/fake_device.hpp"
#include "platform/gpu/vulkan_support.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace gpu_test;
using namespace plat::gpu;

// Run as a child of this program with PLAT_GPU_TEST_PROBE set: exits 10
// when a default device exists, 11 when none does.
const int kProbe = [] {
    if (!std::getenv("PLAT_GPU_TEST_PROBE")) return 0;
    std::_Exit(defaultDevice() ? 10 : 11);
}();

constexpr auto code(ErrorCode c) {
    return static_cast<std::int64_t>(c);
}

// The exit status of this program run as a probe with `driver` as its only
// Vulkan driver file.
int probe(const std::string& driver) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("VK_DRIVER_FILES=") || entry.starts_with("VK_ICD_FILENAMES=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("VK_DRIVER_FILES=" + driver);
    env.push_back("VK_ICD_FILENAMES=" + driver);
    env.push_back("PLAT_GPU_TEST_PROBE=1");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(VulkanDefaultDevice, IsNoneWithoutADriverAndNeverACrash) {
    ASSERT_EQ(kProbe, 0);
    cantovela::testing::TempDir dir;
    EXPECT_EQ(probe((dir / "missing_icd.json").string()), 11);
    std::ofstream(dir / "broken_icd.json") << "{ \"file_format_version\": ";
    EXPECT_EQ(probe((dir / "broken_icd.json").string()), 11);
    // The probe itself finds the real driver.
    EXPECT_EQ(probe(CANTOVELA_LAVAPIPE_ICD), 10);
}

class VulkanDevice : public VulkanTest {
  protected:
    void SetUp() override {
        VulkanTest::SetUp();
        libraryPath = writeTestLibrary(dir.path());
    }
    std::shared_ptr<RenderPipelineState> pipelineOn(Device& device) {
        auto library = device.newLibrary(libraryPath);
        EXPECT_TRUE(library.ok()) << library.error().description;
        if (!library.ok()) return nullptr;
        RenderPipelineDescriptor d;
        d.vertexFunction = (*library)->newFunction("test_vertex");
        d.fragmentFunction = (*library)->newFunction("test_fragment");
        auto pipeline = device.newRenderPipelineState(d);
        EXPECT_TRUE(pipeline.ok()) << pipeline.error().description;
        return pipeline.ok() ? *pipeline : nullptr;
    }
    std::shared_ptr<plat::MetalLayer> layerOn(std::shared_ptr<Device> device, double w, double h) {
        auto layer = plat::MetalLayer::make();
        layer->setDrawableSize({w, h});
        layer->setDevice(std::move(device));
        return layer;
    }
    static plat::ImageRef shown(const plat::MetalLayer& layer) { return layer.shownFrame().image; }

    cantovela::testing::TempDir dir;
    std::filesystem::path libraryPath;
};

TEST_F(VulkanDevice, TheDefaultDeviceIsMadeOnceOnLavapipe) {
    auto device = use(defaultDevice());
    ASSERT_TRUE(device);
    EXPECT_EQ(defaultDevice(), device);
    EXPECT_NE(device->name().find("llvmpipe"), std::string::npos) << device->name();
    EXPECT_GE(device->maxTextureSide(), 4096u);
    EXPECT_TRUE(device->newCommandQueue());
}

TEST_F(VulkanDevice, LibrariesGiveTheirFunctionsByName) {
    auto device = use(defaultDevice());
    ASSERT_TRUE(device);
    auto library = device->newLibrary(libraryPath);
    ASSERT_TRUE(library.ok()) << library.error().description;
    auto vertex = (*library)->newFunction("test_vertex");
    ASSERT_TRUE(vertex);
    EXPECT_EQ(vertex->name(), "test_vertex");
    EXPECT_TRUE((*library)->newFunction("test_fragment"));
    EXPECT_FALSE((*library)->newFunction("main"));
    EXPECT_FALSE((*library)->newFunction("test_fragment_fast"));
}

TEST_F(VulkanDevice, MalformedLibrariesFailWithAReason) {
    auto device = use(defaultDevice());
    ASSERT_TRUE(device);
    using Stage = LibraryEntry::Stage;
    auto good = encodeLibraryContainer(testEntries());
    ASSERT_TRUE(good.ok());

    struct Case {
        const char* label;
        std::function<plat::Bytes()> bytes;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"truncated", [&] { return plat::Bytes(good->begin(), good->end() - 7); },
         "entry 1: truncated SPIR-V"},
        {"not a container",
         [] {
             return plat::Bytes{'{', '}'};
         },
         "file too short"},
        {"name unlike the SPIR-V's entry point",
         [] {
             return *encodeLibraryContainer({{{Stage::vertex, "effect_vertex", spirv("test_vertex")}}});
         },
         "entry 0: no vertex entry point \"effect_vertex\" in its SPIR-V"},
        {"fragment code as a vertex entry",
         [] {
             return *encodeLibraryContainer({{{Stage::vertex, "test_fragment", spirv("test_fragment")}}});
         },
         "entry 0: no vertex entry point \"test_fragment\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir / "bad.metallib", c.bytes());
        auto library = device->newLibrary(dir / "bad.metallib");
        ASSERT_FALSE(library.ok());
        EXPECT_EQ(library.error().code, code(ErrorCode::libraryInvalid));
        EXPECT_NE(library.error().description.find(c.reason), std::string::npos)
            << library.error().description;
    }

    auto missing = device->newLibrary(dir / "missing.metallib");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile));
    std::filesystem::resize_file(dir / "bad.metallib", kMaxLibraryFileBytes + 1);
    auto big = device->newLibrary(dir / "bad.metallib");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().description, "file larger than 64 MiB");
}

TEST_F(VulkanDevice, PipelinesNeedAVertexAndAFragmentFunctionOfTheDevice) {
    auto device = use(defaultDevice());
    ASSERT_TRUE(device);
    EXPECT_TRUE(pipelineOn(*device));
    auto library = device->newLibrary(libraryPath);
    ASSERT_TRUE(library.ok());
    auto vertex = (*library)->newFunction("test_vertex");
    auto fragment = (*library)->newFunction("test_fragment");

    auto fake = FakeDevice::make();
    fake->setLibraryFunctions("/f.metallib", {"test_fragment"});
    auto fakeFragment = (*fake->newLibrary("/f.metallib"))->newFunction("test_fragment");

    const std::vector<std::pair<std::shared_ptr<Function>, std::shared_ptr<Function>>> wrong{
        {vertex, vertex},  {fragment, fragment}, {fragment, vertex},
        {vertex, nullptr}, {nullptr, fragment},  {vertex, fakeFragment}};
    for (const auto& [v, f] : wrong) {
        RenderPipelineDescriptor d;
        d.vertexFunction = v;
        d.fragmentFunction = f;
        auto p = device->newRenderPipelineState(d);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().code, code(ErrorCode::pipelineFailed));
    }
}

TEST_F(VulkanDevice, ADrawReadsBackAsTheLayersShownFrameInRgbaOrderPremultiplied) {
    auto device = use(defaultDevice());
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 8, 6);
    // Colour premultiplied by alpha 0.8; the two rows at the top take the
    // other colour (gl_FragCoord counts rows from the top).
    auto buffer = drawInto(*queue, *layer, pipeline,
                           {Block::of({0.2f, 0.4f, 0.6f, 0.8f}, 2, {0.8f, 0.0f, 0.2f, 1.0f})});
    ASSERT_TRUE(buffer);
    buffer->waitUntilCompleted();
    EXPECT_EQ(buffer->status(), CommandBufferStatus::completed);
    EXPECT_FALSE(buffer->error());
    auto image = shown(*layer);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 8u);
    EXPECT_EQ(image->height(), 6u);
    EXPECT_EQ(image->format(), plat::PixelFormat::rgba8Premultiplied);
    for (std::size_t y = 0; y < 6; ++y)
        for (std::size_t x = 0; x < 8; ++x) {
            const Rgba expected = y < 2 ? Rgba{204, 0, 51, 255} : Rgba{51, 102, 153, 204};
            ASSERT_EQ(pixel(*image, x, y), expected) << x << ", " << y;
        }
}

TEST_F(VulkanDevice, TheScissorLimitsShadingWhileTheClearCoversEverything) {
    auto device = use(defaultDevice());
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 10, 8);
    auto drawable = layer->nextDrawable();
    ASSERT_TRUE(drawable);
    auto buffer = queue->commandBuffer();
    RenderPassDescriptor pass;
    pass.colorTexture = drawable->texture();
    pass.clearColor = {0, 0, 0.5, 0.5};
    auto encoder = buffer->renderCommandEncoder(pass);
    ASSERT_TRUE(encoder);
    encoder->setRenderPipelineState(pipeline);
    const Block block = Block::of({1, 1, 1, 1});
    encoder->setFragmentBytes(block.f.data(), sizeof block.f, 0);
    // From (2, 3) down to the bottom (the height is cut to the attachment).
    encoder->setScissorRect({2, 3, 4, 100});
    encoder->drawPrimitives(PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    buffer->presentDrawable(drawable);
    drawable.reset();
    buffer->commit();
    buffer->waitUntilCompleted();
    ASSERT_EQ(buffer->status(), CommandBufferStatus::completed);
    auto image = shown(*layer);
    ASSERT_TRUE(image);
    for (std::size_t y = 0; y < 8; ++y)
        for (std::size_t x = 0; x < 10; ++x) {
            const bool inside = x >= 2 && x < 6 && y >= 3;
            ASSERT_EQ(pixel(*image, x, y), inside ? (Rgba{255, 255, 255, 255}) : (Rgba{0, 0, 128, 128}))
                << x << ", " << y;
        }
}

TEST_F(VulkanDevice, EachDrawSeesTheFragmentBytesSetBeforeIt) {
    auto device = use(defaultDevice());
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 4, 4);
    layer->setMaximumDrawableCount(1);
    // The last vec4 of the block (bytes 1664...1679) reaches the shader.
    Block last;
    last.set(104, {0.25f, 0, 0, 0.25f});
    const Block green = Block::of({0, 0.5f, 0, 0.5f});
    auto buffer = drawInto(*queue, *layer, pipeline,
                           {{last, ScissorRect{0, 0, 4, 2}}, {green, ScissorRect{0, 2, 4, 2}}});
    ASSERT_TRUE(buffer);
    buffer->waitUntilCompleted();
    auto image = shown(*layer);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 1, 0), (Rgba{64, 0, 0, 64}));
    EXPECT_EQ(pixel(*image, 1, 3), (Rgba{0, 128, 0, 128}));

    // Fewer bytes than the block: the rest reads zero, never what an
    // earlier frame left in the pooled block.
    buffer = queue->commandBuffer();
    auto drawable = layer->nextDrawable();
    ASSERT_TRUE(drawable);
    RenderPassDescriptor pass;
    pass.colorTexture = drawable->texture();
    auto encoder = buffer->renderCommandEncoder(pass);
    encoder->setRenderPipelineState(pipeline);
    const float blue[4] = {0, 0, 1, 1};
    encoder->setFragmentBytes(blue, sizeof blue, 0);
    encoder->drawPrimitives(PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    buffer->presentDrawable(drawable);
    drawable.reset();
    buffer->commit();
    buffer->waitUntilCompleted();
    image = shown(*layer);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 1, 0), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(pixel(*image, 3, 3), (Rgba{0, 0, 255, 255}));
}

TEST_F(VulkanDevice, LoadKeepsTheDrawablesPixelsAndAnUndrawnDrawableShowsClear) {
    auto device = use(defaultDevice());
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 4, 4);
    layer->setMaximumDrawableCount(1); // the same drawable every frame
    auto first = drawInto(*queue, *layer, pipeline, {Block::of({1, 0, 0, 1})});
    ASSERT_TRUE(first);
    first->waitUntilCompleted();

    auto drawable = layer->nextDrawable();
    ASSERT_TRUE(drawable);
    auto buffer = queue->commandBuffer();
    RenderPassDescriptor pass;
    pass.colorTexture = drawable->texture();
    pass.loadAction = LoadAction::load;
    auto encoder = buffer->renderCommandEncoder(pass);
    encoder->setRenderPipelineState(pipeline);
    const Block green = Block::of({0, 1, 0, 1});
    encoder->setFragmentBytes(green.f.data(), sizeof green.f, 0);
    encoder->setScissorRect({0, 0, 4, 2});
    encoder->drawPrimitives(PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    buffer->presentDrawable(drawable);
    drawable.reset();
    buffer->commit();
    buffer->waitUntilCompleted();
    auto image = shown(*layer);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixel(*image, 0, 0), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(pixel(*image, 0, 3), (Rgba{255, 0, 0, 255}));

    // A fresh drawable presented without any pass.
    auto other = layerOn(device, 3, 3);
    auto fresh = other->nextDrawable();
    buffer = queue->commandBuffer();
    buffer->presentDrawable(fresh);
    fresh.reset();
    buffer->commit();
    buffer->waitUntilCompleted();
    ASSERT_TRUE(shown(*other));
    EXPECT_EQ(pixel(*shown(*other), 2, 2), (Rgba{0, 0, 0, 0}));
}

// Holds the completion thread before each fence wait until released.
class CompletionGate {
  public:
    bool wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return permits_ > 0; });
        --permits_;
        return false;
    }
    void release(int n) {
        {
            std::lock_guard lock(mutex_);
            permits_ += n;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int permits_ = 0;
};

TEST_F(VulkanDevice, TwoBuffersInFlightHoldBothDrawablesAndEachCompletionFreesOne) {
    auto gate = std::make_shared<CompletionGate>();
    VulkanDeviceOptions options;
    options.beforeWait = [gate] { return gate->wait(); };
    auto made = makeVulkanDevice(options);
    ASSERT_TRUE(made.ok()) << made.error().description;
    auto device = use(std::move(*made));
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 16, 16);

    auto first = drawInto(*queue, *layer, pipeline, {Block::of({1, 0, 0, 1})});
    auto second = drawInto(*queue, *layer, pipeline, {Block::of({0, 1, 0, 1})});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status(), CommandBufferStatus::committed);
    EXPECT_EQ(second->status(), CommandBufferStatus::committed);
    EXPECT_FALSE(layer->nextDrawable()); // a third is refused at once
    EXPECT_EQ(layer->drawableCount(), 2u);
    EXPECT_FALSE(shown(*layer));

    gate->release(1);
    first->waitUntilCompleted();
    EXPECT_EQ(first->status(), CommandBufferStatus::completed);
    // Completed means presented and returned: one drawable is free now.
    ASSERT_TRUE(shown(*layer));
    EXPECT_EQ(pixel(*shown(*layer), 0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(second->status(), CommandBufferStatus::committed);
    auto third = layer->nextDrawable();
    EXPECT_TRUE(third);
    third.reset();

    gate->release(1);
    second->waitUntilCompleted();
    EXPECT_EQ(second->status(), CommandBufferStatus::completed);
    EXPECT_EQ(pixel(*shown(*layer), 0, 0), (Rgba{0, 255, 0, 255}));
    gate->release(100); // whatever else the test commits
}

TEST_F(VulkanDevice, RemovingTheDeviceFreesTheDrawablesAndEmptiesTheShownFrame) {
    auto device = use(defaultDevice());
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 8, 8);
    auto buffer = drawInto(*queue, *layer, pipeline, {Block::of({0, 0, 1, 1})});
    ASSERT_TRUE(buffer);
    buffer->waitUntilCompleted();
    ASSERT_TRUE(shown(*layer));
    EXPECT_EQ(layer->drawableCount(), 1u);

    layer->setDevice(nullptr);
    EXPECT_FALSE(shown(*layer));
    EXPECT_EQ(layer->drawableCount(), 0u);
    EXPECT_FALSE(layer->nextDrawable());
    // The next draw gives it the device again.
    layer->setDevice(device);
    buffer = drawInto(*queue, *layer, pipeline, {Block::of({0, 1, 0, 1})});
    ASSERT_TRUE(buffer);
    buffer->waitUntilCompleted();
    ASSERT_TRUE(shown(*layer));
    EXPECT_EQ(pixel(*shown(*layer), 4, 4), (Rgba{0, 255, 0, 255}));
}

TEST_F(VulkanDevice, AFailedSubmitLosesTheDevice) {
    auto submissions = std::make_shared<std::atomic<int>>(0);
    VulkanDeviceOptions options;
    options.failSubmit = [submissions] { return ++*submissions == 2; };
    auto made = makeVulkanDevice(options);
    ASSERT_TRUE(made.ok());
    auto device = use(std::move(*made));
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 4, 4);

    auto first = drawInto(*queue, *layer, pipeline, {Block::of({1, 1, 1, 1})});
    ASSERT_TRUE(first);
    first->waitUntilCompleted();
    EXPECT_EQ(first->status(), CommandBufferStatus::completed);
    auto second = drawInto(*queue, *layer, pipeline, {Block::of({1, 1, 1, 1})});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status(), CommandBufferStatus::error);
    ASSERT_TRUE(second->error());
    EXPECT_EQ(second->error()->code, code(ErrorCode::deviceLost));
    EXPECT_EQ(layer->drawableCount(), 1u); // its drawable went back
    EXPECT_FALSE(queue->commandBuffer());
    EXPECT_FALSE(device->newCommandQueue()->commandBuffer());
}

TEST_F(VulkanDevice, AFailedWaitFailsThatBufferAndEveryLaterOne) {
    auto gate = std::make_shared<CompletionGate>();
    VulkanDeviceOptions options;
    options.beforeWait = [gate] {
        gate->wait();
        return true;
    };
    auto made = makeVulkanDevice(options);
    ASSERT_TRUE(made.ok());
    auto device = use(std::move(*made));
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 4, 4);
    auto first = drawInto(*queue, *layer, pipeline, {Block::of({1, 1, 1, 1})});
    auto second = drawInto(*queue, *layer, pipeline, {Block::of({1, 1, 1, 1})});
    ASSERT_TRUE(first && second);
    gate->release(1);
    first->waitUntilCompleted();
    second->waitUntilCompleted();
    for (const auto& b : {first, second}) {
        EXPECT_EQ(b->status(), CommandBufferStatus::error);
        ASSERT_TRUE(b->error());
        EXPECT_EQ(b->error()->code, code(ErrorCode::deviceLost));
    }
    EXPECT_FALSE(shown(*layer)); // nothing was presented
    EXPECT_EQ(layer->drawableCount(), 2u);
    EXPECT_FALSE(queue->commandBuffer());
}

TEST_F(VulkanDevice, RecordingMistakesFailTheirBufferOnly) {
    auto device = use(defaultDevice());
    auto pipeline = pipelineOn(*device);
    auto queue = device->newCommandQueue();
    auto layer = layerOn(device, 4, 4);
    const Block block = Block::of({1, 1, 1, 1});
    std::vector<char> tooMany(RenderCommandEncoder::kMaxFragmentBytes + 4, 0);

    const std::vector<std::pair<const char*, std::function<void(RenderCommandEncoder&)>>> mistakes{
        {"a draw without a pipeline",
         [](RenderCommandEncoder& e) { e.drawPrimitives(PrimitiveType::triangle, 0, 3); }},
        {"fragment bytes at index 1",
         [&](RenderCommandEncoder& e) {
             e.setRenderPipelineState(pipeline);
             e.setFragmentBytes(block.f.data(), sizeof block.f, 1);
         }},
        {"more than 4096 fragment bytes",
         [&](RenderCommandEncoder& e) {
             e.setRenderPipelineState(pipeline);
             e.setFragmentBytes(tooMany.data(), tooMany.size(), 0);
         }},
    };
    for (const auto& [label, mistake] : mistakes) {
        SCOPED_TRACE(label);
        auto drawable = layer->nextDrawable();
        ASSERT_TRUE(drawable);
        auto buffer = queue->commandBuffer();
        ASSERT_TRUE(buffer);
        RenderPassDescriptor pass;
        pass.colorTexture = drawable->texture();
        auto encoder = buffer->renderCommandEncoder(pass);
        ASSERT_TRUE(encoder);
        mistake(*encoder);
        encoder->endEncoding();
        buffer->presentDrawable(drawable);
        drawable.reset();
        buffer->commit();
        EXPECT_EQ(buffer->status(), CommandBufferStatus::error);
        ASSERT_TRUE(buffer->error());
        EXPECT_EQ(buffer->error()->code, code(ErrorCode::encodingInvalid));
        EXPECT_EQ(layer->drawableCount(), 1u);
    }
    // The device is fine.
    auto good = drawInto(*queue, *layer, pipeline, {block});
    ASSERT_TRUE(good);
    good->waitUntilCompleted();
    EXPECT_EQ(good->status(), CommandBufferStatus::completed);

    // A texture of another device is refused.
    auto fake = FakeDevice::make();
    auto fakeLayer = plat::MetalLayer::make();
    fakeLayer->setDrawableSize({4, 4});
    fakeLayer->setDevice(fake);
    RenderPassDescriptor pass;
    pass.colorTexture = fakeLayer->nextDrawable()->texture();
    EXPECT_FALSE(queue->commandBuffer()->renderCommandEncoder(pass));
}

} // namespace
