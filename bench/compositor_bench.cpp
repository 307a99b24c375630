// Compositing a card-sized layer tree (glass panel with gradients, bevel and
// a shadow, a cover, a vinyl record with tonearm, six text layers, two lyric
// lines with shadows and a masked karaoke line) into a 1920 x 1080 buffer:
// a frame where nothing changed, one where only the karaoke highlight and the
// record's rotation changed, and one where every layer changed. Each reports
// its time as a multiple of a plain copy of the same number of pixels
// (1920 x 1080 x 4 bytes), measured in the same run ("x_copy").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <tuple>
#include <vector>

#include "platform/graphics/compositor.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/text.hpp"
#include "platform/graphics/transaction.hpp"

namespace {

using namespace plat;

// The target buffer's size in pixels; every render passes scale 1, so the root's frame of 1920 by
// 1080 points covers the buffer one point per pixel.
constexpr std::size_t kWidth = 1920, kHeight = 1080;
// Four bytes per pixel, so 1920 × 1080 × 4 = 8,294,400 bytes; both the render target and the
// reference copy in copySeconds use this size, so x_copy compares equal amounts of memory.
constexpr std::size_t kBytes = kWidth * kHeight * 4;

// A procedural picture: smooth colour with some texture.
ImageRef picture(std::size_t w, std::size_t h, int seed) {
    // Rows are packed with no padding: pixel (x, y) starts at byte (y * w + x) * 4.
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (y * w + x) * 4;
            // Each channel wraps through & 0xff, so the seed shifts the colour without overflow;
            // for x = 960, w = 1920 and seed 1 the first channel is 127 + 40 = 167. Different
            // seeds give different images, so swapping between them counts as a content change.
            p[0] = std::uint8_t((x * 255 / w + seed * 40) & 0xff);
            p[1] = std::uint8_t((y * 255 / h + ((x ^ y) & 15)) & 0xff);
            p[2] = std::uint8_t((128 + seed * 70 + ((x * y) >> 7)) & 0xff);
            // Alpha is always 255, so the premultiplied channels equal the stored ones and every
            // picture is opaque.
            p[3] = 255;
        }
    return *Image::make(w, h, PixelFormat::rgba8Premultiplied, std::move(px));
}

// White text alpha on transparent, like a glyph mask.
ImageRef stripes(std::size_t w, std::size_t h) {
    // The buffer starts at zero, which is fully transparent in premultiplied RGBA.
    std::vector<std::uint8_t> px(w * h * 4, 0);
    // Only rows from h / 4 up to 3h / 4 get ink; for h = 56 these are rows 14 to 41. Within them,
    // columns run in groups of six: groups where x / 6 mod 3 is 0 or 1 are opaque white and the
    // third is clear, so x = 12..17 stays clear.
    for (std::size_t y = h / 4; y < 3 * h / 4; ++y)
        for (std::size_t x = 0; x < w; ++x)
            if ((x / 6) % 3 != 2) std::memset(px.data() + (y * w + x) * 4, 255, 4);
    return *Image::make(w, h, PixelFormat::rgba8Premultiplied, std::move(px));
}

// The copy time is measured once per process in a static and shared by every report call, so all
// x_copy figures use the same baseline.
double copySeconds() {
    static const double seconds = [] {
        std::vector<std::uint8_t> a(kBytes, 1), b(kBytes, 0);
        // One untimed copy first touches every page of both buffers, so first-touch faults stay
        // out of the average.
        std::memcpy(b.data(), a.data(), kBytes); // warm both
        const int n = 200;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            // One source byte changes before each pass so the copies do not all move identical
            // data; DoNotOptimize and ClobberMemory keep the compiler from dropping any copy.
            a[i] = std::uint8_t(i);
            std::memcpy(b.data(), a.data(), kBytes);
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
    }();
    return seconds;
}

