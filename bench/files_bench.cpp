// Enumerating a tree of 10,000 files (100 folders of 100 files, made here)
// with the folder enumerator, beside GNU find walking the same tree as a
// child process (output to /dev/null) and beside std::filesystem's recursive
// iterator, all in wall time. FindStartup is find on an empty folder: its
// start-up share of the find figures. A flat folder of 10,000 entries is
// listed with contentsOfDirectory beside "find -maxdepth 1".

#include "run_program.hpp"
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/listing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pf = plat::files;

// 100 folders × 100 files = 10,000 files in the tree; the flat folder holds the same number.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

// The trees, made once and removed at exit.
class Trees {
  public:
    // Runs on the first call to trees(), which each benchmark makes before its timed loop, so
    // creating the files is never timed; each file holds its own index as text.
    Trees() {
        std::string pattern = "/tmp/files-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        root_ = pattern;
        fs::create_directories(root_ / "empty");
        for (int d = 0; d < kFolders; ++d) {
            const fs::path folder = root_ / "tree" / ("folder-" + std::to_string(d));
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f)
                std::ofstream(folder / ("file-" + std::to_string(f) + ".dat")) << f;
        }
        fs::create_directories(root_ / "flat");
        for (int f = 0; f < kFolders * kFilesPerFolder; ++f)
            std::ofstream(root_ / "flat" / ("file-" + std::to_string(f) + ".dat")) << f;
    }
    // Runs at static destruction, when the program exits.
    ~Trees() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path tree() const { return root_ / "tree"; }
    fs::path flat() const { return root_ / "flat"; }
    fs::path empty() const { return root_ / "empty"; }

  private:
    fs::path root_;
};

const Trees& trees() {
    static Trees t;
    return t;
}

using bench::runQuietly;

// Shared by both enumerator benchmarks, which differ only in includesAttributes; `items` is reset
// on every pass, so the counter reports the count from the last pass.
void Enumerator(benchmark::State& state, bool attributes) {
    const fs::path tree = trees().tree();
    std::size_t items = 0;
    for (auto _ : state) {
        auto e = pf::DirectoryEnumerator::open(tree, {.includesAttributes = attributes});
        if (!e) {
            state.SkipWithError("enumeration failed");
            return;
        }
        items = 0;
        while (auto item = e->next()) {
            benchmark::DoNotOptimize(item->path);
            ++items;
        }
    }
    state.counters["items"] = static_cast<double>(items);
}
void Enumerate10000(benchmark::State& state) {
    Enumerator(state, false);
}
void Enumerate10000WithAttributes(benchmark::State& state) {
    Enumerator(state, true);
}

// Every iteration starts a new find process, so its start-up cost is part of the figure;
// FindStartup measures that cost alone on the empty folder.
void Find10000(benchmark::State& state) {
    const std::string tree = trees().tree().string();
    for (auto _ : state)
        if (!runQuietly({"/usr/bin/find", tree})) state.SkipWithError("find failed");
}

void FindStartup(benchmark::State& state) {
    const std::string empty = trees().empty().string();
    for (auto _ : state)
        if (!runQuietly({"/usr/bin/find", empty})) state.SkipWithError("find failed");
}

void StdRecursiveIterator10000(benchmark::State& state) {
    const fs::path tree = trees().tree();
    for (auto _ : state) {
        std::size_t items = 0;
        // Unlike the other benchmarks, an error here throws instead of marking a skip.
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            benchmark::DoNotOptimize(entry.path());
            ++items;
        }
        benchmark::DoNotOptimize(items);
    }
}

void ContentsOfFlat10000(benchmark::State& state) {
    const fs::path flat = trees().flat();
    for (auto _ : state) {
        auto names = pf::contentsOfDirectory(flat);
        // A failed listing marks a skip, but the loop keeps going.
        if (!names) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(names);
    }
}

void FindFlat10000(benchmark::State& state) {
    const std::string flat = trees().flat().string();
    // -maxdepth 1 prints the flat folder and its direct entries without going further down.
    for (auto _ : state)
        if (!runQuietly({"/usr/bin/find", flat, "-maxdepth", "1"})) state.SkipWithError("find failed");
}

// Wall time throughout: find's work is done in a child process, so this process's CPU time would
// leave it out.
BENCHMARK(Enumerate10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Enumerate10000WithAttributes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Find10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FindStartup)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StdRecursiveIterator10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ContentsOfFlat10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FindFlat10000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
