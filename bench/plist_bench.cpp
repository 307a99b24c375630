// Property lists: parsing and writing a binary wallpaper store of about
// 5 MB, beside libplist 2.2 doing the same in the same run, the plistutil
// program converting it to XML (its start-up, measured on a tiny file,
// taken off), and parsing the store, and one large dictionary, as XML beside
// libplist.

#include <benchmark/benchmark.h>

#include <plist/plist.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/plist/plist.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace pl = plat::plist;
using plat::Bytes;

namespace {

constexpr std::size_t kTargetBytes = 5u << 20;
constexpr std::size_t kDisplays = 3;

class StoreMaker {
  public:
    // One Space record with its per-display entries.
    pl::Value space() {
        pl::Dictionary displays;
        for (const auto& uuid : displayUuids_)
            displays.appendUnchecked(uuid, entry());
        return pl::Dictionary{{"Default", entry()}, {"Displays", std::move(displays)}};
    }

    pl::Value store(std::size_t spaces) {
        pl::Dictionary displays;
        for (const auto& uuid : displayUuids_)
            displays.appendUnchecked(uuid, entry());
        pl::Dictionary spaceRecords;
        for (std::size_t i = 0; i < spaces; ++i)
            spaceRecords.appendUnchecked(plat::Uuid::random().string(), space());
        return pl::Dictionary{{"AllSpacesAndDisplays", entry()},
                              {"SystemDefault", entry()},
                              {"Displays", std::move(displays)},
                              {"Spaces", std::move(spaceRecords)}};
    }

  private:
    Bytes noise(std::size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng_());
        return b;
    }

    double date() {
        // Seconds since 2001 in recent years, with the sub-microsecond
        // parts the system's clocks give.
        return 7.0e8 + std::uniform_real_distribution<double>(0, 1.0e8)(rng_);
    }

    // A provider's configuration and option values are property lists of
    // their own, stored as data.
    Bytes configuration(const std::string& provider) {
        const std::string name = "Wallpaper " + std::to_string(rng_() % 100000);
        pl::Value config = pl::Dictionary{
            {"url", pl::Dictionary{{"relative", "file:///Users/ada/Pictures/Wallpapers/" + name + ".heic"}}},
            {"provider", provider},
            {"type", "imageFile"},
            {"placement", static_cast<std::int64_t>(rng_() % 4)},
            {"backgroundColor", pl::Array{0.1, 0.2, 0.3, 1.0}},
            {"bookmark", noise(600 + rng_() % 600)},
        };
        return *pl::write(config, pl::Format::binary);
    }

    Bytes optionValues() {
        pl::Value options =
            pl::Dictionary{{"values", pl::Dictionary{{"style", pl::Dictionary{{"choice", "spectrum"}}},
                                                     {"intensity", pl::Dictionary{{"value", 0.75}}},
                                                     {"appearance", pl::Dictionary{{"choice", "automatic"}}},
                                                     {"seed", noise(96)}}}};
        return *pl::write(options, pl::Format::binary);
    }

    pl::Value slot() {
        static const char* const providers[] = {"com.orelin.Cantovela.LiveWallpaper.Extension", "default",
                                                "com.apple.wallpaper.choice.image",
                                                "com.apple.wallpaper.choice.aerials"};
        const std::string provider = providers[rng_() % 4];
        const double set = date();
        pl::Value choice = pl::Dictionary{
            {"Provider", provider}, {"Configuration", configuration(provider)}, {"Files", pl::Array{}}};
        pl::Value content = pl::Dictionary{{"Choices", pl::Array{std::move(choice)}},
                                           {"EncodedOptionValues", optionValues()},
                                           {"Shuffle", "$null"}};
        return pl::Dictionary{{"Content", std::move(content)},
                              {"LastSet", pl::Date{set}},
                              {"LastUse", pl::Date{set + 3600.25}}};
    }

    pl::Value entry() { return pl::Dictionary{{"Desktop", slot()}, {"Idle", slot()}, {"Linked", slot()}}; }

    std::mt19937_64 rng_{20010101};
    std::vector<std::string> displayUuids_ = [] {
        std::vector<std::string> v;
        for (std::size_t i = 0; i < kDisplays; ++i)
            v.push_back(plat::Uuid::random().string());
        return v;
    }();
};

struct Fixture {
    pl::Value store;
    Bytes binary;
    Bytes xml;
    plist_t libplistTree = nullptr;
    fs::path dir;
    fs::path binaryPath, tinyPath;
    std::size_t spaces = 0;

