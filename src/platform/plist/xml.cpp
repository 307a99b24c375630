// XML property lists: our own reader and writer (UTF-8 only).
//
// The reader takes a well-formed document whose root is <plist> holding one
// value, or a bare value element. It refuses a DOCTYPE with an internal
// subset, unknown elements, text where none belongs, a <key> without a
// value, duplicate keys, integers outside the 64-bit range, reals and dates
// that do not parse, and base64 that is not strict (whitespace aside). A
// dictionary whose only key is "CF$UID" with a non-negative integer is a UID,
// which is how UIDs are written. Dates are ISO 8601 in UTC
// ("2001-01-01T00:00:00Z"); a fraction of a second is read to the nearest
// double but never written.
//
// Not libplist: its XML reader takes time quadratic in a dictionary's size
// and accepts bad values silently (out-of-range integers saturate, malformed
// numbers, dates and base64 read as zero, 1970 or empty data, duplicate keys
// collapse); its writer drops the sign of -0.0, writes years below 1000
// without four digits, cuts strings at NUL and writes CR raw.

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "platform/plist/internal.hpp"

namespace plat::plist::detail {

namespace {

constexpr std::string_view kUidKey = "CF$UID";

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isXmlSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// Integer text: optional sign, then decimal digits or "0x" and hex digits.
std::optional<Value> parseInteger(std::string_view t) {
    t = trim(t);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    unsigned base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    if (t.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : t) {
        int digit = isDigit(c) ? c - '0' : base == 16 ? hexDigitValue(c) : -1;
        if (digit < 0) return std::nullopt;
        if (magnitude > (UINT64_MAX - static_cast<unsigned>(digit)) / base) return std::nullopt;
        magnitude = magnitude * base + static_cast<unsigned>(digit);
    }
    if (!negative) return Value(magnitude);
    if (magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
    return Value(static_cast<std::int64_t>(0 - magnitude));
}

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// Decimal text to the nearest double (beyond the range: infinity or zero).
double decimalToDouble(const std::string& text) {
    const locale_t c = cLocale();
    return c ? strtod_l(text.c_str(), nullptr, c) : std::strtod(text.c_str(), nullptr);
}

// Real text: a decimal number with optional fraction and exponent, or
// "nan" and "inf"/"infinity" with an optional sign, in any case.
std::optional<double> parseReal(std::string_view t) {
    t = trim(t);
    std::string_view word = t;
    bool negative = false;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    if (equalsIgnoringCase(word, "nan")) return std::nan("");
    if (equalsIgnoringCase(word, "inf") || equalsIgnoringCase(word, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    std::size_t i = 0, digits = 0;
    while (i < word.size() && isDigit(word[i]))
        ++i, ++digits;
    if (i < word.size() && word[i] == '.') {
        ++i;
        while (i < word.size() && isDigit(word[i]))
            ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < word.size() && (word[i] == 'e' || word[i] == 'E')) {
        ++i;
        if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < word.size() && isDigit(word[i]))
            ++i;
        if (i == start) return std::nullopt;
    }
    if (i != word.size()) return std::nullopt;
    return decimalToDouble(std::string(t));
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", years 0001 to 9999.
std::optional<double> parseDate(std::string_view t) {
    t = trim(t);
    auto number = [&t](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!isDigit(t[i])) return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t.back() != 'Z')
        return std::nullopt;
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    if (static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month))) return std::nullopt;
    std::string_view fraction = t.substr(19, t.size() - 20);
    if (!fraction.empty()) {
        if (fraction[0] != '.' || fraction.size() < 2) return std::nullopt;
        fraction.remove_prefix(1);
        for (char c : fraction)
            if (!isDigit(c)) return std::nullopt;
        while (!fraction.empty() && fraction.back() == '0')
            fraction.remove_suffix(1);
    }
    const std::int64_t whole =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
        minute * 60 + second;
    if (fraction.empty()) return static_cast<double>(whole);
    // The exact decimal whole + 0.fraction, rounded once.
    if (whole >= 0) return decimalToDouble(std::to_string(whole) + "." + std::string(fraction));
    // Below zero: -( (-whole - 1) + (1 - 0.fraction) ), the complement
    // computed digit by digit (the fraction ends in a non-zero digit).
    std::string complement(fraction);
    for (char& c : complement)
        c = static_cast<char>('9' - (c - '0'));
    complement.back() = static_cast<char>(complement.back() + 1);
    return decimalToDouble("-" + std::to_string(-whole - 1) + "." + complement);
}

// Base64 with XML whitespace allowed anywhere; otherwise strict: the
// standard alphabet, "=" padding only at the end, whole groups of four.
bool decodeBase64(std::string_view text, Bytes& out) {
    enum : std::int8_t { kInvalid = -1, kSpace = -2, kPad = -3 };
    static const auto table = [] {
        std::array<std::int8_t, 256> t;
        t.fill(kInvalid);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
        t['='] = kPad;
        return t;
    }();
    out.resize(text.size() / 4 * 3 + 3);
    std::uint8_t* o = out.data();
    std::uint32_t group = 0;
    int count = 0, padding = 0;
    for (char ch : text) {
        const std::int8_t v = table[static_cast<unsigned char>(ch)];
        if (v >= 0) {
            if (padding) return false;
            group = group << 6 | static_cast<std::uint32_t>(v);
            if (++count == 4) {
                *o++ = static_cast<std::uint8_t>(group >> 16);
                *o++ = static_cast<std::uint8_t>(group >> 8);
                *o++ = static_cast<std::uint8_t>(group);
                count = 0;
                group = 0;
            }
        } else if (v == kPad) {
            if (count < 2 || count + ++padding > 4) return false;
        } else if (v != kSpace) {
            return false;
        }
    }
    if (padding) {
        if (count + padding != 4) return false;
        group <<= 6 * padding;
        *o++ = static_cast<std::uint8_t>(group >> 16);
        if (count == 3) *o++ = static_cast<std::uint8_t>(group >> 8);
    } else if (count != 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return true;
}

// ---------------------------------------------------------------------------
// Reader

class XmlReader {
  public:
    XmlReader(std::span<const std::uint8_t> bytes, const ReadOptions& options)
        : begin_(reinterpret_cast<const char*>(bytes.data())), p_(begin_), end_(begin_ + bytes.size()),
          maxDepth_(std::min(options.maxDepth, kDepthLimit)), maxNodes_(options.maxNodes) {}

    Result<Value> run() {
        Value value;
        if (!document(value))
            return corrupt("Malformed XML property list at byte " + std::to_string(failedAt_ - begin_) +
                           ": " + message_);
        return value;
    }

  private:
    bool fail(std::string message) {
        if (message_.empty()) {
            message_ = std::move(message);
            failedAt_ = p_;
        }
        return false;
    }

    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    bool at(std::string_view s) const {
        return left() >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
    }

    // Moves past the next occurrence of s.
    bool skipPast(std::string_view s, const char* what) {
        const char* found = static_cast<const char*>(memmem(p_, left(), s.data(), s.size()));
        if (!found) return fail(std::string("unterminated ") + what);
        p_ = found + s.size();
        return true;
    }

    void skipSpace() {
        while (p_ < end_ && isXmlSpace(*p_))
            ++p_;
    }

    bool skipDoctype() {
        p_ += 9;
        while (p_ < end_) {
            const char c = *p_++;
            if (c == '>') return true;
            if (c == '[') return fail("DOCTYPE with an internal subset");
            if (c == '"' || c == '\'') {
                const char* close = static_cast<const char*>(std::memchr(p_, c, left()));
                if (!close) break;
                p_ = close + 1;
            }
        }
        return fail("unterminated DOCTYPE");
    }

    // Whitespace, comments and processing instructions (and, in the
    // prolog, one DOCTYPE).
    bool skipMisc(bool prolog) {
        bool doctype = false;
        for (;;) {
            skipSpace();
            if (at("<!--")) {
                if (!skipPast("-->", "comment")) return false;
            } else if (at("<?")) {
                if (!skipPast("?>", "processing instruction")) return false;
            } else if (prolog && !doctype && at("<!DOCTYPE")) {
                if (!skipDoctype()) return false;
                doctype = true;
            } else {
                return true;
            }
        }
    }

    static bool isNameStart(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    }
    static bool isNameChar(char c) { return isNameStart(c) || isDigit(c) || c == '-' || c == '.'; }

    std::string_view name() {
        const char* start = p_;
        if (p_ < end_ && isNameStart(*p_)) {
            ++p_;
            while (p_ < end_ && isNameChar(*p_))
                ++p_;
        }
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // A start tag at '<'; attributes are checked for form and ignored.
    bool startTag(std::string_view& tag, bool& empty) {
        if (!at("<"))
            return fail(p_ == end_ ? "document ends where an element was expected" : "expected an element");
        ++p_;
        tag = name();
        if (tag.empty()) return fail("malformed start tag");
        for (;;) {
            const char* before = p_;
            skipSpace();
            if (at(">")) {
                ++p_;
                empty = false;
                return true;
            }
            if (at("/>")) {
                p_ += 2;
                empty = true;
                return true;
            }
            if (p_ == before || name().empty())
                return fail("malformed attribute in <" + std::string(tag) + ">");
            skipSpace();
            if (!at("=")) return fail("malformed attribute in <" + std::string(tag) + ">");
            ++p_;
            skipSpace();
            if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return fail("unquoted attribute value");
            const char quote = *p_++;
            const char* close = static_cast<const char*>(std::memchr(p_, quote, left()));
            if (!close || std::memchr(p_, '<', static_cast<std::size_t>(close - p_)))
                return fail("malformed attribute value");
            p_ = close + 1;
        }
    }

    bool endTag(std::string_view tag) {
        if (!at("</")) return fail("expected </" + std::string(tag) + ">");
        p_ += 2;
        if (name() != tag) return fail("expected </" + std::string(tag) + ">");
        skipSpace();
        if (!at(">")) return fail("malformed end tag");
        ++p_;
        return true;
    }

    bool entity(std::string& out) {
        const char* semicolon =
            static_cast<const char*>(std::memchr(p_, ';', std::min<std::size_t>(left(), 12)));
        if (!semicolon) return fail("malformed entity reference");
        const std::string_view ref(p_ + 1, static_cast<std::size_t>(semicolon - p_ - 1));
        if (ref == "lt")
            out.push_back('<');
        else if (ref == "gt")
            out.push_back('>');
        else if (ref == "amp")
            out.push_back('&');
        else if (ref == "quot")
            out.push_back('"');
        else if (ref == "apos")
            out.push_back('\'');
        else if (ref.size() >= 2 && ref[0] == '#') {
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            std::uint32_t c = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), c, hex ? 16 : 10);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !isXmlChar(c))
                return fail("character reference &" + std::string(ref) + "; is not an XML character");
            unicode::appendUtf8(out, c);
        } else {
            return fail("unknown entity &" + std::string(ref) + ";");
        }
        p_ = semicolon + 1;
        return true;
    }

