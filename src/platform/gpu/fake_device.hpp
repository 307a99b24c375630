#pragma once
// A recording fake of the GPU for tests of code that drives a device: every
// interface of gpu.hpp, plus drawables for Metal layers. It records what is
// encoded into each command buffer, runs presents when a buffer completes,
// counts the objects alive, and is scripted to fail in each way the real
// device can.
//
// Completion: by default a committed buffer completes inside commit() (its
// presents run, its drawables go back to their layer, then its status
// becomes completed). setStatusAfterCommit() makes buffers stay in flight
// (or fail) instead; completeInFlight() then moves them on, oldest first.
//
// Recording: what the Vulkan device would refuse (a draw without a
// pipeline, fragment bytes at another index than 0 or over 4096 bytes, a
// pipeline of another device) is recorded and fails the buffer at commit
// with encodingInvalid, as it does there.
//
// Libraries: newLibrary() reads and parses the real container file unless a
// failure or a list of function names is scripted for it.
//
// Thread-safe: the scripting, the inspection and every object may be used
// from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/gpu/gpu.hpp"

namespace plat::gpu {

struct FakeCommand {
    enum class Kind { setPipeline, setFragmentBytes, setScissor, draw };
    Kind kind = Kind::draw;
    // setPipeline: the pipeline's identity and functions.
    std::uint64_t pipelineId = 0;
    std::string vertexFunction, fragmentFunction;
    std::filesystem::path fragmentLibrary; // the file the fragment function came from
    // setFragmentBytes: a copy of the bytes and the buffer index.
    plat::Bytes bytes;
    std::uint32_t index = 0;
    // setScissor.
    ScissorRect scissor;
    // draw.
    PrimitiveType primitive = PrimitiveType::triangle;
    std::uint32_t vertexStart = 0, vertexCount = 0;
};

struct FakeRenderPass {
    std::uint32_t width = 0, height = 0; // of the colour texture (0 without one)
    LoadAction loadAction = LoadAction::clear;
    StoreAction storeAction = StoreAction::store;
    ClearColor clearColor;
    std::vector<FakeCommand> commands;
    bool ended = false; // endEncoding() was called
};

struct FakeCommandBufferRecord {
    std::uint64_t id = 0; // order of creation, from 1
    std::vector<FakeRenderPass> passes;
    std::size_t presents = 0; // drawables presented
};

struct FakeLiveCounts {
    std::size_t commandQueues = 0;
    std::size_t commandBuffers = 0;
    std::size_t encoders = 0;
    std::size_t libraries = 0;
    std::size_t functions = 0;
    std::size_t pipelines = 0;
    std::size_t drawables = 0;
};

class FakeDevice final : public Device, public std::enable_shared_from_this<FakeDevice> {
  public:
    static std::shared_ptr<FakeDevice> make();
    ~FakeDevice() override;

    // --- Scripting ------------------------------------------------------------

    enum class DrawableBehaviour { make, none, throwException };

    void setName(std::string name);
    void setMaxTextureSide(std::uint32_t side); // 16384 at first
    // The status a buffer takes at commit: completed (the default; it
    // completes inside commit), committed or scheduled (it stays in flight),
    // or error (it fails inside commit with a deviceLost error).
    void setStatusAfterCommit(CommandBufferStatus status);
    // Moves up to `count` buffers in flight, oldest first, to `status`
    // (completed, or error with a deviceLost error). Answers how many moved.
    std::size_t completeInFlight(std::size_t count = SIZE_MAX,
                                 CommandBufferStatus status = CommandBufferStatus::completed);
    void setCommandBuffersFail(bool fail); // commandBuffer() gives nothing
    void setEncodersFail(bool fail);       // renderCommandEncoder() gives nothing
    void setDrawableBehaviour(DrawableBehaviour b);
    // newLibrary() fails with this error for every path.
    void setNewLibraryError(std::optional<Error> error);
    // A library at `path` has exactly these functions (the file is not read).
    void setLibraryFunctions(const std::filesystem::path& path, std::vector<std::string> names);
    // newFunction() gives nothing for these names in every library.
    void setMissingFunctions(std::vector<std::string> names);
    // Every pipeline fails with this error.
    void setPipelineError(std::optional<Error> error);
    // Pipelines with a function of this name fail (pipelineFailed).
    void failPipelinesWithFunction(std::string name);
    // What a present shows: every pixel of the shown frame (RGBA8
    // premultiplied). Opaque white at first.
    void setPresentColor(std::array<std::uint8_t, 4> rgba);

    // --- Inspection -----------------------------------------------------------

    FakeLiveCounts liveCounts() const;
    // Buffers committed so far, in commit order.
    std::vector<FakeCommandBufferRecord> committedBuffers() const;
    std::size_t inFlightCount() const;
    std::size_t commandBuffersMade() const;
    std::size_t newLibraryCalls() const;
    std::size_t newPipelineCalls() const;
    // The identity a pipeline of this device records (0 for another kind).
    static std::uint64_t pipelineId(const RenderPipelineState& pipeline);

    // --- Device -----------------------------------------------------------------

    std::string name() const override;
    std::uint32_t maxTextureSide() const override;
    std::shared_ptr<CommandQueue> newCommandQueue() override;
    Result<std::shared_ptr<Library>> newLibrary(const std::filesystem::path& path) override;
    Result<std::shared_ptr<RenderPipelineState>>
    newRenderPipelineState(const RenderPipelineDescriptor& descriptor) override;
    // Layers ask before each drawable: none, or the scripted exception.
    bool drawablesAvailable() const override;
    std::shared_ptr<Drawable> makeDrawable(std::uint32_t width, std::uint32_t height,
                                           MetalFrameTarget target) override;

    struct Shared;

  private:
    FakeDevice();
    std::shared_ptr<Shared> shared_;
};

} // namespace plat::gpu
