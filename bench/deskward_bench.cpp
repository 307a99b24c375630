// The desktop settings library's queries on a simulated Mac:
//
// - getAllSpaces and listDisplays on a machine with 8 displays and 64
//   Spaces and a 5 MB wallpaper index, beside one plain parse of that index
//   (plat::plist::readFile): getAllSpaces should stay under 1.3x the parse.
// - listBundleModules over 2 000 entries in the four module folders, beside
//   /usr/bin/find over the same folders (pruning ".saver" bundles as the
//   listing does not enter them).
// - Parsing 10 000 lines of pluginkit discovery output, beside a plain split
//   of the same text into lines.
//
// The machine is laid out once in a temporary folder named by MACHINE_ROOT.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "deskward/pluginkit_manager.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "platform/process/spawn.hpp"
#include "settings_machine.hpp"
#include "support/wallpaper_store.hpp"

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace pm = plat::machine;
namespace bench = cantovela::bench;

namespace {

// 8 displays with 8 Spaces each gives the 64 Spaces the machine is laid out with.
constexpr std::size_t kDisplays = 8;
constexpr std::size_t kSpacesPerDisplay = 8;
// 5 << 20 bytes is 5 MiB for the wallpaper index.
constexpr std::size_t kIndexBytes = std::size_t{5} << 20;
// Per folder: 250 top-level bundles, 150 files and 50 groups, plus the bundle inside each group,
// making 500.
constexpr std::size_t kEntriesPerFolder = 500;
constexpr std::size_t kPluginkitLines = 10000;

// State built once by layOut and read by every benchmark; the functions do not change it after
// layout.
struct Machine {
    fs::path index;
    std::vector<std::string> moduleFolders; // real paths
    std::string pluginkitText;
};

// A function-local static, so layOut and the benchmarks all see the same instance.
Machine& machine() {
    static Machine m;
    return m;
}

bool layOut() {
    Machine& m = machine();
    // An empty root path means the machine could not be made, and layout stops.
    if (bench::makeMachineRoot("deskward-bench").empty()) return false;

    pm::Layout layout = bench::spacesLayout(kDisplays, kSpacesPerDisplay, "bench space ");
    if (!layout.write()) return false;

    auto store = bench::picturesStore(layout, true);
    // An empty index path signals that installing the index failed.
    m.index = bench::installIndex(store, kIndexBytes);
    if (m.index.empty()) return false;

    // 2 000 entries in the four module folders: per folder 250 ".saver"
    // bundles, 150 files and 50 folders holding one bundle each.
    for (const char* folder : {"/System/Library/Screen Savers", "/Library/Screen Savers",
                               "/System/Library/ExtensionKit/Extensions", "~/Library/Screen Savers"}) {
        // resolve maps each machine path, the home folder one included, into the machine root; a
        // folder that does not resolve fails the layout.
        auto real = pm::resolve(folder);
        if (!real) return false;
        std::error_code ec;
        // Bundles are folders holding Contents, so they are created as directories rather than
        // files.
        for (std::size_t i = 0; i < 250; ++i)
            fs::create_directories(*real / ("Saver " + std::to_string(i) + ".saver") / "Contents", ec);
        for (std::size_t i = 0; i < 150; ++i)
            std::ofstream(*real / ("notes " + std::to_string(i) + ".txt")) << "x";
        for (std::size_t i = 0; i < 50; ++i)
            fs::create_directories(
                *real / ("Group " + std::to_string(i)) / ("Inner " + std::to_string(i) + ".saver"), ec);
        // The error code is checked only once, after all three loops for the folder.
        if (ec) return false;
        m.moduleFolders.push_back(real->string());
    }
    // find, as a program of the machine.
    auto find = pm::resolve("/usr/bin/find");
    if (!find) return false;
    std::error_code ec;
    fs::create_directories(find->parent_path(), ec);
    // A link to the host's find makes /usr/bin/find exist inside the machine for
    // BM_FindOverModuleFolders.
    fs::create_symlink("/usr/bin/find", *find, ec);
    if (ec) return false;

    // Each line has an indented identifier with version, then tab-separated UUID, date and path;
    // uuidFromSeed is given the index, so every line differs.
    for (std::size_t i = 0; i < kPluginkitLines; ++i)
        m.pluginkitText += "     com.example.saver" + std::to_string(i) + "(1." + std::to_string(i % 10) +
                           ")\t" + pm::uuidFromSeed(std::to_string(i)).string() +
                           "\t2024-05-01 10:00:00 +0000\t" + "/Library/Screen Savers/Saver " +
                           std::to_string(i) + ".appex\n";
    return true;
}

void BM_PlainIndexParse(benchmark::State& state) {
    bench::plainParse(state, machine().index);
}

void BM_GetAllSpaces(benchmark::State& state) {
    const deskward::ScreensaverManager manager;
    for (auto _ : state) {
        const auto spaces = manager.getAllSpaces(true);
        // The expected count is one more than displays × Spaces per display: 8 × 8 + 1 = 65.
        if (spaces.size() != kDisplays * kSpacesPerDisplay + 1) {
            state.SkipWithError("wrong space count");
            return;
        }
        benchmark::DoNotOptimize(spaces.data());
    }
    // Bytes processed counts the index file once per call, so the rate compares directly with the
    // plain parse.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(machine().index)));
}

// The parse and getAllSpaces taken in turns, so that a load on the machine
// weighs on both alike: "cpu_ratio" and "wall_ratio" are getAllSpaces' time
// over the parse's.
void BM_GetAllSpacesOverParse(benchmark::State& state) {
    const deskward::ScreensaverManager manager;
    // Each TurnTime keeps cpu and wall totals; timing the two in alternation within one iteration
    // exposes both to the same load.
    bench::TurnTime parse, spaces;
    for (auto _ : state) {
        parse.time([] { return pl::readFile(machine().index).ok(); });
        spaces.time([&] { return manager.getAllSpaces(true).size(); });
    }
    state.counters["cpu_ratio"] = spaces.cpu / parse.cpu;
    state.counters["wall_ratio"] = spaces.wall / parse.wall;
}

void BM_ListDisplays(benchmark::State& state) {
    const deskward::ScreensaverManager manager;
    for (auto _ : state) {
        const auto displays = manager.listDisplays();
        if (displays.size() != kDisplays) {
            state.SkipWithError("wrong display count");
            return;
        }
        benchmark::DoNotOptimize(displays.data());
    }
}

void BM_ListBundleModules(benchmark::State& state) {
    const deskward::ScreensaverManager manager;
    for (auto _ : state) {
        const auto modules = manager.listBundleModules();
        // 300 modules per folder: the 250 top-level bundles and the 50 nested in groups; the 150
        // files are not counted.
        if (modules.size() != 4 * 300) {
            state.SkipWithError("wrong module count");
            return;
        }
        benchmark::DoNotOptimize(modules.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 4 * kEntriesPerFolder));
}

void BM_FindOverModuleFolders(benchmark::State& state) {
    std::vector<std::string> arguments = machine().moduleFolders;
    // -prune stops find from entering a matched .saver folder, and -print lists it, just as the
    // listing stops at each bundle.
    for (const char* a : {"-iname", "*.saver", "-prune", "-print"})
        arguments.emplace_back(a);
    const plat::process::Command command{"/usr/bin/find", arguments, std::nullopt};
    for (auto _ : state) {
        auto result = plat::process::run(command);
        // A failure to start find and an unsuccessful exit both stop the benchmark.
        if (!result || !result->termination.succeeded()) {
            state.SkipWithError("find failed");
            return;
        }
        benchmark::DoNotOptimize(result->output.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 4 * kEntriesPerFolder));
}

void BM_ParsePluginkitLines(benchmark::State& state) {
    const std::string& text = machine().pluginkitText;
    for (auto _ : state) {
        const auto extensions = deskward::PluginkitManager::parseExtensions(text);
        if (extensions.size() != kPluginkitLines) {
            state.SkipWithError("wrong extension count");
            return;
        }
        benchmark::DoNotOptimize(extensions.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPluginkitLines));
}

void BM_SplitPluginkitLines(benchmark::State& state) {
    const std::string_view text = machine().pluginkitText;
    for (auto _ : state) {
        std::vector<std::string_view> lines;
        std::string_view rest = text;
        while (!rest.empty()) {
            // For a last line with no newline, substr(0, npos) takes the rest; the text ends with
            // a newline, so the loop ends on an empty rest after 10 000 lines.
            const std::size_t end = rest.find('\n');
            lines.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPluginkitLines));
}

BENCHMARK(BM_PlainIndexParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAllSpaces)->Unit(benchmark::kMillisecond);
// A fixed 60 iterations gives both ratios the same number of turns on every run.
BENCHMARK(BM_GetAllSpacesOverParse)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_ListDisplays)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListBundleModules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindOverModuleFolders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePluginkitLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitPluginkitLines)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // layOut is passed in as the callback that lays out the machine, and a false result from it
    // signals failure.
    return bench::runOnMachine(argc, argv, "deskward_bench", layOut);
}
