#include "native-runtime/wallpaper-runtime/metal_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/graphics/layer.hpp"
#include "platform/machine/bundle.hpp"

namespace cantovela::wallpaper_runtime {
namespace {

namespace wire = wallpaper_wire;
namespace vis = visualization;
using vis::render::Uniforms;

plat::Error renderer_error(RendererFailure code, std::string description) {
    return plat::Error(std::string(RENDERER_ERROR_DOMAIN), static_cast<std::int64_t>(code),
                       std::move(description));
}

bool positive_finite(float v) {
    return std::isfinite(v) && v > 0.0f;
}

// The style index value 324 holds, or nothing.
std::optional<std::size_t> style_of(const wire::Frame& frame) {
    const std::size_t style = vis::style_index_of(frame.values[wire::STYLE_INDEX]);
    if (style >= vis::STYLE_COUNT) return std::nullopt;
    return style;
}

void copy_values(const wire::FrameValues& values, std::size_t first, std::size_t count, Uniforms& block,
                 std::size_t byte_offset) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), count,
                block.values.begin() + static_cast<std::ptrdiff_t>(byte_offset / sizeof(float)));
}

} // namespace

bool DrawInputs::same_as(const DrawInputs& other) const {
    if (luminance_present != other.luminance_present) return false;
    if (!(dimming == other.dimming)) return false;
    if (!std::equal(values.begin(), values.end(), other.values.begin())) return false;
    return !luminance_present || std::equal(luminance.begin(), luminance.end(), other.luminance.begin());
}

float clamped_dimming(float dimming) {
    if (!std::isfinite(dimming)) return 0.0f;
    return std::clamp(dimming, 0.0f, MAX_DIMMING);
}

bool fast_variant_allowed(float scale, float height, std::uint32_t texture_height) {
    const float s = scale;
    const float h = height;
    const float pixels = h * s;
    const float t = static_cast<float>(texture_height);
    if (!(s >= 1.0f) || !(h > 0.0f) || !std::isfinite(pixels)) return false;
    if (texture_height < 1 || texture_height > 16384) return false;
    if (std::fabs(pixels - t) > 1.0f) return false;
    const float q = std::max(0.8f / (s * h), 0.006f);
    const float v = (q + 0.786475f) * t + 0.5f;
    if (std::fabs(v - std::round(v)) < 0.002f) return false;
    const float f = std::floor(v);
    const std::uint64_t whole = f > 0.0f ? static_cast<std::uint64_t>(f) : 0;
    return whole % 2 == 0;
}

PipelineChoice pipeline_choice(std::optional<std::size_t> style, bool fast_allowed) {
    using metal::EffectSlot;
    using metal::PipelineVariant;
    switch (style.value_or(vis::STYLE_SILK_RIBBONS)) {
    case vis::STYLE_GLASS_WAVE:
        return {EffectSlot::GlassWave, PipelineVariant::Wallpaper};
    case vis::STYLE_CLASSIC_SPECTRUM:
        return {EffectSlot::ClassicSpectrum, PipelineVariant::Wallpaper};
    case vis::STYLE_FLOATING_NOTES:
        return {EffectSlot::FloatingNotes, PipelineVariant::Wallpaper};
    case vis::STYLE_LIGHT_TRACE:
        return {EffectSlot::LightTrace, PipelineVariant::Wallpaper};
    default:
        return {EffectSlot::SilkRibbons,
                fast_allowed ? PipelineVariant::WallpaperFast : PipelineVariant::Wallpaper};
    }
}

plat::gpu::ScissorRect scissor_for(float dimming, float upper_fraction, std::uint32_t texture_width,
                                   std::uint32_t texture_height) {
    if (dimming > 0.0f) return {0, 0, texture_width, texture_height};
    const float rows = static_cast<float>(texture_height);
    const float top = std::floor((1.0f - upper_fraction) * rows);
    // A NaN fraction shades nothing rather than everything.
    const std::uint32_t y =
        std::isnan(top) ? texture_height : static_cast<std::uint32_t>(std::clamp(top, 0.0f, rows));
    return {0, y, texture_width, texture_height - y};
}

