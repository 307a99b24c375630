/*
 * Table-driven tests for the now-playing card model. They cover decoding JSON records into
 * NowPlayingSnapshot, extrapolating the playback position, normalizing display text, formatting
 * time labels, track identity, and how LiveMusicSnapshot copies hold a decoded song. Most tests
 * build an array of rows and loop over it under SCOPED_TRACE, so a failure names the offending
 * row. The record and snapshot helpers build a minimal valid input, so each row changes only the
 * field it is about.
 */
#include "extension/card/now_playing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "extension/card/card_values.hpp"

namespace {

using cantovela::card::formatPlaybackTime;
using cantovela::card::LiveMusicSnapshot;
using cantovela::card::normalizedText;
using cantovela::card::NowPlayingSnapshot;

using cantovela::testing::card_values::kInf;
using cantovela::testing::card_values::kNaN;

// The required keys; `extra` is spliced into the object.
std::string
record(const std::string& extra = "",
       const std::string& required = R"("title":"T","artist":"A","album":"B","playing":true,"rate":1)") {
    // The comma is added only when extra is non-empty, so record() yields exactly the required
    // keys and stays valid JSON; record(R"("duration":null)") ends in ,"rate":1,"duration":null}.
    // Passing a different required string drops, nulls or retypes one key.
    return "{" + required + (extra.empty() ? "" : "," + extra) + "}";
}

// Returns depth opening brackets followed by depth closing ones, e.g. nested(3) is "[[[]]]".
// Placed after "deep": inside a record, the enclosing object adds one more level of nesting.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A record is refused if it is not an object, if any required key is missing, null or of the wrong
// type, if keys differ in case, or if any optional key or lyric line has the wrong type. Null
// optionals are accepted as if absent, and unknown keys are ignored whatever their type. With
// kMaxJsonDepth - 1 arrays the record decodes, but with kMaxJsonDepth it does not, so the record's
// own braces count toward the limit. The 100000-deep row must also be refused cleanly.
TEST(NowPlayingDecode, AcceptsAndRefusesWholeRecords) {
    struct Row {
        const char* name;
        std::string json;
        bool decodes;
    };
    const Row rows[] = {
        {"minimal record", record(), true},
        {"null payload", "null", false},
        {"empty text", "", false},
        {"not JSON", "{title:", false},
        {"top-level array", "[]", false},
        {"top-level string", "\"x\"", false},
        {"missing title", record("", R"("artist":"A","album":"B","playing":true,"rate":1)"), false},
        {"missing artist", record("", R"("title":"T","album":"B","playing":true,"rate":1)"), false},
        {"missing album", record("", R"("title":"T","artist":"A","playing":true,"rate":1)"), false},
        {"missing playing", record("", R"("title":"T","artist":"A","album":"B","rate":1)"), false},
        {"missing rate", record("", R"("title":"T","artist":"A","album":"B","playing":true)"), false},
        {"null title", record("", R"("title":null,"artist":"A","album":"B","playing":true,"rate":1)"), false},
        {"null rate", record("", R"("title":"T","artist":"A","album":"B","playing":true,"rate":null)"),
         false},
        {"key case differs", record("", R"("Title":"T","artist":"A","album":"B","playing":true,"rate":1)"),
         false},
        {"numeric title", record("", R"("title":1,"artist":"A","album":"B","playing":true,"rate":1)"), false},
        {"numeric playing", record("", R"("title":"T","artist":"A","album":"B","playing":1,"rate":1)"),
         false},
        {"string rate", record("", R"("title":"T","artist":"A","album":"B","playing":true,"rate":"1")"),
         false},
        {"string duration", record(R"("duration":"12")"), false},
        {"bool elapsed", record(R"("elapsed":true)"), false},
        {"string timestamp", record(R"("timestamp":"0")"), false},
        {"numeric artworkData", record(R"("artworkData":5)"), false},
        {"bool musicCardStyle", record(R"("musicCardStyle":true)"), false},
        {"string pauseInLowPower", record(R"("pauseInLowPower":"no")"), false},
        {"numeric source", record(R"("source":3)"), false},
        {"string observedAt", record(R"("observedAt":"x")"), false},
        {"numeric desktopPlaying", record(R"("desktopPlaying":1)"), false},
        {"array lyrics", record(R"("lyrics":[])"), false},
        {"lyrics without source", record(R"("lyrics":{"lines":[]})"), false},
        {"lyrics with numeric source", record(R"("lyrics":{"source":1,"lines":[]})"), false},
        {"lyrics without lines", record(R"("lyrics":{"source":"s"})"), false},
        {"lyrics lines not array", record(R"("lyrics":{"source":"s","lines":{}})"), false},
        {"lyric line not object", record(R"("lyrics":{"source":"s","lines":[3]})"), false},
        {"lyric line without start", record(R"("lyrics":{"source":"s","lines":[{"text":"x"}]})"), false},
        {"lyric line string start", record(R"("lyrics":{"source":"s","lines":[{"start":"1","text":"x"}]})"),
         false},
        {"lyric line numeric text", record(R"("lyrics":{"source":"s","lines":[{"start":1,"text":2}]})"),
         false},
        {"null optionals",
         record(
             R"("duration":null,"elapsed":null,"timestamp":null,"artworkData":null,"musicCardStyle":null,)"
             R"("pauseInLowPower":null,"source":null,"observedAt":null,"lyrics":null,"desktopPlaying":null)"),
         true},
        {"unknown keys", record(R"("volume":"loud","extra":{"a":[1,{"b":null}]},"Duration":"x")"), true},
        {"empty strings", record("", R"("title":"","artist":"","album":"","playing":false,"rate":0)"), true},
        {"deepest accepted nesting", record(R"("deep":)" + nested(NowPlayingSnapshot::kMaxJsonDepth - 1)),
         true},
        {"nesting past the limit", record(R"("deep":)" + nested(NowPlayingSnapshot::kMaxJsonDepth)), false},
        {"nesting far past the limit", record(R"("deep":)" + nested(100000)), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only whether decode produced a value is checked here; field contents are checked in
        // ReadsEveryField.
        EXPECT_EQ(NowPlayingSnapshot::decode(row.json).has_value(), row.decodes);
    }
}

TEST(NowPlayingDecode, ReadsEveryField) {
    // The optional keys go in extra and a replacement required set sets rate to -0.5, showing that
    // decode accepts a negative rate even though position() ignores it.
    const std::string json = record(
        R"("duration":180,"elapsed":1.5e1,"timestamp":1700000000.25,"artworkData":"AAAA",)"
        R"("musicCardStyle":"vinyl","pauseInLowPower":false,"source":"com.example.player","observedAt":1700000001,)"
        R"("lyrics":{"source":"lrc","lines":[{"start":0,"text":"hi"}]},"desktopPlaying":false)",
        R"("title":"Song","artist":"Singer","album":"Record","playing":true,"rate":-0.5)");
    auto s = NowPlayingSnapshot::decode(json);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Song");
    EXPECT_EQ(s->artist, "Singer");
    EXPECT_EQ(s->album, "Record");
    EXPECT_TRUE(s->playing);
    EXPECT_EQ(s->duration, 180.0); // an integer reads as a double
    // Exponent notation is accepted: 1.5e1 decodes to 15.
    EXPECT_EQ(s->elapsed, 15.0);
    EXPECT_EQ(s->timestamp, 1700000000.25);
    EXPECT_EQ(s->rate, -0.5);
    EXPECT_EQ(s->artworkData, "AAAA");
    EXPECT_EQ(s->musicCardStyle, "vinyl");
    EXPECT_EQ(s->pauseInLowPower, false);
    EXPECT_EQ(s->source, "com.example.player");
    EXPECT_EQ(s->observedAt, 1700000001.0);
    ASSERT_TRUE(s->lyrics);
    EXPECT_EQ(s->lyrics->source(), "lrc");
    ASSERT_EQ(s->lyrics->lines().size(), 1u);
    EXPECT_EQ(s->desktopPlaying, false);

    // An explicit null duration reads the same as an absent one, and a record without lyrics or
    // pauseInLowPower leaves both unset.
    auto bare = NowPlayingSnapshot::decode(record(R"("duration":null)"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->duration);
    EXPECT_FALSE(bare->lyrics);
    EXPECT_FALSE(bare->pauseInLowPower);
}

// Zero and negative durations survive decoding as values but fail validDuration(), so position()
// does not clamp to them.
TEST(NowPlayingDecode, KeepsNonPositiveDurationButDoesNotCountIt) {
    for (const char* d : {"0", "-3"}) {
        auto s = NowPlayingSnapshot::decode(record(std::string(R"("duration":)") + d));
        ASSERT_TRUE(s) << d;
        EXPECT_TRUE(s->duration.has_value());
        EXPECT_FALSE(s->validDuration());
    }
}

// Sets only the fields position() depends on, plus a title; artist, album and every other field
// keep their defaults.
NowPlayingSnapshot snapshot(std::optional<double> elapsed, std::optional<double> timestamp, double rate,
                            bool playing, std::optional<double> duration = std::nullopt) {
    NowPlayingSnapshot s;
    s.title = "T";
    s.elapsed = elapsed;
    s.timestamp = timestamp;
    s.rate = rate;
    s.playing = playing;
    s.duration = duration;
    return s;
}

TEST(NowPlayingPosition, Extrapolation) {
    struct Row {
        const char* name;
        NowPlayingSnapshot s;
        double t;
        std::optional<double> expected;
    };
    // Extrapolation adds (t - timestamp) * rate to elapsed, e.g. 10 + (1005 - 1000) * 1 = 15, 10 +
    // 4 * 0.5 = 12, and 10 + 5 * 8 = 50. It applies only while playing with a rate above 0 and at
    // most 8, a present non-zero timestamp and a finite t later than the timestamp; otherwise
    // elapsed is returned as is. The result is capped at a valid duration. A missing, negative or
    // infinite elapsed yields nothing, while -0.0 yields 0. In the overflow rows, 1e308 + (1e308 -
    // 1) * 8 is not finite, so the result falls back to the duration or to nothing.
    const Row rows[] = {
        {"moves while playing", snapshot(10, 1000, 1, true), 1005, 15},
        {"capped at duration", snapshot(10, 1000, 1, true, 12), 1005, 12},
        {"paused", snapshot(10, 1000, 1, false), 1005, 10},
        {"rate above 8", snapshot(10, 1000, 9, true), 1005, 10},
        {"rate exactly 8", snapshot(10, 1000, 8, true), 1005, 50},
        {"rate 0", snapshot(10, 1000, 0, true), 1005, 10},
        {"negative rate", snapshot(10, 1000, -1, true), 1005, 10},
        {"NaN rate", snapshot(10, 1000, kNaN, true), 1005, 10},
        {"half rate", snapshot(10, 1000, 0.5, true), 1004, 12},
        {"before timestamp", snapshot(10, 1000, 1, true), 999, 10},
        {"at timestamp", snapshot(10, 1000, 1, true), 1000, 10},
        {"no timestamp", snapshot(10, std::nullopt, 1, true), 1005, 10},
        {"zero timestamp", snapshot(10, 0, 1, true), 1005, 10},
        {"infinite time", snapshot(10, 1000, 1, true), kInf, 10},
        {"NaN time", snapshot(10, 1000, 1, true), kNaN, 10},
        {"no elapsed", snapshot(std::nullopt, 1000, 1, true), 1005, std::nullopt},
        {"negative elapsed", snapshot(-1, 1000, 1, true), 1005, std::nullopt},
        {"negative zero elapsed", snapshot(-0.0, 1000, 1, false), 1005, 0},
        {"infinite elapsed", snapshot(kInf, 1000, 1, true), 1005, std::nullopt},
        {"elapsed past duration", snapshot(20, 1000, 1, false, 12), 1005, 12},
        {"zero duration is no duration", snapshot(20, 1000, 1, false, 0), 1005, 20},
        {"overflow falls back to duration", snapshot(1e308, 1, 8, true, 300), 1e308, 300},
        {"overflow without duration", snapshot(1e308, 1, 8, true), 1e308, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.s.position(row.t), row.expected);
    }
}

// The ends are trimmed. A line break together with the spaces around it becomes one space, as in "
// Side A \n\n Part 2 " giving "Side A Part 2", while interior runs of plain spaces are kept. Text
// that is empty after trimming yields nothing. The rows with escaped UTF-8 sequences show that
// non-ASCII whitespace and line separators are handled in the same way as their ASCII forms.
TEST(NowPlayingText, Normalization) {
    struct Row {
        std::string in;
        std::optional<std::string> out;
    };
    const Row rows[] = {
        {"Title", "Title"},
        {"   ", std::nullopt},
        {"\n\n", std::nullopt},
        {"", std::nullopt},
        {"Title\r\nSubtitle", "Title Subtitle"},
        {" Side A \n\n Part 2 ", "Side A Part 2"},
        {"two  spaces", "two  spaces"},
        {"\tTab\xE3\x80\x80", "Tab"},
        {"a\xE2\x80\xA8"
         "b\xC2\x85"
         "c",
         "a b c"},
        {"\xC2\xA0", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(normalizedText(row.in), row.out);
    }
}

// hasText() becomes true as soon as any one of title, artist or album has text left after
// normalization.
TEST(NowPlayingText, HasText) {
    NowPlayingSnapshot s;
    s.title = " ";
    s.artist = "\n";
    s.album = "";
    EXPECT_FALSE(s.hasText());
    s.album = "Album";
    EXPECT_TRUE(s.hasText());
}

TEST(NowPlayingText, PlaybackTimeLabels) {
    // This is the placeholder for unusable input: two groups of en dashes joined by a colon.
    const std::string dash = "\u2013:\u2013\u2013";
    struct Row {
        double seconds;
        std::string text;
    };
    // Fractions are dropped (59.9 gives 0:59). Below 3600 the label is m:ss and from 3600 it is
    // h:mm:ss, with hours not wrapping at 24: 90189 is 25 h 3 min 9 s. Negative values, non-finite
    // values and values at or above 2^63 give the dash, yet the largest double below 2^63 still
    // formats, so the cutoff sits exactly at the signed 64-bit range. A value of -0.0 formats as
    // 0:00.
    const Row rows[] = {
        {0, "0:00"},         {-0.0, "0:00"},
        {59.9, "0:59"},      {187, "3:07"},
        {3599, "59:59"},     {3600, "1:00:00"},
        {90189, "25:03:09"}, {-0.5, dash},
        {kInf, dash},        {-kInf, dash},
        {kNaN, dash},        {9223372036854775808.0, dash},                     // 2^63
        {1e300, dash},       {9223372036854774784.0, "2562047788015215:13:04"}, // largest double below 2^63
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        EXPECT_EQ(formatPlaybackTime(row.seconds), row.text);
    }
}

// trackIdentity() compares the decoded fields exactly as they are: playback progress such as
// elapsed is excluded, an absent source differs from an empty one, and there is no whitespace
// normalization.
TEST(NowPlayingIdentity, ComparesDecodedFields) {
    NowPlayingSnapshot a;
    a.title = "T";
    a.artist = "A";
    a.album = "B";
    NowPlayingSnapshot b = a;
    b.elapsed = 40; // not part of the identity
    EXPECT_EQ(a.trackIdentity(), b.trackIdentity());
    b.source = "";
    EXPECT_NE(a.trackIdentity(), b.trackIdentity()); // absent and empty source differ
    a.source = "";
    EXPECT_EQ(a.trackIdentity(), b.trackIdentity());
    b.title = "T "; // no normalization
    EXPECT_NE(a.trackIdentity(), b.trackIdentity());
}

// A default LiveMusicSnapshot has revision 0 and holds neither a song nor artwork.
TEST(LiveMusicSnapshot, CopiesShareTheDecodedSong) {
    LiveMusicSnapshot empty;
    EXPECT_EQ(empty.revision, 0u);
    EXPECT_FALSE(empty.song);
    EXPECT_FALSE(empty.artwork);

    // Builds a song whose artworkData is 1 << 20 = 1048576 characters long.
    auto song = NowPlayingSnapshot::decode(record(R"("artworkData":")" + std::string(1 << 20, 'A') + "\""));
    ASSERT_TRUE(song);
    // The aggregate order is revision, song, artwork.
    LiveMusicSnapshot live{7, std::make_shared<const NowPlayingSnapshot>(std::move(*song)), nullptr};
    LiveMusicSnapshot copy = live;
    // The copy points at the same const NowPlayingSnapshot, so the large artwork string is held
    // once however many copies exist.
    EXPECT_EQ(copy.song.get(), live.song.get());
    EXPECT_EQ(copy.song->artworkData->size(), 1u << 20);
}

} // namespace
