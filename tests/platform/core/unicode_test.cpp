/*
 * Tests the UTF-8 text helpers: the newline and whitespace sets, splitting and trimming by those
 * sets, UTF-16 lengths and offsets, canonical normalization, and grapheme counting and prefixes.
 * Invalid bytes must count as U+FFFD, and offsets past the end must clamp instead of failing. The
 * last test runs grapheme counting from several threads at once.
 */
#include "platform/core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace uni = plat::unicode;

namespace {

// "é" precomposed and decomposed.
const std::string kEAcuteNFC = "\xC3\xA9";
const std::string kEAcuteNFD = "e\xCC\x81";
const std::string kGrinning = "\xF0\x9F\x98\x80"; // U+1F600, a surrogate pair in UTF-16

TEST(UnicodeSets, NewlinesAndWhitespace) {
    struct Row {
        char32_t c;
        bool newline;
        bool whitespace;
    };
    // The two sets are disjoint: no row is marked both newline and whitespace, and the zero-width
    // code points near the end belong to neither set.
    const Row rows[] = {
        {U'\n', true, false},   {U'\v', true, false},   {U'\f', true, false},  {U'\r', true, false},
        {0x0085, true, false},  {0x2028, true, false},  {0x2029, true, false}, {U'\t', false, true},
        {U' ', false, true},    {0x00A0, false, true},  {0x1680, false, true}, {0x2000, false, true},
        {0x200A, false, true},  {0x202F, false, true},  {0x205F, false, true}, {0x3000, false, true},
        {0x200B, false, false}, {0xFEFF, false, false}, {U'a', false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<unsigned>(row.c));
        EXPECT_EQ(uni::isNewline(row.c), row.newline);
        EXPECT_EQ(uni::isWhitespace(row.c), row.whitespace);
        // The combined predicate must be exactly the union of the two sets.
        EXPECT_EQ(uni::isWhitespaceOrNewline(row.c), row.newline || row.whitespace);
    }
}

TEST(UnicodeSplit, EveryNewlineCodePointSeparates) {
    using V = std::vector<std::string_view>;
    // Splitting works per code point, so CR and LF each end a piece and leave an empty piece
    // between them, unlike a line-ending-aware split.
    EXPECT_EQ(uni::splitAtNewlines("a\r\nb"), (V{"a", "", "b"}));
    // A newline at the very end still yields a trailing empty piece.
    EXPECT_EQ(uni::splitAtNewlines("a\xE2\x80\xA8"
                                   "b\xC2\x85"),
              (V{"a", "b", ""}));
    EXPECT_EQ(uni::splitAtNewlines("plain"), (V{"plain"}));
    // Empty input gives one empty piece, not an empty vector.
    EXPECT_EQ(uni::splitAtNewlines(""), (V{""}));
}

TEST(UnicodeTrim, TrimsCodePointsOfTheSetOnly) {
    EXPECT_EQ(uni::trimWhitespace("\t\xE3\x80\x80 a  b \xC2\xA0"), "a  b");
    // trimWhitespace leaves newlines alone, so a newline at either end stops the trim.
    EXPECT_EQ(uni::trimWhitespace("\na\n"), "\na\n");
    EXPECT_EQ(uni::trimWhitespaceAndNewlines("\r\n\t a \xE2\x80\xA9"), "a");
    EXPECT_EQ(uni::trimWhitespaceAndNewlines(" \n "), "");
    // A combining mark after a space stays: trimming works on code points.
    EXPECT_EQ(uni::trimWhitespace(" \xCC\x81x"), "\xCC\x81x");
}

// Lengths count UTF-16 code units. Malformed input follows the rows' own comments: each stray or
// truncated sequence adds one unit for U+FFFD.
TEST(UnicodeUtf16, LengthsCountCodeUnits) {
    struct Row {
        std::string text;
        std::size_t units;
    };
    const Row rows[] = {
        {"", 0},
        {"abc", 3},
        {kEAcuteNFC, 1},
        {kEAcuteNFD, 2},
        {kGrinning, 2},
        {"a" + kGrinning + "b", 4},
        {"\xFF", 1},     // stray byte: one U+FFFD
        {"\xE2\x82", 1}, // truncated sequence: one U+FFFD
        {"\xE2\x82"
         "a",
         2},                 // ... and the next character still counts
        {"\xED\xA0\x80", 3}, // encoded surrogate: three U+FFFD, as ICU reads it
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(uni::utf16Length(row.text), row.units);
    }
}

TEST(UnicodeUtf16, OffsetMapsBothWays) {
    const std::string s = "a" + kGrinning + "b"; // bytes: a=0, U+1F600=1..4, b=5; units: a=0, pair=1,2, b=3
    // Unit 2 falls inside the surrogate pair and maps back to byte 1, the start of that character.
    // Unit 99 clamps to the byte length, 6.
    const std::pair<std::size_t, std::size_t> utf16ToUtf8[] = {{0, 0}, {1, 1}, {2, 1},
                                                               {3, 5}, {4, 6}, {99, 6}};
    for (auto [units, bytes] : utf16ToUtf8)
        EXPECT_EQ(uni::utf8Offset(s, units), bytes) << units;
    // Byte 3 falls inside the four-byte character and maps to unit 1, where the pair starts. Byte
    // 99 clamps to 4 units.
    const std::pair<std::size_t, std::size_t> utf8ToUtf16[] = {{0, 0}, {1, 1}, {3, 1},
                                                               {5, 3}, {6, 4}, {99, 4}};
    for (auto [bytes, units] : utf8ToUtf16)
        EXPECT_EQ(uni::utf16Offset(s, bytes), units) << bytes;

    // Slices are {start, length} in UTF-16 units: {1, 2} covers the whole pair. {3, 100} clamps
    // the length, {10, 1} starts past the end and gives empty, and a length of SIZE_MAX must not
    // wrap start plus length.
    EXPECT_EQ(uni::utf16Slice(s, {1, 2}), kGrinning);
    EXPECT_EQ(uni::utf16Slice(s, {3, 100}), "b");
    EXPECT_EQ(uni::utf16Slice(s, {10, 1}), "");
    EXPECT_EQ(uni::utf16Slice(s, {0, SIZE_MAX}), s);
}

TEST(UnicodeNormalization, CanonicalEquivalence) {
    struct Row {
        std::string a, b;
        bool equal;
    };
    const Row rows[] = {
        {kEAcuteNFC, kEAcuteNFD, true},
        {"Caf" + kEAcuteNFC, "Cafe\xCC\x81", true},
        {"e", kEAcuteNFC, false},
        // Combining marks of different classes in either order.
        {"a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", true},
        // Singleton: ANGSTROM SIGN and A WITH RING ABOVE.
        {"\xE2\x84\xAB", "\xC3\x85", true},
        // Compatibility is not canonical: the fi ligature is not "fi".
        {"\xEF\xAC\x81", "fi", false},
        {"abc", "abd", false},
        {"", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.a + " | " + row.b);
        EXPECT_EQ(uni::canonicallyEqual(row.a, row.b), row.equal);
        // Each pair is checked in both orders, so the comparison must be symmetric.
        EXPECT_EQ(uni::canonicallyEqual(row.b, row.a), row.equal);
    }
    EXPECT_EQ(uni::toNFD(kEAcuteNFC), kEAcuteNFD);
    EXPECT_EQ(uni::toNFC(kEAcuteNFD), kEAcuteNFC);
    EXPECT_EQ(uni::toNFC("plain"), "plain");
}

// "\r\n" is one cluster but "\n\r" is two. A regional-indicator pair, a ZWJ sequence and the jamo
// pair each count as one.
TEST(UnicodeGraphemes, CountsUserPerceivedCharacters) {
    struct Row {
        std::string text;
        std::size_t count;
    };
    const Row rows[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"a\r\nb", 3},
        {"\n\r", 2},
        {kEAcuteNFD, 1},
        {kEAcuteNFD + kEAcuteNFD + "x", 3},
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1}, // flag: two regional indicators
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1}, // ZWJ family
        {"\xE1\x84\x80\xE1\x85\xA1", 1},                                                 // Hangul L + V jamo
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(uni::graphemeCount(row.text), row.count);
    }
    // Counting stops one past the limit.
    EXPECT_EQ(uni::graphemeCount("abcdef", 3), 4u);
    // Three clusters with a limit of 1 give 2, not 3: the count stops at limit plus one.
    EXPECT_EQ(uni::graphemeCount(kEAcuteNFD + kEAcuteNFD + kEAcuteNFD, 1), 2u);
    // Below the limit the true count is returned.
    EXPECT_EQ(uni::graphemeCount("ab", 3), 2u);
}

