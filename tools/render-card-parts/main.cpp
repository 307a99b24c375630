// Renders the card's glass, karaoke ink and vinyl record over a test picture
// into PNG files, so the drawing can be looked at.
//
// Usage: render-card-parts <output folder>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/card/karaoke_ink.hpp"
#include "extension/card/music_glass_layer.hpp"
#include "extension/card/vinyl_artwork_layer.hpp"
#include "platform/core/unicode.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/png.hpp"
#include "platform/graphics/transaction.hpp"
#include "platform/machine/bundle.hpp"

namespace {

using namespace cantovela;

constexpr double kWidth = 960, kHeight = 540;

// A landscape at dusk: a sky gradient, a sun, hills and stripes of colour.
plat::ImageRef testPicture(std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w, v = (y + 0.5) / h; // v = 0 at the top
            double r = 0.20 + 0.70 * v, g = 0.25 + 0.35 * v, b = 0.65 - 0.35 * v;
            const double dx = u - 0.7, dy = v - 0.35;
            if (dx * dx + dy * dy < 0.012) r = 1.0, g = 0.85, b = 0.45;
            const double hill = 0.68 + 0.08 * std::sin(u * 9.0);
            if (v > hill) r = 0.10 + 0.1 * u, g = 0.30 - 0.1 * v, b = 0.18;
            if (static_cast<int>(u * 24) % 6 == 0 && v > 0.85) r = 0.9, g = 0.2, b = 0.5;
            auto* p = &px[(y * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(r, 0.0, 1.0) * 255));
            p[1] = static_cast<std::uint8_t>(std::lround(std::clamp(g, 0.0, 1.0) * 255));
            p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(b, 0.0, 1.0) * 255));
            p[3] = 255;
        }
    }
    return *plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px));
}

// A square cover: concentric rings of colour.
plat::ImageRef testCover(std::size_t n) {
    std::vector<std::uint8_t> px(n * n * 4);
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x) {
            const double d = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0) / n;
            auto* p = &px[(y * n + x) * 4];
            p[0] = static_cast<std::uint8_t>(127 + 127 * std::sin(d * 30));
            p[1] = static_cast<std::uint8_t>(90 + 60 * std::cos(d * 17));
            p[2] = static_cast<std::uint8_t>(200 - 150 * d);
            p[3] = 255;
        }
    return *plat::Image::make(n, n, plat::PixelFormat::rgba8Premultiplied, std::move(px));
}

struct Scene {
    plat::LayerRef root = plat::Layer::make();
    plat::ImageRef picture =
        testPicture(static_cast<std::size_t>(kWidth * 2), static_cast<std::size_t>(kHeight * 2));

    Scene() {
        root->setFrame({0, 0, kWidth, kHeight});
        root->setContents(picture);
        root->setContentsGravity(plat::ContentsGravity::resizeAspectFill);
    }

    background::WallpaperGlassFrame glassFrame() const {
        return background::WallpaperGlassFrame{plat::filters::FilterImage::fromImage(picture), picture, 0,
                                               plat::Rect(0, 0, kWidth, kHeight)};
    }

    bool write(const std::filesystem::path& file) {
        plat::Compositor compositor;
        auto image = compositor.renderImage(root->committedTree(), static_cast<std::size_t>(kWidth * 2),
                                            static_cast<std::size_t>(kHeight * 2), 2.0);
        if (!image) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), image.error().description.c_str());
            return false;
        }
        auto written = plat::writePng(**image, file);
        if (!written) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), written.error().description.c_str());
            return false;
        }
        std::printf("%s\n", file.c_str());
        return true;
    }
};

bool glass(const std::filesystem::path& out, bool clear, bool lightBackground) {
    Scene scene;
    plat::Transaction::begin();
    card::MusicGlassLayer panel(clear, 1.5, 2.0);
    const plat::Rect frame(180, 120, 600, 300);
    panel.layout(frame, true);
    panel.applyAppearance(lightBackground);
    panel.updateTexture(scene.glassFrame(), frame);
    scene.root->addSublayer(panel.layer);
    plat::Transaction::commit();
    return scene.write(out / (clear ? "glass-clear.png" : "glass-frosted.png"));
}

bool karaoke(const std::filesystem::path& out, const std::string& name, const std::string& text,
             plat::TextRange word, int step, bool darkInk) {
    Scene scene;
    plat::Transaction::begin();
    card::KaraokeInk ink;
    card::TimedLyrics::Window window;
    window.current = text;
    window.karaoke = true;
    window.highlight = card::TimedLyrics::Highlight{word, step};
    const auto font = plat::Font::system(44, plat::FontWeight::medium);
    ink.update(window, font, darkInk, plat::Rect(80, 200, 800, 140), 2.0);
    scene.root->addSublayer(ink.layer());
    plat::Transaction::commit();
    return scene.write(out / name);
}

bool vinyl(const std::filesystem::path& out) {
    Scene scene;
    plat::Transaction::begin();
    card::VinylArtworkLayer record(nullptr, card::VinylMotion::initial(), true, 2.0);
    record.update(plat::Rect(330, 60, 300, 300), testCover(512));
    record.motion.advance(true, true, 0.0);
    record.motion.advance(true, true, 0.1);
    record.motion.phase = 0.6;
    record.applyMotion();
    scene.root->addSublayer(record.layer);
    plat::Transaction::commit();
    return scene.write(out / "vinyl.png");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    plat::Bundle::setMainForTesting(std::filesystem::path(CANTOVELA_RESOURCES_DIR));

    // "Every night in my dreams": the current word is "night", half sung.
    const std::string ltr = "Every night in my dreams I see you";
    // A Hebrew line; the current word is the second one.
    const std::string rtl =
        "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u05d5\u05d7\u05d1\u05e8\u05d9\u05dd";
    const plat::TextRange rtlWord{5, 4};

    bool ok = glass(out, true, false);
    ok = glass(out, false, true) && ok;
    ok = karaoke(out, "karaoke-ltr.png", ltr, plat::TextRange{6, 5}, 32, false) && ok;
    ok = karaoke(out, "karaoke-rtl.png", rtl, rtlWord, 32, false) && ok;
    ok = vinyl(out) && ok;
    return ok ? 0 : 1;
}
