#pragma once
// What the settings library's benchmarks share: a temporary machine root
// named by MACHINE_ROOT, a machine of several displays with many Spaces, and
// the CPU and wall time of the two sides of a comparison taken in turns (so
// that a load on the machine weighs on both alike).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "deskward/system_paths.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/machine_layout.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::bench {

// A new folder "/tmp/<prefix>-XXXXXX", set as MACHINE_ROOT; empty when it
// cannot be made.
inline std::filesystem::path makeMachineRoot(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    ::setenv("MACHINE_ROOT", pattern.c_str(), 1);
    return pattern;
}

// The standard machine with `displays` displays of `spacesPerDisplay` Spaces
// each (ids from 100, UUIDs seeded by the seed text and the id).
inline plat::machine::Layout spacesLayout(std::size_t displays, std::size_t spacesPerDisplay,
                                          std::string_view seed) {
    plat::machine::Layout layout = plat::machine::Layout::standard(displays);
    std::int64_t id = 100;
    for (std::size_t d = 0; d < displays; ++d) {
        layout.displays[d].spaces.clear();
        for (std::size_t s = 0; s < spacesPerDisplay; ++s, ++id)
            layout.displays[d].spaces.push_back(
                {id, id, plat::machine::uuidFromSeed(std::string(seed) + std::to_string(id)).string(), 0});
    }
    return layout;
}

inline double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The CPU and wall seconds of every call timed, added up.
struct TurnTime {
    double cpu = 0;
    double wall = 0;

    // Runs f and adds its time; gives what f gives.
    template <class F> auto time(F&& f) {
        const double cpuBefore = threadCpuSeconds();
        const double wallBefore = wallSeconds();
        auto result = f();
        cpu += threadCpuSeconds() - cpuBefore;
        wall += wallSeconds() - wallBefore;
        return result;
    }
};

// A store with a picture everywhere and one per space, where each space's
// display entry falls back to the default choice; with displayEntries, also
// one picture per display at the root.
inline cantovela::testing::WallpaperStore picturesStore(const plat::machine::Layout& layout,
                                                        bool displayEntries) {
    namespace st = cantovela::testing::store;
    cantovela::testing::WallpaperStore store;
    store.allSpacesAndDisplays(st::entry(st::imageSlot("/Library/Desktop Pictures/Hills.heic")));
    for (const auto& display : layout.displays) {
        const std::string uuid = display.display.uuid->string();
        if (displayEntries)
            store.display(uuid, st::entry(st::imageSlot("/Library/Desktop Pictures/" + uuid + ".heic")));
        for (const auto& space : display.spaces)
            store.space(
                space.uuid, st::entry(st::imageSlot("/Users/user/Pictures/" + space.uuid + ".png")),
                {{uuid, st::entry(st::imageSlot("/Users/user/Pictures/d.png"), st::slot("default"))}});
    }
    store.space("", std::nullopt, {});
    return store;
}

// Pads the store to `bytes`, installs it as the wallpaper index and gives
// the index's path; empty when that fails.
inline std::filesystem::path installIndex(cantovela::testing::WallpaperStore& store, std::size_t bytes) {
    store.paddedTo(bytes);
    if (!store.install()) return {};
    auto index = deskward::SystemPaths::wallpaperIndexPath();
    return index ? *index : std::filesystem::path{};
}

// One plain parse of the property-list file per iteration.
inline void plainParse(benchmark::State& state, const std::filesystem::path& file) {
    for (auto _ : state) {
        auto value = plat::plist::readFile(file);
        if (!value) {
            state.SkipWithError("parse failed");
            return;
        }
        benchmark::DoNotOptimize(value->isDictionary());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(file)));
}

// The benchmark program's main: lays the machine out (layOut makes the root
// with makeMachineRoot and gives false when anything fails), runs the
// benchmarks asked for and removes the root.
template <class LayOut> int runOnMachine(int argc, char** argv, std::string_view name, LayOut layOut) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bool ready = layOut();
    if (!ready)
        std::fprintf(stderr, "%.*s: laying out the machine failed\n", static_cast<int>(name.size()),
                     name.data());
    if (ready) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (const char* root = std::getenv("MACHINE_ROOT")) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return ready ? 0 : 1;
}

} // namespace cantovela::bench
