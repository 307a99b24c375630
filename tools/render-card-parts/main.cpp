// Renders the card's glass, karaoke ink and vinyl record over a test picture
// into PNG files, and whole cards driven by the real per-frame update over
// scripted snapshots and clocks, so the drawing can be looked at.
//
// Usage: render-card-parts <output folder>
//        render-card-parts --help

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/background/sampling_records.hpp"
#include "extension/card/karaoke_ink.hpp"
#include "extension/card/layout.hpp"
#include "extension/card/music_glass_layer.hpp"
#include "extension/card/music_info_layer.hpp"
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
            const double dx = (u - 0.7) * w / h, dy = v - 0.35;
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

// A light picture: a pale morning sky over a sand-coloured shore.
plat::ImageRef lightPicture(std::size_t w, std::size_t h) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w, v = (y + 0.5) / h;
            double r = 0.86 + 0.08 * v, g = 0.90 + 0.04 * v, b = 0.97 - 0.10 * v;
            if (v > 0.78 + 0.03 * std::sin(u * 7)) r = 0.96, g = 0.90, b = 0.76;
            auto* p = &px[(y * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(r, 0.0, 1.0) * 255));
            p[1] = static_cast<std::uint8_t>(std::lround(std::clamp(g, 0.0, 1.0) * 255));
            p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(b, 0.0, 1.0) * 255));
            p[3] = 255;
        }
    return *plat::Image::make(w, h, plat::PixelFormat::rgba8Premultiplied, std::move(px));
}

// A square cover: concentric rings of colour; `hue` shifts the colours.
plat::ImageRef testCover(std::size_t n, double hue = 0) {
    std::vector<std::uint8_t> px(n * n * 4);
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x) {
            const double d = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0) / n;
            auto* p = &px[(y * n + x) * 4];
            p[0] = static_cast<std::uint8_t>(127 + 127 * std::sin(d * 30 + hue));
            p[1] = static_cast<std::uint8_t>(90 + 60 * std::cos(d * 17 + 2 * hue));
            p[2] = static_cast<std::uint8_t>(std::clamp(200 - 150 * d + 40 * std::sin(hue), 0.0, 255.0));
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

// ---------------------------------------------------------------------------
// Whole cards: a 1920 x 1080 surface at scale 2 with the real card layer.

constexpr double kSurfaceScale = 2;
constexpr double kFrameInterval = 1.0 / 30;

// One line of lyrics with word timing: the words start `wordLength` apart
// from `start`, each word keeping the spaces that follow it.
card::TimedLyrics::Line timedLine(double start, const std::string& text, double wordLength) {
    std::vector<card::TimedLyrics::Word> words;
    std::size_t from = 0;
    double t = start;
    while (from < text.size()) {
        std::size_t space = text.find(' ', from);
        std::size_t to = space == std::string::npos ? text.size() : text.find_first_not_of(' ', space);
        if (to == std::string::npos) to = text.size();
        words.push_back({t, std::nullopt, text.substr(from, to - from)});
        from = to;
        t += wordLength;
    }
    return card::TimedLyrics::Line(start, text, std::move(words), std::nullopt);
}

struct Song {
    std::string title = "Every Night";
    std::string artist = "The Night Choir";
    std::string album = "Dreams in Colour";
    bool playing = true;
    bool vinyl = false;
    double elapsed = 0;
    double duration = 200;
    std::optional<card::TimedLyrics> lyrics;
};

// The snapshot the main application would send at wall-clock time `now`:
// sampled and observed just then.
std::shared_ptr<const card::NowPlayingSnapshot> snapshotOf(const Song& song, double now) {
    auto s = std::make_shared<card::NowPlayingSnapshot>();
    s->title = song.title;
    s->artist = song.artist;
    s->album = song.album;
    s->playing = song.playing;
    s->rate = song.playing ? 1 : 0;
    s->duration = song.duration;
    s->elapsed = song.elapsed;
    s->timestamp = now;
    s->observedAt = now;
    s->source = "com.example.player";
    if (song.vinyl) s->musicCardStyle = "vinyl";
    s->lyrics = song.lyrics;
    return s;
}

class CardScene {
  public:
    // A surface of `width` x `height` points showing `picture`.
    CardScene(plat::ImageRef picture, WallpaperPresentationMode mode, double width = 1920,
              double height = 1080)
        : width_(width), height_(height), picture_(std::move(picture)),
          card_(std::make_unique<card::MusicInfoLayer>(
              card::MusicWallpaperLayout(plat::Size{width_, height_}, mode, WallpaperDisplayRole::primary,
                                         1.0, std::nullopt),
              card::VinylMotion::initial(), width_, height_, kSurfaceScale, card::CardSettingsSource{})) {
        plat::Transaction::begin();
        root_->setFrame({0, 0, width_, height_});
        root_->setContents(picture_);
        root_->setContentsGravity(plat::ContentsGravity::resizeAspectFill);
        root_->addSublayer(card_->layer);
        plat::Transaction::commit();
    }

