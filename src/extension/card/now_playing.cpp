/*
 * Decodes the now-playing JSON payload into a NowPlayingSnapshot, works out the playback position
 * from it and formats title text and time labels for display. decode parses with a depth cap and
 * hands the value to fromJson, which reads the fields in a fixed order. The first field helper
 * that reports failure drops the whole record. position extrapolates the stored elapsed time by
 * rate and timestamp and caps it at validDuration.
 */
#include "extension/card/now_playing.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "extension/card/json_reading.hpp"
#include "platform/core/unicode.hpp"

namespace cantovela::card {

namespace jr = json_reading;

std::optional<NowPlayingSnapshot> NowPlayingSnapshot::decode(std::string_view json) {
    auto parsed = plat::json::parse(json, kMaxJsonDepth);
    if (!parsed) return std::nullopt;
    // The parsed value is moved out so that fromJson can move its strings instead of copying them.
    return fromJson(std::move(parsed).value());
}

std::optional<NowPlayingSnapshot> NowPlayingSnapshot::fromJson(plat::json::Value&& value) {
    if (!value.is_object()) return std::nullopt;
    NowPlayingSnapshot s;
    if (!jr::requiredString(value, "title", s.title)) return std::nullopt;
    if (!jr::requiredString(value, "artist", s.artist)) return std::nullopt;
    if (!jr::requiredString(value, "album", s.album)) return std::nullopt;
    if (!jr::requiredBool(value, "playing", s.playing)) return std::nullopt;
    if (!jr::optionalNumber(value, "duration", s.duration)) return std::nullopt;
    if (!jr::optionalNumber(value, "elapsed", s.elapsed)) return std::nullopt;
    if (!jr::optionalNumber(value, "timestamp", s.timestamp)) return std::nullopt;
    if (!jr::requiredNumber(value, "rate", s.rate)) return std::nullopt;
    if (!jr::optionalString(value, "artworkData", s.artworkData)) return std::nullopt;
    if (!jr::optionalString(value, "musicCardStyle", s.musicCardStyle)) return std::nullopt;
    if (!jr::optionalBool(value, "pauseInLowPower", s.pauseInLowPower)) return std::nullopt;
    if (!jr::optionalString(value, "source", s.source)) return std::nullopt;
    if (!jr::optionalNumber(value, "observedAt", s.observedAt)) return std::nullopt;
    // Lyrics are decoded only when the member is present; a present lyrics value that fails to
    // decode rejects the whole snapshot.
    if (plat::json::Value* lyrics = jr::member(value, "lyrics"); !jr::absent(lyrics)) {
        s.lyrics = TimedLyrics::fromJson(std::move(*lyrics));
        if (!s.lyrics) return std::nullopt;
    }
    if (!jr::optionalBool(value, "desktopPlaying", s.desktopPlaying)) return std::nullopt;
    return s;
}

std::optional<double> NowPlayingSnapshot::validDuration() const {
    if (duration && std::isfinite(*duration) && *duration > 0) return duration;
    return std::nullopt;
}

std::optional<double> NowPlayingSnapshot::position(double t) const {
    if (!elapsed || *elapsed < 0 || !std::isfinite(*elapsed)) return std::nullopt;
    double p = *elapsed;
    // Extrapolation needs every guard to hold: playing, a finite rate in (0, 8], a finite positive
    // timestamp and a finite t after it. Otherwise the stored elapsed time is used as it is.
    // Example: elapsed 30, rate 1, timestamp 100 and t 105 give 35.
    if (playing && std::isfinite(rate) && rate > 0 && rate <= 8 && timestamp && std::isfinite(*timestamp) &&
        *timestamp > 0 && std::isfinite(t) && t > *timestamp) {
        p = *elapsed + rate * (t - *timestamp);
    }
    auto d = validDuration();
    // With duration 32 the example above is capped to 32. If the sum is not finite, the duration
    // is returned, or nothing when there is no valid duration.
    if (std::isfinite(p)) return d ? std::min(p, *d) : p;
    return d;
}

bool NowPlayingSnapshot::hasText() const {
    return normalizedText(title) || normalizedText(artist) || normalizedText(album);
}

// Example: "  A\n\n B " yields "A B"; text made only of whitespace and newlines yields nothing.
std::optional<std::string> normalizedText(std::string_view text) {
    std::string out;
    for (std::string_view piece : plat::unicode::splitAtNewlines(text)) {
        piece = plat::unicode::trimWhitespace(piece);
        if (piece.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string formatPlaybackTime(double seconds) {
    // 2^63: the first value that does not fit a signed 64-bit count.
    constexpr double kLimit = 9223372036854775808.0;
    // Negative, NaN, infinite and too-large values are caught here, before the cast below, which
    // could not represent them.
    if (seconds < 0 || !std::isfinite(seconds) || seconds >= kLimit) return "\u2013:\u2013\u2013";
    // The cast truncates the fraction, so 59.9 shows as "0:59".
    auto s = static_cast<std::int64_t>(seconds);
    char buffer[48];
    // Example: 125 gives "2:05" and 3725 gives "1:02:05".
    if (s < 3600) {
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02d", s / 60, static_cast<int>(s % 60));
    } else {
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02d:%02d", s / 3600,
                      static_cast<int>((s / 60) % 60), static_cast<int>(s % 60));
    }
    return buffer;
}

} // namespace cantovela::card
