// A whole staging run of four displays (a picture, a dynamic desktop, an
// aerial video and the Tahoe portrait video, from the staging test machine)
// beside the tools a person would use.
//
// StageCold: stageSystemBackgrounds into an empty staging folder: four
// copies, two posters drawn, the manifest written. CopyAndPosters: `cp` of
// the four sources into an empty folder plus `ffmpeg -frames:v 1` posters of
// the two videos, as child processes. StageWarm: the same run again with
// every display offered its previous entry (nothing copied or drawn).
//
// The picture and the two videos are replaced by sources of a real size
// (below). All in wall time; the summary after the run prints the ratio of the cold
// run against the tools (target 1.3x) and the warm run (target 50 ms).

#include "run_program.hpp"
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host-tool/staging/background_stager.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "support/staging_machine.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = cantovela::staging;
using Clock = std::chrono::steady_clock;

std::unique_ptr<cantovela::testing::StagingMachine> machine;
std::mutex resultsMutex;
std::map<std::string, double> meanSeconds;

void record(benchmark::State& state, const std::string& key, double seconds) {
    if (state.iterations() == 0) return;
    std::lock_guard lock(resultsMutex);
    meanSeconds[key] = seconds / static_cast<double>(state.iterations());
}

bool stageOnce(const std::string& reuse) {
    auto result = st::withWallpaperFolderAccess(
        st::WallpaperFolderKind::tahoeVideos, [&](const std::optional<st::Url>& videos) {
            auto options = st::stagingOptionsForStage(machine->storePath().string(), reuse,
                                                      (machine->backgroundPath() / "manifest.json").string(),
                                                      machine->backgroundDirectory(), std::nullopt, videos);
            return st::stageSystemBackgrounds(options);
        });
    return result && result->displays.size() == 4;
}

std::vector<fs::path> sources() {
    using namespace cantovela::testing;
    const fs::path home = machine->home();
    return {aerial::realPath(StagingMachine::kPicturePath),
            *dynamic::picturePath(StagingMachine::kDynamicName),
            aerial::realPath(aerial::videoPath(aerial::Location::user, aerial::kCoast)),
            TahoeWallpaper(machine->root(), home).video(false, true)};
}

void StageCold(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(machine->backgroundPath());
        state.ResumeTiming();
        const auto start = Clock::now();
        if (!stageOnce("")) state.SkipWithError("staging failed");
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    record(state, "cold", total);
}
BENCHMARK(StageCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void CopyAndPosters(benchmark::State& state) {
    const fs::path out = machine->root() / "tools-out";
    const auto files = sources();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        const auto start = Clock::now();
        std::vector<std::string> cp{"cp"};
        for (const auto& f : files)
            cp.push_back(f.string());
        cp.push_back(out.string());
        bool ok = bench::runQuietly(cp);
        for (std::size_t i = 2; i < 4; ++i)
            ok = ok && bench::runQuietly({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", files[i].string(),
                                          "-frames:v", "1",
                                          (out / ("poster" + std::to_string(i) + ".png")).string()});
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) state.SkipWithError("cp or ffmpeg failed");
    }
    record(state, "tools", total);
}
BENCHMARK(CopyAndPosters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void StageWarm(benchmark::State& state) {
    fs::remove_all(machine->backgroundPath());
    if (!stageOnce("")) state.SkipWithError("staging failed");
    std::string reuse;
    for (std::size_t i = 0; i < 4; ++i)
        reuse += machine->key(i) + ",";
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!stageOnce(reuse)) state.SkipWithError("staging failed");
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    record(state, "warm", total);
}
BENCHMARK(StageWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    machine = std::make_unique<cantovela::testing::StagingMachine>();
    if (auto e = machine->lay(); !e.empty()) {
        std::fprintf(stderr, "cannot lay the machine: %s\n", e.c_str());
        return 1;
    }
    // Sources of a real size: a 1920 x 1080 photograph-like picture and two
    // two-second videos with grain (the aerial landscape, the Tahoe portrait).
    {
        using namespace cantovela::testing;
        const std::array<HeifImage, 1> photo{HeifImage{1920, 1080, 90, 120, 160, 40}};
        const plat::Bytes heic = heifFile(heif_compression_HEVC, photo, "");
        VideoShape shape;
        shape.container = VideoContainer::mov;
        shape.width = 1920;
        shape.height = 1080;
        shape.frames = 60;
        shape.grain = true;
        const auto files = sources();
        std::string failed =
            heic.empty() ? "no HEIC encoder"
                         : aerial::writeBytes(StagingMachine::kPicturePath,
                                              {reinterpret_cast<const char*>(heic.data()), heic.size()});
        if (failed.empty()) failed = writeVideo(files[2], shape);
        std::swap(shape.width, shape.height);
        if (failed.empty()) failed = writeVideo(files[3], shape);
        if (!failed.empty()) {
            std::fprintf(stderr, "cannot write the sources: %s\n", failed.c_str());
            return 1;
        }
        std::uintmax_t bytes = 0;
        for (const auto& f : files)
            bytes += fs::file_size(f);
        std::printf("sources: %ju bytes in four files\n", bytes);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nsummary\n");
    if (meanSeconds.contains("cold") && meanSeconds.contains("tools"))
        std::printf("cold stage %.2f ms, cp + ffmpeg %.2f ms: %.2fx (target within 1.3x)\n",
                    meanSeconds["cold"] * 1e3, meanSeconds["tools"] * 1e3,
                    meanSeconds["cold"] / meanSeconds["tools"]);
    if (meanSeconds.contains("warm"))
        std::printf("warm rerun %.2f ms (target under 50 ms)\n", meanSeconds["warm"] * 1e3);
    machine.reset();
    return 0;
}
