// Remote contexts at 1920 x 1080: publishing a frame whose pixels did not
// change (a commit touching only a hidden layer: the publication, the wake
// of the context's queue, the compositor's reused frame copied into the
// back buffer, the flip), and the reader's copy of the front buffer. Each
// reports its time as a multiple of a plain copy of the same pixels
// (1920 x 1080 x 4 bytes) measured in the same run ("x_copy"). Targets:
// under 2 for publishing, under 1.5 for the reader's copy. Publishing an
// unchanged 64 x 64 frame shows the fixed cost (publication and the two
// hand-overs between threads) on its own.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/layer.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/graphics/transaction.hpp"

namespace {

using namespace plat;

constexpr std::size_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kBytes = kWidth * kHeight * 4;

double copySeconds() {
    static const double seconds = [] {
        std::vector<std::uint8_t> a(kBytes, 1), b(kBytes, 0);
        std::memcpy(b.data(), a.data(), kBytes); // warm both
        const int n = 200;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            a[i] = std::uint8_t(i);
            std::memcpy(b.data(), a.data(), kBytes);
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
    }();
    return seconds;
}

// A wallpaper-like tree shown by a context: base colour, a panel, a
// picture, and a hidden layer whose changes publish without changing a
// pixel.
struct Shown {
    explicit Shown(double width = kWidth, double height = kHeight);
    std::shared_ptr<RemoteContext> context = RemoteContext::create({1, 1});
    LayerRef root = Layer::make();
    LayerRef panel = Layer::make();
    LayerRef picture = Layer::make();
    LayerRef hidden = Layer::make();
};

Shown::Shown(double width, double height) {
    TransactionScope t;
    root->setFrame({0, 0, width, height});
    root->setBackgroundColor(Color::rgb(0.025, 0.035, 0.075));
    panel->setFrame({400, 120, 1120, 320});
    panel->setBackgroundColor(Color::white(0.2));
    panel->setCornerRadius(36);
    root->addSublayer(panel);
    std::vector<std::uint8_t> px(600 * 600 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = std::uint8_t(i / 4 % 600 * 255 / 600);
        px[i + 1] = std::uint8_t(i / 2400 * 255 / 600);
        px[i + 2] = 128;
        px[i + 3] = 255;
    }
    picture->setFrame({100, 400, 600, 600});
    picture->setContents(*Image::make(600, 600, PixelFormat::rgba8Premultiplied, std::move(px)));
    root->addSublayer(picture);
    hidden->setFrame({0, 0, 10, 10});
    hidden->setHidden(true);
    root->addSublayer(hidden);
    context->setLayer(root);
}

void BM_PlainCopy(benchmark::State& state) {
    std::vector<std::uint8_t> a(kBytes, 1), b(kBytes, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kBytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_PublishUnchangedFrame(benchmark::State& state) {
    Shown shown(double(state.range(0)), double(state.range(1)));
    // The first frames are drawn whole (both buffers once).
    for (int i = 0; i < 2; ++i) {
        shown.hidden->setOpacity(i % 2 ? 0.5f : 1.0f);
        Transaction::flush();
        shown.context->drain();
    }
    int step = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        shown.hidden->setOpacity(++step % 2 ? 0.5f : 1.0f);
        Transaction::flush();
        shown.context->drain();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["x_copy"] = seconds / double(state.iterations()) / copySeconds();
}

void BM_ReaderCopyFrontBuffer(benchmark::State& state) {
    Shown shown;
    Transaction::flush();
    shown.context->drain();
    auto fd = RemoteContext::surfaceFile(shown.context->contextId());
    if (!fd) {
        state.SkipWithError(fd.error().debugDescription().c_str());
        return;
    }
    auto view = RemoteContextView::map(std::move(*fd));
    if (!view) {
        state.SkipWithError(view.error().debugDescription().c_str());
        return;
    }
    RemoteContextView::Frame frame;
    if (!view->copyFrontBuffer(frame)) {
        state.SkipWithError("no frame");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto copied = view->copyFrontBuffer(frame);
        benchmark::DoNotOptimize(copied);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["x_copy"] = seconds / double(state.iterations()) / copySeconds();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

} // namespace

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublishUnchangedFrame)->Args({kWidth, kHeight})->Args({64, 64})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderCopyFrontBuffer)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