// Holds the whole layer tree plus a handle to every layer that advance and changeEverything later
// change; the constructor builds the tree and assigns every property.
struct Card {
    LayerRef root = Layer::make();
    LayerRef card = Layer::make();
    // glass
    LayerRef glass = Layer::make(), body = Layer::make(), surface = Layer::make(), bevel = Layer::make();
    std::shared_ptr<GradientLayer> protection = GradientLayer::make(), sheen = GradientLayer::make();
    // cover and vinyl
    LayerRef artwork = Layer::make();
    LayerRef vinyl = Layer::make(), disc = Layer::make(), material = Layer::make(), label = Layer::make();
    LayerRef arm = Layer::make();
    std::shared_ptr<ShapeLayer> shaft = ShapeLayer::make(), pickup = ShapeLayer::make(),
                                pivot = ShapeLayer::make();
    // text
    std::vector<std::shared_ptr<TextLayer>> texts;
    std::shared_ptr<TextLayer> lyric = TextLayer::make(), nextLyric = TextLayer::make();
    LayerRef track = Layer::make(), progress = Layer::make();
    // karaoke
    LayerRef ink = Layer::make(), glyphs = Layer::make();
    std::shared_ptr<ShapeLayer> highlight = ShapeLayer::make();

    // Each image comes in two variants with different seeds; changeEverything picks one with step
    // & 1, so consecutive frames always switch to the other variant.
    ImageRef textures[2] = {picture(1120, 320, 1), picture(1120, 320, 2)};
    ImageRef covers[2] = {picture(600, 600, 3), picture(600, 600, 4)};
    ImageRef records[2] = {picture(1024, 1024, 5), picture(1024, 1024, 6)};
    ImageRef bevels[2] = {picture(512, 146, 7), picture(512, 146, 8)};
    // Starts at 0, and advance increments it before use, so the first frame drawn uses step 1.
    int step = 0;

