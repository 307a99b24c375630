// The glass backdrop over a playing video: one texture render per new frame
// for a 700 x 260 point panel, clear and frosted, with a 1920 x 1080 BGRA
// video frame (read in place) and with a 2880 x 1620 RGBA poster, both drawn
// over a 1920 x 1080 point background. Every iteration is a new frame
// revision, so every iteration renders. The luminance probe of the card's
// text backdrop is measured beside it, and the compositor drawing a new
// full-screen BGRA video frame beside an RGBA one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/background/wallpaper_glass_texture.hpp"
#include "extension/card/music_glass_optics.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/filters.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"

namespace {

using cantovela::background::WallpaperGlassFrame;
using cantovela::background::WallpaperGlassTexture;
using plat::ImageRef;
using plat::Rect;

// Smooth colour with fine texture, like a frame of film.
std::vector<std::uint8_t> pictureBytes(std::size_t w, std::size_t h, bool bgra) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            const auto r = std::uint8_t((x * 255 / w) & 0xff);
            const auto g = std::uint8_t((y * 255 / h + ((x ^ y) & 15)) & 0xff);
            const auto b = std::uint8_t((128 + ((x * y) >> 7)) & 0xff);
            p[0] = bgra ? b : r;
            p[1] = g;
            p[2] = bgra ? r : b;
            p[3] = 255;
        }
    return px;
}

ImageRef videoFrame() {
    auto buffer = std::make_shared<const std::vector<std::uint8_t>>(pictureBytes(1920, 1080, true));
    return *plat::Image::makeBGRA(1920, 1080, std::move(buffer));
}

ImageRef rgbaFrame() {
    return *plat::Image::make(1920, 1080, plat::PixelFormat::rgba8Premultiplied,
                              pictureBytes(1920, 1080, false));
}

ImageRef poster() {
    return *plat::Image::make(2880, 1620, plat::PixelFormat::rgba8Premultiplied,
                              pictureBytes(2880, 1620, false));
}

const Rect kDrawn(0, 0, 1920, 1080);
const Rect kPanel(610, 140, 700, 260);

void renderTexture(benchmark::State& state, const ImageRef& image, bool clear) {
    WallpaperGlassFrame frame{plat::filters::FilterImage::fromImage(image), image, 1, kDrawn};
    WallpaperGlassTexture texture;
    // The optics maps are cached per size; warm them as a running card has.
    cantovela::card::MusicGlassOptics::maps(kPanel.width(), kPanel.height(), 1, clear);
    for (auto _ : state) {
        ++frame.revision;
        auto out = texture.image(frame, kPanel, 1, clear);
        if (!out) state.SkipWithError("no texture");
        benchmark::DoNotOptimize(out);
    }
    state.counters["renders"] = double(texture.renderCount());
}

void BM_GlassVideoClear(benchmark::State& state) {
    static const ImageRef frame = videoFrame();
    renderTexture(state, frame, true);
}
void BM_GlassVideoFrosted(benchmark::State& state) {
    static const ImageRef frame = videoFrame();
    renderTexture(state, frame, false);
}
void BM_GlassPosterClear(benchmark::State& state) {
    static const ImageRef image = poster();
    renderTexture(state, image, true);
}
void BM_GlassPosterFrosted(benchmark::State& state) {
    static const ImageRef image = poster();
    renderTexture(state, image, false);
}

// The card's text backdrop: three rectangles under the text of the panel.
void BM_LuminancePercentilesVideo(benchmark::State& state) {
    static const ImageRef image = videoFrame();
    const WallpaperGlassFrame frame{plat::filters::FilterImage::fromImage(image), image, 1, kDrawn};
    const Rect rects[] = {Rect(650, 300, 400, 60), Rect(650, 240, 500, 50), Rect(650, 170, 600, 50)};
    for (auto _ : state)
        benchmark::DoNotOptimize(frame.luminancePercentiles(rects));
}

// A full-screen layer showing a new 1920 x 1080 frame every iteration,
// composited into a 1920 x 1080 buffer: BGRA frames are read in place and
// have red and blue exchanged on the way, RGBA frames are drawn as they are.
void compositeFrames(benchmark::State& state, const ImageRef& a, const ImageRef& b) {
    auto root = plat::Layer::make();
    root->setFrame({0, 0, 1920, 1080});
    auto layer = plat::Layer::make();
    layer->setFrame({0, 0, 1920, 1080});
    root->addSublayer(layer);
    plat::Compositor compositor;
    std::vector<std::uint8_t> target(1920 * 1080 * 4);
    const plat::PixelBuffer buffer{target.data(), 1920, 1080, 1920 * 4};
    bool flip = false;
    for (auto _ : state) {
        layer->setContents(flip ? a : b);
        flip = !flip;
        plat::Transaction::flush();
        if (!compositor.render(root->committedTree(), 1, buffer)) state.SkipWithError("render failed");
        benchmark::ClobberMemory();
    }
}

void BM_CompositeVideoFrameBGRA(benchmark::State& state) {
    static const ImageRef a = videoFrame(), b = videoFrame();
    compositeFrames(state, a, b);
}
void BM_CompositeVideoFrameRGBA(benchmark::State& state) {
    static const ImageRef a = rgbaFrame(), b = rgbaFrame();
    compositeFrames(state, a, b);
}

BENCHMARK(BM_GlassVideoClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassVideoFrosted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassPosterClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlassPosterFrosted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuminancePercentilesVideo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompositeVideoFrameBGRA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompositeVideoFrameRGBA)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
