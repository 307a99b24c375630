// The Tahoe still road of a preview: the display resolver stages
// "TahoeLight.heic" (a 6016 x 3384 HEIC without an embedded thumbnail) into
// the staging folder and proves the copy decodes with a 64-pixel thumbnail.
// Beside it, in the same run: a plain file copy plus libvips' own
// vips_thumbnail in-process (the target: our road within 1.2x of that), and
// `cp` plus the `vipsthumbnail -s 64` tool.
//
// Encoding the picture takes a while, so it is kept in the temporary folder
// and reused by later runs (delete it to make it again).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <vips/vips.h>

#include "host-tool/staging/display_resolver.hpp"
#include "host-tool/staging/tahoe_videos.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/machine/machine.hpp"
#include "run_program.hpp"
#include "support/dynamic_desktop_fixture.hpp"
#include "support/tahoe_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = cantovela::staging;
using bench::runQuietly;
using Clock = std::chrono::steady_clock;

// The kept file name at 328 repeats these two sizes and the two numbers passed at 331. If you
// change one without the other, later runs reuse a picture made with the old values.
constexpr int kWidth = 6016, kHeight = 3384;

// One image, photograph-like noise so it is as large and as slow to decode as
// a real still.
plat::Bytes sixKStill() {
    // The picture is kept in the system temporary folder, not under the fixture's root, so the
    // destructor's remove_all leaves it for the next run.
    const fs::path kept = fs::temp_directory_path() / "cantovela-tahoe-still-bench-6016x3384-q60-n8.heic";
    // Any failed read, such as a missing file or one over the size cap, falls through to encoding
    // the picture again.
    if (auto bytes = plat::readFileBytes(kept, plat::kDefaultMaxImageSourceBytes)) return *bytes;
    namespace dd = cantovela::testing::dynamic;
    // An empty result is returned as is, and the Fixture reports it as a missing HEVC encoder.
    plat::Bytes heic = dd::picture(dd::Picture::oneImage, kWidth, kHeight, 60, 8);
    // A failed write is ignored. The run goes on, and the next run simply encodes the picture
    // again.
    if (!heic.empty()) (void)plat::files::writeFileAtomically(kept, std::span<const std::uint8_t>(heic));
    return heic;
}

// Builds a fresh root under /tmp and exports it as MACHINE_ROOT. It writes the still to the path
// that resolve gives for the Tahoe resources, and makes a stage folder for the resolver and a
// scratch folder for the baselines.
class Fixture {
  public:
    Fixture() {
        std::string pattern = "/tmp/tahoe-still-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        ::setenv("MACHINE_ROOT", root_.c_str(), 1);
        const plat::Bytes heic = sixKStill();
        if (heic.empty()) {
            std::fprintf(stderr, "libheif has no HEVC encoder\n");
            std::abort();
        }
        // inputs() passes the same unresolved resources path as tahoeResources, so the resolver is
        // pointed at the still written here.
        auto resources = plat::machine::resolve(st::kTahoeResourcesPath);
        if (!resources || !plat::files::createDirectory(*resources)) std::abort();
        still_ = *resources / std::string(st::kTahoeLightStill);
        if (!plat::files::writeFileAtomically(still_, std::span<const std::uint8_t>(heic))) std::abort();
        folder_ = root_ / "stage";
        scratch_ = root_ / "scratch";
        fs::create_directories(folder_);
        fs::create_directories(scratch_);
    }
    // The fixture is a function-local static, so this runs after main returns, once summary has
    // printed.
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Built anew on each call. StillRoad takes it once, before its loop.
    st::DisplayResolveInputs inputs() const {
        st::DisplayResolveInputs in;
        in.choice = cantovela::testing::tahoeChoice();
        in.directory = plat::machine::Url::fromFileSystemPath(folder_, true);
        in.home = plat::machine::Url::fromFileSystemPath("/Users/user", true);
        in.stageMode = false;
        in.tahoeResources = plat::machine::Url::fromFileSystemPath(std::string(st::kTahoeResourcesPath), true);
        return in;
    }
    // Each iteration starts with both folders empty. Without this, fs::copy_file at 418 would
    // throw on the existing copy, and the resolver would find last iteration's staged file.
    void emptyFolders() const {
        for (const fs::path& f : {folder_, scratch_})
            for (const auto& entry : fs::directory_iterator(f))
                fs::remove(entry.path());
    }
    const fs::path& still() const { return still_; }
    const fs::path& scratch() const { return scratch_; }

