// The video renderer playing a 1080p H.264 file (30 fps, 3 s, looping) into
// one frame slot: CPU time of the whole process per second of playback
// (player thread decoding and converting, the renderer's 30 Hz pulls), beside
// the same renderer attached but paused.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "extension/background/wallpaper_video_renderer.hpp"
#include "platform/graphics/frame_slot.hpp"
#include "support/video_fixture.hpp"

namespace {

using cantovela::background::WallpaperVideoRenderer;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The 1080p video, written once per run into a temporary folder.
struct Video {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::string error;

    Video() {
        char pattern[] = "/tmp/video-renderer-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            error = "mkdtemp failed";
            return;
        }
        folder = pattern;
        file = folder / "1080p.mp4";
        cantovela::testing::VideoShape shape;
        shape.width = 1920;
        shape.height = 1080;
        shape.frames = 90;
        error = cantovela::testing::writeVideo(file, shape);
    }
    ~Video() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

Video& video() {
    static Video v;
    return v;
}

template <class F> bool waitFor(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Plays for `seconds` of wall time per iteration with the attachment active
// (arg 1) or inactive (arg 0); counters per second of wall time.
void BM_RendererPlaying1080pH264(benchmark::State& state) {
    const bool active = state.range(0) != 0;
    Video& v = video();
    if (!v.error.empty()) {
        state.SkipWithError(v.error.c_str());
        return;
    }
    auto renderer = WallpaperVideoRenderer::shared(plat::machine::Url::fromFileSystemPath(v.file), nullptr);
    if (!renderer) {
        state.SkipWithError("no renderer");
        return;
    }
    auto layer = plat::FrameSlotLayer::make();
    const plat::Uuid token = renderer->attach(layer, true);
    // Warm up: the first frame is in and a second of playback has passed.
    if (!waitFor([&] { return layer->slot()->frame() != nullptr; })) {
        state.SkipWithError("no frame");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!active) {
        renderer->setActive(false, token);
        waitFor([&] { return !renderer->state().timerRunning; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    constexpr double kSeconds = 3.0;
    double cpu = 0, wall = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const auto before = renderer->state();
        const double cpu0 = processCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        cpu += processCpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        frames += renderer->state().frames - before.frames;
    }
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    state.counters["cpu_ms_per_presented_frame"] = frames ? 1000.0 * cpu / double(frames) : 0.0;
    state.counters["presented_fps"] = double(frames) / wall;
    renderer->detach(token);
}
BENCHMARK(BM_RendererPlaying1080pH264)
    ->ArgName("active")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