Uniforms uniform_block(const wire::Frame* frame, const BlockInputs& in) {
    Uniforms block{};
    block.at(Uniforms::CONSTANT_ONE) = 1.0f;
    block.at(Uniforms::WIDTH) = in.width;
    block.at(Uniforms::HEIGHT) = in.height;
    block.at(Uniforms::SCALE) = in.scale;
    block.at(Uniforms::CONSTANT_THREE) = 3.0f;
    block.at(Uniforms::DIMMING) = in.dimming;
    if (!frame) {
        block.at(Uniforms::UPPER_FRACTION) = 1.0f;
        block.at(Uniforms::GAIN) = 1.0f;
        block.at(Uniforms::SCALAR_323) = 1.0f;
        block.at(Uniforms::STYLE) = 1.0f;
        return block;
    }

    const wire::FrameValues& v = frame->values;
    copy_values(v, wire::BANDS_INDEX, vis::BAND_COUNT, block, 0x000);
    copy_values(v, wire::ROW_1_INDEX, 3 * vis::BAND_COUNT, block, 0x200);
    copy_values(v, wire::ROW_4_INDEX, vis::BAND_COUNT, block, 0x500);
    block.at(Uniforms::SCALAR_321) = v[wire::SCALAR_321_INDEX];
    block.at(Uniforms::MIRROR) = v[wire::MIRROR_INDEX];
    block.at(Uniforms::OPACITY) = v[wire::OPACITY_INDEX];
    block.at(Uniforms::GAIN) = v[wire::GAIN_INDEX];
    block.at(Uniforms::SCALAR_323) = v[wire::SCALAR_323_INDEX];
    block.at(Uniforms::STYLE) = v[wire::STYLE_INDEX];
    if (v[wire::MATERIAL_FLAG_INDEX] == 1.0f) block.at(Uniforms::MATERIAL_ID) = v[wire::STYLE_INDEX] + 1.0f;
    copy_values(v, wire::MATERIAL_INDEX, wire::MATERIAL_VALUE_COUNT, block, Uniforms::MATERIAL_VALUES);

    block = Uniforms::prepared(block);
    block.at(Uniforms::CONSTANT_THREE) = 3.0f;
    block.at(Uniforms::DIMMING) = in.dimming;
    if (style_of(*frame) == vis::STYLE_LIGHT_TRACE) {
        block.at(Uniforms::LUMINANCE_FLAG) = in.luminance ? 1.0f : 0.0f;
        if (in.luminance) std::copy_n(in.luminance, LUMINANCE_COUNT, block.row(1).begin());
    }
    block.at(Uniforms::UPPER_FRACTION) = in.upper_fraction;
    return block;
}

bool MetalRenderer::valid_geometry(float width, float height, float scale) {
    return positive_finite(width) && positive_finite(height) && positive_finite(scale);
}

