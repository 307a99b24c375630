// The cached-render lookup in a folder of 20,000 entries (19,999 other
// renders' names and one matching 2880 x 1800 32-bit render), beside a plain
// listing of the same folder with readdir and with
// std::filesystem::directory_iterator, in the same run. RenderOnly is the
// lookup in a folder holding just the render: the share of reading and
// checking the one file; ThumbnailFromMemory is that check without the read
// (and with one copy of the bytes).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "host-tool/staging/cached_image_render.hpp"
#include "platform/core/encoding.hpp"
#include "platform/graphics/image_source.hpp"
#include "support/bmp_writer.hpp"

namespace {

namespace fs = std::filesystem;
using cantovela::staging::cachedImageRender;
using cantovela::staging::cachedRenderPrefix;
using cantovela::staging::Url;

constexpr int kEntries = 20'000;
constexpr int kWidth = 2880, kHeight = 1800;
const Url kPicture = Url::fromFileSystemPath("/Users/me/Pictures/Beach.heic");

class Folders {
  public:
    Folders() {
        std::string pattern = "/tmp/cached-render-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        fs::create_directories(full());
        fs::create_directories(single());
        const auto bmp =
            cantovela::testing::solidBmp(kWidth, kHeight, {30, 60, 90, 255}, {.bitsPerPixel = 32});
        const std::string name = cachedRenderPrefix(kPicture, kWidth, kHeight) + "00112233445566ff.bmp";
        for (const fs::path& folder : {full(), single()}) {
            std::ofstream out(folder / name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
        }
        // Other pictures' renders, as empty files: listing never reads them.
        for (int i = 1; i < kEntries; ++i) {
            const Url other =
                Url::fromFileSystemPath("/Users/me/Pictures/other-" + std::to_string(i) + ".jpg");
            const std::string otherName = cachedRenderPrefix(other, kWidth, kHeight) + "0123456789abcdef.bmp";
            const int fd = ::open((full() / otherName).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            ::close(fd);
        }
    }
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path full() const { return root_ / "full"; }
    fs::path single() const { return root_ / "single"; }

  private:
    fs::path root_;
};

const Folders& folders() {
    static Folders f;
    return f;
}

void BM_CachedImageRender(benchmark::State& state) {
    const Url folder = Url::fromFileSystemPath(folders().full(), true);
    for (auto _ : state) {
        auto found = cachedImageRender(folder, kPicture, kWidth, kHeight);
        if (!found) state.SkipWithError("render not found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_CachedImageRender)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderOnly(benchmark::State& state) {
    const Url folder = Url::fromFileSystemPath(folders().single(), true);
    for (auto _ : state) {
        auto found = cachedImageRender(folder, kPicture, kWidth, kHeight);
        if (!found) state.SkipWithError("render not found");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The render's check alone, its bytes already in memory: the bitmap
// source, its properties and the 64-pixel thumbnail.
void BM_ThumbnailFromMemory(benchmark::State& state) {
    const auto bmp = cantovela::testing::solidBmp(kWidth, kHeight, {30, 60, 90, 255}, {.bitsPerPixel = 32});
    for (auto _ : state) {
        auto source = plat::ImageSource::createWithData(std::span<const std::uint8_t>(bmp));
        if (!source) state.SkipWithError("not a bitmap");
        auto thumbnail = (*source)->createThumbnail(0, {.maxPixelSize = 64});
        if (!thumbnail) state.SkipWithError("no thumbnail");
        benchmark::DoNotOptimize(thumbnail);
    }
}
BENCHMARK(BM_ThumbnailFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Readdir(benchmark::State& state) {
    for (auto _ : state) {
        DIR* dir = ::opendir(folders().full().c_str());
        if (!dir) std::abort();
        std::size_t names = 0;
        while (const dirent* entry = ::readdir(dir))
            names += entry->d_name[0] != '.';
        ::closedir(dir);
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_Readdir)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectoryIterator(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t names = 0;
        for (const auto& entry : fs::directory_iterator(folders().full()))
            names += !entry.path().filename().empty();
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_DirectoryIterator)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The folders are made before anything is timed.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)folders();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
