// The spectrum renderer on the real device (lavapipe unless the environment
// names another driver), with the bundle's shader libraries and packages:
//
// - BM_SpectrumFrame/<style>/<dimming %>: one 1920 x 1080 frame from draw to
//   the layer's shown frame. Wall time and process CPU time (the driver's
//   threads included). Target: under 33 ms wall.
// - BM_PlainCopy: a plain 1920 x 1080 RGBA copy (memcpy of 8 MB), the
//   yardstick.
// - BM_ReadbackAndSwizzle: the same trivial pass presented (read back into
//   the shown frame, channels swizzled) and not presented, timed in turns;
//   the manual time is the difference, "x_copy" that difference over a plain
//   copy timed in the same iterations. Target: under 3x the copy.
// - BM_PipelineCacheHit: BundledPipelines::pipeline on a written cell.
//   Target: under 10 ns, "allocations" 0 (operator new is counted on the
//   benchmark's thread).
// - BM_FirstUse/<style>: a new cache asked for the style's pipeline (scan,
//   effect.json, library load, pipeline build); "load_ms" and "build_ms" are
//   read from the cache's own log lines.
// The first-use log lines of the warm-up are printed before the benchmarks.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "main-app-sim/lib/generator.hpp"
#include "main-app-sim/lib/script.hpp"
#include "native-runtime/metal/effect.hpp"
#include "native-runtime/metal/pipeline_cache.hpp"
#include "native-runtime/visualization/render.hpp"
#include "native-runtime/wallpaper-runtime/metal_renderer.hpp"
#include "platform/core/log.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/vulkan_device.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/machine/bundle.hpp"
#include "render-spectrum/local_feed.hpp"

// ---- Allocation counting (this thread only) ---------------------------------

namespace {
thread_local std::size_t t_allocations = 0;
}

// Not inlined, like the deletes below: the compiler would pair malloc and
// free against new and delete and report a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace cantovela;
namespace sim = main_app_sim;
namespace wire = wallpaper_wire;
using wallpaper_runtime::MetalRenderer;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

struct Style {
    const char* name;
    std::uint8_t code;
    metal::EffectSlot slot;
};
constexpr std::array<Style, 5> kStyles = {{
    {"glass-wave", sim::STYLE_GLASS_WAVE, metal::EffectSlot::GlassWave},
    {"silk-ribbons", sim::STYLE_SILK_RIBBONS, metal::EffectSlot::SilkRibbons},
    {"classic-spectrum", sim::STYLE_CLASSIC_SPECTRUM, metal::EffectSlot::ClassicSpectrum},
    {"floating-notes", sim::STYLE_FLOATING_NOTES, metal::EffectSlot::FloatingNotes},
    {"light-trace", sim::STYLE_LIGHT_TRACE, metal::EffectSlot::LightTrace},
}};

// Lavapipe, before any device is made.
const bool kDriverPinned = [] {
    ::setenv("VK_DRIVER_FILES", CANTOVELA_LAVAPIPE_ICD, 0);
    return true;
}();

struct Context {
    std::shared_ptr<plat::gpu::Device> device;
    std::unique_ptr<tools::LocalFeed> feed;
};

// Made on first use; nullptr device when there is no usable driver.
Context& context() {
    static Context* const ctx = [] {
        auto* c = new Context;
        if (!kDriverPinned) return c;
        plat::Bundle::setMainForTesting(std::filesystem::path(CANTOVELA_EXTENSION_BUNDLE));
        c->device = plat::gpu::defaultDevice();
        auto feed = tools::LocalFeed::start();
        if (feed) c->feed = std::move(feed).value();
        return c;
    }();
    return *ctx;
}

// A renderer drawing 1920 x 1080 pixels (points at scale 1).
struct Drawing {
    std::shared_ptr<plat::MetalLayer> layer = plat::MetalLayer::make();
    std::unique_ptr<MetalRenderer> renderer;
    bool mirror = false;

