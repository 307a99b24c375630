// One wallpaper surface ticking in process: a real surface with its queue,
// timer and remote context, the music scene over a staged 1920 x 1080
// picture (scale 1), spectrum frames arriving every tick through the scene's
// spectrum source and a song through its music source; no agent. The routing
// never connects (its socket path does not exist) and the scene's spectrum
// stays visible regardless.
//
// - BM_Tick/<song>/<renderer>: thread CPU of the surface queue per tick (the
//   scene's render with its commit, through the media placement that ends the
//   tick), p50 and p99, beside a plain copy of the frame's 1920 x 1080 x 4
//   bytes measured the same way in the same run; process CPU per tick (the
//   context's compositing and the GPU driver's threads included). Songs:
//   paused (the card unchanged between ticks, target < 2 ms) and playing
//   (progress, karaoke and a turning vinyl every tick, target < 3 ms).
//   Renderers: the Metal renderer on lavapipe, and fallback bars.
// - BM_SurfaceMemory/<n>: proportional set size added by n such surfaces
//   (shared frame buffers included), per surface. Target: < 64 MiB.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/card/now_playing.hpp"
#include "extension/host/music_wallpaper_scene.hpp"
#include "extension/host/visualizer_routing.hpp"
#include "extension/host/wallpaper_surface.hpp"
#include "platform/files/files.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/png.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/graphics/text.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/preferences/machine_layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cantovela;
using namespace cantovela::host;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;
constexpr int kWarmTicks = 30;
constexpr int kTicks = 150;

double threadMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double processMs() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Pss of the process in KiB; 0 when it cannot be read.
double pssKiB() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0) return std::strtod(line.c_str() + 4, nullptr);
    return 0;
}

// The machine: one 1920 x 1080 display at scale 1 and its staged picture.
// Lives for the whole program (MACHINE_ROOT names it).
struct Machine {
    fs::path root;
    std::uint32_t display = 1;
    bool ready = false;