    Fixture() {
        // Size one Space, then scale the count to reach the target.
        StoreMaker maker;
        const std::size_t base = pl::write(maker.store(0), pl::Format::binary)->size();
        const std::size_t perSpace = pl::write(maker.space(), pl::Format::binary)->size();
        spaces = (kTargetBytes - base) / perSpace + 1;
        store = maker.store(spaces);
        binary = *pl::write(store, pl::Format::binary);
        xml = *pl::write(store, pl::Format::xml);
        plist_from_bin(reinterpret_cast<const char*>(binary.data()),
                       static_cast<std::uint32_t>(binary.size()), &libplistTree);
        if (!libplistTree) std::abort();

        std::string pattern = (fs::temp_directory_path() / "plist-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        binaryPath = dir / "Index.plist";
        tinyPath = dir / "tiny.plist";
        save(binaryPath, binary);
        save(tinyPath, *pl::write(pl::Dictionary{{"a", 1}}, pl::Format::binary));
    }
    ~Fixture() {
        plist_free(libplistTree);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static void save(const fs::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void describeStore(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["MB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["spaces"] = static_cast<double>(fixture().spaces);
}

void BM_ParseBinary_Ours(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto v = pl::read(std::span<const std::uint8_t>(f.binary));
        if (!v.ok()) state.SkipWithError(v.error().description.c_str());
        benchmark::DoNotOptimize(v);
    }
    describeStore(state, f.binary.size());
}

void BM_ParseBinary_Libplist(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        plist_t tree = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(f.binary.data()),
                       static_cast<std::uint32_t>(f.binary.size()), &tree);
        benchmark::DoNotOptimize(tree);
        plist_free(tree);
    }
    describeStore(state, f.binary.size());
}

void BM_WriteBinary_Ours(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto bytes = pl::write(f.store, pl::Format::binary);
        benchmark::DoNotOptimize(bytes);
    }
    describeStore(state, f.binary.size());
}

void BM_WriteBinary_Libplist(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(f.libplistTree, &bytes, &length);
        benchmark::DoNotOptimize(bytes);
        plist_to_bin_free(bytes);
    }
    describeStore(state, f.binary.size());
}

void BM_ParseXml_Ours(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto v = pl::read(std::span<const std::uint8_t>(f.xml));
        if (!v.ok()) state.SkipWithError(v.error().description.c_str());
        benchmark::DoNotOptimize(v);
    }
    describeStore(state, f.xml.size());
}

void BM_ParseXml_Libplist(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        plist_t tree = nullptr;
        plist_from_xml(reinterpret_cast<const char*>(f.xml.data()), static_cast<std::uint32_t>(f.xml.size()),
                       &tree);
        benchmark::DoNotOptimize(tree);
        plist_free(tree);
    }
    describeStore(state, f.xml.size());
}

// One dictionary of 160 000 keys as XML: libplist's reader checks each new
// key against all earlier ones.
const Bytes& bigDictionaryXml() {
    static const Bytes xml = [] {
        pl::Dictionary d;
        for (int i = 0; i < 160000; ++i)
            d.appendUnchecked("key" + std::to_string(i), i % 2 == 0);
        return *pl::write(pl::Value(std::move(d)), pl::Format::xml);
    }();
    return xml;
}

void BM_ParseXmlBigDictionary_Ours(benchmark::State& state) {
    const Bytes& xml = bigDictionaryXml();
    for (auto _ : state) {
        auto v = pl::read(std::span<const std::uint8_t>(xml));
        if (!v.ok()) state.SkipWithError(v.error().description.c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void BM_ParseXmlBigDictionary_Libplist(benchmark::State& state) {
    const Bytes& xml = bigDictionaryXml();
    for (auto _ : state) {
        plist_t tree = nullptr;
        plist_from_xml(reinterpret_cast<const char*>(xml.data()), static_cast<std::uint32_t>(xml.size()),
                       &tree);
        benchmark::DoNotOptimize(tree);
        plist_free(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

// Seconds for one "plistutil -i in -o out" run.
double runPlistutil(const fs::path& in, const fs::path& out) {
    std::string program = "plistutil", i = "-i", o = "-o", inText = in.string(), outText = out.string();
    char* argv[] = {program.data(), i.data(), inText.data(), o.data(), outText.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (::posix_spawnp(&pid, "plistutil", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Plistutil_BinaryToXml(benchmark::State& state) {
    const auto& f = fixture();
    const fs::path out = f.dir / "out.xml";
    // Start-up: the median of runs on a tiny file.
    std::vector<double> tiny;
    for (int i = 0; i < 15; ++i)
        tiny.push_back(runPlistutil(f.tinyPath, out));
    std::sort(tiny.begin(), tiny.end());
    if (tiny.front() < 0) {
        state.SkipWithError("plistutil did not run");
        return;
    }
    const double startup = tiny[tiny.size() / 2];
    for (auto _ : state) {
        const double t = runPlistutil(f.binaryPath, out);
        if (t < 0) {
            state.SkipWithError("plistutil failed");
            break;
        }
        state.SetIterationTime(std::max(0.0, t - startup));
    }
    state.counters["startup_ms"] = startup * 1000;
    describeStore(state, f.binary.size());
}

} // namespace

BENCHMARK(BM_ParseBinary_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBinary_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBinary_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBinary_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseXml_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseXml_Libplist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseXmlBigDictionary_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseXmlBigDictionary_Libplist)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plistutil_BinaryToXml)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
