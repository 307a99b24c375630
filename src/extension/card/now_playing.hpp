#pragma once
// The now-playing snapshot the main application publishes as JSON, the track
// identity the card compares, and the record the live music receiver hands to
// the scene.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extension/card/timed_lyrics.hpp"
#include "platform/json/json_fwd.hpp"

namespace plat {
class Image; // decoded image, shared by reference count
} // namespace plat

namespace cantovela::card {

struct NowPlayingSnapshot {
    // Names one track as the card compares tracks: fields exactly as decoded.
    struct TrackIdentity {
        std::optional<std::string> source;
        std::string title;
        std::string artist;
        std::string album;

        friend bool operator==(const TrackIdentity&, const TrackIdentity&) = default;
    };

    std::string title;
    std::string artist;
    std::string album;
    bool playing = false;
    std::optional<double> duration;
    std::optional<double> elapsed;
    std::optional<double> timestamp;
    double rate = 0;
    std::optional<std::string> artworkData;
    std::optional<std::string> musicCardStyle;
    std::optional<bool> pauseInLowPower;
    std::optional<std::string> source;
    std::optional<double> observedAt;
    std::optional<TimedLyrics> lyrics;
    std::optional<bool> desktopPlaying;

    // Payloads nested deeper than this are refused before they are parsed.
    static constexpr std::size_t kMaxJsonDepth = 64;

    // Decodes one payload (UTF-8 JSON text). JSON null and every failure give
    // nothing; there is no partial record.
    static std::optional<NowPlayingSnapshot> decode(std::string_view json);
    // Decodes a parsed payload; strings are moved out of `value`.
    static std::optional<NowPlayingSnapshot> fromJson(plat::json::Value&& value);

    TrackIdentity trackIdentity() const { return {source, title, artist, album}; }

    // `duration` when it is finite and above 0.
    std::optional<double> validDuration() const;

    // Playback position at wall-clock time `t`, extrapolated from `elapsed`
    // at `timestamp` while playing; nothing without a usable `elapsed`.
    std::optional<double> position(double t) const;

    // At least one of title, artist and album has text after normalization.
    bool hasText() const;

    friend bool operator==(const NowPlayingSnapshot&, const NowPlayingSnapshot&) = default;
};

// What the live music receiver hands out on every frame. Copies share the
// decoded snapshot and the image; neither is ever changed in place.
struct LiveMusicSnapshot {
    // Media revision the record was decoded from; 0 without current media.
    std::uint64_t revision = 0;
    // The decoded snapshot; null means no song.
    std::shared_ptr<const NowPlayingSnapshot> song;
    // The cover decoded from `artworkData`.
    std::shared_ptr<const plat::Image> artwork;
};

// Title, artist and album text for display: the lines trimmed of whitespace,
// empty lines dropped, the rest joined with one space; nothing when no text is
// left.
std::optional<std::string> normalizedText(std::string_view text);

// Text of an elapsed or duration label: "m:ss" below an hour, "h:mm:ss" from
// an hour on, and "–:––" for values that cannot be shown.
std::string formatPlaybackTime(double seconds);

} // namespace cantovela::card
