/*
 * Computes a stable fingerprint of a property-list value. jsonSafe first rewrites data and dates
 * into small dictionaries that JSON can hold, Writer emits compact canonical JSON, and
 * sourceIdentity hashes that text with SHA-256 and spells the digest in hex. Writer accumulates
 * one string and reports an unrepresentable value by returning false, which canonicalJSON turns
 * into nothing and sourceIdentity into the empty identity. The rewrite and the writer share one
 * depth bound, so a value too deep for one is refused by the other.
 */
#include "host-tool/staging/source_identity.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/core/unicode.hpp"

namespace cantovela::staging {

namespace pl = plat::plist;

namespace {

pl::Value jsonSafe(const pl::Value& value, std::size_t depth) {
    // Past the bound the value is returned untouched; Writer, with the same bound, then refuses
    // it, so no over-deep value yields text.
    if (depth > kMaxIdentityDepth) return value;
    if (const plat::Bytes* data = value.asData())
        return pl::Value(pl::Dictionary{{"data", pl::Value(plat::base64Encode(*data))}});
    if (const auto date = value.asDate())
        return pl::Value(pl::Dictionary{{"date", pl::Value(date->secondsSince1970())}});
    if (const pl::Array* array = value.asArray()) {
        pl::Array out;
        out.reserve(array->size());
        for (const pl::Value& element : *array)
            out.push_back(jsonSafe(element, depth + 1));
        return pl::Value(std::move(out));
    }
    if (const pl::Dictionary* dictionary = value.asDictionary()) {
        pl::Dictionary out;
        out.reserve(dictionary->size());
        for (const auto& [key, element] : *dictionary)
            out.appendUnchecked(key, jsonSafe(element, depth + 1));
        return pl::Value(std::move(out));
    }
    return value;
}

// UTF-16 code units of valid UTF-8.
std::u16string utf16Units(std::string_view text) {
    std::u16string units;
    units.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // writeDictionary checks validity first, so decodeNext only sees well-formed sequences.
        const char32_t c = plat::unicode::decodeNext(text, i);
        // Code points above U+FFFF become a surrogate pair. Example: U+1F600 gives v = 0xF600,
        // high 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return units;
}

class Writer {
  public:
    bool write(const pl::Value& value, std::size_t depth) {
        // Each nested level adds one to depth, bounding recursion by kMaxIdentityDepth.
        if (depth > kMaxIdentityDepth) return false;
        switch (value.type()) {
        case pl::Value::Type::boolean:
            out_ += *value.asBool() ? "true" : "false";
            return true;
        case pl::Value::Type::integer:
            // Unsigned integers take the uint64 path so values above the int64 maximum keep every
            // digit.
            if (value.isUnsignedInteger())
                appendNumber(*value.asUInt64());
            else
                appendNumber(*value.asInt64());
            return true;
        case pl::Value::Type::real:
            return appendReal(*value.asReal());
        case pl::Value::Type::string:
            return appendString(*value.asString());
        case pl::Value::Type::array: {
            out_ += '[';
            bool first = true;
            for (const pl::Value& element : *value.asArray()) {
                if (!first) out_ += ',';
                first = false;
                if (!write(element, depth + 1)) return false;
            }
            out_ += ']';
            return true;
        }
        case pl::Value::Type::dictionary:
            return writeDictionary(*value.asDictionary(), depth);
        case pl::Value::Type::data:
        case pl::Value::Type::date:
        case pl::Value::Type::uid:
            // After jsonSafe only a UID still reaches these cases; canonicalJSON called directly
            // also refuses data and dates.
            return false;
        }
        return false;
    }

    std::string take() { return std::move(out_); }

  private:
    bool writeDictionary(const pl::Dictionary& dictionary, std::size_t depth) {
        // Keys sort by UTF-16 units, not UTF-8 bytes: U+1F600 (D83D DE00) sorts before U+FFFD,
        // though its UTF-8 bytes F0 ... sort after EF BF BD.
        std::vector<std::pair<std::u16string, const pl::Dictionary::Entry*>> sorted;
        sorted.reserve(dictionary.size());
        for (const auto& entry : dictionary) {
            if (!plat::unicode::isValidUtf8(entry.first)) return false;
            sorted.emplace_back(utf16Units(entry.first), &entry);
        }
        // Keys are distinct, so the unstable sort meets no ties and the order is deterministic.
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out_ += '{';
        bool first = true;
        for (const auto& [units, entry] : sorted) {
            if (!first) out_ += ',';
            first = false;
            if (!appendString(entry->first)) return false;
            out_ += ':';
            if (!write(entry->second, depth + 1)) return false;
        }
        out_ += '}';
        return true;
    }

    template <class Integer> void appendNumber(Integer n) {
        char buffer[32];
        // 32 characters cover the longest 64-bit integer, "-9223372036854775808" at 20.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
        out_.append(buffer, result.ptr);
    }

    bool appendReal(double x) {
        if (!std::isfinite(x)) return false;
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
        if (result.ec != std::errc()) return false;
        out_.append(buffer, result.ptr);
        return true;
    }

    bool appendString(std::string_view text) {
        if (!plat::unicode::isValidUtf8(text)) return false;
        out_ += '"';
        for (const char ch : text) {
            const auto byte = static_cast<unsigned char>(ch);
            // Bytes of multi-byte UTF-8 sequences are 0x80 or above and fall to the default
            // branch, copied unchanged.
            switch (ch) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
                    out_ += escaped;
                } else {
                    out_ += ch;
                }
            }
        }
        out_ += '"';
        return true;
    }

    std::string out_;
};

} // namespace

pl::Value jsonSafe(const pl::Value& value) {
    return jsonSafe(value, 0);
}

std::optional<std::string> canonicalJSON(const pl::Value& value) {
    Writer writer;
    if (!writer.write(value, 0)) return std::nullopt;
    return writer.take();
}

std::string sourceIdentity(const pl::Value& value) {
    const auto text = canonicalJSON(jsonSafe(value));
    // A value without canonical text, or a failed hash, gives the empty identity, which
    // sameSourceIdentity never matches.
    if (!text) return {};
    const auto digest = plat::sha256(*text);
    if (!digest) return {};
    std::string identity;
    identity.reserve(64);
    // 32 digest bytes give 32 two-character pieces, the 64 characters reserved above.
    for (const std::string& byte : hexString(*digest))
        identity += byte;
    return identity;
}

std::vector<std::string> hexString(const plat::Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(digest.size());
    for (const std::uint8_t byte : digest)
        out.push_back(std::string{kDigits[byte >> 4], kDigits[byte & 0xF]});
    return out;
}

bool sameSourceIdentity(std::string_view a, std::string_view b) {
    return !a.empty() && a == b;
}

} // namespace cantovela::staging