plat::Result<std::unique_ptr<MetalRenderer>> MetalRenderer::create(std::shared_ptr<plat::MetalLayer> layer,
                                                                   float width, float height, float scale,
                                                                   std::shared_ptr<plat::gpu::Device> device,
                                                                   Feed& feed) {
    if (!valid_geometry(width, height, scale) || !layer)
        return renderer_error(RendererFailure::invalid_arguments, "invalid layer, size or scale");
    if (!device) return renderer_error(RendererFailure::no_device, "no Metal device");
    std::shared_ptr<plat::gpu::CommandQueue> queue = device->newCommandQueue();
    if (!queue) return renderer_error(RendererFailure::no_command_queue, "no command queue");

    const std::shared_ptr<const plat::Bundle> bundle = plat::Bundle::main();
    const std::optional<std::filesystem::path> library_path =
        bundle ? bundle->urlForResource(DEFAULT_LIBRARY_NAME, DEFAULT_LIBRARY_EXTENSION) : std::nullopt;
    if (!library_path)
        return renderer_error(RendererFailure::no_default_library,
                              "no default Metal library in the main bundle");
    auto library = device->newLibrary(*library_path);
    if (!library || !*library)
        return renderer_error(RendererFailure::no_default_library,
                              "Cannot load " + library_path->string() + ": " +
                                  (library ? std::string("no library") : library.error().description));

    std::shared_ptr<plat::gpu::Function> vertex = (*library)->newFunction(BASE_VERTEX_FUNCTION);
    std::shared_ptr<plat::gpu::Function> fragment = (*library)->newFunction(BASE_FRAGMENT_FUNCTION);
    if (!vertex || !fragment)
        return renderer_error(RendererFailure::missing_base_function,
                              "Missing Metal function " +
                                  std::string(vertex ? BASE_FRAGMENT_FUNCTION : BASE_VERTEX_FUNCTION) +
                                  " in " + library_path->string());
    auto pipeline =
        device->newRenderPipelineState(metal::pipeline_descriptor(std::move(vertex), std::move(fragment)));
    if (!pipeline || !*pipeline)
        return renderer_error(RendererFailure::base_pipeline_failed,
                              "Cannot create the base pipeline: " +
                                  (pipeline ? std::string("no pipeline") : pipeline.error().description));

    std::unique_ptr<MetalRenderer> renderer(
        new MetalRenderer(layer, device, std::move(queue), std::move(*pipeline), feed, width, height, scale));
    // Last, so that a failed create leaves the layer as it was.
    layer->setDevice(device);
    return renderer;
}

MetalRenderer::MetalRenderer(std::shared_ptr<plat::MetalLayer> layer,
                             std::shared_ptr<plat::gpu::Device> device,
                             std::shared_ptr<plat::gpu::CommandQueue> queue,
                             std::shared_ptr<plat::gpu::RenderPipelineState> base_pipeline, Feed& feed,
                             float width, float height, float scale)
    : pipelines_(metal::bundle_directory()), layer_(std::move(layer)), device_(std::move(device)),
      queue_(std::move(queue)), base_pipeline_(std::move(base_pipeline)), feed_(feed), width_(width),
      height_(height), scale_(scale) {}

MetalRenderer::~MetalRenderer() = default;

bool MetalRenderer::poll_in_flight() {
    if (failed_) return false;
    while (in_flight_count_ > 0) {
        std::shared_ptr<plat::gpu::CommandBuffer>& oldest = in_flight_[in_flight_first_];
        const plat::gpu::CommandBufferStatus status = oldest->status();
        if (status == plat::gpu::CommandBufferStatus::error) {
            failed_ = true;
            return false;
        }
        if (status != plat::gpu::CommandBufferStatus::completed) break;
        oldest.reset();
        in_flight_first_ = (in_flight_first_ + 1) % MAX_IN_FLIGHT;
        --in_flight_count_;
    }
    return true;
}

void MetalRenderer::push_in_flight(std::shared_ptr<plat::gpu::CommandBuffer> buffer) {
    in_flight_[(in_flight_first_ + in_flight_count_) % MAX_IN_FLIGHT] = std::move(buffer);
    ++in_flight_count_;
}

bool MetalRenderer::resize(float width, float height) {
    if (!positive_finite(width) || !positive_finite(height)) return false;
    last_inputs_.reset();
    width_ = width;
    height_ = height;
    return true;
}

bool MetalRenderer::retire_drawables() {
    if (!poll_in_flight()) return true;
    if (in_flight_count_ > 0) return false;
    layer_->setDevice(nullptr);
    last_opacity_ = 0.0f;
    last_inputs_.reset();
    return true;
}

const std::shared_ptr<plat::gpu::RenderPipelineState>&
MetalRenderer::choose_pipeline(const wire::Frame* frame, std::uint32_t texture_height) {
    const std::optional<std::size_t> style = frame ? style_of(*frame) : std::nullopt;
    const PipelineChoice choice =
        pipeline_choice(style, fast_variant_allowed(scale_, height_, texture_height));
    if (const auto& pipeline = pipelines_.pipeline(*device_, choice.slot, choice.variant)) return pipeline;
    if (choice.variant == metal::PipelineVariant::WallpaperFast) {
        if (const auto& pipeline =
                pipelines_.pipeline(*device_, choice.slot, metal::PipelineVariant::Wallpaper))
            return pipeline;
    }
    return base_pipeline_;
}

