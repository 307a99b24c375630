/*
 * Exercises LyricClock, which turns now-playing snapshots into a running playback position. A
 * ManualClock supplies separate wall-clock and media time, each update passes a snapshot with both
 * current times, and position() extrapolates from the anchor the clock keeps. The fixture builds
 * snapshots whose sample timestamp and observation time are offsets from now, so each test states
 * freshness directly. The tests cover which snapshots are accepted, when an update re-anchors or
 * leaves the clock alone, how the track key tells tracks apart, and when clock jumps or a null
 * snapshot drop the position.
 */
#include "extension/card/lyric_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.hpp"

namespace {

using cantovela::card::LyricClock;
using cantovela::card::NowPlayingSnapshot;

// Rounds rather than truncates, so offsets such as 1.9 s become an exact nanosecond count.
std::int64_t nanoseconds(double seconds) {
    return std::llround(seconds * 1e9);
}

class LyricClockTest : public ::testing::Test {
  protected:
    plat::ManualClock clock;
    LyricClock lyricClock;

    double now() const { return clock.wallSeconds(); }
    double media() const { return clock.mediaTime(); }

    // Wall-clock and media time advance together.
    void advance(double seconds) { clock.advance(std::chrono::nanoseconds(nanoseconds(seconds))); }
    // Moves only wall-clock time, so the two clocks drift apart.
    void advanceWall(double seconds) {
        clock.setWallNanoseconds(clock.wallNanoseconds() + nanoseconds(seconds));
    }
    // Moves only the monotonic count, which the tests use as advancing media time.
    void advanceMedia(double seconds) {
        clock.setMonotonicNanoseconds(clock.monotonicNanoseconds() + nanoseconds(seconds));
    }

    // Passes the snapshot by address; update also accepts null, which resets the clock.
    void update(const NowPlayingSnapshot& s) { lyricClock.update(&s, now(), media()); }
    std::optional<double> position() const { return lyricClock.position(now(), media()); }