    // Appends character data with XML line-end handling (CR LF and lone CR
    // become LF).
    void appendText(std::string& out, const char* from, const char* to) {
        while (from < to) {
            const char* cr =
                static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(to - from)));
            if (!cr) {
                out.append(from, to);
                return;
            }
            out.append(from, cr);
            out.push_back('\n');
            from = cr + 1;
            if (from < to && *from == '\n') ++from;
        }
    }

    // The character data of a scalar element, up to its end tag: text,
    // references, CDATA sections; comments are skipped.
    bool text(std::string_view tag, bool empty, std::string& out) {
        if (empty) return true;
        for (;;) {
            const char* run = p_;
            while (p_ < end_ && *p_ != '<' && *p_ != '&') {
                const auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    return fail("control character in <" + std::string(tag) + ">");
                ++p_;
            }
            appendText(out, run, p_);
            if (p_ == end_) return fail("unterminated <" + std::string(tag) + ">");
            if (*p_ == '&') {
                if (!entity(out)) return false;
            } else if (at("</")) {
                return endTag(tag);
            } else if (at("<![CDATA[")) {
                p_ += 9;
                const char* start = p_;
                if (!skipPast("]]>", "CDATA section")) return false;
                appendText(out, start, p_ - 3);
            } else if (at("<!--")) {
                if (!skipPast("-->", "comment")) return false;
            } else if (at("<?")) {
                if (!skipPast("?>", "processing instruction")) return false;
            } else {
                return fail("element inside <" + std::string(tag) + ">");
            }
        }
    }

    // Inside a container: skips to the next element; true with more false
    // at the container's end tag.
    bool nextChild(bool& more) {
        if (!skipMisc(false)) return false;
        if (p_ == end_) return fail("document ends inside a container");
        if (*p_ != '<') return fail("text inside a container");
        more = !at("</");
        return true;
    }

    bool value(std::string_view tag, bool empty, std::size_t depth, Value& out) {
        if (++nodes_ > maxNodes_) return fail("more than " + std::to_string(maxNodes_) + " values");
        if (tag == "dict") return dictionary(empty, depth, out);
        if (tag == "array") return array(empty, depth, out);
        std::string content;
        if (tag == "key") return fail("<key> outside a dictionary");
        if (tag != "string" && tag != "data" && tag != "date" && tag != "integer" && tag != "real" &&
            tag != "true" && tag != "false")
            return fail("unknown element <" + std::string(tag) + ">");
        const char* start = p_;
        if (tag == "data" && !empty) {
            // Plain base64 up to the end tag is decoded where it lies.
            const char* lt = static_cast<const char*>(std::memchr(p_, '<', left()));
            if (lt && end_ - lt > 1 && lt[1] == '/' &&
                !std::memchr(p_, '&', static_cast<std::size_t>(lt - p_))) {
                Bytes bytes;
                if (!decodeBase64({p_, static_cast<std::size_t>(lt - p_)}, bytes))
                    return fail("malformed base64 data");
                p_ = lt;
                if (!endTag(tag)) return false;
                out = Value(std::move(bytes));
                return true;
            }
        }
        if (!text(tag, empty, content)) return false;
        auto bad = [&](const char* what) {
            p_ = start;
            return fail(std::string(what) + " \"" + content.substr(0, 64) + "\"");
        };
        if (tag == "string") {
            out = Value(std::move(content));
        } else if (tag == "integer") {
            auto n = parseInteger(content);
            if (!n) return bad("integer out of range or malformed:");
            out = std::move(*n);
        } else if (tag == "real") {
            auto r = parseReal(content);
            if (!r) return bad("malformed real");
            out = Value(*r);
        } else if (tag == "date") {
            auto d = parseDate(content);
            if (!d) return bad("malformed date");
            out = Value(Date{*d});
        } else if (tag == "data") {
            Bytes bytes;
            if (!decodeBase64(content, bytes)) return bad("malformed base64 data");
            out = Value(std::move(bytes));
        } else {
            if (!trim(content).empty()) return bad("text inside a boolean:");
            out = Value(tag == "true");
        }
        return true;
    }

    bool array(bool empty, std::size_t depth, Value& out) {
        if (depth + 1 > maxDepth_) return fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
        Array a;
        bool more = !empty;
        while (more) {
            if (!nextChild(more)) return false;
            if (!more) break;
            std::string_view tag;
            bool childEmpty;
            if (!startTag(tag, childEmpty)) return false;
            a.emplace_back();
            if (!value(tag, childEmpty, depth + 1, a.back())) return false;
        }
        if (!empty && !endTag("array")) return false;
        out = Value(std::move(a));
        return true;
    }

    bool dictionary(bool empty, std::size_t depth, Value& out) {
        if (depth + 1 > maxDepth_) return fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
        const char* start = p_;
        Dictionary d;
        bool more = !empty;
        while (more) {
            if (!nextChild(more)) return false;
            if (!more) break;
            std::string_view tag;
            bool childEmpty;
            if (!startTag(tag, childEmpty)) return false;
            if (tag != "key") return fail("<" + std::string(tag) + "> where a dictionary key was expected");
            std::string key;
            if (!text("key", childEmpty, key)) return false;
            if (!nextChild(more)) return false;
            if (!more) return fail("dictionary key \"" + key + "\" without a value");
            if (!startTag(tag, childEmpty)) return false;
            if (tag == "key") return fail("dictionary key \"" + key + "\" without a value");
            Value& v = d.appendUnchecked(std::move(key), Value());
            if (!value(tag, childEmpty, depth + 1, v)) return false;
        }
        if (!empty && !endTag("dict")) return false;
        if (auto dup = duplicateKey(d)) {
            p_ = start;
            return fail("dictionary has the key \"" + std::string(*dup) + "\" twice");
        }
        if (d.size() == 1 && d.entries()[0].first == kUidKey) {
            if (auto uid = d.entries()[0].second.asUInt64()) {
                out = Value(Uid{*uid});
                return true;
            }
        }
        out = Value(std::move(d));
        return true;
    }

    bool document(Value& out) {
        if (!unicode::isValidUtf8({begin_, static_cast<std::size_t>(end_ - begin_)})) return fail("not valid UTF-8");
        if (at("\xEF\xBB\xBF")) p_ += 3;
        if (!skipMisc(true)) return false;
        std::string_view tag;
        bool empty;
        if (!startTag(tag, empty)) return false;
        if (tag == "plist") {
            if (empty) return fail("<plist> without a value");
            bool more;
            if (!nextChild(more)) return false;
            if (!more) return fail("<plist> without a value");
            if (!startTag(tag, empty) || !value(tag, empty, 0, out)) return false;
            if (!nextChild(more)) return false;
            if (more) return fail("<plist> with more than one value");
            if (!endTag("plist")) return false;
        } else if (!value(tag, empty, 0, out)) {
            return false;
        }
        if (!skipMisc(false)) return false;
        if (p_ != end_) return fail("content after the property list");
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::size_t maxDepth_;
    std::size_t maxNodes_;
    std::size_t nodes_ = 0;
    std::string message_;
    const char* failedAt_ = nullptr;
};

