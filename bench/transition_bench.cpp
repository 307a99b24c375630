// The transition overlay on a real X server (Xvfb): two 1920 x 1080 displays
// at scale 1, each showing its own 6000 x 4000 HEIC with photograph-like
// grain (libheif, HEVC).
//
// OverlayCold: the overlay's creation until the window server lists both
// windows on screen, the poster cache empty (the previous overlay finished
// and released its posters, so both are decoded again). OverlayCached: the
// same with both posters still shown elsewhere (the cache finds them).
// "Creation returns" adds the 0.1 s settling time the overlay always waits;
// "from the last window made" is the on-screen wait alone (the part the
// 0.6 s bound covers), without the poster decodes before it.
// VipsThumbnail: one `vipsthumbnail` run making both thumbnails at 1920
// pixels (output in the vips format, which costs next to nothing), as a
// child process.
//
// All in wall time. The summary after the run prints the cold figure against
// 1.5 x vipsthumbnail + 50 ms and against the 0.6 s bound of the wait.

#include "run_program.hpp"
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "common/background/wallpaper_poster_image.hpp"
#include "host-tool/commands/wallpaper_transition.hpp"
#include "platform/files/files.hpp"
#include "platform/ui/x11.hpp"
#include "support/forwarding_ui.hpp"
#include "support/heif_fixture.hpp"
#include "support/machine_root.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
namespace bg = cantovela::background;
using cantovela::host_tool::WallpaperTransition;
using Clock = std::chrono::steady_clock;

constexpr int kPosterWidth = 6000, kPosterHeight = 4000;
const std::array<std::string, 2> kPosters{"poster-a.heic", "poster-b.heic"};

// Forwards to the X11 interface and notes when a listing first shows every
// window it made on screen.
class TimedInterface final : public cantovela::testing::ForwardingUserInterface {
  public:
    using ForwardingUserInterface::ForwardingUserInterface;

    std::unique_ptr<plat::ui::Window> makeWindow(const plat::ui::WindowSettings& settings) override {
        auto window = ForwardingUserInterface::makeWindow(settings);
        if (window) made_.insert(window->windowNumber());
        lastMade_ = Clock::now();
        return window;
    }
    std::vector<plat::ui::WindowInfo> windowList() override {
        auto listing = ForwardingUserInterface::windowList();
        if (!allOnScreen_ && !made_.empty()) {
            std::size_t shown = 0;
            for (const auto& info : listing)
                if (made_.contains(info.number) && info.onScreen && info.bounds.size.width > 0 &&
                    info.bounds.size.height > 0)
                    ++shown;
            if (shown == made_.size()) allOnScreen_ = Clock::now();
        }
        return listing;
    }
    void reset() {
        made_.clear();
        allOnScreen_.reset();
        lastMade_.reset();
    }
    std::size_t made() const { return made_.size(); }
    const std::optional<Clock::time_point>& allOnScreen() const { return allOnScreen_; }
    const std::optional<Clock::time_point>& lastMade() const { return lastMade_; }

  private:
    std::set<std::uint64_t> made_;
    std::optional<Clock::time_point> allOnScreen_;
    std::optional<Clock::time_point> lastMade_;
};

struct Setup {
    std::unique_ptr<cantovela::testing::Xvfb> xvfb;
    std::unique_ptr<cantovela::testing::TestMachine> machine;
    std::unique_ptr<plat::ui::X11UserInterface> x11;
    std::unique_ptr<TimedInterface> ui;
    plat::machine::Url directory;
    std::set<std::string> keys;
};
std::unique_ptr<Setup> setup;

std::mutex resultsMutex;
std::map<std::string, double> meanSeconds;

void record(benchmark::State& state, const std::string& key, double seconds) {
    if (state.iterations() == 0) return;
    std::lock_guard lock(resultsMutex);
    meanSeconds[key] = seconds / static_cast<double>(state.iterations());
}

std::size_t decodes() {
    return bg::WallpaperPosterImage::Cache::shared().decodeCountForTesting();
}

// One overlay, timed until both windows are listed on screen; false when
// that never happened. Finished and released after the clock.
struct Times {
    double onScreen = 0; // from the start
    double returned = 0; // from the start
    double shown = 0;    // from the last window made to on screen
};

bool showOnce(Times& times) {
    setup->ui->reset();
    const auto start = Clock::now();
    auto overlay = std::make_unique<WallpaperTransition>(setup->keys, setup->directory, *setup->ui);
    const auto returned = Clock::now();
    const bool ok = overlay->windows().size() == 2 && setup->ui->allOnScreen().has_value();
    if (ok) {
        times.onScreen += std::chrono::duration<double>(*setup->ui->allOnScreen() - start).count();
        times.returned += std::chrono::duration<double>(returned - start).count();
        times.shown +=
            std::chrono::duration<double>(*setup->ui->allOnScreen() - *setup->ui->lastMade()).count();
    }
    overlay->finish();
    return ok;
}

// Shows the overlay once per iteration and records its times under
// `name`, `name`Return and `name`Shown, with the decodes it made.
void showRepeatedly(benchmark::State& state, const std::string& name) {
    Times times;
    std::size_t decoded = 0;
    for (auto _ : state) {
        const std::size_t before = decodes();
        if (!showOnce(times)) {
            state.SkipWithError("the overlay was not on screen");
            return;
        }
        decoded += decodes() - before;
    }
    state.counters["decodes"] = static_cast<double>(decoded) / static_cast<double>(state.iterations());
    record(state, name, times.onScreen);
    record(state, name + "Return", times.returned);
    record(state, name + "Shown", times.shown);
}