    Machine() {
        ::setenv("VK_DRIVER_FILES", CANTOVELA_LAVAPIPE_ICD, 0);
        plat::Bundle::setMainForTesting(fs::path(CANTOVELA_EXTENSION_BUNDLE));
        char pattern[] = "/tmp/scene-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        root = pattern;
        ::setenv("MACHINE_ROOT", root.c_str(), 1);
        plat::machine::Layout layout = plat::machine::Layout::standard(1);
        layout.displays.at(0).display.scale = 1;
        display = layout.displays.at(0).display.id.value_or(1);
        if (!layout.write()) return;
        const std::string fonts =
            (fs::path(__FILE__).parent_path() / "../tests/platform/graphics/fonts.conf").string();
        (void)plat::useFontConfiguration(fonts);

        const auto url = wallpaperBackgroundDirectory();
        if (!url) return;
        const auto dir = url->fileSystemPath();
        if (!dir) return;
        fs::create_directories(*dir);
        // A gradient picture at the display's size.
        std::vector<std::uint8_t> px(kFrameBytes);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = px.data() + (std::size_t{y} * kWidth + x) * 4;
                p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
                p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
                p[2] = 120, p[3] = 255;
            }
        auto image = plat::Image::make(kWidth, kHeight, plat::PixelFormat::rgba8Premultiplied, std::move(px));
        if (!image || !plat::writePng(**image, *dir / "picture.png")) return;
        const std::string key = layout.displays.at(0).display.uuid->string();
        const std::string text = R"({"version":1,"revision":3,"displays":{")" + key +
                                 R"(":{"kind":"image","file":"picture.png","scaling":"fill"}}})";
        ready = plat::files::writeFileAtomically(*dir / "manifest.json", text).ok();
    }
    ~Machine() {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

Machine& machine() {
    static Machine m;
    return m;
}

// A song decoded as the live music receiver decodes it.
card::LiveMusicSnapshot song(bool playing, double now) {
    std::string lyrics = R"({"source":"bench","lines":[)";
    for (int line = 0; line < 60; ++line) {
        const double start = 4.0 * line;
        if (line) lyrics += ',';
        lyrics += R"({"start":)" + std::to_string(start) +
                  R"(,"text":"one two three four five six seven eight","words":[)";
        const char* words[] = {"one", "two", "three", "four", "five", "six", "seven", "eight"};
        for (int w = 0; w < 8; ++w) {
            if (w) lyrics += ',';
            lyrics += R"({"start":)" + std::to_string(start + 0.45 * w) + R"(,"text":")" + words[w] + R"("})";
        }
        lyrics += "]}";
    }
    lyrics += "]}";
    const std::string json =
        std::string(R"({"title":"Benchmark Song","artist":"The Tickers","album":"Frames",)") +
        R"("playing":)" + (playing ? "true" : "false") + R"(,"rate":)" + (playing ? "1" : "0") +
        R"(,"duration":240,"elapsed":30,"timestamp":)" + std::to_string(now) +
        R"(,"source":"com.bench.player","musicCardStyle":"vinyl","lyrics":)" + lyrics + "}";
    card::LiveMusicSnapshot live;
    live.revision = 7;
    auto decoded = card::NowPlayingSnapshot::decode(json);
    if (!decoded) return live;
    std::vector<std::uint8_t> px(600 * 600 * 4);
    for (std::size_t i = 0; i < 600 * 600; ++i)
        px[4 * i] = 200, px[4 * i + 1] = static_cast<std::uint8_t>(i % 251), px[4 * i + 2] = 40,
               px[4 * i + 3] = 255;
    if (auto image = plat::Image::make(600, 600, plat::PixelFormat::rgba8Premultiplied, std::move(px)))
        live.artwork = *image;
    live.song = std::make_shared<const card::NowPlayingSnapshot>(std::move(*decoded));
    return live;
}

// Per-tick thread CPU, written on the surface's queue.
struct TickLog {
    std::mutex mutex;
    std::vector<double> ms;
    std::atomic<int> ticks{0};
    // Whether the last tick's card offered media controls (a card shown).
    std::atomic<bool> cardShown{false};
};

// The music scene, timed from the start of a render to the end of the media
// placement that closes the surface's tick; keeps the spectrum visible.
class TimedScene final : public WallpaperScene {
  public:
    TimedScene(std::unique_ptr<WallpaperScene> inner, std::shared_ptr<TickLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    plat::LayerRef rootLayer() const override { return inner_->rootLayer(); }
    bool hasMetalSurface() const override { return inner_->hasMetalSurface(); }
    void setActive(bool active) override { inner_->setActive(active); }
    void setSpectrumVisible(bool) override { inner_->setSpectrumVisible(true); }
    bool spectrumVisible() const override { return inner_->spectrumVisible(); }
    void render(const std::optional<card::LiveMusicSnapshot>& snapshot, double now,
                double mediaTime) override {
        start_ = threadMs();
        inner_->render(snapshot, now, mediaTime);
    }
    void relayout(WallpaperPresentationMode mode) override { inner_->relayout(mode); }
    std::optional<card::MediaControlPlacement> mediaControlPlacement() override {
        auto placement = inner_->mediaControlPlacement();
        log_->cardShown = placement.has_value();
        if (start_) {
            const double ms = threadMs() - *start_;
            start_.reset();
            std::lock_guard lock(log_->mutex);
            log_->ms.push_back(ms);
            log_->ticks.fetch_add(1);
        }
        return placement;
    }
    void drawSnapshot(cairo_t* context, plat::Size size) override { inner_->drawSnapshot(context, size); }
    void setCardActive(bool active) override { inner_->setCardActive(active); }
    void setDesktopCardLayout(const std::optional<card::DesktopCardLayout>& layout) override {
        inner_->setDesktopCardLayout(layout);
    }
    void setBackgroundActive(bool active) override { inner_->setBackgroundActive(active); }
    void updateBackground(double now) override { inner_->updateBackground(now); }
    std::uint64_t appliedManifestRevision() const override { return inner_->appliedManifestRevision(); }
    void clearBackgroundContrast() override { inner_->clearBackgroundContrast(); }
    void stopBackgroundVideo() override { inner_->stopBackgroundVideo(); }

  private:
    std::unique_ptr<WallpaperScene> inner_;
    std::shared_ptr<TickLog> log_;
    std::optional<double> start_;
};

// Surfaces with their routing, sources and tick logs.
struct Rig {
    std::unique_ptr<VisualizerRouting> routing;
    SurfaceEnvironment env;
    std::shared_ptr<TickLog> log = std::make_shared<TickLog>();
    std::atomic<std::uint64_t> sequence{0};
    card::LiveMusicSnapshot live;
    std::vector<std::shared_ptr<WallpaperSurface>> surfaces;
    bool metalMade = true;

    Rig(bool playing, bool metal) {
        VisualizerRouting::Options o;
        o.socketPath = [root = machine().root]() -> plat::Result<fs::path> { return root / "no-such.sock"; };
        routing = std::make_unique<VisualizerRouting>(std::move(o));
        live = song(playing, plat::systemClock().wallSeconds());
        env.routing = routing.get();
        env.sceneSources.spectrumFrame = [this]() -> std::optional<LiveSpectrumFrame> {
            LiveSpectrumFrame frame;
            frame.sequence = ++sequence;
            frame.opacity = 1;
            frame.bands.resize(64);
            for (std::size_t i = 0; i < frame.bands.size(); ++i)
                frame.bands[i] =
                    0.5f + 0.4f * static_cast<float>(std::sin(0.3 * static_cast<double>(frame.sequence + i)));
            frame.displayHeight = 1;
            return frame;
        };
        env.sceneSources.musicSnapshot = [this] { return live; };
        if (!metal)
            env.sceneSources.makeMetal =
                [](const plat::Rect&, double) -> std::unique_ptr<WallpaperMetalSurface> { return nullptr; };
        env.makeScene = [this](const SceneParameters& p) -> std::unique_ptr<WallpaperScene> {
            auto scene = MusicWallpaperScene::make(p);
            metalMade = metalMade && scene->hasMetalSurface();
            return std::make_unique<TimedScene>(std::move(scene), log);
        };
    }
    ~Rig() {
        for (auto& s : surfaces)
            stopSurface(s);
        surfaces.clear();
        routing.reset();
    }
    bool add() {
        plat::RemoteContext::Options options;
        options.contentsScale = 1;
        options.displayId = machine().display;
        auto context = plat::RemoteContext::create(options);
        if (!context) return false;
        auto surface = WallpaperSurface::create("bench-" + std::to_string(surfaces.size()), context,
                                                machine().display, WallpaperPresentationMode::desktop, true,
                                                plat::Size(kWidth, kHeight), 1, env);
        if (!surface) return false;
        surfaces.push_back(std::move(surface));
        return true;
    }
    // Whether the first surface's scene still draws with Metal.
    bool metalAlive() {
        if (surfaces.empty()) return false;
        auto& surface = *surfaces.front();
        return surface.queue()->sync([&] { return surface.scene().hasMetalSurface(); });
    }
    // Waits until `n` more ticks were logged (at 30 a second).
    bool waitTicks(int n) {
        const int target = log->ticks.load() + n;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10 + n / 10);
        while (log->ticks.load() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

void BM_Tick(benchmark::State& state) {
    const bool playing = state.range(0) != 0;
    const bool metal = state.range(1) != 0;
    if (!machine().ready) {
        state.SkipWithError("the machine could not be laid out");
        return;
    }
    std::vector<double> ticks, copies, processPerTick;
    std::vector<std::uint8_t> from(kFrameBytes, 0x5a), to(kFrameBytes);
    bool metalMade = true;
    bool cardShown = false;
    for (auto _ : state) {
        Rig rig(playing, metal);
        if (!rig.add() || !rig.waitTicks(kWarmTicks)) {
            state.SkipWithError("the surface did not tick");
            return;
        }
        {
            std::lock_guard lock(rig.log->mutex);
            rig.log->ms.clear();
        }
        const int before = rig.log->ticks.load();
        const double p0 = processMs();
        if (!rig.waitTicks(kTicks)) {
            state.SkipWithError("the surface stopped ticking");
            return;
        }
        const double p1 = processMs();
        metalMade = metalMade && rig.metalMade && rig.metalAlive();
        cardShown = rig.log->cardShown.load();
        const int counted = rig.log->ticks.load() - before;
        processPerTick.push_back((p1 - p0) / counted);
        {
            std::lock_guard lock(rig.log->mutex);
            ticks.insert(ticks.end(), rig.log->ms.begin(), rig.log->ms.end());
        }
        for (int i = 0; i < kTicks; ++i) {
            from[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
            const double t0 = threadMs();
            std::memcpy(to.data(), from.data(), kFrameBytes);
            benchmark::ClobberMemory();
            copies.push_back(threadMs() - t0);
        }
        benchmark::DoNotOptimize(to.data());
    }
    state.counters["tick_p50_ms"] = percentile(ticks, 0.5);
    state.counters["tick_p99_ms"] = percentile(ticks, 0.99);
    state.counters["copy_p50_ms"] = percentile(copies, 0.5);
    state.counters["copy_p99_ms"] = percentile(copies, 0.99);
    state.counters["process_ms_per_tick"] = percentile(processPerTick, 0.5);
    state.counters["metal"] = metalMade && metal ? 1 : 0;
    state.counters["card_shown"] = cardShown ? 1 : 0;
    state.counters["ticks"] = static_cast<double>(ticks.size());
    state.SetLabel(std::string(playing ? "playing" : "paused") + (metal ? " metal" : " bars") +
                   (playing ? " target<3ms" : " target<2ms"));
}
BENCHMARK(BM_Tick)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"playing", "metal"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SurfaceMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!machine().ready) {
        state.SkipWithError("the machine could not be laid out");
        return;
    }
    double added = 0;
    for (auto _ : state) {
        // One rig made and dropped first, so one-time costs (driver, fonts,
        // pipelines) are not counted against the surfaces.
        {
            Rig warm(true, true);
            if (warm.add()) warm.waitTicks(10);
        }
        Rig rig(true, true);
        const double before = pssKiB();
        for (int i = 0; i < count; ++i)
            if (!rig.add()) {
                state.SkipWithError("a surface could not be made");
                return;
            }
        if (!rig.waitTicks(30 * count)) {
            state.SkipWithError("the surfaces did not tick");
            return;
        }
        added = pssKiB() - before;
    }
    state.counters["pss_added_MiB"] = added / 1024;
    state.counters["pss_per_surface_MiB"] = added / 1024 / count;
    state.SetLabel("target<64MiB per surface");
}
BENCHMARK(BM_SurfaceMemory)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