bool MetalRenderer::draw(bool mirror, const float* luminance, std::size_t count, float dimming) {
    // A null pointer counts as absent, whatever the count says.
    const float* const lum = (luminance && count == LUMINANCE_COUNT) ? luminance : nullptr;
    if (!poll_in_flight()) return false;

    feed_.ensure_feed_thread();
    const std::optional<wire::Frame> frame = feed_.latest_frame();

    float opacity = 0.0f;
    // The inputs of this draw, kept when it draws a held frame.
    std::optional<DrawInputs> inputs;
    if (frame) {
        const wire::FrameValues& v = frame->values;
        if (style_of(*frame) == vis::STYLE_LIGHT_TRACE) {
            const float flag = v[wire::MIRROR_INDEX];
            if (!((mirror && flag == 0.0f) || (!mirror && flag == 1.0f))) return true;
        } else if (mirror) {
            return true;
        }
        opacity = v[wire::OPACITY_INDEX];
        if (v[wire::HELD_INDEX] == 1.0f) {
            inputs.emplace();
            inputs->luminance_present = lum != nullptr;
            if (lum) std::copy_n(lum, LUMINANCE_COUNT, inputs->luminance.begin());
            inputs->values = v;
            inputs->dimming = dimming;
            if (last_inputs_ && last_inputs_->same_as(*inputs)) return true;
        } else {
            last_inputs_.reset();
        }
    } else {
        last_inputs_.reset();
    }

    if (opacity == 0.0f && last_opacity_ == 0.0f) return true;
    if (in_flight_count_ >= MAX_IN_FLIGHT) return true;

    if (!layer_->device()) layer_->setDevice(device_);
    std::shared_ptr<plat::gpu::Drawable> drawable;
    try {
        drawable = layer_->nextDrawable();
    } catch (...) {
        return true;
    }
    std::shared_ptr<plat::gpu::Texture> texture = drawable ? drawable->texture() : nullptr;
    if (!texture) return true;

    plat::gpu::RenderPassDescriptor pass;
    pass.colorTexture = texture;
    pass.loadAction = plat::gpu::LoadAction::clear;
    pass.storeAction = plat::gpu::StoreAction::store;
    pass.clearColor = {0, 0, 0, 0};

    std::shared_ptr<plat::gpu::CommandBuffer> buffer = queue_->commandBuffer();
    std::shared_ptr<plat::gpu::RenderCommandEncoder> encoder =
        buffer ? buffer->renderCommandEncoder(pass) : nullptr;
    if (!encoder) {
        failed_ = true;
        return false;
    }

    const wire::Frame* const current = frame ? &*frame : nullptr;
    BlockInputs block_inputs;
    block_inputs.dimming = clamped_dimming(dimming);
    block_inputs.upper_fraction = current ? current->upper_fraction(height_) : 1.0f;
    block_inputs.width = width_;
    block_inputs.height = height_;
    block_inputs.scale = scale_;
    block_inputs.luminance = lum;
    const plat::gpu::ScissorRect scissor =
        scissor_for(block_inputs.dimming, block_inputs.upper_fraction, texture->width(), texture->height());
    const Uniforms block = uniform_block(current, block_inputs);
    const std::shared_ptr<plat::gpu::RenderPipelineState>& pipeline =
        choose_pipeline(current, texture->height());

    encoder->setRenderPipelineState(pipeline);
    encoder->setFragmentBytes(block.values.data(), Uniforms::BYTE_SIZE, 0);
    encoder->setScissorRect(scissor);
    encoder->drawPrimitives(plat::gpu::PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    buffer->presentDrawable(drawable);
    buffer->commit();
    push_in_flight(std::move(buffer));

    last_inputs_ = std::move(inputs);
    last_opacity_ = opacity;
    return true;
}

} // namespace cantovela::wallpaper_runtime
