// The card's per-frame update on a desktop card and a locked card, both at
// scale 2 on a 1920 x 1080 surface, playing a song with lyrics and karaoke:
// - an update where nothing changed (same snapshot, same clocks);
// - an update where only the progress and the karaoke step change, within
//   one second of the track;
// - the same across a second boundary, so the time labels are set again.
// Each update runs in its own transaction, commit included, and reports its
// time as a multiple of a plain copy of the card's own pixels (the card
// root's frame at scale 2) measured in the same run ("x_copy"), and how often
// its commit published a new tree ("tree_changed", per update).
//
// For each case the compositor's frame of the whole surface after the update
// is measured beside a plain copy of the full frame ("x_frame_copy").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/card/layout.hpp"
#include "extension/card/music_info_layer.hpp"
#include "extension/card/now_playing.hpp"
#include "extension/card/timed_lyrics.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/filters.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"

namespace {

using namespace cantovela;

constexpr double kWidth = 1920, kHeight = 1080, kScale = 2;
constexpr std::size_t kPixelWidth = 3840, kPixelHeight = 2160;

plat::ImageRef picture(std::size_t w, std::size_t h, int seed) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            p[0] = std::uint8_t((x * 160 / w + seed * 40) & 0xff);
            p[1] = std::uint8_t((y * 120 / h + ((x ^ y) & 15)) & 0xff);
            p[2] = std::uint8_t((90 + seed * 70 + ((x * y) >> 9)) & 0xff);
            p[3] = 255;
        }
    return *plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px));
}

// A line whose words start `wordLength` apart from `start`.
card::TimedLyrics::Line timedLine(double start, const std::string& text, double wordLength) {
    std::vector<card::TimedLyrics::Word> words;
    std::size_t from = 0;
    double t = start;
    while (from < text.size()) {
        std::size_t to = text.find(' ', from);
        to = to == std::string::npos ? text.size() : to + 1;
        words.push_back({t, std::nullopt, text.substr(from, to - from)});
        from = to;
        t += wordLength;
    }
    return card::TimedLyrics::Line(start, text, std::move(words), std::nullopt);
}

