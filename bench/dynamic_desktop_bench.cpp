// Vetting a dynamic desktop: resolveDynamicDesktop on a 6K (6016 x 3384)
// two-image light/dark HEIC, which reads the descriptor, the HEIC's image
// count and image 0's XMP and decodes no pixels, beside one full decode of
// image 0 of the same file, in the same run. The target: vetting under 5% of
// the decode. The steps of the vetting are measured on their own too: the
// bounded read of the file, the image source made from its bytes (format
// check and header), and the count and XMP of a made source.
//
// The two images carry pseudo-random noise, so the file is as large as a
// photograph's (several MiB) and as slow to decode. Encoding them takes a
// while, so the file is kept in the temporary folder and reused by later
// runs (delete it to make it again).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host-tool/staging/dynamic_desktops.hpp"
#include "platform/core/file_io.hpp"
#include "platform/graphics/image_source.hpp"
#include "support/dynamic_desktop_fixture.hpp"

namespace {

namespace dd = cantovela::testing::dynamic;
namespace fs = std::filesystem;

constexpr int kWidth = 6016, kHeight = 3384;
constexpr int kQuality = 60;
constexpr std::uint8_t kNoise = 8;

// The picture, made once and kept.
plat::Bytes sixKPicture() {
    const fs::path kept = fs::temp_directory_path() / "cantovela-dynamic-bench-6016x3384-q60-n8.heic";
    if (auto bytes = plat::readFileBytes(kept, plat::kDefaultMaxImageSourceBytes)) return *bytes;
    plat::Bytes heic = dd::picture(dd::Picture::lightDark, kWidth, kHeight, kQuality, kNoise);
    if (!heic.empty()) (void)plat::files::writeFileAtomically(kept, std::span<const std::uint8_t>(heic));
    return heic;
}

// A machine root in /tmp holding the descriptor and the picture, named by
// MACHINE_ROOT for the whole run.
class Machine {
  public:
    Machine() {
        std::string pattern = "/tmp/dynamic-desktop-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        ::setenv("MACHINE_ROOT", root_.c_str(), 1);
        const plat::Bytes heic = sixKPicture();
        if (heic.empty()) {
            std::fprintf(stderr, "libheif has no HEVC encoder\n");
            std::abort();
        }
        auto descriptor = dd::installDescriptor("Sonoma", dd::descriptor("Sonoma"));
        auto picture = dd::installPicture("Sonoma", heic);
        if (!descriptor || !picture) std::abort();
        picture_ = *picture;
        bytes_ = heic.size();
    }
    ~Machine() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& picture() const { return picture_; }
    std::size_t bytes() const { return bytes_; }

  private:
    fs::path root_;
    fs::path picture_;
    std::size_t bytes_ = 0;
};

Machine& machine() {
    static Machine m;
    return m;
}

void BM_VetDynamicDesktop(benchmark::State& state) {
    machine();
    const auto choice = dd::choice("Sonoma");
    const auto home = dd::homeURL();
    const auto folder = dd::desktopPicturesURL();
    for (auto _ : state) {
        auto found = cantovela::staging::resolveDynamicDesktop(choice, home, folder);
        if (!found) {
            state.SkipWithError(found.error().debugDescription().c_str());
            return;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["file_bytes"] = static_cast<double>(machine().bytes());
}
BENCHMARK(BM_VetDynamicDesktop)->Unit(benchmark::kMillisecond);

// One full decode of image 0, the file read included.
void BM_FullDecode(benchmark::State& state) {
    const fs::path path = machine().picture();
    for (auto _ : state) {
        auto source = plat::ImageSource::createWithFile(path);
        if (!source) {
            state.SkipWithError(source.error().debugDescription().c_str());
            return;
        }
        auto image = (*source)->createImage(0);
        if (!image) {
            state.SkipWithError(image.error().debugDescription().c_str());
            return;
        }
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_FullDecode)->Unit(benchmark::kMillisecond);

// The steps of the vetting.
void BM_ReadPicture(benchmark::State& state) {
    const fs::path path = machine().picture();
    for (auto _ : state) {
        auto bytes = plat::readFileBytes(path, cantovela::staging::kMaxDynamicPictureBytes);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadPicture)->Unit(benchmark::kMillisecond);

void BM_MakeSource(benchmark::State& state) {
    auto bytes = plat::readFileBytes(machine().picture(), cantovela::staging::kMaxDynamicPictureBytes);
    if (!bytes) std::abort();
    for (auto _ : state) {
        auto source = plat::ImageSource::createWithData(std::span<const std::uint8_t>(*bytes));
        benchmark::DoNotOptimize(source);
    }
}
BENCHMARK(BM_MakeSource)->Unit(benchmark::kMillisecond);

void BM_CountAndXmp(benchmark::State& state) {
    auto bytes = plat::readFileBytes(machine().picture(), cantovela::staging::kMaxDynamicPictureBytes);
    if (!bytes) std::abort();
    auto source = plat::ImageSource::createWithData(std::move(*bytes));
    if (!source) std::abort();
    for (auto _ : state) {
        const bool lightDark =
            cantovela::staging::isLightDarkPicture((*source)->count(), (*source)->metadata(0));
        benchmark::DoNotOptimize(lightDark);
    }
}
BENCHMARK(BM_CountAndXmp)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
