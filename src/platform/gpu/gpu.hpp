#pragma once
// The GPU: devices, command queues and buffers, render passes, libraries of
// named shader functions and render pipeline states, shaped as the renderer
// uses them. Every object is an interface: the Vulkan device implements it
// for real, and a recording fake implements it for tests.
//
// Objects are shared: whatever a committed command buffer uses (pipeline,
// drawable, fragment bytes) stays alive until that buffer has completed,
// even when the caller releases its own references at once.
//
// Shader interface (Vulkan): a pipeline has a vertex and a fragment stage,
// no vertex input, and draws into one B8G8R8A8_UNORM colour attachment
// without blending. The fragment bytes set at buffer index 0 reach the
// fragment stage as a std140 uniform block at set 0, binding 0, of 4096
// bytes (the bytes given, then zeros):
//     layout(std140, set = 0, binding = 0) uniform FragmentBytes { vec4 v[105]; };
// for the renderer's 1680 bytes (byte offset b is component b % 16 / 4 of
// v[b / 16]). gl_FragCoord's origin is the top left of the attachment, as
// the scissor's is; the viewport is the whole attachment.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/graphics/layer.hpp"

namespace plat::gpu {

inline constexpr std::string_view kErrorDomain = "plat.gpu";
enum class ErrorCode : std::int64_t {
    deviceLost = 1,      // a submission or wait failed; the device is unusable
    libraryInvalid = 2,  // a library file that is not a well-formed container
    functionMissing = 3, // no entry of that name in the library
    pipelineFailed = 4,  // the driver could not build the pipeline
    outOfMemory = 5,
    encodingInvalid = 6, // a command buffer recorded something the device cannot run
};

// An error of this domain.
inline Error gpuError(ErrorCode code, std::string description) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

enum class PixelFormat : std::uint32_t { bgra8Unorm = 80 };

enum class CommandBufferStatus : std::uint32_t {
    notEnqueued = 0,
    enqueued = 1,
    committed = 2,
    scheduled = 3,
    completed = 4,
    error = 5,
};

enum class LoadAction : std::uint32_t { dontCare = 0, load = 1, clear = 2 };
enum class StoreAction : std::uint32_t { dontCare = 0, store = 1 };
enum class PrimitiveType : std::uint32_t { triangle = 3 };

struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 0;
};

// Pixels; origin at the top left of the attachment.
struct ScissorRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

class Texture {
  public:
    virtual ~Texture() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
};

// One image of a Metal layer, handed out by MetalLayer::nextDrawable(). Its
// texture is B8G8R8A8 of the layer's drawable size; presenting it on a
// command buffer makes its pixels the layer's shown frame once that buffer
// has completed.
class Drawable {
  public:
    virtual ~Drawable() = default;
    virtual std::shared_ptr<Texture> texture() const = 0;
};

// A shader entry point of a library.
class Function {
  public:
    virtual ~Function() = default;
    virtual const std::string& name() const = 0;
};

class Library {
  public:
    virtual ~Library() = default;
    // Nothing when the library has no entry of that name.
    virtual std::shared_ptr<Function> newFunction(std::string_view name) = 0;
};

struct RenderPipelineDescriptor {
    std::shared_ptr<Function> vertexFunction;
    std::shared_ptr<Function> fragmentFunction;
    PixelFormat colorPixelFormat = PixelFormat::bgra8Unorm; // colour attachment 0; blending off
};

class RenderPipelineState {
  public:
    virtual ~RenderPipelineState() = default;
};

struct RenderPassDescriptor {
    std::shared_ptr<Texture> colorTexture; // colour attachment 0
    LoadAction loadAction = LoadAction::clear;
    StoreAction storeAction = StoreAction::store;
    ClearColor clearColor;
};

class RenderCommandEncoder {
  public:
    virtual ~RenderCommandEncoder() = default;
    virtual void setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& pipeline) = 0;
    // Copies the bytes (at most kMaxFragmentBytes) for the fragment stage at
    // the buffer index (only 0). Each draw sees the bytes set before it.
    virtual void setFragmentBytes(const void* bytes, std::size_t length, std::uint32_t index) = 0;
    // The whole attachment until set; cut to the attachment.
    virtual void setScissorRect(ScissorRect rect) = 0;
    virtual void drawPrimitives(PrimitiveType type, std::uint32_t vertexStart, std::uint32_t vertexCount) = 0;
    virtual void endEncoding() = 0;

    static constexpr std::size_t kMaxFragmentBytes = 4096;
    // What the device cannot run (a draw without a pipeline, fragment bytes
    // at another index or over the limit, objects of another device) is not
    // recorded: the buffer then fails at commit with encodingInvalid.
};

class CommandBuffer {
  public:
    virtual ~CommandBuffer() = default;
    // Nothing when the encoder cannot be made.
    virtual std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& pass) = 0;
    // Shows the drawable once the buffer's work has completed.
    virtual void presentDrawable(const std::shared_ptr<Drawable>& drawable) = 0;
    // Submits the buffer (ending an encoder still open). A buffer that cannot
    // be submitted moves to error at once.
    virtual void commit() = 0;
    // Safe from any thread; moves to completed or error some time after
    // commit().
    virtual CommandBufferStatus status() const = 0;
    // The failure of a buffer whose status is error.
    virtual std::optional<Error> error() const = 0;
    // Blocks until the status is completed or error (at once for a buffer
    // that was never committed).
    virtual void waitUntilCompleted() = 0;
};

class CommandQueue {
  public:
    virtual ~CommandQueue() = default;
    // Nothing when no buffer can be made (for example after the device was
    // lost).
    virtual std::shared_ptr<CommandBuffer> commandBuffer() = 0;
};

// A device is also what a Metal layer makes its drawables with
// (MetalLayer::setDevice).
class Device : public MetalLayerDevice {
  public:
    ~Device() override = default;
    virtual std::string name() const = 0;
    // The largest drawable side in pixels.
    std::uint32_t maxTextureSide() const override = 0;
    virtual std::shared_ptr<CommandQueue> newCommandQueue() = 0;
    // Loads a ".metallib" library file (library_container.hpp). Errors: the
    // file's reading error as it is, or libraryInvalid with the reason.
    virtual Result<std::shared_ptr<Library>> newLibrary(const std::filesystem::path& path) = 0;
    virtual Result<std::shared_ptr<RenderPipelineState>>
    newRenderPipelineState(const RenderPipelineDescriptor& descriptor) = 0;
};

// The system default device: made once per process and never destroyed;
// nothing when no usable device exists. A creation that failed is tried
// again on a call a second or more later.
std::shared_ptr<Device> defaultDevice();

} // namespace plat::gpu
