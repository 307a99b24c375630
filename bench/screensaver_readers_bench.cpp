// The screen-saver readers on a simulated Mac: getActiveScreensavers on a
// 5 MB wallpaper index with 40 spaces (4 displays of 10), beside one plain
// parse of that index (plat::plist::readFile). The index is read and parsed
// once per space by design, so the target is under 1.2 x (spaces + 1)
// parses: the "parses" counter of BM_ActiveScreensaversOverParse is the
// readers' time in parses, "target" the bound.
//
// Half the spaces name their screen saver in their "Default" entry, the
// other half only in a per-display entry, so the display list is built for
// those as the readers do.
//
// The machine is laid out once in a temporary folder named by MACHINE_ROOT.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "deskward/plist_manager.hpp"
#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "settings_machine.hpp"
#include "support/wallpaper_store.hpp"

namespace fs = std::filesystem;
namespace pl = plat::plist;
namespace pm = plat::machine;
namespace bench = cantovela::bench;

namespace {

constexpr std::size_t kDisplays = 4;
constexpr std::size_t kSpacesPerDisplay = 10;
constexpr std::size_t kSpaces = kDisplays * kSpacesPerDisplay;
constexpr std::size_t kModules = 7;
constexpr std::size_t kIndexBytes = std::size_t{5} << 20;

struct Machine {
    fs::path index;
};

Machine& machine() {
    static Machine m;
    return m;
}

bool layOut() {
    Machine& m = machine();
    if (bench::makeMachineRoot("readers-bench").empty()) return false;

    pm::Layout layout = bench::spacesLayout(kDisplays, kSpacesPerDisplay, "readers bench space ");
    if (!layout.write()) return false;

    namespace st = cantovela::testing::store;
    const auto& manager = deskward::PlistManager::shared();
    std::vector<pl::Dictionary> savers;
    for (std::size_t i = 0; i < kModules; ++i) {
        auto configuration = manager.createScreensaverConfiguration(deskward::Url::fromFileSystemPath(
            "/Library/Screen Savers/Saver " + std::to_string(i) + ".saver", true));
        if (!configuration) return false;
        savers.push_back(st::slot("com.apple.wallpaper.choice.screen-saver", *configuration));
    }

    cantovela::testing::WallpaperStore store;
    store.allSpacesAndDisplays(st::entry(st::imageSlot("/Library/Desktop Pictures/Hills.heic")));
    std::size_t n = 0;
    for (const auto& display : layout.displays) {
        const std::string uuid = display.display.uuid->string();
        for (const auto& space : display.spaces) {
            const pl::Dictionary& saver = savers[n % kModules];
            const auto desktop = st::imageSlot("/Users/user/Pictures/" + space.uuid + ".png");
            if (n++ % 2 == 0)
                store.space(space.uuid, st::entry(desktop, saver), {{uuid, st::entry(desktop)}});
            else
                store.space(space.uuid, st::entry(desktop), {{uuid, st::entry(desktop, saver)}});
        }
    }
    store.space("", std::nullopt, {});
    m.index = bench::installIndex(store, kIndexBytes);
    if (m.index.empty()) return false;
    return true;
}

void BM_PlainIndexParse(benchmark::State& state) {
    bench::plainParse(state, machine().index);
}

void BM_GetActiveScreensavers(benchmark::State& state) {
    const deskward::ScreensaverManager manager;
    for (auto _ : state) {
        const auto names = manager.getActiveScreensavers();
        if (names.size() != kModules) {
            state.SkipWithError("wrong name count");
            return;
        }
        benchmark::DoNotOptimize(names.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSpaces));
}

// The parse and getActiveScreensavers taken in turns, so that a load on the
// machine weighs on both alike: "parses" and "wall_parses" are the readers'
// CPU and wall time over one parse's; "target" is 1.2 x (spaces + 1).
void BM_ActiveScreensaversOverParse(benchmark::State& state) {
    const deskward::ScreensaverManager manager;
    bench::TurnTime parse, readers;
    for (auto _ : state) {
        parse.time([] { return pl::readFile(machine().index).ok(); });
        if (readers.time([&] { return manager.getActiveScreensavers().size(); }) != kModules) {
            state.SkipWithError("wrong name count");
            return;
        }
    }
    state.counters["parses"] = readers.cpu / parse.cpu;
    state.counters["wall_parses"] = readers.wall / parse.wall;
    state.counters["target"] = 1.2 * static_cast<double>(kSpaces + 1);
}

BENCHMARK(BM_PlainIndexParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetActiveScreensavers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActiveScreensaversOverParse)->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace

int main(int argc, char** argv) {
    return bench::runOnMachine(argc, argv, "screensaver_readers_bench", layOut);
}
