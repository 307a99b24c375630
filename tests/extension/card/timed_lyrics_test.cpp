/*
 * Tests for TimedLyrics: decoding lyrics JSON through a now-playing snapshot, building per-word
 * spans, cleaning display text, choosing the current and next line for a playback position, and
 * computing the karaoke highlight. The small helpers build words, flatten a line's spans to
 * ranges, and wrap a lyrics object inside a full snapshot payload. Most tests are row tables, with
 * SCOPED_TRACE naming the failing row. Lines are built directly with Line(start, text, words, end)
 * or decoded from JSON, then wrapped in TimedLyrics to check window and highlight.
 */
#include "extension/card/timed_lyrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "extension/card/card_values.hpp"
#include "extension/card/now_playing.hpp"
#include "platform/core/unicode.hpp"

namespace {

using cantovela::card::NowPlayingSnapshot;
using cantovela::card::TimedLyrics;
using Line = TimedLyrics::Line;
using Word = TimedLyrics::Word;
using plat::TextRange;

using cantovela::testing::card_values::kInf;
using cantovela::testing::card_values::kNaN;

// The arguments run start, text, end, but Word is built as {start, end, text}. Leaving out end
// gives a word with no end time of its own.
Word word(double start, std::string text, std::optional<double> end = std::nullopt) {
    return Word{start, end, std::move(text)};
}

// Reduces a line to its span ranges so a row can compare them with a plain vector. A line without
// spans gives an empty vector.
std::vector<TextRange> ranges(const Line& line) {
    std::vector<TextRange> out;
    for (const auto& span : line.spans())
        out.push_back(span.range);
    return out;
}

// Places the lyrics JSON as the "lyrics" value of a minimal playing snapshot, so decoding runs
// through NowPlayingSnapshot::decode. Returns nullopt when the snapshot itself fails to decode,
// otherwise the snapshot's lyrics.
std::optional<TimedLyrics> decodeLyrics(const std::string& lyricsJson) {
    auto s = NowPlayingSnapshot::decode(
        R"({"title":"T","artist":"A","album":"B","playing":true,"rate":1,"lyrics":)" + lyricsJson + "}");
    if (!s) return std::nullopt;
    return s->lyrics;
}

// Bad word timing costs only that line's spans, never the line. Any malformed word drops every
// span, which is why "word end is a string" gives 0 and not 1. A line end survives only as a
// number.
TEST(TimedLyricsDecode, WordTimingIsLenientPerLine) {
    struct Row {
        const char* name;
        std::string line;
        std::size_t spans;
        std::optional<double> end;
    };
    const Row rows[] = {
        {"good words",
         R"({"start":1,"text":"ab","words":[{"start":1,"text":"a"},{"start":1.5,"end":2,"text":"b"}]})", 2,
         std::nullopt},
        {"no words key", R"({"start":1,"text":"ab"})", 0, std::nullopt},
        {"null words", R"({"start":1,"text":"ab","words":null})", 0, std::nullopt},
        {"words not array", R"({"start":1,"text":"ab","words":"ab"})", 0, std::nullopt},
        {"word end is a string",
         R"({"start":1,"text":"ab","words":[{"start":1,"text":"a"},{"start":2,"end":"2","text":"b"}]})", 0,
         std::nullopt},
        {"word without text", R"({"start":1,"text":"ab","words":[{"start":1,"text":"a"},{"start":2}]})", 0,
         std::nullopt},
        {"word not object", R"({"start":1,"text":"ab","words":[{"start":1,"text":"ab"},7]})", 0,
         std::nullopt},
        {"word end null", R"({"start":1,"text":"ab","words":[{"start":1,"end":null,"text":"ab"}]})", 1,
         std::nullopt},
        {"line end number", R"({"start":1,"text":"ab","end":4})", 0, 4.0},
        {"line end string", R"({"start":1,"text":"ab","end":"4"})", 0, std::nullopt},
        {"line end null", R"({"start":1,"text":"ab","end":null})", 0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row's line becomes the only entry of a lyrics object whose source is "s".
        auto lyrics = decodeLyrics(R"({"source":"s","lines":[)" + row.line + "]}");
        ASSERT_TRUE(lyrics);
        ASSERT_EQ(lyrics->lines().size(), 1u);
        const Line& line = lyrics->lines()[0];
        EXPECT_EQ(line.text(), "ab"); // the line always stays
        EXPECT_EQ(line.spans().size(), row.spans);
        EXPECT_EQ(line.end(), row.end);
    }
    // An empty lines array, an empty source and an unknown key still decode to lyrics with no
    // lines.
    auto empty = decodeLyrics(R"({"source":"","lines":[],"other":1})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->lines().empty());
}

// Spans appear only when the words join exactly into the line text, starts rise strictly from the
// line start, ends are finite and after their starts, no word is empty, and there are at most 512
// words and 512 characters. Any breach leaves the line with no spans but the same text and start.
TEST(TimedLyricsSpans, BuiltOnlyFromCleanWordTiming) {
    std::vector<Word> many;
    std::string manyText;
    // 513 one-character words, starting one second apart from 1, so only the count limit can fail.
    for (int i = 0; i < 513; ++i) {
        many.push_back(word(1 + i, "a"));
        manyText += "a";
    }
    // The first 512 words. Each one covers one unit, so the expected ranges are {i, 1}.
    std::vector<Word> exactly512(many.begin(), many.begin() + 512);
    std::vector<TextRange> ranges512;
    for (std::size_t i = 0; i < 512; ++i)
        ranges512.push_back({i, 1});

    // 512 words whose text has 513 characters.
    std::vector<Word> longText = exactly512;
    // Still 512 words, but the last one is "aa", so the joined text is the 513-character manyText
    // and only the character limit trips.
    longText.back().text = "aa";

    // 300 precomposed characters in 600 bytes: not too many characters.
    std::string accented;
    // 300 × U+00E9 is 600 bytes but 300 characters. The limit counts characters, so the row
    // expects one span {0, 300}.
    for (int i = 0; i < 300; ++i)
        accented += "\xC3\xA9";

    struct Row {
        const char* name;
        std::string text;
        std::vector<Word> words;
        std::vector<TextRange> expected;
    };
    // Ranges are in UTF-16 units. "Hello " is 6 units, giving {0, 6} then {6, 5}, and the emoji
    // takes 2 units as a surrogate pair.
    const Row rows[] = {
        {"word ranges", "Hello world", {word(1, "Hello "), word(2, "world")}, {{0, 6}, {6, 5}}},
        {"words miss the space", "Hello world", {word(1, "Hello"), word(2, "world")}, {}},
        {"surrogate pairs",
         "\xF0\x9F\x98\x80"
         "a",
         {word(1, "\xF0\x9F\x98\x80"), word(2, "a")},
         {{0, 2}, {2, 1}}},
        {"no words", "x", {}, {}},
        {"equal starts", "ab", {word(1, "a"), word(1, "b")}, {}},
        {"decreasing starts", "ab", {word(2, "a"), word(1.5, "b")}, {}},
        {"word before line", "ab", {word(0.5, "a"), word(2, "b")}, {}},
        {"word at line start", "ab", {word(1, "a"), word(2, "b")}, {{0, 1}, {1, 1}}},
        {"end equals start", "ab", {word(1, "a", 1), word(2, "b")}, {}},
        {"end before start", "ab", {word(1, "a", 0.5), word(2, "b")}, {}},
        {"end after start", "ab", {word(1, "a", 1.2), word(2, "b", 9)}, {{0, 1}, {1, 1}}},
        {"infinite start", "ab", {word(1, "a"), word(kInf, "b")}, {}},
        {"NaN start", "ab", {word(1, "a"), word(kNaN, "b")}, {}},
        {"infinite end", "ab", {word(1, "a", kInf), word(2, "b")}, {}},
        {"empty word", "ab", {word(1, "a"), word(2, ""), word(3, "b")}, {}},
        {"513 words", manyText, many, {}},
        {"512 words", manyText.substr(0, 512), exactly512, ranges512},
        {"513 characters", manyText, longText, {}},
        {"300 two-byte characters", accented, {word(1, accented)}, {{0, 300}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The line starts at 1, so a word at 0.5 comes before the line and rejects the spans,
        // while a word exactly at 1 is accepted.
        Line line(1, row.text, row.words, std::nullopt);
        EXPECT_EQ(ranges(line), row.expected);
        EXPECT_EQ(line.text(), row.text);
        EXPECT_EQ(line.start(), 1);
    }
}

// Words that equal the line only under canonical equivalence: spans only
// when every range covers its own word in the line.
TEST(TimedLyricsSpans, WordsInAnotherNormalizationFormGiveSpansOnlyWhenTheRangesFit) {
    const std::string eAcute = "\xC3\xA9";      // 1 UTF-16 unit
    const std::string eCombining = "e\xCC\x81"; // 2
    const std::string uUmlaut = "\xC3\xBC";     // 1
    const std::string uCombining = "u\xCC\x88"; // 2
    struct Row {
        const char* name;
        std::string text;
        std::vector<Word> words;
        std::vector<TextRange> expected;
    };
    const std::vector<Row> rows = {
        {"NFC line, NFD words", eAcute + "x", {word(1, eCombining), word(2, "x")}, {}},
        {"NFD line, NFC words", eCombining + "x", {word(1, eAcute), word(2, "x")}, {}},
        {"NFD line, NFC word last", "x" + eCombining, {word(1, "x"), word(2, eAcute)}, {}},
        // Totals agree (3 units) but each word sits where the other form is.
        {"mixed forms, equal totals", eAcute + uCombining, {word(1, eCombining), word(2, uUmlaut)}, {}},
        {"same forms, NFD", eCombining + "x", {word(1, eCombining), word(2, "x")}, {{0, 2}, {2, 1}}},
        {"same forms, NFC", eAcute + "x", {word(1, eAcute), word(2, "x")}, {{0, 1}, {1, 1}}},
        {"mark as a word of its own", eCombining, {word(1, "e"), word(2, "\xCC\x81")}, {{0, 1}, {1, 1}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The line starts at 0 and the words at 1 and 2, so timing is valid and only the text
        // match decides whether spans exist.
        Line line(0, row.text, row.words, std::nullopt);
        EXPECT_EQ(ranges(line), row.expected);
        EXPECT_EQ(line.text(), row.text);
        EXPECT_EQ(line.karaokeReady(), !row.expected.empty());

        // Without spans the line still shows, with karaoke off.
        TimedLyrics lyrics("s", {line});
        // Every position is past the line start 0, so the single line is current even without
        // spans. Karaoke and highlight appear exactly when spans exist.
        for (double p : {1.0, 1.5, 2.0, 2.1}) {
            auto w = lyrics.window(p);
            ASSERT_TRUE(w);
            EXPECT_EQ(w->current, row.text);
            EXPECT_EQ(w->karaoke, !row.expected.empty());
            EXPECT_EQ(w->highlight.has_value(), !row.expected.empty());
        }
    }

    // The same through JSON: an NFC line with NFD words decodes, without
    // word timing.
    auto lyrics = decodeLyrics(R"({"source":"s","lines":[{"start":0,"text":"\u00e9x","words":[)"
                               R"({"start":1,"text":"e\u0301"},{"start":2,"text":"x"}]}]})");
    ASSERT_TRUE(lyrics);
    ASSERT_EQ(lyrics->lines().size(), 1u);
    EXPECT_TRUE(lyrics->lines()[0].spans().empty());
    auto w = lyrics->window(1.5);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->karaoke);
}

// displayText trims the ends, turns CR, LF and U+2028 each into one space, gives nullopt for blank
// text or an index past the last line, and cuts at 512 characters. "  one \r\ntwo  " becomes "one
// " plus two spaces plus "two".
TEST(TimedLyricsDisplay, Text) {
    std::string longLine;
    for (int i = 0; i < 600; ++i)
        longLine += "e\xCC\x81"; // 600 characters, 1800 bytes
    std::string cut;
    for (int i = 0; i < 512; ++i)
        cut += "e\xCC\x81";

    TimedLyrics lyrics("s", {
                                Line(0, "  one \r\ntwo  ", {}, std::nullopt),
                                Line(1, " \t\n ", {}, std::nullopt),
                                Line(2, "", {}, std::nullopt),
                                Line(3, longLine, {}, std::nullopt),
                                Line(4,
                                     "a\xE2\x80\xA8"
                                     "b",
                                     {}, std::nullopt),
                            });
    EXPECT_EQ(lyrics.displayText(0), "one   two"); // CR LF gives two spaces; inner runs stay
    EXPECT_EQ(lyrics.displayText(1), std::nullopt);
    EXPECT_EQ(lyrics.displayText(2), std::nullopt);
    // The cut keeps 512 whole e-plus-accent pairs, 1536 bytes. The combining mark stays with its
    // base letter.
    EXPECT_EQ(lyrics.displayText(3), cut);
    EXPECT_EQ(lyrics.displayText(4), "a b");
    EXPECT_EQ(lyrics.displayText(5), std::nullopt);
    EXPECT_EQ(lyrics.displayText(SIZE_MAX), std::nullopt);
}

TimedLyrics linesAt(std::vector<double> starts) {
    std::vector<Line> lines;
    for (std::size_t i = 0; i < starts.size(); ++i)
        lines.emplace_back(starts[i], "line " + std::to_string(i + 1), std::vector<Word>{}, std::nullopt);
    return TimedLyrics("s", std::move(lines));
}

// The current line is the last one whose start is at or before p, and next is the line after it. A
// position before the first start, or an infinite or NaN position, gives no window, while 1e9
// still lands on the last line.
TEST(TimedLyricsWindow, FollowsLineStarts) {
    const TimedLyrics lyrics = linesAt({2, 5, 10});
    struct Row {
        double p;
        std::optional<std::string> current;
        std::optional<std::string> next;
    };
    const Row rows[] = {
        {5, "line 2", "line 3"},
        {4.999, "line 1", "line 2"},
        {2, "line 1", "line 2"},
        {12, "line 3", std::nullopt},
        {1e9, "line 3", std::nullopt},
        {1, std::nullopt, std::nullopt},
        {-1, std::nullopt, std::nullopt},
        {kInf, std::nullopt, std::nullopt},
        {kNaN, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.p);
        auto w = lyrics.window(row.p);
        ASSERT_EQ(w.has_value(), row.current.has_value());
        if (!w) continue;
        EXPECT_EQ(w->current, *row.current);
        EXPECT_EQ(w->next, row.next);
        EXPECT_FALSE(w->karaoke);
        EXPECT_FALSE(w->highlight);
    }
    // Negative zero counts as zero.
    auto atZero = linesAt({0}).window(-0.0);
    ASSERT_TRUE(atZero);
    EXPECT_EQ(atZero->current, "line 1");
    // A default TimedLyrics has no lines and so gives no window.
    EXPECT_FALSE(TimedLyrics().window(3));
}

// 2049 lines give no window at any position, while 2048 lines behave normally.
TEST(TimedLyricsWindow, AtMost2048Lines) {
    std::vector<double> starts;
    for (int i = 0; i < 2049; ++i)
        starts.push_back(i);
    const TimedLyrics tooMany = linesAt(starts);
    starts.pop_back();
    const TimedLyrics most = linesAt(starts);
    for (double p : {0.0, 1000.5, 2047.0, 5000.0}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(tooMany.window(p));
        auto w = most.window(p);
        ASSERT_TRUE(w);
        std::size_t index = static_cast<std::size_t>(std::min(p, 2047.0));
        EXPECT_EQ(w->current, "line " + std::to_string(index + 1));
    }
}

TEST(TimedLyricsWindow, EmptyLinesAndKaraoke) {
    TimedLyrics lyrics("s", {
                                Line(0, "sing", {word(0, "si"), word(0.5, "ng")}, std::nullopt),
                                Line(1, "   ", {}, std::nullopt),
                                Line(2, "trailing ", {word(2, "trailing ")}, std::nullopt),
                                Line(3, "two\nrows", {word(3, "two\n"), word(3.5, "rows")}, std::nullopt),
                                Line(4, "Hello world", {word(4, "Hello"), word(4.5, "world")}, std::nullopt),
                            });
    auto first = lyrics.window(0.25);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->current, "sing");
    EXPECT_EQ(first->next, std::nullopt); // the next line has no visible text
    EXPECT_TRUE(first->karaoke);
    // "si" runs from 0 until "ng" starts at 0.5, so 0.25 is halfway and gives progress 32 of a
    // full 64 over range {0, 2}.
    EXPECT_EQ(first->highlight, (TimedLyrics::Highlight{{0, 2}, 32}));

    EXPECT_FALSE(lyrics.window(1.5)); // a blank current line shows nothing

    // The trimmed text "trailing" differs from the spanned "trailing ", and "two\nrows" shows as
    // "two rows". In both cases karaoke stays off although spans exist.
    auto trailing = lyrics.window(2.1);
    ASSERT_TRUE(trailing);
    EXPECT_EQ(lyrics.lines()[2].spans().size(), 1u);
    EXPECT_EQ(trailing->current, "trailing");
    EXPECT_FALSE(trailing->karaoke);
    EXPECT_FALSE(trailing->highlight);

    auto rows = lyrics.window(3.6);
    ASSERT_TRUE(rows);
    EXPECT_EQ(lyrics.lines()[3].spans().size(), 2u);
    EXPECT_EQ(rows->current, "two rows");
    EXPECT_FALSE(rows->karaoke);

    auto noSpans = lyrics.window(4.6);
    ASSERT_TRUE(noSpans);
    EXPECT_EQ(noSpans->current, "Hello world");
    EXPECT_FALSE(noSpans->karaoke);
}

// Highlight progress runs from 0 at a word's start to 64 at its end. The end is the earliest of
// the word's own end, the next word's start and the line end. A last word with none of these lasts
// 0.18 s.
TEST(TimedLyricsHighlight, Steps) {
    // From 8 with no bounds the word lasts until 8.18, so 8.09 is halfway, or 32, and 8.18 or
    // later is 64.
    const Line lastWord(8, "x", {word(8, "x")}, std::nullopt);
    const Line boundedByEnd(8, "x", {word(8, "x")}, 8.1);
    const Line twoWords(2, "ab", {word(2, "a", 2.5), word(3, "b")}, std::nullopt);
    const Line unendedFirst(2, "ab", {word(2, "a"), word(3, "b")}, std::nullopt);
    const Line endBeyondNext(2, "ab", {word(2, "a", 4), word(3, "b")}, std::nullopt);
    const Line plain(0, "x", {}, std::nullopt);

    struct Row {
        const char* name;
        const Line& line;
        double p;
        std::optional<TimedLyrics::Highlight> expected;
    };
    // A word end of 4 is lowered to the next start 3, so 2.5 is halfway through 2..3 and gives 32.
    // In twoWords, 2.6 is past "a"'s end 2.5 but before "b", so "a" stays at 64. An infinite
    // position is past every word, so the last word is fully highlighted, while NaN gives no
    // highlight.
    const Row rows[] = {
        {"last word half sung", lastWord, 8.09, TimedLyrics::Highlight{{0, 1}, 32}},
        {"last word at its start", lastWord, 8, TimedLyrics::Highlight{{0, 1}, 0}},
        {"last word sung", lastWord, 8.18, TimedLyrics::Highlight{{0, 1}, 64}},
        {"long after", lastWord, 100, TimedLyrics::Highlight{{0, 1}, 64}},
        {"before the word", lastWord, 7.9, std::nullopt},
        {"line end bounds", boundedByEnd, 8.05, TimedLyrics::Highlight{{0, 1}, 32}},
        {"line end reached", boundedByEnd, 8.1, TimedLyrics::Highlight{{0, 1}, 64}},
        {"word end halfway", twoWords, 2.25, TimedLyrics::Highlight{{0, 1}, 32}},
        {"word end passed", twoWords, 2.6, TimedLyrics::Highlight{{0, 1}, 64}},
        {"next word starts", twoWords, 3, TimedLyrics::Highlight{{1, 1}, 0}},
        {"next word bounds", unendedFirst, 2.5, TimedLyrics::Highlight{{0, 1}, 32}},
        {"end lowered to next word", endBeyondNext, 2.5, TimedLyrics::Highlight{{0, 1}, 32}},
        {"no spans", plain, 1, std::nullopt},
        {"NaN position", twoWords, kNaN, std::nullopt},
        {"infinite position", twoWords, kInf, TimedLyrics::Highlight{{1, 1}, 64}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TimedLyrics::highlight(row.line, row.p), row.expected);
    }
}

} // namespace