void OverlayCold(benchmark::State& state) {
    showRepeatedly(state, "cold");
}
BENCHMARK(OverlayCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void OverlayCached(benchmark::State& state) {
    // Both posters shown elsewhere meanwhile.
    const auto manifest = bg::readManifest(setup->directory);
    std::vector<WallpaperTransition::Poster> held;
    if (manifest)
        for (const auto& [key, entry] : manifest->displays)
            if (auto poster = WallpaperTransition::posterImage(entry, setup->directory, true,
                                                               plat::Size(1920, 1080), 1))
                held.push_back(*poster);
    if (held.size() != 2) {
        state.SkipWithError("no posters");
        return;
    }
    showRepeatedly(state, "cached");
}
BENCHMARK(OverlayCached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void VipsThumbnail(benchmark::State& state) {
    const fs::path folder = *setup->directory.fileSystemPath();
    const fs::path out = setup->machine->path() / "thumbnails";
    fs::create_directories(out);
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool ok = bench::runQuietly({"vipsthumbnail", (folder / kPosters[0]).string(),
                                           (folder / kPosters[1]).string(), "--size", "1920", "-o",
                                           (out / "%s.v").string()});
        total += std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("vipsthumbnail failed");
            return;
        }
    }
    record(state, "vips", total);
}
BENCHMARK(VipsThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The machine, the posters, the manifest and the server; "" or what went
// wrong.
std::string prepare() {
    using namespace cantovela::testing;
    setup = std::make_unique<Setup>();
    if (!xvfbProgram()) return "Xvfb is not installed";
    setup->xvfb = std::make_unique<Xvfb>("3840x1080x24");
    if (!setup->xvfb->ok()) return "Xvfb did not start";
    setup->x11 = plat::ui::X11UserInterface::open(setup->xvfb->name());
    if (!setup->x11) return "no connection to Xvfb";
    setup->ui = std::make_unique<TimedInterface>(*setup->x11);

    auto layout = plat::machine::Layout::standard(2);
    for (std::size_t i = 0; i < 2; ++i) {
        layout.displays[i].display.frame =
            plat::machine::Rect{1920.0 * static_cast<double>(i), 0, 1920, 1080};
        layout.displays[i].display.scale = 1;
    }
    setup->machine = std::make_unique<TestMachine>(layout, "transition-bench");
    const auto directory = bg::WallpaperBackground::directory();
    if (!directory || !directory->fileSystemPath()) return "no background folder";
    setup->directory = *directory;
    const fs::path folder = *directory->fileSystemPath();
    fs::create_directories(folder);

    bg::WallpaperBackgroundManifest manifest;
    manifest.revision = 1;
    const std::array<HeifImage, 2> looks{HeifImage{kPosterWidth, kPosterHeight, 60, 110, 170, 12},
                                         HeifImage{kPosterWidth, kPosterHeight, 170, 90, 60, 12}};
    std::uintmax_t bytes = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::array<HeifImage, 1> one{looks[i]};
        const plat::Bytes heic = heifFile(heif_compression_HEVC, one, "", 80);
        if (heic.empty()) return "no HEIC encoder";
        auto written = plat::files::writeFileAtomically(folder / kPosters[i], heic);
        if (!written) return written.error().debugDescription();
        bytes += heic.size();
        bg::WallpaperBackground entry;
        entry.file = kPosters[i];
        entry.scaling = bg::WallpaperBackground::Scaling::fill;
        const std::string key = layout.displays[i].display.uuid->string();
        manifest.displays[key] = entry;
        setup->keys.insert(key);
    }
    auto json = manifest.encode();
    if (!json) return json.error().debugDescription();
    auto written = plat::files::writeFileAtomically(folder / "manifest.json", std::string_view(*json));
    if (!written) return written.error().debugDescription();
    std::printf("posters: two %d x %d HEICs, %ju bytes\n", kPosterWidth, kPosterHeight, bytes);
    return "";
}

} // namespace

int main(int argc, char** argv) {
    if (auto e = prepare(); !e.empty()) {
        std::fprintf(stderr, "cannot prepare: %s\n", e.c_str());
        setup.reset();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nsummary\n");
    if (meanSeconds.contains("cold") && meanSeconds.contains("vips")) {
        const double target = 1.5 * meanSeconds["vips"] + 0.05;
        std::printf("cold: on screen after %.1f ms (creation returns after %.1f ms); vipsthumbnail %.1f ms; "
                    "target 1.5x + 50 ms = %.1f ms: %s\n",
                    meanSeconds["cold"] * 1e3, meanSeconds["coldReturn"] * 1e3, meanSeconds["vips"] * 1e3,
                    target * 1e3, meanSeconds["cold"] <= target ? "met" : "missed");
        std::printf("cold beside the 0.6 s bound of the wait: %.2fx; from the last window made to both on "
                    "screen %.1f ms\n",
                    meanSeconds["cold"] / 0.6, meanSeconds["coldShown"] * 1e3);
    }
    if (meanSeconds.contains("cached"))
        std::printf(
            "cached: on screen after %.1f ms (creation returns after %.1f ms); from the last window made "
            "to both on screen %.1f ms\n",
            meanSeconds["cached"] * 1e3, meanSeconds["cachedReturn"] * 1e3, meanSeconds["cachedShown"] * 1e3);
    setup.reset();
    return 0;
}
