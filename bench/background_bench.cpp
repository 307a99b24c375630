// The background's read side.
//
// Posters: WallpaperPosterImage::load of a 6000 x 4000 JPEG and HEIC (made
// here with libvips from a textured picture) at 2880 and 4096 pixels, every
// iteration a fresh decode (the previous poster is released, so the cache
// misses), beside `vipsthumbnail` on the same file at the same size as a
// child process (output in the vips format, which costs next to nothing), in
// wall time. VipsThumbnailStartup is the tool on a 1 x 1 PNG: its start-up,
// subtracted from the tool's figures in the summary. PosterCacheHit is a
// load whose poster is still shown elsewhere.
//
// Manifest re-read: one reload of an unchanged entry as the background layer
// does it every second (read and decode the manifest, find the display's
// entry, resolve its file, take a lease, read the global appearance, look up
// the light/dark index in the open image source), for a one-display manifest
// and one of 64 KiB, beside reading and parsing the same file with plain
// nlohmann-json.
//
// A changed manifest is decoded afresh; an unchanged one was decoded on an
// earlier read (ManifestDecode is the decode alone).
//
// Layer reload: WallpaperBackgroundLayer::reload as update(now:) runs it once
// a second, with the shown image entry unchanged, beside an entry naming a
// 200 MiB file that is not an image (sparse), after the first read found no
// picture in it: at most 2x.
//
// The summary after the run prints the ratios against their targets.

#include "run_program.hpp"
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "common/background/wallpaper_asset_lease.hpp"
#include "common/background/wallpaper_background.hpp"
#include "common/background/wallpaper_poster_image.hpp"
#include "extension/background/wallpaper_background_layer.hpp"
#include "platform/graphics/png.hpp"
#include "platform/plist/plist.hpp"
#include "support/heif_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bg = cantovela::background;

constexpr const char* DISPLAY_KEY = "37D8832A-2D66-02CA-B9F7-8F30A301B230";

// Mean wall time per iteration of each benchmark, for the summary.
std::mutex resultsMutex;
std::map<std::string, double> meanSeconds;

void record(benchmark::State& state, const std::string& key, double seconds) {
    if (state.iterations() == 0) return;
    std::lock_guard lock(resultsMutex);
    meanSeconds[key] = seconds / static_cast<double>(state.iterations());
}

void saveVips(VipsImage* image, const fs::path& path, bool heic) {
    const int failed = heic ? vips_heifsave(image, path.c_str(), "Q", 80, "compression",
                                            VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr)
                            : vips_jpegsave(image, path.c_str(), "Q", 90, nullptr);
    if (failed) {
        std::fprintf(stderr, "saving %s failed: %s\n", path.c_str(), vips_error_buffer());
        std::abort();
    }
}