    Card() {
        // All setup happens inside one transaction scope that ends with the constructor, so the
        // tree is complete by the time compose first reads committedTree.
        TransactionScope t(true);
        root->setFrame({0, 0, double(kWidth), double(kHeight)});
        root->setBackgroundColor(Color::rgb(0.025, 0.035, 0.075));
        card->setFrame(root->bounds());
        card->setAllowsGroupOpacity(true);
        root->addSublayer(card);

        // The glass is 1120 × 320, the same size as both surface textures.
        glass->setFrame({400, 120, 1120, 320});
        glass->setAllowsGroupOpacity(true);
        body->setFrame(glass->bounds());
        // The shadow comes from an explicit rounded-rect path with the same 36 radius as the
        // surface corners, so it follows the visible panel.
        body->setShadowOpacity(0.14f);
        body->setShadowRadius(24);
        body->setShadowOffset({0, -6});
        body->setShadowPath(Path::roundedRect(glass->bounds(), 36, 36));
        surface->setFrame(glass->bounds());
        surface->setCornerRadius(36);
        // The corner radius together with masksToBounds clips the gradients and bevel, which are
        // sublayers of surface, to the rounded panel.
        surface->setMasksToBounds(true);
        surface->setBackgroundColor(Color::white(0.035));
        surface->setContents(textures[0]);
        protection->setFrame(glass->bounds());
        // A left-to-right gradient along the vertical middle; the four locations pair with the
        // four colours set next.
        protection->setStartPoint({0, 0.5});
        protection->setEndPoint({1, 0.5});
        protection->setColors(
            {Color::gray(0, 0.02), Color::gray(0, 0.055), Color::gray(0, 0.055), Color::gray(0, 0.024)});
        protection->setLocations({0, 0.22, 0.4, 1});
        sheen->setFrame(glass->bounds());
        // A diagonal gradient from near the bottom-left to near the top-right, with three colours
        // matched to three locations.
        sheen->setStartPoint({0.15, 1});
        sheen->setEndPoint({0.85, 0});
        sheen->setColors({Color::white(0.18), Color::white(0.075), Color::white(0.015)});
        sheen->setLocations({0, 0.42, 1});
        bevel->setFrame(glass->bounds());
        bevel->setContents(bevels[0]);
        surface->addSublayer(protection);
        surface->addSublayer(sheen);
        surface->addSublayer(bevel);
        body->addSublayer(surface);
        glass->addSublayer(body);
        card->addSublayer(glass);

        artwork->setFrame({440, 160, 240, 240});
        artwork->setCornerRadius(14);
        artwork->setMasksToBounds(true);
        artwork->setContentsGravity(ContentsGravity::resizeAspect);
        artwork->setContents(covers[0]);
        card->addSublayer(artwork);

        // d is the record's diameter; a corner radius of d / 2 on the square disc, with masking,
        // clips it to a circle.
        const double d = 280;
        vinyl->setFrame({80, 140, d, d});
        disc->setFrame({0, 0, d, d});
        disc->setCornerRadius(d / 2);
        disc->setMasksToBounds(true);
        material->setFrame(disc->bounds());
        material->setContents(records[0]);
        material->setContentsGravity(ContentsGravity::resizeAspect);
        // The 1024-pixel record image is drawn at 280 points, so trilinear filtering applies when
        // it is shrunk.
        material->setMinificationFilter(ContentsFilter::trilinear);
        // The label is 0.62d square, about 173.6 points, centred at (d / 2, d / 2); a radius of
        // 0.31d is half its side, so it is clipped to a circle.
        label->setBounds({0, 0, 0.62 * d, 0.62 * d});
        label->setPosition({d / 2, d / 2});
        label->setCornerRadius(0.31 * d);
        label->setMasksToBounds(true);
        label->setContentsGravity(ContentsGravity::resizeAspectFill);
        label->setContents(covers[0]);
        disc->addSublayer(material);
        disc->addSublayer(label);
        // With the anchor at (0, 0), advance builds its own rotation around the pivot point
        // instead of relying on the anchor.
        arm->setAnchorPoint({0, 0});
        arm->setBounds({0, 0, d, d});
        for (const auto& s : {shaft, pickup, pivot})
            s->setFrame({0, 0, d, d});
        // No fill, so the shaft draws only its round-capped stroke.
        shaft->setFillColor(std::nullopt);
        shaft->setStrokeColor(Color::gray(0.72));
        shaft->setLineWidth(0.013 * d);
        shaft->setLineCap(LineCap::round);
        shaft->setPath(MutablePath()
                           .moveTo({0.71 * d, 1.09 * d})
                           .lineTo({0.245 * d, 0.95 * d})
                           .curveTo({0.2078 * d, 0.9388 * d}, {0.17 * d, 0.879 * d}, {0.13 * d, 0.825 * d})
                           .path());
        pickup->setFillColor(Color::gray(0.72));
        pickup->setPath(Path::roundedRect({0.11 * d, 0.79 * d, 0.038 * d, 0.068 * d}, 0.017 * d, 0.017 * d));
        pivot->setFillColor(Color::gray(0.72));
        pivot->setPath(Path::roundedRect({0.685 * d, 1.065 * d, 0.05 * d, 0.05 * d}, 0.01 * d, 0.01 * d));
        arm->addSublayer(shaft);
        arm->addSublayer(pickup);
        vinyl->addSublayer(disc);
        vinyl->addSublayer(arm);
        // The pivot is added to vinyl rather than to arm, so the arm's transform does not move it.
        vinyl->addSublayer(pivot);
        card->addSublayer(vinyl);

        struct T {
            const char* text;
            double size;
            FontWeight weight;
            Rect frame;
            TextAlignment alignment;
        };
        // Six text layers: a heading, title, artist, album and two time labels, the last one
        // right-aligned.
        const T specs[] = {
            {"NOW PLAYING", 24, FontWeight::semibold, {720, 380, 400, 30}, TextAlignment::left},
            {"A Title That Is Fairly Long",
             56,
             FontWeight::semibold,
             {720, 310, 760, 66},
             TextAlignment::left},
            {"Some Artist", 36, FontWeight::medium, {720, 266, 760, 44}, TextAlignment::left},
            {"The Album Name", 28, FontWeight::medium, {720, 230, 760, 34}, TextAlignment::left},
            {"1:23", 26, FontWeight::medium, {720, 150, 120, 30}, TextAlignment::left},
            {"4:56", 26, FontWeight::medium, {1360, 150, 120, 30}, TextAlignment::right},
        };
        // Each text layer is kept in texts so that changeEverything can recolour all six.
        for (const auto& s : specs) {
            auto l = TextLayer::make();
            l->setFrame(s.frame);
            l->setString(s.text);
            l->setFont(Font::system(s.size, s.weight));
            l->setFontSize(s.size);
            l->setAlignment(s.alignment);
            l->setTruncationMode(TruncationMode::end);
            card->addSublayer(l);
            texts.push_back(l);
        }
        track->setFrame({720, 190, 760, 7});
        track->setCornerRadius(3.5);
        track->setBackgroundColor(Color::white(0.3));
        progress->setFrame({0, 0, 300, 7});
        progress->setCornerRadius(3.5);
        progress->setBackgroundColor(Color::rgb(0.91, 0.85, 1.0));
        track->addSublayer(progress);
        card->addSublayer(track);

        // Two wrapped, centred, shadowed lyric lines: the current one at y 560 in size 44 and the
        // next one at y 500 in size 40.
        for (const auto& [l, y, size] :
             {std::tuple{lyric, 560.0, 44.0}, std::tuple{nextLyric, 500.0, 40.0}}) {
            l->setFrame({260, y, 1400, 56});
            // Comparing pointers picks which line gets which string.
            l->setString(l == lyric ? "Hold the light across the water until morning"
                                    : "and the river carries every word we said");
            l->setFont(Font::system(size));
            l->setFontSize(size);
            l->setAlignment(TextAlignment::center);
            l->setWrapped(true);
            l->setShadowOpacity(0.65f);
            l->setShadowRadius(2);
            l->setShadowOffset({0, -2});
            card->addSublayer(l);
        }
        // The karaoke line: ink is a translucent tint masked by the glyph stripes, and highlight
        // inside it is a near-opaque fill whose width advance changes every step.
        ink->setFrame(lyric->bounds());
        ink->setBackgroundColor(Color::gray(0.98, 0.62));
        glyphs->setFrame(ink->bounds());
        // The mask image is 1400 × 56, the size of the lyric frame that ink and glyphs copy.
        glyphs->setContents(stripes(1400, 56));
        ink->setMask(glyphs);
        highlight->setFrame(ink->bounds());
        highlight->setFillColor(Color::gray(0.98));
        ink->addSublayer(highlight);
        lyric->addSublayer(ink);
        // One advance in the constructor sets the highlight path and both transforms before the
        // first commit; step becomes 1.
        advance();
    }

