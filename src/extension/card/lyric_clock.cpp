/*
 * Folds each now-playing snapshot into an anchor (track position, media time, wall-clock time and
 * rate) and extrapolates from it between snapshots. update runs position on the old fields before
 * overwriting them, and keeps the old extrapolated position when the same track is resent with an
 * unchanged elapsed value, so the position does not jump back. position refuses to answer when
 * media time runs backward, the observation is stale, or the two clocks disagree.
 */
#include "extension/card/lyric_clock.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/core/unicode.hpp"

namespace cantovela::card {

// Five fields: the source (empty when absent), title, artist, album and duration, split by U+001F.
// A missing duration writes as "0", and a 215.5 s track ends in "215.5".
std::string LyricClock::trackKey(const NowPlayingSnapshot& s) {
    constexpr char kSeparator = '\x1F';
    std::string key;
    key.reserve(s.title.size() + s.artist.size() + s.album.size() + 64);
    if (s.source) key += *s.source;
    key += kSeparator;
    key += s.title;
    key += kSeparator;
    key += s.artist;
    key += kSeparator;
    key += s.album;
    key += kSeparator;
    // The shortest text that reads back as the same number.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, s.duration.value_or(0.0));
    key.append(buffer, result.ptr);
    return key;
}

void LyricClock::update(const NowPlayingSnapshot* s, double now, double uptimeNow) {
    if (s == nullptr) {
        *this = LyricClock();
        return;
    }
    std::string key = trackKey(*s);
    // Titles may arrive in either normalization form for the same track.
    const bool sameTrack = identity && plat::unicode::canonicallyEqual(*identity, key);
    // Same track and same observation time: nothing new is learned, so the current anchor keeps
    // running.
    if (sameTrack && observedAt == s->observedAt) return;

    // Read before any field is overwritten, since position uses the current anchor, uptime, wall,
    // rate and lastSeen.
    const std::optional<double> old = position(now, uptimeNow);

    std::optional<double> candidate;
    // A timestamp counts only if it is finite, positive, at most 2 s ahead and no older than the
    // duration plus 60 s (60 s without a valid duration). For example, a 200 s track accepts ages
    // from -2 to 260.
    if (s->timestamp && std::isfinite(*s->timestamp) && *s->timestamp > 0) {
        double age = now - *s->timestamp;
        auto duration = s->validDuration();
        double limit = duration ? *duration + 60 : 60;
        if (age >= -2 && age <= limit) candidate = s->position(now);
    }

    std::optional<double> chosen = candidate;
    // When the same track comes back with the same elapsed value, the running position is kept if
    // the timestamp is also unchanged, or if playback is paused with no usable timestamp.
    if (sameTrack && s->elapsed == elapsed && old) {
        if (s->timestamp == timestamp || (!candidate && !s->playing)) chosen = old;
    }

    identity = std::move(key);
    observedAt = s->observedAt;
    elapsed = s->elapsed;
    timestamp = s->timestamp;
    anchor = chosen;
    uptime = uptimeNow;
    wall = now;
    // A rate outside 0...8, or any rate while paused, freezes the clock at 0.
    rate = (s->playing && std::isfinite(s->rate) && s->rate >= 0 && s->rate <= 8) ? s->rate : 0;
    // The observation's wall-clock age, clamped at 0, is carried over to media time. A missing
    // observation, or one more than 2 s ahead, marks the clock as never seen, so position gives
    // nothing.
    if (s->observedAt && std::isfinite(*s->observedAt) && now - *s->observedAt >= -2)
        lastSeen = uptimeNow - std::max(0.0, now - *s->observedAt);
    else
        lastSeen = -std::numeric_limits<double>::infinity();
}

std::optional<double> LyricClock::position(double now, double uptimeNow) const {
    if (!anchor || !std::isfinite(*anchor)) return std::nullopt;
    if (uptimeNow < uptime) return std::nullopt;
    // Written negated so that a NaN fails too.
    if (!(uptimeNow - lastSeen <= 3)) return std::nullopt;
    double mediaElapsed = uptimeNow - uptime;
    // For example, 10 s of wall-clock time against 7 s of media time differ by 3 s and give
    // nothing.
    if (!(std::fabs((now - wall) - mediaElapsed) <= 2)) return std::nullopt;
    // For example, anchor 42, 1.5 s of media time and rate 1 give 43.5.
    return *anchor + mediaElapsed * rate;
}

} // namespace cantovela::card