// Seconds for one plain copy of `bytes`, measured once per size.
double copySeconds(std::size_t bytes) {
    std::vector<std::uint8_t> a(bytes, 1), b(bytes, 0);
    std::memcpy(b.data(), a.data(), bytes); // warm both
    const int n = 60;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        a[i] = std::uint8_t(i);
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

// The song is sent at media time 100 (wall 1.8e9 + 100) at 60.5 s into the
// track; the word "night" is sung from 61.5 to 62.5.
constexpr double kSentMedia = 100, kWallOffset = 1.8e9, kSentElapsed = 60.5;

struct Scene {
    plat::LayerRef root = plat::Layer::make();
    plat::ImageRef backdrop = picture(kPixelWidth, kPixelHeight, 1);
    std::unique_ptr<card::MusicInfoLayer> music;
    card::LiveMusicSnapshot live;

    explicit Scene(WallpaperPresentationMode mode) {
        music = std::make_unique<card::MusicInfoLayer>(
            card::MusicWallpaperLayout(plat::Size{kWidth, kHeight}, mode, WallpaperDisplayRole::primary, 1.0,
                                       std::nullopt),
            card::VinylMotion::initial(), kWidth, kHeight, kScale, card::CardSettingsSource{});
        {
            plat::TransactionScope t(true);
            root->setFrame({0, 0, kWidth, kHeight});
            root->setContents(backdrop);
            root->setContentsGravity(plat::ContentsGravity::resizeAspectFill);
            root->addSublayer(music->layer);
        }
        auto song = std::make_shared<card::NowPlayingSnapshot>();
        song->title = "Every Night";
        song->artist = "The Night Choir";
        song->album = "Dreams in Colour";
        song->playing = true;
        song->rate = 1;
        song->duration = 200;
        song->elapsed = kSentElapsed;
        song->timestamp = kWallOffset + kSentMedia;
        song->observedAt = kWallOffset + kSentMedia;
        song->source = "com.example.player";
        song->lyrics = card::TimedLyrics("bench", {timedLine(60.5, "Every night in my dreams I see you", 1.0),
                                                   timedLine(70, "I feel you, that is how I know", 0.5)});
        live = card::LiveMusicSnapshot{1, song, picture(600, 600, 3)};
        // One second of frames at 30 per second, as the scene draws them.
        for (int i = 0; i <= 30; ++i)
            frame(kSentMedia + i / 30.0, true);
    }

    // The card's part of a frame at media time `media`; with `backdrop` also
    // the glass backdrop.
    void frame(double media, bool withBackdrop = false) {
        plat::Transaction::begin();
        plat::Transaction::setDisableActions(true);
        music->setActive(true);
        music->update(live, true, kWallOffset + media, media);
        if (withBackdrop && !music->layer->isHidden() && !music->glass.layer->isHidden())
            music->observeBackdrop(
                background::WallpaperGlassFrame{plat::filters::FilterImage::fromImage(backdrop), backdrop, 0,
                                                plat::Rect(0, 0, kWidth, kHeight)},
                media);
        plat::Transaction::commit();
    }

    std::size_t cardBytes() const {
        const plat::Rect f = music->layer->frame();
        return static_cast<std::size_t>(std::ceil(f.width() * kScale)) *
               static_cast<std::size_t>(std::ceil(f.height() * kScale)) * 4;
    }
};

enum class Change { nothing, withinSecond, acrossSecond };

// Media times the measured updates alternate between; positions 61.6/61.9
// lie in track second 61, 61.8/62.2 on either side of 62, all in "night".
void times(Change change, double& a, double& b) {
    const double base = kSentMedia - kSentElapsed; // media time of track position 0
    switch (change) {
    case Change::nothing:
        a = b = base + 61.6;
        return;
    case Change::withinSecond:
        a = base + 61.6;
        b = base + 61.9;
        return;
    case Change::acrossSecond:
        a = base + 61.8;
        b = base + 62.2;
        return;
    }
}

// The two frames differ as the case says: the karaoke step always (unless
// nothing changes), the elapsed label only across a second.
bool checkScript(benchmark::State& state, Scene& scene, Change change, double a, double b) {
    auto look = [&](double media, int& step, std::string& label) {
        scene.frame(media);
        const auto& lyric = scene.music->lastLyric;
        step = lyric && lyric->highlight ? lyric->highlight->step : -1;
        label = scene.music->elapsed->string();
    };
    int stepA = 0, stepB = 0;
    std::string labelA, labelB;
    look(a, stepA, labelA);
    look(b, stepB, labelB);
    const bool ok = stepA >= 0 && stepB >= 0 && (stepA != stepB) == (change != Change::nothing) &&
                    (labelA != labelB) == (change == Change::acrossSecond);
    if (!ok) state.SkipWithError("the scripted frames do not change what they should");
    return ok;
}

void update(benchmark::State& state, WallpaperPresentationMode mode, Change change) {
    Scene scene(mode);
    double a = 0, b = 0;
    times(change, a, b);
    if (!checkScript(state, scene, change, a, b)) return;
    bool odd = false;
    double total = 0;
    std::size_t changed = 0;
    for (auto _ : state) {
        const double media = odd ? b : a;
        odd = !odd;
        const plat::LayerNodeRef before = scene.root->committedTree();
        const auto start = std::chrono::steady_clock::now();
        scene.frame(media);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        changed += scene.root->committedTree() != before ? 1 : 0;
    }
    if (state.iterations() == 0) return;
    const double perUpdate = total / double(state.iterations());
    const double copy = copySeconds(scene.cardBytes());
    state.counters["x_copy"] = perUpdate / copy;
    state.counters["copy_us"] = copy * 1e6;
    state.counters["tree_changed"] = double(changed) / double(state.iterations());
}

void compose(benchmark::State& state, WallpaperPresentationMode mode, Change change) {
    Scene scene(mode);
    double a = 0, b = 0;
    times(change, a, b);
    plat::Compositor compositor;
    std::vector<std::uint8_t> target(kPixelWidth * kPixelHeight * 4);
    plat::PixelBuffer buffer{target.data(), kPixelWidth, kPixelHeight, kPixelWidth * 4};
    scene.frame(a);
    (void)compositor.render(scene.root->committedTree(), kScale, buffer); // warm the caches
    scene.frame(b);
    (void)compositor.render(scene.root->committedTree(), kScale, buffer);
    bool odd = false;
    double total = 0;
    std::size_t reused = 0;
    for (auto _ : state) {
        scene.frame(odd ? b : a);
        odd = !odd;
        const auto start = std::chrono::steady_clock::now();
        auto r = compositor.render(scene.root->committedTree(), kScale, buffer);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        reused += compositor.lastStats().frameReused ? 1 : 0;
    }
    if (state.iterations() == 0) return;
    state.counters["x_frame_copy"] = total / double(state.iterations()) / copySeconds(target.size());
    state.counters["frame_reused"] = double(reused) / double(state.iterations());
    state.counters["pixels_redrawn"] = double(compositor.lastStats().pixelsRedrawn);
}

void BM_PlainCopyOfCard(benchmark::State& state) {
    Scene scene(WallpaperPresentationMode::desktop);
    const std::size_t bytes = scene.cardBytes();
    std::vector<std::uint8_t> a(bytes, 1), b(bytes, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
BENCHMARK(BM_PlainCopyOfCard)->Unit(benchmark::kMicrosecond);

constexpr auto kDesktop = WallpaperPresentationMode::desktop;
constexpr auto kLocked = WallpaperPresentationMode::locked;

BENCHMARK_CAPTURE(update, desktop_unchanged, kDesktop, Change::nothing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(update, desktop_within_second, kDesktop, Change::withinSecond)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(update, desktop_across_second, kDesktop, Change::acrossSecond)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(update, locked_unchanged, kLocked, Change::nothing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(update, locked_within_second, kLocked, Change::withinSecond)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(update, locked_across_second, kLocked, Change::acrossSecond)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(compose, desktop_unchanged, kDesktop, Change::nothing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compose, desktop_within_second, kDesktop, Change::withinSecond)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compose, desktop_across_second, kDesktop, Change::acrossSecond)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compose, locked_unchanged, kLocked, Change::nothing)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compose, locked_within_second, kLocked, Change::withinSecond)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compose, locked_across_second, kLocked, Change::acrossSecond)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