    // Karaoke step and record rotation.
    void advance() {
        ++step;
        // The width is 200 plus 7·step mod 900, so it stays between 200 and 1099; step 1 gives
        // 207, and step 129 gives 903 mod 900 = 3, so 203.
        highlight->setPath(Path::rect({0, 0, 200.0 + (step * 7) % 900, 56}));
        // The label turns a further −0.0087 rad, about half a degree, each step.
        label->setAffineTransform(AffineTransform::rotation(-step * 0.0087));
        // The angle runs through 13 values from 8° down to −4°: step 1 gives 7°, and step 13 gives
        // 8° again.
        const double a = (8 - (step % 13)) * std::numbers::pi / 180;
        // The pivot point is (0.71d, 1.09d) with d = 280, about (198.8, 305.2): the shaft's first
        // point and the centre of the pivot shape (0.685d + 0.025d, 1.065d + 0.025d).
        const double px = 0.71 * 280, py = 1.09 * 280;
        // Translating the pivot to the origin, rotating, then translating back makes the arm swing
        // around the pivot point.
        arm->setAffineTransform(AffineTransform::translation(-px, -py)
                                    .concatenating(AffineTransform::rotation(a))
                                    .concatenating(AffineTransform::translation(px, py)));
    }

    // Every layer's content changes.
    void changeEverything() {
        // Calling advance first means that a frame in which everything changes also includes the
        // highlight and rotation changes.
        advance();
        const int k = step & 1;
        surface->setContents(textures[k]);
        bevel->setContents(bevels[k]);
        artwork->setContents(covers[k]);
        // The label always shows the cover that artwork does not.
        label->setContents(covers[1 - k]);
        material->setContents(records[k]);
        // Colour values of k, 0 or 1, flip the gradient tint between black and white at the same
        // alphas.
        protection->setColors(
            {Color::gray(k, 0.02), Color::gray(k, 0.055), Color::gray(k, 0.055), Color::gray(k, 0.024)});
        sheen->setColors({Color::white(0.18 + 0.01 * k), Color::white(0.075), Color::white(0.015)});
        body->setShadowRadius(24 + k);
        for (const auto& t : texts)
            t->setForegroundColor(k ? Color::white() : Color::gray(0.95));
        lyric->setForegroundColor(k ? Color::white() : Color::gray(0.95));
        nextLyric->setForegroundColor(k ? Color::white() : Color::gray(0.95));
        shaft->setLineWidth(3.6 + 0.1 * k);
        pickup->setFillColor(Color::gray(0.72 + 0.01 * k));
        pivot->setFillColor(Color::gray(0.72 + 0.01 * k));
        // A new stripe image, alternately 56 and 55 rows high, is built on every call; this
        // happens inside compose's timed region, so building it counts in the frame's time.
        glyphs->setContents(stripes(1400, 56 - k));
    }
};

