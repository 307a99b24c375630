// Decoding a full-size now-playing payload (4 MiB: 2048 lyric lines with word
// timing and a base64 cover filling the rest) beside nlohmann-json's plain
// parse of the same text, and the lyric window at growing line counts.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/card/now_playing.hpp"
#include "extension/card/timed_lyrics.hpp"

namespace {

using cantovela::card::NowPlayingSnapshot;
using cantovela::card::TimedLyrics;

constexpr std::size_t kPayloadBytes = 4 * 1024 * 1024;
constexpr int kLines = 2048;

// Words of a line; every fourth line is accented and every seventh in CJK, so
// the Unicode paths take part.
std::vector<std::string> wordsOf(int line) {
    static const char* latin[] = {"hold ", "the ",   "light ", "across ",
                                  "the ",  "water ", "until ", "morning"};
    static const char* accented[] = {"Caf\xC3\xA9 ",
                                     "na\xC3\xAFve ",
                                     "r\xC3\xA9sum\xC3\xA9 ",
                                     "\xC3\xA0 ",
                                     "la ",
                                     "cr\xC3\xA8me ",
                                     "br\xC3\xBBl\xC3\xA9"
                                     "e"};
    static const char* cjk[] = {"\xE6\x98\x9F", "\xE7\xA9\xBA", "\xE4\xB9\x8B", "\xE4\xB8\x8B",
                                "\xE6\x88\x91", "\xE4\xBB\xAC", "\xE5\x94\xB1"};
    std::vector<std::string> words;
    if (line % 7 == 0)
        words.assign(std::begin(cjk), std::end(cjk));
    else if (line % 4 == 0)
        words.assign(std::begin(accented), std::end(accented));
    else
        words.assign(std::begin(latin), std::end(latin));
    return words;
}

std::string makePayload() {
    nlohmann::json lines = nlohmann::json::array();
    for (int i = 0; i < kLines; ++i) {
        double start = 1.0 + i * 2.5;
        auto words = wordsOf(i);
        nlohmann::json wordArray = nlohmann::json::array();
        std::string text;
        for (std::size_t w = 0; w < words.size(); ++w) {
            double ws = start + 0.25 * static_cast<double>(w);
            wordArray.push_back({{"start", ws}, {"end", ws + 0.2}, {"text", words[w]}});
            text += words[w];
        }
        lines.push_back({{"start", start}, {"end", start + 2.4}, {"text", text}, {"words", wordArray}});
    }
    nlohmann::json record = {
        {"title", "A Long Song"},
        {"artist", "Someone"},
        {"album", "Somewhere"},
        {"playing", true},
        {"duration", 5200.0},
        {"elapsed", 12.5},
        {"timestamp", 1700000000.125},
        {"rate", 1},
        {"musicCardStyle", "vinyl"},
        {"pauseInLowPower", false},
        {"source", "com.example.player"},
        {"observedAt", 1700000000.5},
        {"lyrics", {{"source", "bench"}, {"lines", lines}}},
        {"desktopPlaying", true},
        {"artworkData", ""},
    };
    const std::size_t withoutArt = record.dump().size();
    std::size_t artBytes = kPayloadBytes > withoutArt ? (kPayloadBytes - withoutArt) / 4 * 4 : 0;
    std::string art;
    art.reserve(artBytes);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < artBytes; ++i) {
        x = x * 1664525u + 1013904223u;
        art.push_back(alphabet[(x >> 24) & 63]);
    }
    record["artworkData"] = art;
    return record.dump();
}

const std::string& payload() {
    static const std::string text = makePayload();
    return text;
}

void BM_NlohmannPlainParse(benchmark::State& state) {
    const std::string& text = payload();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["payload_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NlohmannPlainParse)->Unit(benchmark::kMillisecond);

void BM_NowPlayingDecode(benchmark::State& state) {
    const std::string& text = payload();
    for (auto _ : state) {
        auto snapshot = NowPlayingSnapshot::decode(text);
        if (!snapshot || !snapshot->lyrics || snapshot->lyrics->lines().size() != kLines ||
            snapshot->lyrics->lines()[1].spans().empty()) {
            state.SkipWithError("payload did not decode as expected");
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NowPlayingDecode)->Unit(benchmark::kMillisecond);

// Both, alternating in one loop so that load on the machine hits them alike;
// `decode_over_parse` is the ratio of their total times.
void BM_DecodeBesidePlainParse(benchmark::State& state) {
    const std::string& text = payload();
    std::chrono::steady_clock::duration parseTime{}, decodeTime{};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
        auto t1 = std::chrono::steady_clock::now();
        {
            auto snapshot = NowPlayingSnapshot::decode(text);
            benchmark::DoNotOptimize(snapshot);
        }
        auto t2 = std::chrono::steady_clock::now();
        parseTime += t1 - t0;
        decodeTime += t2 - t1;
    }
    state.counters["decode_over_parse"] =
        std::chrono::duration<double>(decodeTime).count() / std::chrono::duration<double>(parseTime).count();
}
BENCHMARK(BM_DecodeBesidePlainParse)->Unit(benchmark::kMillisecond);

TimedLyrics lyricsWithLines(int count) {
    std::vector<TimedLyrics::Line> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        double start = 1.0 + i * 2.5;
        std::vector<TimedLyrics::Word> words;
        std::string text;
        auto parts = wordsOf(i);
        for (std::size_t w = 0; w < parts.size(); ++w) {
            words.push_back({start + 0.25 * static_cast<double>(w), std::nullopt, parts[w]});
            text += parts[w];
        }
        lines.emplace_back(start, text, std::move(words), std::nullopt);
    }
    return TimedLyrics("bench", std::move(lines));
}

void BM_LyricWindow(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const TimedLyrics lyrics = lyricsWithLines(count);
    const double span = 1.0 + count * 2.5;
    double p = 0;
    for (auto _ : state) {
        p += 0.61803398875 * 2.5;
        if (p > span) p -= span;
        auto window = lyrics.window(p);
        benchmark::DoNotOptimize(window);
    }
}
BENCHMARK(BM_LyricWindow)->RangeMultiplier(4)->Range(8, 2048);

} // namespace

BENCHMARK_MAIN();