    card::MusicInfoLayer& card() { return *card_; }
    double now() const { return wall_; }

    // A new snapshot from the main application, sent now.
    card::LiveMusicSnapshot send(const Song& song, plat::ImageRef cover) {
        return card::LiveMusicSnapshot{++revision_, snapshotOf(song, wall_), std::move(cover)};
    }
    card::LiveMusicSnapshot nothing() { return card::LiveMusicSnapshot{++revision_, nullptr, nullptr}; }

    // Frames at 30 per second for `seconds`, the last one exactly `seconds`
    // after the first.
    void run(const card::LiveMusicSnapshot& live, double seconds) {
        const double wallStart = wall_, mediaStart = media_;
        const int frames = std::max(1, static_cast<int>(std::lround(seconds / kFrameInterval)));
        for (int i = 0; i <= frames; ++i) {
            wall_ = wallStart + seconds * i / frames;
            media_ = mediaStart + seconds * i / frames;
            frame(live);
        }
    }

    // One frame as the scene draws it: the update, the glass backdrop and
    // the contrast samples.
    void frame(const card::LiveMusicSnapshot& live) {
        auto& c = *card_;
        plat::Transaction::begin();
        plat::Transaction::setDisableActions(true);
        c.setActive(true);
        c.update(live, true, wall_, media_);
        if (!c.layer->isHidden() && !c.glass.layer->isHidden()) c.observeBackdrop(glassFrame(), media_);
        const plat::Rect lyrics = c.lyricRegion();
        c.updateLyricInk(lyrics.isNull() ? 0 : brightness(mapped(lyrics)));
        if (!c.adaptedContrast) {
            const double b = brightness(mapped(c.contrastRegion));
            c.applyInk(b > (c.lightBackground ? 0.62 : 0.72), 0);
        }
        plat::Transaction::commit();
    }

    // The whole surface, and the card's part of it at full size.
    bool write(const std::filesystem::path& file) {
        plat::Compositor compositor;
        const auto w = static_cast<std::size_t>(width_ * kSurfaceScale);
        const auto h = static_cast<std::size_t>(height_ * kSurfaceScale);
        auto image = compositor.renderImage(root_->committedTree(), w, h, kSurfaceScale);
        if (!image) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), image.error().description.c_str());
            return false;
        }
        bool ok = writeImage(**image, file);
        if (!card_->layer->isHidden()) {
            if (auto crop = cropPoints(**image, mapped(contentRegion())); crop) {
                auto name = file.stem().string() + "-card.png";
                ok = writeImage(**crop, file.parent_path() / name) && ok;
            }
        }
        return ok;
    }

  private:
    const double width_;
    const double height_;
    plat::LayerRef root_ = plat::Layer::make();
    plat::ImageRef picture_;
    std::unique_ptr<card::MusicInfoLayer> card_;
    std::uint64_t revision_ = 0;
    double wall_ = 1.8e9;
    double media_ = 5000;

    background::WallpaperGlassFrame glassFrame() const {
        return background::WallpaperGlassFrame{plat::filters::FilterImage::fromImage(picture_), picture_, 0,
                                               plat::Rect(0, 0, width_, height_)};
    }

    // A card rect in surface points: through the desktop transform.
    plat::Rect mapped(const plat::Rect& r) const {
        if (card_->desktopTransform == plat::AffineTransform::identity()) return r;
        return r.applying(card_->desktopTransform);
    }

    // Everything the card draws: glass, cover or disc, lyric lines.
    plat::Rect contentRegion() const {
        plat::Rect r = plat::Rect::null();
        auto add = [&](const plat::LayerRef& l) {
            if (!l->isHidden()) r = r.unionWith(l->frame());
        };
        add(card_->glass.layer);
        add(card_->artwork);
        add(card_->vinyl.layer);
        if (!card_->lyric->isHidden()) r = r.unionWith(card_->lyric->frame());
        if (!card_->nextLyric->isHidden()) r = r.unionWith(card_->nextLyric->frame());
        return r.insetBy(-60, -60);
    }

    // Mean luminance of the picture under a rect in surface points.
    double brightness(const plat::Rect& r) const {
        const plat::Rect clipped = r.intersection(plat::Rect(0, 0, width_, height_));
        if (clipped.isNull() || clipped.isEmpty()) return 0;
        const double sx = picture_->width() / width_, sy = picture_->height() / height_;
        const auto x0 = static_cast<std::size_t>(clipped.minX() * sx);
        const auto x1 = static_cast<std::size_t>(clipped.maxX() * sx);
        const auto y0 = static_cast<std::size_t>((height_ - clipped.maxY()) * sy);
        const auto y1 = static_cast<std::size_t>((height_ - clipped.minY()) * sy);
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t y = y0; y < y1 && y < picture_->height(); y += 4)
            for (std::size_t x = x0; x < x1 && x < picture_->width(); x += 4) {
                const auto* p = picture_->row(y) + x * 4;
                sum += background::pixelLuminance(p[0], p[1], p[2]);
                ++n;
            }
        return n ? sum / n : 0;
    }

    std::optional<plat::ImageRef> cropPoints(const plat::Image& image, const plat::Rect& r) {
        const plat::Rect clipped = r.intersection(plat::Rect(0, 0, width_, height_));
        if (clipped.isNull() || clipped.isEmpty()) return std::nullopt;
        const auto x0 = static_cast<std::size_t>(clipped.minX() * kSurfaceScale);
        const auto x1 = std::min(image.width(), static_cast<std::size_t>(clipped.maxX() * kSurfaceScale));
        const auto y0 = static_cast<std::size_t>((height_ - clipped.maxY()) * kSurfaceScale);
        const auto y1 =
            std::min(image.height(), static_cast<std::size_t>((height_ - clipped.minY()) * kSurfaceScale));
        if (x1 <= x0 || y1 <= y0) return std::nullopt;
        std::vector<std::uint8_t> px((x1 - x0) * (y1 - y0) * 4);
        for (std::size_t y = y0; y < y1; ++y)
            std::copy_n(image.row(y) + x0 * 4, (x1 - x0) * 4, &px[(y - y0) * (x1 - x0) * 4]);
        auto crop = plat::Image::make(x1 - x0, y1 - y0, image.format(), std::move(px));
        if (!crop) return std::nullopt;
        return *crop;
    }

    static bool writeImage(const plat::Image& image, const std::filesystem::path& file) {
        auto written = plat::writePng(image, file);
        if (!written) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), written.error().description.c_str());
            return false;
        }
        std::printf("%s\n", file.c_str());
        return true;
    }
};