  private:
    fs::path root_, still_, folder_, scratch_;
};

// Built on first call. main calls it before any benchmark, so the temporary root and any encoding
// stay outside every timed span.
Fixture& fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, double> means;

// Mean wall seconds of the timed part of one iteration.
void record(benchmark::State& state, const std::string& key, double seconds) {
    // A benchmark skipped before its first iteration leaves no entry. summary then reads 0 for it
    // through operator[].
    if (state.iterations() > 0) means[key] = seconds / static_cast<double>(state.iterations());
}

// Only resolveDisplayBackground is timed; emptying the folders stays outside the clock.
void StillRoad(benchmark::State& state) {
    const auto inputs = fixture().inputs();
    double total = 0;
    for (auto _ : state) {
        fixture().emptyFolders();
        const auto start = Clock::now();
        auto staged = st::resolveDisplayBackground(inputs);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        // Fails both on an error result and on a result whose value tests false.
        if (!staged || !*staged) {
            state.SkipWithError("the still road failed");
            return;
        }
    }
    record(state, "StillRoad", total);
}
BENCHMARK(StillRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void CopyPlusVipsThumbnail(benchmark::State& state) {
    const fs::path copy = fixture().scratch() / "still.heic";
    double total = 0;
    for (auto _ : state) {
        fixture().emptyFolders();
        const auto start = Clock::now();
        fs::copy_file(fixture().still(), copy);
        VipsImage* thumb = nullptr;
        // 64 is the target width, and the nullptr ends libvips' optional-argument list.
        if (vips_thumbnail(copy.c_str(), &thumb, 64, nullptr) != 0) {
            state.SkipWithError("vips_thumbnail failed");
            return;
        }
        // Pixels, not just a header.
        void* pixels = vips_image_write_to_memory(thumb, nullptr);
        // The buffer is freed and the image unreffed inside the timed span, so the cleanup counts
        // toward the baseline, just as the road's own work does.
        g_free(pixels);
        g_object_unref(thumb);
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    record(state, "CopyPlusVipsThumbnail", total);
}
BENCHMARK(CopyPlusVipsThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void CpPlusVipsthumbnailTool(benchmark::State& state) {
    const std::string copy = (fixture().scratch() / "still.heic").string();
    const std::string out = (fixture().scratch() / "thumb.png").string();
    double total = 0;
    for (auto _ : state) {
        fixture().emptyFolders();
        const auto start = Clock::now();
        // Both child processes are timed, process start-up included. vipsthumbnail does not run if
        // cp fails.
        if (!runQuietly({"cp", fixture().still().string(), copy}) ||
            !runQuietly({"vipsthumbnail", copy, "-s", "64", "-o", out})) {
            state.SkipWithError("cp or vipsthumbnail failed");
            return;
        }
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    record(state, "CpPlusVipsthumbnailTool", total);
}
BENCHMARK(CpPlusVipsthumbnailTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void summary() {
    // operator[] yields 0 for a skipped benchmark. Only ours and base gate the line, so the tool
    // figure can print as 0.0.
    const double ours = means["StillRoad"], base = means["CopyPlusVipsThumbnail"],
                 tool = means["CpPlusVipsthumbnailTool"];
    if (ours > 0 && base > 0)
        std::printf("Tahoe still road %.1f ms; copy + vips_thumbnail %.1f ms, ratio %.2fx (target <= 1.2x); "
                    "cp + vipsthumbnail -s 64 %.1f ms\n",
                    ours * 1e3, base * 1e3, ours / base, tool * 1e3);
}

} // namespace

int main(int argc, char** argv) {
    // libvips must be started before any vips_thumbnail call. A nonzero return means it could not
    // start.
    if (VIPS_INIT(argv[0]) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Runs the setup before the benchmarks, so the first timed iteration does not pay for it.
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
