// Acquire to the first readable frame: the real extension process under the
// agent library. Each iteration acquires the wallpaper on one display and
// waits until the context's header shows a drawn frame, which it then
// copies; the surface is invalidated between iterations (not timed).
// Target: p99 under 50 ms.
//
// Counters: p50_ms, p99_ms and max_ms over the iterations; reply_p50_ms is
// the acquire alone (request, reply, context lookup and mapping), the rest
// of each sample waits for the first composite and copies it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/extension_machine.hpp"
#include "wallpaper-agent/lib/agent.hpp"

namespace {

namespace agent = cantovela::wallpaper_agent;
using cantovela::testing::ExtensionMachine;

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

// Waits for a drawn frame on display 1 and copies it; false on a timeout.
// The frame counts once its first pixel is the scene's opaque base colour.
bool first_frame(agent::Agent& a) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t tried = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto header = a.header(1);
        if (header && header->sequence != tried && header->sequence % 2 == 0 &&
            !(header->flags & plat::RemoteContext::kFlagNoLayer)) {
            auto frame = a.frame(1);
            if (frame && frame->width > 0 && frame->pixels[3] == 255) return true;
            if (frame) tried = header->sequence; // copied, but not drawn yet
        }
        std::this_thread::yield();
    }
    return false;
}

void BM_AcquireToFirstFrame(benchmark::State& state) {
    const double width = static_cast<double>(state.range(0));
    const double height = static_cast<double>(state.range(1));
    const double scale = static_cast<double>(state.range(2));
    ExtensionMachine machine({.displays = {{1, width, height, scale, true, true}},
                              .framework_library = WALLPAPER_EXTENSION_KIT,
                              .prefix = "agentbench"});
    if (!machine.ok()) {
        state.SkipWithError(machine.failure().c_str());
        return;
    }
    agent::Options options;
    options.extension = CANTOVELA_EXTENSION_BUNDLE;
    options.out = machine / "frames";
    options.log = machine / "extension.log";
    auto launched = agent::Agent::launch(options);
    if (!launched) {
        state.SkipWithError(launched.error().debugDescription().c_str());
        return;
    }
    auto& a = **launched;
    // One untimed round first: the extension loads fonts and libraries.
    if (!a.acquire() || !first_frame(a) || !a.invalidate()) {
        state.SkipWithError("the first acquire failed");
        return;
    }

    std::vector<double> samples, replies;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    replies.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto acquired = a.acquire();
        const std::chrono::duration<double> reply = std::chrono::steady_clock::now() - start;
        const bool drawn = acquired && first_frame(a);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        replies.push_back(reply.count() * 1000);
        if (!drawn) {
            state.SkipWithError(acquired ? "no frame within 10 s"
                                         : acquired.error().debugDescription().c_str());
            break;
        }
        state.SetIterationTime(elapsed.count());
        samples.push_back(elapsed.count() * 1000);
        if (!a.invalidate()) {
            state.SkipWithError("invalidate failed");
            break;
        }
    }
    state.counters["p50_ms"] = percentile(samples, 0.50);
    state.counters["p99_ms"] = percentile(samples, 0.99);
    state.counters["max_ms"] = percentile(samples, 1.0);
    state.counters["reply_p50_ms"] = percentile(replies, 0.50);
    (void)a.finish();
}

// Display size in points and scale: a small display, 1080p at 1x and at 2x.
BENCHMARK(BM_AcquireToFirstFrame)
    ->Args({160, 90, 2})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