// The machine root with the background folder and the files, made once.
class Fixture {
  public:
    Fixture() {
        std::string pattern = "/tmp/background-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        ::setenv("MACHINE_ROOT", root_.c_str(), 1);
        auto url = bg::WallpaperBackground::directory();
        if (!url) std::abort();
        directoryUrl_ = *url;
        directory_ = *url->fileSystemPath();
        fs::create_directories(directory_);
        fs::create_directories(root_ / "out");

        if (vips_init("background_bench")) std::abort();
        // A textured 6000 x 4000 picture: colour gradients under noise.
        VipsImage *x = nullptr, *y = nullptr, *noise = nullptr;
        vips_xyz(&x, 6000, 4000, nullptr);
        vips_extract_band(x, &y, 1, nullptr);
        VipsImage* xb = nullptr;
        vips_extract_band(x, &xb, 0, nullptr);
        vips_gaussnoise(&noise, 6000, 4000, "sigma", 40.0, "mean", 128.0, nullptr);
        VipsImage *r = nullptr, *g = nullptr, *b = nullptr, *rgb = nullptr, *u8 = nullptr;
        vips_linear1(xb, &r, 255.0 / 6000, 0, nullptr);
        vips_linear1(y, &g, 255.0 / 4000, 0, nullptr);
        VipsImage* parts[] = {r, g, noise};
        vips_bandjoin(parts, &b, 3, nullptr);
        vips_cast(b, &u8, VIPS_FORMAT_UCHAR, nullptr);
        vips_copy(u8, &rgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
        saveVips(rgb, directory_ / "photo.jpg", false);
        saveVips(rgb, directory_ / "photo.heic", true);
        for (VipsImage* image : {x, y, xb, noise, r, g, b, u8, rgb})
            g_object_unref(image);

        // The 1 x 1 PNG for the tool's start-up.
        std::vector<std::uint8_t> pixel = {10, 20, 30, 255};
        auto tiny = plat::Image::make(1, 1, plat::PixelFormat::rgba8Premultiplied, pixel).value();
        auto png = plat::pngData(*tiny).value();
        std::ofstream(root_ / "tiny.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

        // The light/dark image of the manifest entries.
        const cantovela::testing::HeifImage images[] = {{64, 48, 240, 240, 240}, {64, 48, 20, 20, 20}};
        auto heic = cantovela::testing::heifFile(heif_compression_HEVC, images, dynamicXmp());
        std::ofstream(directory_ / "dynamic.heic", std::ios::binary)
            .write(reinterpret_cast<const char*>(heic.data()), static_cast<std::streamsize>(heic.size()));

        smallManifest_ = manifestOf(0);
        largeManifest_ = manifestOf(64 * 1024);
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    const fs::path& root() const { return root_; }
    const fs::path& directory() const { return directory_; }
    const plat::machine::Url& directoryUrl() const { return directoryUrl_; }
    const std::string& manifest(bool large) const { return large ? largeManifest_ : smallManifest_; }

  private:
    static std::string dynamicXmp() {
        plat::plist::Dictionary d;
        d.set("l", plat::plist::Value(0));
        d.set("d", plat::plist::Value(1));
        const std::string apr = plat::base64Encode(
            plat::plist::write(plat::plist::Value(d), plat::plist::Format::binary).value());
        return std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                           "<rdf:Description rdf:about=\"\" xmlns:apple_desktop=\"") +
               std::string(cantovela::testing::kDesktopXmpNamespace) + "\" apple_desktop:apr=\"" + apr +
               "\"/></rdf:RDF></x:xmpmeta>";
    }

    // A manifest whose display entry names dynamic.heic, padded with other
    // displays' entries to about minBytes (under 64 KiB).
    static std::string manifestOf(std::size_t minBytes) {
        bg::WallpaperBackgroundManifest m;
        m.revision = 18'446'744'073'709'551'000ull;
        bg::WallpaperBackground entry;
        entry.file = "dynamic.heic";
        entry.scaling = bg::WallpaperBackground::Scaling::fill;
        entry.dynamicAppearance = true;
        entry.appearance = bg::WallpaperBackground::Appearance::automatic;
        m.displays.emplace(DISPLAY_KEY, entry);
        m.sourceIdentities = std::map<std::string, std::string>{{DISPLAY_KEY, std::string(64, 'c')}};
        for (int i = 0; minBytes > 0 && m.encode().value().size() + 400 < minBytes; ++i) {
            char key[40];
            std::snprintf(key, sizeof key, "%08X-0000-4000-8000-%012d", i, i);
            bg::WallpaperBackground other = entry;
            other.file = std::string(64, 'a' + i % 6) + ".heic";
            m.displays.emplace(key, other);
            m.sourceIdentities->emplace(key, std::string(64, 'd'));
        }
        return m.encode().value();
    }

    fs::path root_;
    fs::path directory_;
    plat::machine::Url directoryUrl_;
    std::string smallManifest_;
    std::string largeManifest_;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

using bench::runQuietly;

using Clock = std::chrono::steady_clock;

// ---- Posters -----------------------------------------------------------------

void PosterLoad(benchmark::State& state, const char* file) {
    const double size = static_cast<double>(state.range(0));
    const auto url = plat::machine::Url::fromFileSystemPath(fixture().directory() / file);
    auto lease = bg::WallpaperAssetLease::make(url);
    auto source = lease ? lease->imageSource() : plat::Result<bg::LeasedImageSource>(plat::Error("bench", 1));
    if (!source) {
        state.SkipWithError("the file cannot be leased or opened");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        plat::ImageRef poster = bg::WallpaperPosterImage::load(*source, 0, url, size);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!poster) {
            state.SkipWithError("no poster");
            return;
        }
        benchmark::DoNotOptimize(poster);
    }
    record(state, std::string("PosterLoad/") + file + "/" + std::to_string(state.range(0)), total);
}
BENCHMARK_CAPTURE(PosterLoad, jpeg, "photo.jpg")
    ->Arg(2880)
    ->Arg(4096)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(PosterLoad, heic, "photo.heic")
    ->Arg(2880)
    ->Arg(4096)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Lease, read through the descriptor and source creation, then the load: what
// a reload with a new file costs in all.
void PosterFromFile(benchmark::State& state, const char* file) {
    const double size = static_cast<double>(state.range(0));
    const auto url = plat::machine::Url::fromFileSystemPath(fixture().directory() / file);
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto lease = bg::WallpaperAssetLease::make(url);
        auto source = lease->imageSource();
        plat::ImageRef poster = bg::WallpaperPosterImage::load(*source, 0, url, size);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(poster);
    }
    record(state, std::string("PosterFromFile/") + file, total);
}
BENCHMARK_CAPTURE(PosterFromFile, jpeg, "photo.jpg")
    ->Arg(2880)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(PosterFromFile, heic, "photo.heic")
    ->Arg(2880)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void VipsThumbnail(benchmark::State& state, const char* file) {
    const std::string size = std::to_string(state.range(0));
    const std::string input = (fixture().directory() / file).string();
    const std::string output = (fixture().root() / "out" / "thumb.v").string();
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = runQuietly({"vipsthumbnail", input, "--size", size, "-o", output});
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("vipsthumbnail failed");
            return;
        }
    }
    record(state, std::string("VipsThumbnail/") + file + "/" + size, total);
}
BENCHMARK_CAPTURE(VipsThumbnail, jpeg, "photo.jpg")
    ->Arg(2880)
    ->Arg(4096)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(VipsThumbnail, heic, "photo.heic")
    ->Arg(2880)
    ->Arg(4096)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void VipsThumbnailStartup(benchmark::State& state) {
    const std::string input = (fixture().root() / "tiny.png").string();
    const std::string output = (fixture().root() / "out" / "tiny.v").string();
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = runQuietly({"vipsthumbnail", input, "--size", "1", "-o", output});
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("vipsthumbnail failed");
            return;
        }
    }
    record(state, "VipsThumbnailStartup", total);
}
BENCHMARK(VipsThumbnailStartup)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A poster still shown elsewhere: the cache finds it.
void PosterCacheHit(benchmark::State& state) {
    const auto url = plat::machine::Url::fromFileSystemPath(fixture().directory() / "photo.jpg");
    auto lease = bg::WallpaperAssetLease::make(url);
    auto source = lease->imageSource();
    plat::ImageRef shown = bg::WallpaperPosterImage::load(*source, 0, url, 2880);
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        plat::ImageRef poster = bg::WallpaperPosterImage::load(*source, 0, url, 2880);
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (poster != shown) {
            state.SkipWithError("the cache missed");
            return;
        }
    }
    record(state, "PosterCacheHit", total);
}
BENCHMARK(PosterCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Manifest re-read --------------------------------------------------------

void writeManifest(bool large) {
    std::ofstream(fixture().directory() / "manifest.json", std::ios::binary | std::ios::trunc)
        << fixture().manifest(large);
}

// One reload of the unchanged entry, from the state the layer keeps.
void ManifestReread(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    writeManifest(large);
    const plat::machine::Url& directory = fixture().directoryUrl();
    // What the layer holds while it shows the entry.
    auto manifest = bg::readManifest(directory);
    const bg::WallpaperBackground shown = manifest->displays.at(DISPLAY_KEY);
    const plat::machine::Url shownUrl = *shown.resolvedURL(directory);
    auto shownLease = bg::WallpaperAssetLease::make(shownUrl);
    auto shownSource = shownLease->imageSource();
    const std::size_t shownIndex =
        bg::WallpaperBackground::appearanceImageIndex(*shownSource->source, bg::globalLightAppearance());
    state.counters["bytes"] = static_cast<double>(fixture().manifest(large).size());

    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto m = bg::readManifest(directory);
        const auto found = m->displays.find(DISPLAY_KEY);
        auto url = found->second.resolvedURL(directory);
        auto lease = bg::WallpaperAssetLease::make(*url);
        const bool light = bg::globalLightAppearance();
        const std::size_t index = shownSource->appearanceImageIndex(light);
        const bool unchanged = found->second == shown && *url == shownUrl && index == shownIndex;
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!lease || !unchanged) {
            state.SkipWithError("the entry did not read back unchanged");
            return;
        }
        benchmark::DoNotOptimize(m->revision);
    }
    record(state, std::string("ManifestReread/") + (large ? "1" : "0"), total);
}
BENCHMARK(ManifestReread)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each step of the re-read alone (one-display manifest): 0 read and decode,
// 1 resolve, 2 lease, 3 global appearance, 4 light/dark index look-up on
// the leased source (its XMP text read once), 5 the same from the XMP each
// time.
void ManifestRereadStep(benchmark::State& state) {
    writeManifest(false);
    const plat::machine::Url& directory = fixture().directoryUrl();
    const auto manifest = bg::readManifest(directory);
    const bg::WallpaperBackground shown = manifest->displays.at(DISPLAY_KEY);
    const plat::machine::Url url = *shown.resolvedURL(directory);
    auto source = bg::WallpaperAssetLease::make(url)->imageSource();
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            benchmark::DoNotOptimize(bg::readManifest(directory));
            break;
        case 1:
            benchmark::DoNotOptimize(shown.resolvedURL(directory));
            break;
        case 2:
            benchmark::DoNotOptimize(bg::WallpaperAssetLease::make(url));
            break;
        case 3:
            benchmark::DoNotOptimize(bg::globalLightAppearance());
            break;
        case 4:
            benchmark::DoNotOptimize(source->appearanceImageIndex(true));
            break;
        default:
            benchmark::DoNotOptimize(bg::WallpaperBackground::appearanceImageIndex(*source->source, true));
        }
    }
}
BENCHMARK(ManifestRereadStep)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// Decoding a manifest text that was not read before.
void ManifestDecode(benchmark::State& state) {
    const std::string& text = fixture().manifest(state.range(0) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(bg::WallpaperBackgroundManifest::decode(text));
}
BENCHMARK(ManifestDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same file read and parsed with plain nlohmann-json.
void ManifestPlainJson(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    writeManifest(large);
    const fs::path path = fixture().directory() / "manifest.json";
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = nlohmann::json::parse(text.str());
        total += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(parsed);
    }
    record(state, std::string("ManifestPlainJson/") + (large ? "1" : "0"), total);
}
BENCHMARK(ManifestPlainJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Layer reload ------------------------------------------------------------

void LayerReload(benchmark::State& state) {
    const bool unusable = state.range(0) != 0;
    const fs::path file = fixture().directory() / "unusable.bin";
    if (unusable && !fs::exists(file)) {
        std::ofstream(file, std::ios::binary).flush();
        fs::resize_file(file, std::uintmax_t{200} << 20);
    }
    bg::WallpaperBackgroundManifest m;
    m.revision = 7;
    bg::WallpaperBackground entry;
    entry.file = "photo.jpg";
    entry.scaling = bg::WallpaperBackground::Scaling::fill;
    m.displays.emplace(DISPLAY_KEY, entry);
    if (unusable) {
        m.revision = 8;
        entry.file = "unusable.bin";
        m.displays[DISPLAY_KEY] = entry;
    }
    bg::WallpaperBackgroundSources sources;
    sources.resolveDisplayKey = [](std::uint32_t) { return std::optional<std::string>(DISPLAY_KEY); };
    sources.isLightAppearance = [] { return true; };
    sources.reduceMotion = [] { return true; };
    bg::WallpaperBackgroundLayer layer(fixture().directoryUrl(), 1, false, sources);
    layer.layer()->setFrame(plat::Rect(0, 0, 640, 360));
    layer.layer()->setContentsScale(1);

    // Shown: the photo. Then the entry as benchmarked, read once.
    bg::WallpaperBackgroundManifest shown = m;
    shown.revision = 7;
    shown.displays[DISPLAY_KEY].file = "photo.jpg";
    std::ofstream(fixture().directory() / "manifest.json", std::ios::binary | std::ios::trunc)
        << shown.encode().value();
    layer.reload();
    if (layer.appliedManifestRevision() != 7) {
        state.SkipWithError("the photo was not shown");
        return;
    }
    std::ofstream(fixture().directory() / "manifest.json", std::ios::binary | std::ios::trunc)
        << m.encode().value();
    layer.reload();

    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        layer.reload();
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (layer.appliedManifestRevision() != 7 || layer.source()->file != "photo.jpg") {
            state.SkipWithError("the shown entry changed");
            return;
        }
    }
    record(state, std::string("LayerReload/") + (unusable ? "1" : "0"), total);
}
BENCHMARK(LayerReload)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

double mean(const std::string& name) {
    const auto found = meanSeconds.find(name);
    return found == meanSeconds.end() ? 0 : found->second;
}

void summary() {
    const double startup = mean("VipsThumbnailStartup");
    std::printf("\nSummary (wall time means)\n");
    std::printf("vipsthumbnail start-up on a 1 x 1 PNG: %.1f ms\n", startup * 1e3);
    for (const char* kind : {"photo.jpg", "photo.heic"})
        for (const char* size : {"2880", "4096"}) {
            const double ours = mean(std::string("PosterLoad/") + kind + "/" + size);
            const double tool = mean(std::string("VipsThumbnail/") + kind + "/" + size);
            if (ours == 0 || tool == 0) continue;
            const double net = tool - startup;
            std::printf("poster %s %s: load %.1f ms, vipsthumbnail %.1f ms - start-up = %.1f ms, ratio %.2fx "
                        "(target <= 1.5x)\n",
                        kind, size, ours * 1e3, tool * 1e3, net * 1e3, ours / net);
        }
    const double hit = mean("PosterCacheHit");
    const double decode = mean("PosterLoad/photo.jpg/2880");
    if (hit > 0 && decode > 0)
        std::printf("cache hit %.2f us = %.4f %% of a 2880 JPEG decode (target < 1 %%)\n", hit * 1e6,
                    100 * hit / decode);
    for (const char* arg : {"0", "1"}) {
        const double reread = mean(std::string("ManifestReread/") + arg);
        const double plain = mean(std::string("ManifestPlainJson/") + arg);
        if (reread == 0 || plain == 0) continue;
        std::printf("manifest re-read (%s): %.1f us, plain nlohmann read+parse %.1f us, ratio %.2fx "
                    "(target <= 3x and < 1 ms)\n",
                    arg[0] == '0' ? "one display" : "64 KiB", reread * 1e6, plain * 1e6, reread / plain);
    }
    const double unchanged = mean("LayerReload/0");
    const double unusable = mean("LayerReload/1");
    if (unchanged > 0 && unusable > 0)
        std::printf("layer reload naming a 200 MiB file that is not an image: %.1f us, with nothing changed "
                    "%.1f us, ratio %.2fx (target <= 2x)\n",
                    unusable * 1e6, unchanged * 1e6, unusable / unchanged);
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