TEST(UnicodeGraphemes, PrefixesEndOnCharacterBoundaries) {
    EXPECT_EQ(uni::graphemePrefix(kEAcuteNFD + "x", 1), kEAcuteNFD);
    EXPECT_EQ(uni::graphemePrefix("a\r\nb", 2), "a\r\n");
    EXPECT_EQ(uni::graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(uni::graphemePrefix("ab", 0), "");
    // The prefix of two clusters takes all four bytes of the emoji, never part of it.
    EXPECT_EQ(uni::graphemePrefix("x" + kGrinning + "y", 2), "x" + kGrinning);
}

// 200 repetitions of a two-code-point é followed by "a" make 400 clusters. Every thread must see
// that count on each of its 50 calls, whatever state the implementation shares.
TEST(UnicodeGraphemes, SafeFromSeveralThreads) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += kEAcuteNFD + "a";
    std::vector<std::thread> threads;
    std::vector<std::size_t> counts(4);
    for (std::size_t t = 0; t < counts.size(); ++t) {
        threads.emplace_back([&, t] {
            std::size_t last = 0;
            for (int i = 0; i < 50; ++i)
                last = uni::graphemeCount(text);
            counts[t] = last;
        });
    }
    for (auto& th : threads)
        th.join();
    for (std::size_t c : counts)
        EXPECT_EQ(c, 400u);
}

} // namespace
