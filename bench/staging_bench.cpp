// Staged copies and video posters beside the tools a person would use.
//
// Posters: stageVideoPoster of a 4K (3840 x 2160) one-second H.264 .mov with
// film-like grain, as an aerial video (poster up to 4096 pixels: the frame
// at its own size) and as any other video (1440 pixels), every iteration
// drawing the poster afresh, beside `ffmpeg -v error -i IN -frames:v 1
// [-vf scale=1440:-2] OUT.png` on the same file as a child process, both
// writing PNG at zlib level 6 (libpng's default, which our encoder keeps).
// FfmpegStartup is ffmpeg on a 16 x 16 one-frame video.
//
// Copies: stageAsset of a 1 GiB file of random bytes (the copy removed after
// each iteration) beside `cp` of the same file into the same folder, and
// beside `cp` followed by an fsync of the copy, since a staged copy is synced
// before it gets its name.
//
// All in wall time; the summary after the run prints the ratios against
// their targets.

#include "run_program.hpp"
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host-tool/staging/wallpaper_asset_staging.hpp"
#include "platform/core/unique_fd.hpp"
#include "support/video_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace st = cantovela::staging;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kCopyBytes = std::uint64_t{1} << 30;

std::mutex resultsMutex;
std::map<std::string, double> meanSeconds;

void record(benchmark::State& state, const std::string& key, double seconds) {
    if (state.iterations() == 0) return;
    std::lock_guard lock(resultsMutex);
    meanSeconds[key] = seconds / static_cast<double>(state.iterations());
}

// A machine root with the staging folder, a 4K video staged into it, a tiny
// video and a 1 GiB file, made once.
class Fixture {
  public:
    Fixture() {
        std::string pattern = "/tmp/staging-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        ::setenv("MACHINE_ROOT", root_.c_str(), 1);
        folder_ = root_ / "container/wallpaper-background";
        fs::create_directories(folder_);
        fs::create_directories(root_ / "Users/user/Movies");
        fs::create_directories(root_ / "out");

        const fs::path video = root_ / "Users/user/Movies/City.mov";
        cantovela::testing::VideoShape shape;
        shape.container = cantovela::testing::VideoContainer::mov;
        shape.width = 3840;
        shape.height = 2160;
        shape.fps = 30;
        shape.frames = 30;
        shape.grain = true;
        shape.crf = 18;
        if (const std::string e = cantovela::testing::writeVideo(video, shape); !e.empty()) {
            std::fprintf(stderr, "writing the video failed: %s\n", e.c_str());
            std::abort();
        }
        auto staged = st::stageAsset(plat::machine::Url::fromFileSystemPath("/Users/user/Movies/City.mov"),
                                     st::WallpaperBackground::Kind::video,
                                     st::WallpaperBackground::Scaling::fill, folderUrl());
        if (!staged) std::abort();
        video_ = *staged;

        cantovela::testing::VideoShape tiny;
        tiny.container = cantovela::testing::VideoContainer::mov;
        tiny.width = 16;
        tiny.height = 16;
        tiny.frames = 1;
        if (!cantovela::testing::writeVideo(root_ / "tiny.mov", tiny).empty()) std::abort();

        // 1 GiB that no file system can store as holes or compress away.
        big_ = root_ / "Users/user/Movies/Big.mov";
        plat::UniqueFd fd(::open(big_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) std::abort();
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> chunk((8u << 20) / sizeof(std::uint64_t));
        for (std::uint64_t done = 0; done < kCopyBytes; done += chunk.size() * sizeof(std::uint64_t)) {
            for (auto& word : chunk)
                word = random();
            const auto bytes = chunk.size() * sizeof(std::uint64_t);
            if (::write(fd.get(), chunk.data(), bytes) != static_cast<ssize_t>(bytes)) std::abort();
        }
        ::fsync(fd.get());
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const fs::path& root() const { return root_; }
    const fs::path& folder() const { return folder_; }
    plat::machine::Url folderUrl() const { return plat::machine::Url::fromFileSystemPath(folder_, true); }
    const st::WallpaperBackground& video() const { return video_; }
    const fs::path& big() const { return big_; }

  private:
    fs::path root_, folder_, big_;
    st::WallpaperBackground video_;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

using bench::runQuietly;

// ---- Posters -----------------------------------------------------------------

void StageVideoPoster(benchmark::State& state) {
    const bool aerial = state.range(0) == 4096;
    const std::optional<plat::plist::Dictionary> choice =
        aerial ? std::optional(plat::plist::Dictionary{{"Provider", "default"}}) : std::nullopt;
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto entry = st::stageVideoPoster(fixture().video(), choice, fixture().folderUrl());
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!entry) {
            state.SkipWithError(entry.error().debugDescription().c_str());
            return;
        }
        fs::remove(fixture().folder() / *entry->previewFile);
    }
    record(state, "StageVideoPoster/" + std::to_string(state.range(0)), total);
}
BENCHMARK(StageVideoPoster)
    ->Arg(4096)
    ->Arg(1440)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void FfmpegPoster(benchmark::State& state) {
    const fs::path in = fixture().folder() / fixture().video().file;
    const fs::path out = fixture().root() / "out/poster.png";
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-frames:v", "1"};
    if (state.range(0) == 1440) args.insert(args.end(), {"-vf", "scale=1440:-2"});
    args.insert(args.end(), {"-compression_level", "6", out});
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ran = runQuietly(args);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!ran) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        fs::remove(out);
    }
    record(state, "FfmpegPoster/" + std::to_string(state.range(0)), total);
}
BENCHMARK(FfmpegPoster)->Arg(4096)->Arg(1440)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void FfmpegStartup(benchmark::State& state) {
    const fs::path out = fixture().root() / "out/tiny.png";
    const std::vector<std::string> args{
        "ffmpeg", "-nostdin",           "-v", "error", "-y", "-i", fixture().root() / "tiny.mov", "-frames:v",
        "1",      "-compression_level", "6",  out};
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!runQuietly(args)) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        total += std::chrono::duration<double>(Clock::now() - start).count();
        fs::remove(out);
    }
    record(state, "FfmpegStartup", total);
}
BENCHMARK(FfmpegStartup)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Copies ------------------------------------------------------------------