plat::ImageRef duskPicture(double width = 1920, double height = 1080) {
    return testPicture(static_cast<std::size_t>(width * kSurfaceScale),
                       static_cast<std::size_t>(height * kSurfaceScale));
}

// Two lines; the second word, "night", is sung from 60.5 to 61.
card::TimedLyrics nightLyrics() {
    return card::TimedLyrics("test", {timedLine(60, "Every night in my dreams I see you", 0.5),
                                      timedLine(64, "I feel you, that is how I know you go on", 0.4)});
}

// 1: playing, lyrics, the word "night" half sung at 60.75.
bool cardPlaying(const std::filesystem::path& out) {
    CardScene scene(duskPicture(), WallpaperPresentationMode::desktop);
    Song song;
    song.elapsed = 59.25;
    song.lyrics = nightLyrics();
    scene.run(scene.send(song, testCover(600)), 1.5);
    return scene.write(out / "card-1-playing.png");
}

// 2: paused, vinyl style.
bool cardPaused(const std::filesystem::path& out) {
    CardScene scene(duskPicture(), WallpaperPresentationMode::desktop);
    Song song;
    song.vinyl = true;
    song.elapsed = 75;
    scene.run(scene.send(song, testCover(600, 1.2)), 0.5);
    song.playing = false;
    song.elapsed = 75.5;
    scene.run(scene.send(song, testCover(600, 1.2)), 1.0);
    return scene.write(out / "card-2-paused-vinyl.png");
}

// 3: a song, then none: the card is hidden.
bool cardNone(const std::filesystem::path& out) {
    CardScene scene(duskPicture(), WallpaperPresentationMode::desktop);
    Song song;
    scene.run(scene.send(song, testCover(600)), 0.5);
    scene.run(scene.nothing(), 0.5);
    if (!scene.card().layer->isHidden()) std::fprintf(stderr, "card-3: the card is not hidden\n");
    return scene.write(out / "card-3-no-song.png");
}

// 4: long title and artist, and a lyric line too long for its height.
// With `karaoke` false the long line has no word timing.
bool cardLong(const std::filesystem::path& out, bool karaoke, const char* name) {
    CardScene scene(duskPicture(), WallpaperPresentationMode::desktop);
    Song song;
    song.title = "The Extraordinarily Long and Winding Title of a Song That Never Seems to Come to an End";
    song.artist = "An Orchestra of Many Players, Their Friends, Their Neighbours and Everyone Else";
    song.album = "The Complete Collected Recordings, Remastered, Expanded and Annotated Edition";
    song.elapsed = 30;
    std::string line;
    for (int i = 0; i < 6; ++i)
        line += "we keep on singing through the night until the morning comes again and again ";
    line.pop_back();
    card::TimedLyrics::Line longLine =
        karaoke ? timedLine(20, line, 0.3) : card::TimedLyrics::Line(20, line, {}, std::nullopt);
    song.lyrics = card::TimedLyrics("test", {longLine, timedLine(80, "and then", 0.5)});
    scene.run(scene.send(song, testCover(600, 2.5)), 1.0);
    const auto& c = scene.card();
    if (c.lyric->frame().height() > c.layout.lyricHeight() + 0.5)
        std::fprintf(stderr, "card-4: the lyric line is %g points tall, over the %g allowed\n",
                     c.lyric->frame().height(), c.layout.lyricHeight());
    return scene.write(out / name);
}