    // Null renderer when anything is missing.
    explicit Drawing(const Style& style) {
        Context& c = context();
        if (!c.device || !c.feed) return;
        layer->setDrawableSize({kWidth, kHeight});
        auto made = MetalRenderer::create(layer, kWidth, kHeight, 1, c.device, c.feed->feed());
        if (!made) return;
        if (!c.feed->show(sim::generated_values(2.5, style.code))) return;
        mirror = c.feed->feed().latest_frame()->reserves_mirror();
        renderer = std::move(made).value();
    }
    ~Drawing() {
        renderer.reset();
        layer.reset();
        plat::Transaction::flush();
    }

    // One frame to the shown frame; false when none arrived.
    bool frame(float dimming) {
        const std::uint64_t before = layer->shownFrame().generation;
        if (!renderer->draw(mirror, nullptr, 0, dimming)) return false;
        plat::gpu::waitUntilIdle(*context().device);
        return layer->shownFrame().generation > before;
    }
};

void BM_SpectrumFrame(benchmark::State& state) {
    const Style& style = kStyles.at(static_cast<std::size_t>(state.range(0)));
    const float dimming = static_cast<float>(state.range(1)) / 100.0f;
    Drawing drawing(style);
    if (!drawing.renderer) return state.SkipWithError("no renderer (no device, bundle or feed)");
    if (!drawing.frame(dimming)) return state.SkipWithError("the first frame was not shown");
    for (auto _ : state) {
        if (!drawing.frame(dimming)) return state.SkipWithError("a frame was not shown");
    }
    state.SetLabel(style.name);
}
BENCHMARK(BM_SpectrumFrame)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 24}})
    ->ArgNames({"style", "dimming"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
    std::vector<std::uint8_t> from(kBytes, 1), to(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PlainCopy)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The base pipeline's pass (the dimming wash over the whole drawable) into a
// drawable of the layer, presented or not; waits for it.
struct BasePass {
    std::shared_ptr<plat::gpu::CommandQueue> queue;
    std::shared_ptr<plat::gpu::RenderPipelineState> pipeline;
    std::shared_ptr<plat::MetalLayer> layer = plat::MetalLayer::make();
    visualization::render::Uniforms block;

    bool ready() const { return queue && pipeline; }

    BasePass() {
        Context& c = context();
        if (!c.device) return;
        auto library = c.device->newLibrary(std::filesystem::path(CANTOVELA_EXTENSION_BUNDLE) /
                                            "Contents/Resources/default.metallib");
        if (!library) return;
        auto made = c.device->newRenderPipelineState(
            metal::pipeline_descriptor((*library)->newFunction(wallpaper_runtime::BASE_VERTEX_FUNCTION),
                                       (*library)->newFunction(wallpaper_runtime::BASE_FRAGMENT_FUNCTION)));
        if (!made) return;
        pipeline = *made;
        queue = c.device->newCommandQueue();
        layer->setDrawableSize({kWidth, kHeight});
        layer->setDevice(c.device);
        wallpaper_runtime::BlockInputs in;
        in.dimming = wallpaper_runtime::MAX_DIMMING;
        in.width = kWidth;
        in.height = kHeight;
        block = wallpaper_runtime::uniform_block(nullptr, in);
        block.at(visualization::render::Uniforms::OPACITY) = 1.0f;
    }
    ~BasePass() {
        layer.reset();
        plat::Transaction::flush();
    }

    bool run(bool present) {
        auto drawable = layer->nextDrawable();
        auto buffer = drawable ? queue->commandBuffer() : nullptr;
        if (!buffer) return false;
        plat::gpu::RenderPassDescriptor pass;
        pass.colorTexture = drawable->texture();
        auto encoder = buffer->renderCommandEncoder(pass);
        if (!encoder) return false;
        encoder->setRenderPipelineState(pipeline);
        encoder->setFragmentBytes(block.values.data(), visualization::render::Uniforms::BYTE_SIZE, 0);
        encoder->setScissorRect({0, 0, kWidth, kHeight});
        encoder->drawPrimitives(plat::gpu::PrimitiveType::triangle, 0, 3);
        encoder->endEncoding();
        if (present) buffer->presentDrawable(drawable);
        drawable.reset();
        buffer->commit();
        plat::gpu::waitUntilIdle(*context().device);
        return buffer->status() == plat::gpu::CommandBufferStatus::completed;
    }
};

void BM_ReadbackAndSwizzle(benchmark::State& state) {
    BasePass pass;
    if (!pass.ready()) return state.SkipWithError("no device or base pipeline");
    std::vector<std::uint8_t> from(kBytes, 1), to(kBytes, 0);
    double difference = 0, copies = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        if (!pass.run(false)) return state.SkipWithError("the pass failed");
        const auto t1 = clock::now();
        if (!pass.run(true)) return state.SkipWithError("the presented pass failed");
        const auto t2 = clock::now();
        std::memcpy(to.data(), from.data(), kBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        const auto t3 = clock::now();
        const double d = std::chrono::duration<double>((t2 - t1) - (t1 - t0)).count();
        difference += d;
        copies += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::max(d, 0.0));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["copy_ms"] = copies / n * 1e3;
    state.counters["x_copy"] = copies > 0 ? difference / copies : 0;
}
BENCHMARK(BM_ReadbackAndSwizzle)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PipelineCacheHit(benchmark::State& state) {
    Context& c = context();
    if (!c.device) return state.SkipWithError("no device");
    metal::BundledPipelines cache(metal::bundle_directory());
    if (!cache.pipeline(*c.device, metal::EffectSlot::GlassWave, metal::PipelineVariant::Wallpaper))
        return state.SkipWithError("the glass-wave pipeline is unavailable");
    const std::size_t before = t_allocations;
    for (auto _ : state) {
        const auto& p = cache.pipeline(*c.device, metal::EffectSlot::GlassWave, metal::PipelineVariant::Wallpaper);
        benchmark::DoNotOptimize(p.get());
    }
    state.counters["allocations"] = static_cast<double>(t_allocations - before);
}
BENCHMARK(BM_PipelineCacheHit);

// "... in 12.3 ms" at the end of a log line.
std::optional<double> milliseconds_in(const std::string& line) {
    const auto at = line.rfind(" in ");
    if (at == std::string::npos || line.size() < 3 || line.compare(line.size() - 3, 3, " ms") != 0)
        return std::nullopt;
    return std::strtod(line.c_str() + at + 4, nullptr);
}

void BM_FirstUse(benchmark::State& state) {
    const Style& style = kStyles.at(static_cast<std::size_t>(state.range(0)));
    Context& c = context();
    if (!c.device) return state.SkipWithError("no device");
    plat::LogCapture capture;
    for (auto _ : state) {
        metal::BundledPipelines cache(metal::bundle_directory());
        if (!cache.pipeline(*c.device, style.slot, metal::PipelineVariant::Wallpaper))
            return state.SkipWithError("the pipeline is unavailable");
    }
    double load = 0, build = 0;
    for (const std::string& m : capture.messages()) {
        const auto ms = milliseconds_in(m);
        if (!ms) continue;
        (m.rfind("Cantovela loaded ", 0) == 0 ? load : build) += *ms;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = load / n;
    state.counters["build_ms"] = build / n;
    state.SetLabel(style.name);
}
BENCHMARK(BM_FirstUse)->DenseRange(0, 4)->ArgName("style")->Unit(benchmark::kMillisecond);

// The first use of every style by one renderer, as the log reports it.
void print_first_use() {
    plat::LogCapture capture;
    for (const Style& style : kStyles) {
        Drawing drawing(style);
        if (!drawing.renderer || !drawing.frame(0.0f)) {
            std::printf("first use of %s: not drawn\n", style.name);
            continue;
        }
    }
    for (const std::string& m : capture.messages())
        if (m.rfind("Cantovela ", 0) == 0) std::printf("%s\n", m.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!context().device) std::printf("no usable GPU device: the GPU benchmarks are skipped\n");
    print_first_use();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