void StageAsset(benchmark::State& state) {
    const auto source = plat::machine::Url::fromFileSystemPath("/Users/user/Movies/Big.mov");
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto entry = st::stageAsset(source, st::WallpaperBackground::Kind::video,
                                    st::WallpaperBackground::Scaling::fill, fixture().folderUrl());
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!entry) {
            state.SkipWithError(entry.error().debugDescription().c_str());
            return;
        }
        fs::remove(fixture().folder() / entry->file);
    }
    record(state, "StageAsset", total);
}
BENCHMARK(StageAsset)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): 1 adds an fsync of the copy.
void Cp(benchmark::State& state) {
    const bool synced = state.range(0) != 0;
    const fs::path out = fixture().folder() / "copy.mov";
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!runQuietly({"cp", fixture().big(), out})) {
            state.SkipWithError("cp failed");
            return;
        }
        if (synced) {
            plat::UniqueFd fd(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd || ::fsync(fd.get()) != 0) {
                state.SkipWithError("fsync failed");
                return;
            }
        }
        total += std::chrono::duration<double>(Clock::now() - start).count();
        fs::remove(out);
    }
    record(state, synced ? "CpSync" : "Cp", total);
}
BENCHMARK(Cp)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

double mean(const std::string& name) {
    const auto found = meanSeconds.find(name);
    return found == meanSeconds.end() ? 0 : found->second;
}

void summary() {
    std::printf("\nSummary (wall time means)\n");
    std::printf("ffmpeg start-up on a 16 x 16 one-frame video: %.1f ms\n", mean("FfmpegStartup") * 1e3);
    for (const char* size : {"4096", "1440"}) {
        const double ours = mean(std::string("StageVideoPoster/") + size);
        const double tool = mean(std::string("FfmpegPoster/") + size);
        if (ours == 0 || tool == 0) continue;
        std::printf("poster of a 4K .mov at %s: stageVideoPoster %.1f ms, ffmpeg %.1f ms, ratio %.2fx "
                    "(target <= 1.2x)\n",
                    size, ours * 1e3, tool * 1e3, ours / tool);
    }
    const double stage = mean("StageAsset"), cp = mean("Cp"), cpSync = mean("CpSync");
    if (stage > 0 && cp > 0)
        std::printf("1 GiB copy: stageAsset %.1f ms, cp %.1f ms, ratio %.2fx (target <= 1.1x); "
                    "cp + fsync %.1f ms, ratio %.2fx\n",
                    stage * 1e3, cp * 1e3, stage / cp, cpSync * 1e3, cpSync > 0 ? stage / cpSync : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
