// One screen-saver setter with skipRestart (read the index, place the
// module, write it atomically with its checksum) on a simulated Mac with a
// 5 MB wallpaper index and 40 spaces (8 displays of 5), beside a plain parse
// plus an atomic write of the same index. The target is under 1.5x: the
// "cpu_ratio" and "wall_ratio" counters of the *OverPlain benchmarks are the
// setter's time over the plain pair's, "target" the bound.
//
// The machine is laid out once in a temporary folder named by MACHINE_ROOT.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/files/files.hpp"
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

constexpr std::size_t kDisplays = 8;
constexpr std::size_t kSpacesPerDisplay = 5;
constexpr std::size_t kIndexBytes = std::size_t{5} << 20;
constexpr const char* kModule = "Bench";

struct Machine {
    fs::path index;
    std::string spaceUuid; // a space in the middle of the index
};

Machine& machine() {
    static Machine m;
    return m;
}

bool layOut() {
    Machine& m = machine();
    if (bench::makeMachineRoot("setter-bench").empty()) return false;

    pm::Layout layout = bench::spacesLayout(kDisplays, kSpacesPerDisplay, "bench space ");
    if (!layout.write()) return false;
    m.spaceUuid = layout.displays[kDisplays / 2].spaces[0].uuid;

    auto store = bench::picturesStore(layout, false);
    m.index = bench::installIndex(store, kIndexBytes);
    if (m.index.empty()) return false;

    // The module in the first folder looked in.
    auto folder = pm::resolve(std::string("/System/Library/Screen Savers/") + kModule + ".saver");
    if (!folder) return false;
    std::error_code ec;
    fs::create_directories(*folder / "Contents", ec);
    if (ec) return false;
    return true;
}

deskward::ScreensaverManager quietManager() {
    deskward::Runtime runtime;
    runtime.print = [](std::string_view) {};
    return deskward::ScreensaverManager(deskward::PlistManager::shared(),
                                        deskward::PluginkitManager::shared(), std::move(runtime));
}

bool plainParseAndWrite() {
    auto value = pl::readFile(machine().index);
    if (!value) return false;
    auto bytes = pl::write(*value, pl::Format::binary);
    return bytes && plat::files::writeFileAtomically(machine().index, *bytes).ok();
}

bool setForSpace(const deskward::ScreensaverManager& manager) {
    return manager.setScreensaverForSpace(kModule, machine().spaceUuid, std::nullopt, true, false).ok();
}

bool setEverywhere(const deskward::ScreensaverManager& manager) {
    return manager.setScreensaverEverywhere(kModule, true, false).ok();
}

void BM_PlainParseAndWrite(benchmark::State& state) {
    for (auto _ : state)
        if (!plainParseAndWrite()) {
            state.SkipWithError("parse or write failed");
            return;
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(machine().index)));
}

void BM_SetScreensaverForSpace(benchmark::State& state) {
    const auto manager = quietManager();
    for (auto _ : state)
        if (!setForSpace(manager)) {
            state.SkipWithError("setter failed");
            return;
        }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(machine().index)));
}

// The plain pair and the setter taken in turns, so that a load on the
// machine weighs on both alike.
template <bool (*Setter)(const deskward::ScreensaverManager&)>
void BM_SetterOverPlain(benchmark::State& state) {
    const auto manager = quietManager();
    bench::TurnTime plain, setter;
    for (auto _ : state) {
        if (!plain.time(plainParseAndWrite)) {
            state.SkipWithError("parse or write failed");
            return;
        }
        if (!setter.time([&] { return Setter(manager); })) {
            state.SkipWithError("setter failed");
            return;
        }
    }
    state.counters["cpu_ratio"] = setter.cpu / plain.cpu;
    state.counters["wall_ratio"] = setter.wall / plain.wall;
    state.counters["target"] = 1.5;
    state.counters["index_bytes"] = static_cast<double>(fs::file_size(machine().index));
}

} // namespace

BENCHMARK(BM_PlainParseAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetScreensaverForSpace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetterOverPlain<setForSpace>)
    ->Name("BM_SetScreensaverForSpaceOverPlain")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetterOverPlain<setEverywhere>)
    ->Name("BM_SetScreensaverEverywhereOverPlain")
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return bench::runOnMachine(argc, argv, "screensaver_setter_bench", layOut);
}
