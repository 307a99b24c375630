// Video frames through plat::media at 1080p, 30 fps:
// - PullPerTick: what a 30 Hz display tick pays for its frame (item time,
//   hasNewPixelBuffer, copyPixelBuffer) while the player's thread decodes,
//   beside CopyFrame, a plain copy of one 1920 x 1080 BGRA frame. Target:
//   the pull costs at most a tenth of the copy.
// - DecodeConvert: demux, decode and conversion to BGRA of one frame on one
//   core (one decoder thread), which must stay under 33.3 ms; mode 1 decodes
//   only, mode 2 converts only. codec: 0 H.264, 1 HEVC, 2 ProRes. grain 1:
//   moving grain over the picture (H.264/HEVC at CRF 20), nearer to filmed
//   video than the flat test picture.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/core/unique_fd.hpp"
#include "platform/media/internal.hpp"
#include "platform/media/media.hpp"
#include "support/video_fixture.hpp"

namespace {

namespace media = plat::media;
using cantovela::testing::VideoCodec;
using cantovela::testing::VideoContainer;
using cantovela::testing::VideoShape;

constexpr int kWidth = 1920, kHeight = 1080;

// One 1080p video per codec, written once per run into a temporary folder.
class Videos {
  public:
    ~Videos() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    media::AssetRef asset(VideoCodec codec, int frames, bool grain = false) {
        const auto key = std::make_tuple(static_cast<int>(codec), frames, grain);
        if (auto it = assets_.find(key); it != assets_.end()) return it->second;
        if (dir_.empty()) {
            std::string pattern = "/tmp/media-bench-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
            dir_ = pattern;
        }
        const bool prores = codec == VideoCodec::prores;
        const auto path =
            dir_ / ("v" + std::to_string(static_cast<int>(codec)) + "-" + std::to_string(frames) +
                    (grain ? "-grain" : "") + (prores ? ".mov" : ".mp4"));
        VideoShape shape{.codec = codec,
                       .container = prores ? VideoContainer::mov : VideoContainer::mp4,
                       .width = kWidth,
                       .height = kHeight,
                       .frames = frames,
                       .grain = grain,
                       .crf = grain ? 20 : 10};
        if (!cantovela::testing::writeVideo(path, shape).empty()) return nullptr;
        plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto asset = media::Asset::open(fd.get());
        if (!asset) return nullptr;
        assets_[key] = *asset;
        return *asset;
    }

  private:
    std::filesystem::path dir_;
    std::map<std::tuple<int, int, bool>, media::AssetRef> assets_;
};

Videos& videos() {
    static Videos v;
    return v;
}

double threadSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One pull per real 30 Hz tick, timed alone; the ticks themselves sleep.
void PullPerTick(benchmark::State& state) {
    const auto asset = videos().asset(VideoCodec::h264, 150, state.range(0) != 0);
    if (!asset) return state.SkipWithError("no video");
    auto player = media::Player::make(asset);
    if (!player) return state.SkipWithError("no player");
    media::Player& p = **player;
    const plat::Clock& clock = plat::systemClock();
    // Warm up: the first frames decoded before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p.play();
    std::int64_t frames = 0, misses = 0;
    std::vector<double> walls;
    const double cpuStart = processSeconds();
    const auto wallRunStart = std::chrono::steady_clock::now();
    auto nextTick = std::chrono::steady_clock::now();
    for (auto _ : state) {
        nextTick += std::chrono::microseconds(33'333);
        std::this_thread::sleep_until(nextTick);
        // The pull's own CPU time: on a loaded machine the wall time of a
        // few microseconds is mostly other threads running.
        const double start = threadSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        const double item = p.itemTime(clock.mediaTime());
        std::optional<media::VideoFrame> frame;
        if (p.hasNewPixelBuffer(item)) frame = p.copyPixelBuffer(item);
        const auto wallEnd = std::chrono::steady_clock::now();
        const double end = threadSeconds();
        benchmark::DoNotOptimize(frame);
        state.SetIterationTime(end - start);
        walls.push_back(std::chrono::duration<double, std::micro>(wallEnd - wallStart).count());
        if (frame)
            ++frames;
        else
            ++misses;
        if (p.currentTime() >= p.duration() - 0.05) {
            bool done = false;
            std::mutex m;
            std::condition_variable cv;
            p.seekToZero([&](bool) {
                std::lock_guard lock(m);
                done = true;
                cv.notify_all();
            });
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return done; });
            nextTick = std::chrono::steady_clock::now();
        }
    }
    // The whole process while playing: the player's thread decoding and
    // converting 30 frames a second, and the ticks.
    const double runWall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallRunStart).count();
    state.counters["process_cpu_pct"] = 100.0 * (processSeconds() - cpuStart) / runWall;
    std::sort(walls.begin(), walls.end());
    if (!walls.empty()) state.counters["wall_median_us"] = walls[walls.size() / 2];
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["misses"] = static_cast<double>(misses);
}
BENCHMARK(PullPerTick)
    ->ArgName("grain")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(120)
    ->Unit(benchmark::kMicrosecond);

// A plain copy of one 1920 x 1080 BGRA frame.
void CopyFrame(benchmark::State& state) {
    const std::size_t bytes = std::size_t{kWidth} * kHeight * 4;
    std::vector<std::uint8_t> from(bytes, 0x5a), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(CopyFrame)->Unit(benchmark::kMicrosecond);

struct Decoding {
    std::unique_ptr<media::detail::VideoDecoder> decoder;
    media::detail::FramePtr frame{av_frame_alloc()};
    media::detail::FrameConverter converter;
};

std::chrono::steady_clock::time_point later() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

// The next frame, from the start again after the last.
bool nextFrame(Decoding& d, benchmark::State& state) {
    av_frame_unref(d.frame.get());
    auto step = d.decoder->next(d.frame.get(), later());
    if (step && *step == media::detail::VideoDecoder::Step::frame) return true;
    state.PauseTiming();
    const bool ok = d.decoder->rewind(later()).ok();
    state.ResumeTiming();
    if (!ok) return false;
    step = d.decoder->next(d.frame.get(), later());
    return step && *step == media::detail::VideoDecoder::Step::frame;
}

// mode 0: decode and convert; 1: decode only; 2: convert only (one frame again).
void DecodeConvert(benchmark::State& state) {
    const auto codec = static_cast<VideoCodec>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const auto asset = videos().asset(codec, 30, state.range(2) != 0);
    if (!asset) return state.SkipWithError("no video");
    Decoding d;
    auto decoder = media::detail::VideoDecoder::open(*asset, 1, later());
    if (!decoder) return state.SkipWithError("no decoder");
    d.decoder = std::move(*decoder);
    if (mode == 2 && !nextFrame(d, state)) return state.SkipWithError("no frame");
    for (auto _ : state) {
        if (mode != 2 && !nextFrame(d, state)) return state.SkipWithError("decode failed");
        if (mode != 1) {
            auto image = d.converter.convert(d.frame.get(), asset->naturalSize(), 0);
            if (!image) return state.SkipWithError("conversion failed");
            benchmark::DoNotOptimize(image);
        }
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(DecodeConvert)
    ->ArgNames({"codec", "mode", "grain"})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({0, 1, 1})
    ->Args({0, 2, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({2, 0, 0})
    ->Args({2, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