// ---------------------------------------------------------------------------
// Writer

class XmlWriter {
  public:
    Result<Bytes> run(const Value& root) {
        out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n";
        if (!write(root, 0)) return invalid(message_);
        out_ += "</plist>\n";
        return Bytes(out_.begin(), out_.end());
    }

  private:
    bool fail(std::string message) {
        message_ = std::move(message);
        return false;
    }

    void indent(std::size_t level) { out_.append(level, '\t'); }

    bool escaped(const std::string& s) {
        if (!unicode::isValidUtf8(s)) return fail("string is not valid UTF-8");
        for (char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '<':
                out_ += "&lt;";
                break;
            case '>':
                out_ += "&gt;";
                break;
            case '&':
                out_ += "&amp;";
                break;
            case '\r':
                out_ += "&#13;";
                break;
            case '\t':
            case '\n':
                out_.push_back(ch);
                break;
            default:
                if (c < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "%04X", c);
                    return fail(std::string("string with the control character U+") + hex +
                                ", which XML cannot hold");
                }
                out_.push_back(ch);
            }
        }
        return true;
    }

    bool date(double seconds) {
        static const double first = static_cast<double>(daysFromCivil(1, 1, 1) * 86400);
        static const double last = static_cast<double>(daysFromCivil(10000, 1, 1) * 86400);
        const double whole = std::floor(seconds);
        if (!(whole >= first && whole < last)) return fail("date outside the years 1 to 9999");
        const auto s = static_cast<std::int64_t>(whole);
        const std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
        const std::int64_t rest = s - days * 86400;
        std::int64_t year;
        unsigned month, day;
        civilFromDays(days, year, month, day);
        char text[32];
        std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(year),
                      month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                      static_cast<unsigned>(rest % 60));
        out_ += "<date>";
        out_ += text;
        out_ += "</date>\n";
        return true;
    }

    void real(double d) {
        out_ += "<real>";
        if (std::isnan(d)) {
            out_ += "nan";
        } else if (std::isinf(d)) {
            out_ += d > 0 ? "+infinity" : "-infinity";
        } else {
            char text[32];
            auto [end, ec] = std::to_chars(text, text + sizeof text, d);
            out_.append(text, end);
        }
        out_ += "</real>\n";
    }

    template <class T> void integer(T n) {
        char text[24];
        auto [end, ec] = std::to_chars(text, text + sizeof text, n);
        out_ += "<integer>";
        out_.append(text, end);
        out_ += "</integer>\n";
    }

    void data(const Bytes& bytes, std::size_t level) {
        if (bytes.empty()) {
            out_ += "<data></data>\n";
            return;
        }
        constexpr std::size_t kLine = 68;
        const std::string encoded = base64Encode(bytes);
        out_ += "<data>\n";
        for (std::size_t i = 0; i < encoded.size(); i += kLine) {
            indent(level);
            out_.append(encoded, i, kLine);
            out_.push_back('\n');
        }
        indent(level);
        out_ += "</data>\n";
    }

    bool write(const Value& v, std::size_t level) {
        switch (v.type()) {
        case Value::Type::boolean:
            out_ += *v.asBool() ? "<true/>\n" : "<false/>\n";
            return true;
        case Value::Type::integer:
            if (v.isUnsignedInteger())
                integer(*v.asUInt64());
            else
                integer(*v.asInt64());
            return true;
        case Value::Type::real:
            real(*v.asReal());
            return true;
        case Value::Type::date:
            return date(v.asDate()->seconds);
        case Value::Type::data:
            data(*v.asData(), level);
            return true;
        case Value::Type::string:
            out_ += "<string>";
            if (!escaped(*v.asString())) return false;
            out_ += "</string>\n";
            return true;
        case Value::Type::uid:
            out_ += "<dict>\n";
            indent(level + 1);
            out_ += "<key>CF$UID</key>\n";
            indent(level + 1);
            integer(v.asUid()->value);
            indent(level);
            out_ += "</dict>\n";
            return true;
        case Value::Type::array: {
            if (level + 1 > kWriteDepthLimit) return fail("nested deeper than 256 levels");
            const Array& a = *v.asArray();
            if (a.empty()) {
                out_ += "<array/>\n";
                return true;
            }
            out_ += "<array>\n";
            for (const Value& e : a) {
                indent(level + 1);
                if (!write(e, level + 1)) return false;
            }
            indent(level);
            out_ += "</array>\n";
            return true;
        }
        case Value::Type::dictionary: {
            if (level + 1 > kWriteDepthLimit) return fail("nested deeper than 256 levels");
            const Dictionary& d = *v.asDictionary();
            if (d.empty()) {
                out_ += "<dict/>\n";
                return true;
            }
            out_ += "<dict>\n";
            for (const auto& [key, value] : d) {
                indent(level + 1);
                out_ += "<key>";
                if (!escaped(key)) return false;
                out_ += "</key>\n";
                indent(level + 1);
                if (!write(value, level + 1)) return false;
            }
            indent(level);
            out_ += "</dict>\n";
            return true;
        }
        }
        return fail("unknown value type");
    }

    std::string out_;
    std::string message_;
};

} // namespace

Result<Value> readXml(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
    return XmlReader(bytes, options).run();
}

Result<Bytes> writeXml(const Value& value) {
    return XmlWriter().run(value);
}

} // namespace plat::plist::detail