    // A playing track at `elapsed`, sampled `timestampAgo` and observed
    // `observedAgo` seconds before now (absent: no such field).
    NowPlayingSnapshot song(double elapsed, std::optional<double> timestampAgo,
                            std::optional<double> observedAgo, bool playing = true, double rate = 1,
                            std::optional<double> duration = std::nullopt) const {
        NowPlayingSnapshot s;
        s.title = "Song";
        s.artist = "Singer";
        s.album = "Record";
        s.source = "com.example.player";
        s.elapsed = elapsed;
        if (timestampAgo) s.timestamp = now() - *timestampAgo;
        if (observedAgo) s.observedAt = now() - *observedAgo;
        s.playing = playing;
        s.rate = rate;
        s.duration = duration;
        return s;
    }
};

// Every row starts from elapsed 30 on a fresh clock. A fresh sample extrapolates: 30 + 1 s since
// the timestamp + 1.5 s later = 32.5. The observation must be recent: 1 s old plus 1.9 s still
// works, plus 2.1 s does not, and 3 s ahead is refused. A timestamp 61 s old is refused unless 30
// + 61 = 91 stays within the duration; 2 s ahead counts as now, 3 s ahead is refused. A paused
// track and rate 9 stand still, half rate gives 30 + 0.5 x 2 = 31, and the duration does not cap
// the result.
TEST_F(LyricClockTest, SingleUpdateScenarios) {
    struct Row {
        const char* name;
        std::optional<double> timestampAgo;
        std::optional<double> observedAgo;
        bool playing;
        double rate;
        std::optional<double> duration;
        double later; // seconds of wall-clock and media time after the update
        std::optional<double> expected;
    };
    const Row rows[] = {
        {"observed 1 s ago", 1, 1, true, 1, std::nullopt, 1.5, 32.5},
        {"observed 1 s ago, asked 1.9 s later", 1, 1, true, 1, std::nullopt, 1.9, 32.9},
        {"observed 1 s ago, asked 2.1 s later", 1, 1, true, 1, std::nullopt, 2.1, std::nullopt},
        {"observed 5 s ago", 5, 5, true, 1, std::nullopt, 0, std::nullopt},
        {"never observed", 0, std::nullopt, true, 1, std::nullopt, 0, std::nullopt},
        {"observed 1 s ahead", 0, -1, true, 1, std::nullopt, 1, 31},
        {"observed 3 s ahead", 0, -3, true, 1, std::nullopt, 0, std::nullopt},
        {"timestamp 61 s old", 61, 0, true, 1, std::nullopt, 0, std::nullopt},
        {"timestamp 61 s old within duration", 61, 0, true, 1, 180, 0, 91},
        {"timestamp 2 s ahead", -2, 0, true, 1, std::nullopt, 0, 30},
        {"timestamp 3 s ahead", -3, 0, true, 1, std::nullopt, 0, std::nullopt},
        {"no timestamp", std::nullopt, 0, true, 1, std::nullopt, 0, std::nullopt},
        {"paused", 0, 0, false, 1, std::nullopt, 1, 30},
        {"half rate", 0, 0, true, 0.5, std::nullopt, 2, 31},
        {"rate above 8 stands still", 0, 0, true, 9, std::nullopt, 1, 30},
        {"not bounded by the duration", 0, 0, true, 1, 30.5, 2, 32},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset for each row so one row's anchor cannot carry into the next.
        lyricClock = LyricClock();
        update(song(30, row.timestampAgo, row.observedAgo, row.playing, row.rate, row.duration));
        advance(row.later);
        auto p = position();
        ASSERT_EQ(p.has_value(), row.expected.has_value());
        if (p) {
            EXPECT_NEAR(*p, *row.expected, 1e-6);
        }
    }
}

// Without an elapsed value there is nothing to anchor on.
TEST_F(LyricClockTest, NoElapsedGivesNoPosition) {
    auto s = song(0, 0, 0);
    s.elapsed.reset();
    update(s);
    EXPECT_FALSE(position());
}

// Resending an identical snapshot leaves the clock equal to its earlier state, while the position
// still advances with time to 31.
TEST_F(LyricClockTest, SameObservationLeavesTheClockUntouched) {
    const auto s = song(30, 0, 0);
    update(s);
    const LyricClock before = lyricClock;
    advance(1);
    update(s);
    EXPECT_EQ(lyricClock, before);
    EXPECT_NEAR(*position(), 31, 1e-6);
}

TEST_F(LyricClockTest, FreshObservationOfTheSameSampleKeepsRunning) {
    auto s = song(30, 0, 0);
    update(s);
    // Wall-clock time runs a little ahead of media time (within the 2 s
    // allowed): the running position is 31, extrapolating the sample gives 31.5.
    advanceWall(1.5);
    advanceMedia(1.0);
    s.observedAt = now();
    update(s);
    EXPECT_NEAR(*position(), 31, 1e-6);

    // Kept alive by fresh observations, it runs on after the sample is too old
    // to extrapolate (60 s without a duration).
    for (int i = 0; i < 35; ++i) {
        advance(2);
        s.observedAt = now();
        update(s);
    }
    // After 35 steps of 2 s the position is 31 + 70 = 101, although the sample's timestamp is by
    // then over 70 s old.
    ASSERT_TRUE(position());
    EXPECT_NEAR(*position(), 101, 1e-6);
}

// A new elapsed value, as after a seek, re-anchors at 100; a new timestamp with the same elapsed
// also wins, extrapolating 100 + 0.5 = 100.5.
TEST_F(LyricClockTest, NewSampleOrSeekMovesTheAnchor) {
    auto s = song(30, 0, 0);
    update(s);
    advance(1);

    auto seek = s;
    seek.elapsed = 100;
    seek.timestamp = now();
    seek.observedAt = now();
    update(seek);
    EXPECT_NEAR(*position(), 100, 1e-6);

    advance(1);
    auto resampled = seek; // same elapsed, new timestamp: the candidate wins
    resampled.timestamp = now() - 0.5;
    resampled.observedAt = now();
    update(resampled);
    EXPECT_NEAR(*position(), 100.5, 1e-6);
}

TEST_F(LyricClockTest, PausedWithoutSampleTimeKeepsItsPosition) {
    auto s = song(30, 0, 0);
    update(s);
    advance(1);
    // Paused, same elapsed and no usable timestamp: no candidate, so the
    // clock keeps where it was instead of losing its position.
    auto paused = s;
    paused.playing = false;
    paused.timestamp.reset();
    paused.observedAt = now();
    update(paused);
    EXPECT_NEAR(*position(), 31, 1e-6);
    advance(1);
    EXPECT_NEAR(*position(), 31, 1e-6);
}

// A changed title makes it another track, so the new elapsed 5 replaces the anchor even though the
// observation time is unchanged.
TEST_F(LyricClockTest, AnotherTrackIsTakenInEvenWithTheSameObservation) {
    auto s = song(30, 0, 0);
    update(s);
    auto other = s;
    other.title = "Other";
    other.elapsed = 5;
    update(other);
    EXPECT_NEAR(*position(), 5, 1e-6);
}

// A resend of the same track in another normalization form is the same
// track; a text that differs in more than form is another one.
TEST_F(LyricClockTest, TrackKeyComparesUnderCanonicalEquivalence) {
    const std::string nfc = "Caf\xC3\xA9";
    const std::string nfd = "Cafe\xCC\x81";
    struct Row {
        const char* name;
        std::string NowPlayingSnapshot::*field; // null: the source
        std::string first;
        std::string resent;
        bool sameTrack;
    };
    // Each row changes one field, or the source through a null member pointer; rows marked
    // sameTrack must leave the clock unchanged, and the others must re-anchor.
    const std::vector<Row> rows = {
        {"title NFC then NFD", &NowPlayingSnapshot::title, nfc, nfd, true},
        {"title NFD then NFC", &NowPlayingSnapshot::title, nfd, nfc, true},
        {"artist", &NowPlayingSnapshot::artist, "Bj\xC3\xB6rk", "Bjo\xCC\x88rk", true},
        {"album", &NowPlayingSnapshot::album, "\xE1\xB8\x8A", "D\xCC\x87", true},
        {"source", nullptr, "com.example.caf\xC3\xA9", "com.example.cafe\xCC\x81", true},
        {"accent dropped", &NowPlayingSnapshot::title, nfc, "Cafe", false},
        {"another accent", &NowPlayingSnapshot::title, nfc, "Caf\xC3\xA8", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        lyricClock = LyricClock();
        auto set = [&](NowPlayingSnapshot& s, const std::string& text) {
            if (row.field)
                s.*(row.field) = text;
            else
                s.source = text;
        };
        auto s = song(30, 0, 0);
        set(s, row.first);
        update(s);
        // Wall-clock time runs ahead of media time: the running position is
        // 31, re-anchoring on the sample gives 31.5.
        advanceWall(1.5);
        advanceMedia(1.0);

        // Same observation: the same track is left untouched.
        auto resent = s;
        set(resent, row.resent);
        const LyricClock before = lyricClock;
        update(resent);
        if (row.sameTrack) {
            EXPECT_EQ(lyricClock, before);
        }
        EXPECT_NEAR(*position(), row.sameTrack ? 31 : 31.5, 1e-6);

        // Fresh observation of the same sample: the same track keeps running.
        lyricClock = before;
        resent.observedAt = now();
        update(resent);
        EXPECT_NEAR(*position(), row.sameTrack ? 31 : 31.5, 1e-6);
    }
}

TEST_F(LyricClockTest, ClockJumpsStopThePositionUntilTheNextUpdate) {
    update(song(30, 0, 0));
    advanceWall(2.5);
    EXPECT_FALSE(position());
    update(song(40, 0, 0));
    EXPECT_NEAR(*position(), 40, 1e-6);

    advanceMedia(2.5);
    EXPECT_FALSE(position());

    // Media time going backwards gives nothing either.
    update(song(50, 0, 0));
    advanceMedia(-0.5);
    advanceWall(-0.5);
    EXPECT_FALSE(position());
}

// A null snapshot returns the clock to its default state, with no identity and lastSeen at minus
// infinity.
TEST_F(LyricClockTest, NoSnapshotResets) {
    update(song(30, 0, 0));
    ASSERT_TRUE(position());
    lyricClock.update(nullptr, now(), media());
    EXPECT_EQ(lyricClock, LyricClock());
    EXPECT_FALSE(lyricClock.identity);
    EXPECT_EQ(lyricClock.lastSeen, -std::numeric_limits<double>::infinity());
    EXPECT_FALSE(position());
}

// The key joins its fields with a separator, so "ab" + "c" and "a" + "bc" differ. An absent
// duration keys like 0 and an empty source like an absent one; the last check pins the exact
// separators and the duration printed as 180.25.
TEST(LyricClockKey, TellsTracksApart) {
    NowPlayingSnapshot a;
    a.title = "ab";
    a.artist = "c";
    NowPlayingSnapshot b = a;
    b.title = "a";
    b.artist = "bc";
    EXPECT_NE(LyricClock::trackKey(a), LyricClock::trackKey(b));

    NowPlayingSnapshot zero = a;
    zero.duration = 0;
    EXPECT_EQ(LyricClock::trackKey(a), LyricClock::trackKey(zero)); // absent duration counts as 0
    NowPlayingSnapshot longer = a;
    longer.duration = 180.25;
    EXPECT_NE(LyricClock::trackKey(a), LyricClock::trackKey(longer));

    NowPlayingSnapshot sourced = a;
    sourced.source = "";
    EXPECT_EQ(LyricClock::trackKey(a), LyricClock::trackKey(sourced)); // absent source is empty text
    EXPECT_EQ(LyricClock::trackKey(longer), std::string("\x1F"
                                                        "ab\x1F"
                                                        "c\x1F\x1F"
                                                        "180.25"));
}

} // namespace
