#pragma once
// Unicode text on UTF-8 strings: code points, the newline and whitespace sets,
// UTF-16 lengths and offsets, canonical equivalence and user-perceived
// characters (extended grapheme clusters). Backed by ICU.
//
// Ill-formed UTF-8 is read as U+FFFD per maximal ill-formed subsequence, the
// way ICU converts it, so lengths and offsets agree with ICU's UTF-16 form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// A range of UTF-16 code units: location and length.
struct TextRange {
    std::size_t location = 0;
    std::size_t length = 0;

    std::size_t end() const { return location + length; }
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

} // namespace plat

namespace plat::unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point starting at byte offset `i`; advances `i` past it. `i` must
// be below s.size().
char32_t decodeNext(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of a code point (surrogates and values above
// U+10FFFF become U+FFFD).
void appendUtf8(std::string& out, char32_t c);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s);

// U+000A to U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c);
// Tab and the space separators (general category Zs).
bool isWhitespace(char32_t c);
bool isWhitespaceOrNewline(char32_t c);

bool isAscii(std::string_view s);

// Pieces of s between newline code points. A carriage return followed by a
// line feed is two separators, so an empty piece lies between them.
std::vector<std::string_view> splitAtNewlines(std::string_view s);

// s without leading and trailing code points of the set.
std::string_view trimWhitespace(std::string_view s);
std::string_view trimWhitespaceAndNewlines(std::string_view s);

// Number of UTF-16 code units of s.
std::size_t utf16Length(std::string_view s);
// Byte offset of UTF-16 offset `utf16Offset` in s. An offset inside a
// surrogate pair maps to the start of its code point; offsets past the end map
// to s.size().
std::size_t utf8Offset(std::string_view s, std::size_t utf16Offset);
// UTF-16 offset of byte offset `byteOffset` in s. A byte offset inside a
// code point maps to the start of that code point; offsets past the end map to
// utf16Length(s).
std::size_t utf16Offset(std::string_view s, std::size_t byteOffset);
// The bytes of s covered by a UTF-16 range, clamped to s.
std::string_view utf16Slice(std::string_view s, TextRange range);

// Normalization forms D and C.
std::string toNFD(std::string_view s);
std::string toNFC(std::string_view s);
// True when a and b are canonically equivalent.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Number of user-perceived characters in s, counting no further than `limit`
// (the result is then limit + 1).
std::size_t graphemeCount(std::string_view s, std::size_t limit = SIZE_MAX - 1);
// The first `count` user-perceived characters of s (all of s when it has no
// more).
std::string_view graphemePrefix(std::string_view s, std::size_t count);

} // namespace plat::unicode
