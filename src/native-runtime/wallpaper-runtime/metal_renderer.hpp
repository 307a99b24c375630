#pragma once
// The spectrum renderer behind the tg_wallpaper_metal_ functions: one
// full-screen pass per draw into the caller's Metal layer, with the effect of
// the current style, the uniform block of the latest fresh frame and at most
// two command buffers on the GPU. It never waits for the GPU: completion is
// seen by polling the oldest buffers at the next draw or retire.
//
// Not synchronised: every call on one renderer must be serialised by its
// owner (the Metal surface takes its own lock around each).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "native-runtime/metal/effect.hpp"
#include "native-runtime/metal/pipeline_cache.hpp"
#include "native-runtime/visualization/render.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "native-runtime/wallpaper-runtime/control.hpp"
#include "platform/core/result.hpp"
#include "platform/gpu/gpu.hpp"

namespace plat {
class MetalLayer;
}

namespace cantovela::wallpaper_runtime {

inline constexpr std::size_t MAX_IN_FLIGHT = 2;
inline constexpr float MAX_DIMMING = 0.24f;
inline constexpr std::size_t LUMINANCE_COUNT = wallpaper_wire::BAND_COUNT;

// The base pipeline's functions in the main bundle's default library
// (Resources/default.metallib).
inline constexpr std::string_view DEFAULT_LIBRARY_NAME = "default";
inline constexpr std::string_view DEFAULT_LIBRARY_EXTENSION = "metallib";
inline constexpr std::string_view BASE_VERTEX_FUNCTION = "preview_vertex";
inline constexpr std::string_view BASE_FRAGMENT_FUNCTION = "wallpaper_backdrop_fragment";

inline constexpr std::string_view RENDERER_ERROR_DOMAIN = "CantovelaMetalRenderer";
enum class RendererFailure : std::int64_t {
    invalid_arguments = 1, // a size or scale that is not finite and above 0, or no layer
    no_device = 2,
    no_command_queue = 3,
    no_default_library = 4, // missing from the bundle or not loadable
    missing_base_function = 5,
    base_pipeline_failed = 6,
};

// The inputs of the last draw of a held frame.
struct DrawInputs {
    bool luminance_present = false;
    std::array<float, LUMINANCE_COUNT> luminance{}; // meaningful only when present
    wallpaper_wire::FrameValues values{};
    float dimming = 0.0f; // the argument, before clamping

    // f32 equality throughout (a NaN never matches); luminance compared only
    // when both have it.
    bool same_as(const DrawInputs& other) const;
};

// The dimming argument clamped to [0, 0.24]; NaN or infinite gives 0.
float clamped_dimming(float dimming);

// Whether silk-ribbons may use its fast wallpaper variant: scale s, height h
// in points and the drawable texture's height T in pixels.
bool fast_variant_allowed(float scale, float height, std::uint32_t texture_height);

// The effect slot and the first variant asked for: the frame's style index,
// or nothing without a frame (drawn as silk-ribbons).
struct PipelineChoice {
    metal::EffectSlot slot;
    metal::PipelineVariant variant;
};
PipelineChoice pipeline_choice(std::optional<std::size_t> style, bool fast_allowed);

// The scissor of a drawable: the whole texture when dimming is on, else the
// lower `upper_fraction` of it.
plat::gpu::ScissorRect scissor_for(float dimming, float upper_fraction, std::uint32_t texture_width,
                                   std::uint32_t texture_height);

// What one pass is drawn with besides the frame.
struct BlockInputs {
    float dimming = 0.0f;        // clamped
    float upper_fraction = 1.0f; // of the frame, 1 without one
    float width = 0.0f;          // points
    float height = 0.0f;         // points
    float scale = 1.0f;
    const float* luminance = nullptr; // 64 values, or null when absent
};

// The uniform block of one pass: with a frame its values prepared for the
// style, without one the block of an empty pass.
visualization::render::Uniforms uniform_block(const wallpaper_wire::Frame* frame, const BlockInputs& inputs);

class MetalRenderer {
  public:
    // Fails unless the sizes and scale are finite and above 0 and there is a
    // layer; then makes the queue and the base pipeline from the main
    // bundle's default library on `device` and gives the layer the device.
    // Frames come from `feed`, which must outlive the renderer.
    // Whether create accepts these sizes (points) and scale: finite and above 0.
    static bool valid_geometry(float width, float height, float scale);

    static plat::Result<std::unique_ptr<MetalRenderer>> create(std::shared_ptr<plat::MetalLayer> layer,
                                                               float width, float height, float scale,
                                                               std::shared_ptr<plat::gpu::Device> device,
                                                               Feed& feed);

    // Releases everything, buffers still in flight included, without waiting
    // for them; the layer keeps its device.
    ~MetalRenderer();
    MetalRenderer(const MetalRenderer&) = delete;
    MetalRenderer& operator=(const MetalRenderer&) = delete;

    // Accepts finite sizes above 0 (points; the scale stays) and forgets the
    // kept inputs.
    bool resize(float width, float height);

    // One pass with the latest frame. The luminance is used only when count
    // is exactly 64 and the pointer is not null. False means the renderer is
    // unusable, now and at every later call.
    bool draw(bool mirror, const float* luminance, std::size_t count, float dimming);

    // True once the layer holds no drawables (its device is taken away when
    // nothing is in flight) or the renderer is unusable; false while buffers
    // are in flight.
    bool retire_drawables();

    // Marks the renderer unusable (an unexpected failure at the interface).
    void fail() { failed_ = true; }

    bool failed() const { return failed_; }
    std::size_t in_flight() const { return in_flight_count_; }
    bool holds_inputs() const { return last_inputs_.has_value(); }
    float last_opacity() const { return last_opacity_; }
    float width() const { return width_; }
    float height() const { return height_; }
    float scale() const { return scale_; }
    const metal::BundledPipelines& pipelines() const { return pipelines_; }
    const std::shared_ptr<plat::gpu::RenderPipelineState>& base_pipeline() const { return base_pipeline_; }

  private:
    MetalRenderer(std::shared_ptr<plat::MetalLayer> layer, std::shared_ptr<plat::gpu::Device> device,
                  std::shared_ptr<plat::gpu::CommandQueue> queue,
                  std::shared_ptr<plat::gpu::RenderPipelineState> base_pipeline, Feed& feed, float width,
                  float height, float scale);

    // Drops completed buffers from the front; false (and failed) once one
    // reports an error, or when already failed.
    bool poll_in_flight();
    void push_in_flight(std::shared_ptr<plat::gpu::CommandBuffer> buffer);
    const std::shared_ptr<plat::gpu::RenderPipelineState>& choose_pipeline(const wallpaper_wire::Frame* frame,
                                                                           std::uint32_t texture_height);

    // Oldest first; a fixed ring, so a draw allocates nothing for it.
    std::array<std::shared_ptr<plat::gpu::CommandBuffer>, MAX_IN_FLIGHT> in_flight_;
    std::size_t in_flight_first_ = 0;
    std::size_t in_flight_count_ = 0;

    metal::BundledPipelines pipelines_;
    std::shared_ptr<plat::MetalLayer> layer_;
    std::shared_ptr<plat::gpu::Device> device_;
    std::shared_ptr<plat::gpu::CommandQueue> queue_;
    std::shared_ptr<plat::gpu::RenderPipelineState> base_pipeline_;
    Feed& feed_;
    std::optional<DrawInputs> last_inputs_;
    float width_;
    float height_;
    float scale_;
    float last_opacity_ = 0.0f;
    bool failed_ = false;
};

} // namespace cantovela::wallpaper_runtime
