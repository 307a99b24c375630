#include "platform/core/unicode.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "platform/core/icu_filled.hpp"
#include "platform/lazy/lazy.hpp"

namespace plat::unicode {

namespace {

// ICU takes 32-bit lengths; longer texts are handled on their first
// kIcuLimit bytes.
constexpr std::size_t kIcuLimit = INT32_MAX;

// ICU is opened on first use. Without it (it cannot be loaded, or its data
// is missing) characters are code points and text is not normalized.
bool icuLoaded() {
    return static_cast<bool>(lazy::load(lazy::Library::icu));
}

template <class Pred> std::string_view trimIf(std::string_view s, Pred pred) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!pred(decodeNext(s, next))) break;
        begin = next;
    }
    // Walk forward and remember where the last non-matching code point ends;
    // a backward walk would disagree with the forward reading on ill-formed
    // input.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        char32_t c = decodeNext(s, i);
        if (!pred(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

struct BreakIteratorClose {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// A character break iterator per thread; creating one costs far more than
// using it.
UBreakIterator* characterBreaks() {
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator;
    if (!iterator && icuLoaded()) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) iterator.reset();
    }
    return iterator.get();
}

// Walks character boundaries of s; returns the byte offset after `count`
// characters and stores in `counted` how many were passed (at most count).
std::size_t walkCharacters(std::string_view s, std::size_t count, std::size_t& counted) {
    counted = 0;
    if (count == 0 || s.empty()) return 0;
    if (isAscii(s)) {
        // One character per byte, except that CR LF is one character.
        std::size_t i = 0;
        while (i < s.size() && counted < count) {
            i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
            ++counted;
        }
        return i;
    }
    std::string_view text = s.substr(0, std::min(s.size(), kIcuLimit));
    UBreakIterator* it = characterBreaks();
    if (it == nullptr) {
        // No break data: one character per code point.
        std::size_t i = 0;
        while (i < text.size() && counted < count) {
            decodeNext(text, i);
            ++counted;
        }
        return i;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(&ut);
        return 0;
    }
    ubrk_setUText(it, &ut, &status);
    std::size_t end = 0;
    if (U_SUCCESS(status)) {
        ubrk_first(it);
        while (counted < count) {
            int32_t next = ubrk_next(it);
            if (next == UBRK_DONE) break;
            end = static_cast<std::size_t>(next);
            ++counted;
        }
    }
    utext_close(&ut);
    return end;
}

// Appends the normalized form of well-formed UTF-8 to out; false when ICU
// fails.
bool appendNormalized(const UNormalizer2* normalizer, std::string_view s, std::string& out) {
    const auto source = icuFilled<UChar>([&](UChar* dest, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        u_strFromUTF8(dest, capacity, &length, s.data(), static_cast<int32_t>(s.size()), status);
        return length;
    });
    if (!source) return false;
    const auto normalized = icuFilled<UChar>([&](UChar* dest, int32_t capacity, UErrorCode* status) {
        return unorm2_normalize(normalizer, source->data(), static_cast<int32_t>(source->size()), dest, capacity,
                                status);
    });
    if (!normalized) return false;
    const auto utf8 = icuFilled<char>([&](char* dest, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        u_strToUTF8(dest, capacity, &length, normalized->data(), static_cast<int32_t>(normalized->size()), status);
        return length;
    });
    if (!utf8) return false;
    out += *utf8;
    return true;
}

// Normalizes s; ill-formed sequences are kept as they are and end the
// stretch of text normalized before them.
std::string normalize(const UNormalizer2* (*form)(), std::string_view s) {
    if (s.size() > kIcuLimit || isAscii(s)) return std::string(s);
    const UNormalizer2* normalizer = form();
    if (normalizer == nullptr) return std::string(s);
    std::string out;
    out.reserve(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t wellFormed = 0;
    for (int32_t i = 0; i < length;) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0) continue;
        if (!appendNormalized(normalizer, s.substr(wellFormed, at - wellFormed), out)) return std::string(s);
        out.append(s.substr(at, i - at));
        wellFormed = i;
    }
    if (!appendNormalized(normalizer, s.substr(wellFormed), out)) return std::string(s);
    return out;
}

// One of ICU's shared normalizers; null without ICU or its data.
const UNormalizer2* normalizer(const UNormalizer2* (*get)(UErrorCode*)) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = get(&status);
    return U_SUCCESS(status) ? n : nullptr;
}

const UNormalizer2* nfd() {
    if (!icuLoaded()) return nullptr;
    static const UNormalizer2* instance = normalizer(unorm2_getNFDInstance);
    return instance;
}

const UNormalizer2* nfc() {
    if (!icuLoaded()) return nullptr;
    static const UNormalizer2* instance = normalizer(unorm2_getNFCInstance);
    return instance;
}

} // namespace

char32_t decodeNext(std::string_view s, std::size_t& i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    std::size_t length = s.size();
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    return static_cast<char32_t>(c);
}

void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isValidUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Eight ASCII bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

bool isNewline(char32_t c) {
    return (c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

bool isWhitespace(char32_t c) {
    switch (c) {
    case 0x0009: // tab
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool isWhitespaceOrNewline(char32_t c) {
    return isWhitespace(c) || isNewline(c);
}

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<std::string_view> splitAtNewlines(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t c = decodeNext(s, i);
        if (isNewline(c)) {
            pieces.push_back(s.substr(start, at - start));
            start = i;
        }
    }
    pieces.push_back(s.substr(start));
    return pieces;
}

std::string_view trimWhitespace(std::string_view s) {
    return trimIf(s, isWhitespace);
}

std::string_view trimWhitespaceAndNewlines(std::string_view s) {
    return trimIf(s, isWhitespaceOrNewline);
}

std::size_t utf16Length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            ++units;
            continue;
        }
        units += decodeNext(s, i) > 0xFFFF ? 2 : 1;
    }
    return units;
}

std::size_t utf8Offset(std::string_view s, std::size_t utf16Offset) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        std::size_t width = decodeNext(s, next) > 0xFFFF ? 2 : 1;
        if (units + width > utf16Offset) return i;
        units += width;
        i = next;
    }
    return i;
}

std::size_t utf16Offset(std::string_view s, std::size_t byteOffset) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        std::size_t width = decodeNext(s, next) > 0xFFFF ? 2 : 1;
        if (next > byteOffset) return units;
        units += width;
        i = next;
    }
    return units;
}

std::string_view utf16Slice(std::string_view s, TextRange range) {
    std::size_t begin = utf8Offset(s, range.location);
    std::size_t endUnits =
        range.length > SIZE_MAX - range.location ? SIZE_MAX : range.location + range.length;
    std::size_t end = utf8Offset(s, endUnits);
    return s.substr(begin, end - begin);
}

std::string toNFD(std::string_view s) {
    return normalize(nfd, s);
}

std::string toNFC(std::string_view s) {
    return normalize(nfc, s);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    return toNFC(a) == toNFC(b);
}

std::size_t graphemeCount(std::string_view s, std::size_t limit) {
    std::size_t counted = 0;
    std::size_t count = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
    walkCharacters(s, count, counted);
    return counted;
}

std::string_view graphemePrefix(std::string_view s, std::size_t count) {
    std::size_t counted = 0;
    return s.substr(0, walkCharacters(s, count, counted));
}

} // namespace plat::unicode