// 5: right to left: Hebrew title, artist, album and lyrics; the second word
// half sung.
bool cardRightToLeft(const std::filesystem::path& out) {
    CardScene scene(duskPicture(), WallpaperPresentationMode::desktop);
    Song song;
    song.title = "\u05e9\u05d9\u05e8 \u05e2\u05e8\u05e9 \u05dc\u05d9\u05dc\u05d4";
    song.artist = "\u05dc\u05d4\u05e7\u05ea \u05d4\u05d9\u05dd";
    song.album = "\u05d7\u05dc\u05d5\u05de\u05d5\u05ea";
    song.elapsed = 40.25;
    song.lyrics = card::TimedLyrics(
        "test",
        {timedLine(40,
                   "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u05d5\u05d7\u05d1\u05e8\u05d9\u05dd "
                   "\u05d8\u05d5\u05d1\u05d9\u05dd",
                   0.8),
         timedLine(45, "\u05dc\u05d9\u05dc\u05d4 \u05d8\u05d5\u05d1", 0.5)});
    // At 41.2 the second word (0.8 to 1.6 s into the line) is half sung.
    scene.run(scene.send(song, testCover(600, 4.0)), 0.95);
    return scene.write(out / "card-5-rtl.png");
}

// 6: the locked screen on the primary display with the locked lyric style,
// vinyl and (for comparison) the plain cover style. Both cards are placed
// with text and progress; the vinyl card's panel is at most 510 units wide
// from the disc's cut line, and the lyric lines sit centred below the card.
bool cardLocked(const std::filesystem::path& out, bool vinyl, const char* name) {
    CardScene scene(duskPicture(), WallpaperPresentationMode::locked);
    Song song;
    song.vinyl = vinyl;
    song.elapsed = 59.25;
    song.lyrics = nightLyrics();
    scene.run(scene.send(song, testCover(600, 0.6)), 1.5);
    if (!scene.card().placedCard) std::fprintf(stderr, "%s: no room for the card\n", name);
    return scene.write(out / name);
}

// 7: halfway through the 0.24 s transition to the next track.
bool cardTransition(const std::filesystem::path& out) {
    CardScene scene(duskPicture(), WallpaperPresentationMode::desktop);
    Song first;
    first.elapsed = 198;
    first.lyrics = nightLyrics();
    scene.run(scene.send(first, testCover(600)), 1.0);
    Song next;
    next.title = "Morning Light";
    next.artist = "Sunrise Quartet";
    next.album = "Early Hours";
    next.elapsed = 0;
    next.duration = 240;
    scene.run(scene.send(next, testCover(600, 3.3)), 0.12);
    if (!scene.card().trackTransition) std::fprintf(stderr, "card-7: no transition running\n");
    return scene.write(out / "card-7-transition.png");
}

// 8: a light picture: dark ink.
bool cardLight(const std::filesystem::path& out) {
    CardScene scene(lightPicture(static_cast<std::size_t>(1920 * kSurfaceScale),
                                 static_cast<std::size_t>(1080 * kSurfaceScale)),
                    WallpaperPresentationMode::desktop);
    Song song;
    song.elapsed = 59.25;
    song.lyrics = nightLyrics();
    scene.run(scene.send(song, testCover(600, 5.0)), 1.5);
    if (!scene.card().lightBackground) std::fprintf(stderr, "card-8: the ink is not dark\n");
    return scene.write(out / "card-8-light.png");
}

} // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: render-card-parts <output folder>\n"
                                   "       render-card-parts --help\n";
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // No option is taken: a folder starting with "-" is one mistyped.
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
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
    ok = cardPlaying(out) && ok;
    ok = cardPaused(out) && ok;
    ok = cardNone(out) && ok;
    ok = cardLong(out, true, "card-4-long.png") && ok;
    ok = cardLong(out, false, "card-4-long-plain.png") && ok;
    ok = cardRightToLeft(out) && ok;
    ok = cardLocked(out, true, "card-6-locked-vinyl.png") && ok;
    ok = cardLocked(out, false, "card-6-locked-cover.png") && ok;
    ok = cardTransition(out) && ok;
    ok = cardLight(out) && ok;
    return ok ? 0 : 1;
}
