#pragma once
// Building blocks for tests of the card layer: now-playing records written as
// JSON and decoded as the receiver decodes them, covers made as PNG by the
// test, a settings source the test flips, the two clocks, the test font and
// layouts for the usual displays.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/card/layout.hpp"
#include "extension/card/music_info_layer.hpp"
#include "extension/card/now_playing.hpp"
#include "platform/core/encoding.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/image_source.hpp"
#include "platform/graphics/png.hpp"
#include "platform/graphics/text.hpp"
#include "platform/json/json.hpp"

namespace cantovela::testing {

// Pins text measuring to the one test face (DejaVu Sans). Call from
// SetUpTestSuite; every card test measures with it.
inline void useCardTestFont() {
    const auto conf = std::filesystem::path(__FILE__).parent_path() / "../platform/graphics/fonts.conf";
    ASSERT_TRUE(plat::useFontConfiguration(conf).ok());
}

// A PNG of `width` x `height` pixels in one opaque colour.
inline std::vector<std::uint8_t> coverPng(std::size_t width, std::size_t height, std::uint8_t r = 200,
                                          std::uint8_t g = 40, std::uint8_t b = 40) {
    std::vector<std::uint8_t> px(width * height * 4);
    for (std::size_t i = 0; i < width * height; ++i) {
        px[4 * i] = r;
        px[4 * i + 1] = g;
        px[4 * i + 2] = b;
        px[4 * i + 3] = 255;
    }
    auto image = plat::Image::make(width, height, plat::PixelFormat::rgba8Premultiplied, std::move(px));
    if (!image) return {};
    auto png = plat::pngData(**image);
    return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

// One now-playing record as the main application writes it. Absent optional
// fields are left out of the JSON.
struct SongJson {
    std::string title = "Title";
    std::string artist = "Artist";
    std::string album = "Album";
    bool playing = true;
    double rate = 1;
    std::optional<double> duration;
    std::optional<double> elapsed;
    std::optional<double> timestamp;
    std::optional<std::vector<std::uint8_t>> artworkPng;
    std::optional<std::string> musicCardStyle;
    std::optional<bool> pauseInLowPower;
    std::optional<std::string> source;
    std::optional<double> observedAt;
    // The "lyrics" object, as JSON text.
    std::optional<std::string> lyricsJson;
    std::optional<bool> desktopPlaying;

    // Playing from `elapsed` seconds at wall time `at`, `total` seconds long.
    SongJson& at(double elapsedSeconds, double wallTime, double total) {
        elapsed = elapsedSeconds;
        timestamp = wallTime;
        duration = total;
        return *this;
    }

    std::string json() const {
        plat::json::Value v = plat::json::Value::object();
        v["title"] = title;
        v["artist"] = artist;
        v["album"] = album;
        v["playing"] = playing;
        v["rate"] = rate;
        if (duration) v["duration"] = *duration;
        if (elapsed) v["elapsed"] = *elapsed;
        if (timestamp) v["timestamp"] = *timestamp;
        if (artworkPng) v["artworkData"] = plat::base64Encode(*artworkPng);
        if (musicCardStyle) v["musicCardStyle"] = *musicCardStyle;
        if (pauseInLowPower) v["pauseInLowPower"] = *pauseInLowPower;
        if (source) v["source"] = *source;
        if (observedAt) v["observedAt"] = *observedAt;
        if (lyricsJson) {
            auto lyrics = plat::json::parse(*lyricsJson);
            if (lyrics) v["lyrics"] = std::move(*lyrics);
        }
        if (desktopPlaying) v["desktopPlaying"] = *desktopPlaying;
        return plat::json::write(v);
    }
};

// A "lyrics" object with one line per (start, text), no word timing.
inline std::string lyricsJson(const std::vector<std::pair<double, std::string>>& lines) {
    plat::json::Value v = plat::json::Value::object();
    v["source"] = "test";
    v["lines"] = plat::json::Value::array();
    for (const auto& [start, text] : lines)
        v["lines"].push_back(plat::json::Value{{"start", start}, {"text", text}});
    return plat::json::write(v);
}

// Decodes a record as the live music receiver does: the song from the JSON,
// the cover from its artworkData. Fails the test when the JSON does not
// decode.
inline card::LiveMusicSnapshot liveSnapshot(std::uint64_t revision, std::string_view json) {
    card::LiveMusicSnapshot live;
    live.revision = revision;
    auto song = card::NowPlayingSnapshot::decode(json);
    EXPECT_TRUE(song.has_value()) << json;
    if (!song) return live;
    if (song->artworkData) {
        if (auto bytes = plat::base64Decode(*song->artworkData)) {
            if (auto source = plat::ImageSource::createWithData(std::span<const std::uint8_t>(*bytes))) {
                if (auto image = (*source)->createImage(0)) live.artwork = *image;
            }
        }
    }
    live.song = std::make_shared<const card::NowPlayingSnapshot>(std::move(*song));
    return live;
}

inline card::LiveMusicSnapshot liveSnapshot(std::uint64_t revision, const SongJson& song) {
    return liveSnapshot(revision, song.json());
}

// No current media.
inline card::LiveMusicSnapshot noSong(std::uint64_t revision = 0) {
    card::LiveMusicSnapshot live;
    live.revision = revision;
    return live;
}

// Reduce motion and Low Power Mode as the test sets them. The source reads the
// flags through a shared record, so flips reach a card built earlier.
struct FakeCardSettings {
    struct Flags {
        bool reduceMotion = false;
        bool lowPowerMode = false;
        int reads = 0;
    };
    std::shared_ptr<Flags> flags = std::make_shared<Flags>();

    card::CardSettingsSource source() const {
        return card::CardSettingsSource{[f = flags] {
                                            ++f->reads;
                                            return f->reduceMotion;
                                        },
                                        [f = flags] {
                                            ++f->reads;
                                            return f->lowPowerMode;
                                        }};
    }
    void setReduceMotion(bool on) { flags->reduceMotion = on; }
    void setLowPowerMode(bool on) { flags->lowPowerMode = on; }
};

// The two clocks the card is handed: wall seconds since 1970 and media time.
struct CardClock {
    double now = 1'700'000'000;
    double media = 5000;

    void advance(double seconds) {
        now += seconds;
        media += seconds;
    }
};

// Layouts of a 1920 x 1080 display.
inline card::MusicWallpaperLayout cardLayout(WallpaperPresentationMode mode,
                                             WallpaperDisplayRole role = WallpaperDisplayRole::primary,
                                             plat::Size size = plat::Size(1920, 1080)) {
    return card::MusicWallpaperLayout(size, mode, role, 1, std::nullopt);
}

// A card over a whole display of the layout's size, at contents scale 2.
inline std::unique_ptr<card::MusicInfoLayer> makeCard(const card::MusicWallpaperLayout& layout,
                                                      const FakeCardSettings& settings = {}) {
    return std::make_unique<card::MusicInfoLayer>(layout, card::VinylMotion::initial(), layout.size.width,
                                                  layout.size.height, 2.0, settings.source());
}

// Lays `live` out on `card` without the per-frame update: prepares and
// applies its placement, fits the lyric lines for `window`, shows the root and
// records the snapshot as displayed.
inline std::optional<card::MusicInfoLayer::CardPlacement>
placeCard(card::MusicInfoLayer& card, const card::LiveMusicSnapshot& live, double now,
          const std::optional<card::TimedLyrics::Window>& window = std::nullopt) {
    card.preparedCard = live.song ? card.prepareCard(*live.song, live.artwork, now) : std::nullopt;
    card.applyPlacement();
    card.fitText(window);
    card.layer->setHidden(false);
    card.displayedSnapshot = live;
    return card.preparedCard;
}

} // namespace cantovela::testing