// Divides the mean seconds per iteration by the copy time; 2 ms per frame against a 1 ms copy
// gives x_copy = 2. With zero iterations it sets no counter, avoiding a division by zero.
void report(benchmark::State& state, double seconds) {
    if (state.iterations() == 0) return;
    state.counters["x_copy"] = seconds / double(state.iterations()) / copySeconds();
}

// Times each copy on its own clock, so its x_copy should sit near 1 and shows how far the cached
// baseline is from the copy's own timing in this run.
void BM_PlainCopy(benchmark::State& state) {
    std::vector<std::uint8_t> a(kBytes, 1), b(kBytes, 0);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), kBytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
    report(state, total);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

enum class Change { nothing, highlightAndRotation, everything };

// One tree, compositor and buffer last for all iterations, so anything the compositor keeps
// between frames carries over, as it would from frame to frame.
void compose(benchmark::State& state, Change change) {
    Card scene;
    Compositor compositor;
    std::vector<std::uint8_t> target(kBytes);
    // The stride is kWidth * 4, matching the unpadded target vector.
    PixelBuffer buffer{target.data(), kWidth, kHeight, kWidth * 4};
    (void)compositor.render(scene.root->committedTree(), 1, buffer); // warm the caches
    double total = 0;
    for (auto _ : state) {
        // The clock starts before the changes, so the transaction and its commit count in the
        // frame time, not only the render.
        const auto start = std::chrono::steady_clock::now();
        if (change != Change::nothing) {
            // The scope closes before render, so committedTree already holds this iteration's
            // changes.
            TransactionScope t(true);
            if (change == Change::everything)
                scene.changeEverything();
            else
                scene.advance();
        }
        auto r = compositor.render(scene.root->committedTree(), 1, buffer);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The stats describe only the last frame rendered, not a total over the run.
    const auto& stats = compositor.lastStats();
    state.counters["rasterized"] = double(stats.contentRasterized);
    state.counters["reused"] = double(stats.contentReused);
    report(state, total);
}

void BM_FrameUnchanged(benchmark::State& state) {
    compose(state, Change::nothing);
}
void BM_FrameHighlightAndRotation(benchmark::State& state) {
    compose(state, Change::highlightAndRotation);
}
void BM_FrameEverythingChanged(benchmark::State& state) {
    compose(state, Change::everything);
}
// All three frame benchmarks report in microseconds, like the plain copy.
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameHighlightAndRotation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameEverythingChanged)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
