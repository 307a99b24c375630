#pragma once
// Helpers for the property-list tests: a bit-exact comparison, a short
// description of a value for failure messages, and a builder of binary
// property lists by hand (for malformed input).

#include <bit>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/plist.hpp"

namespace plist_test {

namespace pl = plat::plist;
using Bytes = plat::Bytes;

// Same types (signed and unsigned integers apart), reals and dates bit for
// bit, dictionaries in the same order.
inline bool identical(const pl::Value& a, const pl::Value& b) {
    if (a.type() != b.type() || a.isUnsignedInteger() != b.isUnsignedInteger()) return false;
    switch (a.type()) {
    case pl::Value::Type::real:
        return std::bit_cast<std::uint64_t>(*a.asReal()) == std::bit_cast<std::uint64_t>(*b.asReal());
    case pl::Value::Type::date:
        return std::bit_cast<std::uint64_t>(a.asDate()->seconds) ==
               std::bit_cast<std::uint64_t>(b.asDate()->seconds);
    case pl::Value::Type::array: {
        const auto& x = *a.asArray();
        const auto& y = *b.asArray();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!identical(x[i], y[i])) return false;
        return true;
    }
    case pl::Value::Type::dictionary: {
        const auto& x = a.asDictionary()->entries();
        const auto& y = b.asDictionary()->entries();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (x[i].first != y[i].first || !identical(x[i].second, y[i].second)) return false;
        return true;
    }
    default:
        return a == b;
    }
}

inline std::string describe(const pl::Value& v) {
    char buf[64];
    switch (v.type()) {
    case pl::Value::Type::boolean:
        return *v.asBool() ? "true" : "false";
    case pl::Value::Type::integer:
        return v.isUnsignedInteger() ? std::to_string(*v.asUInt64()) + "u" : std::to_string(*v.asInt64());
    case pl::Value::Type::real:
        std::snprintf(buf, sizeof buf, "real %.17g (%a)", *v.asReal(), *v.asReal());
        return buf;
    case pl::Value::Type::date:
        std::snprintf(buf, sizeof buf, "date %.17g", v.asDate()->seconds);
        return buf;
    case pl::Value::Type::uid:
        return "uid " + std::to_string(v.asUid()->value);
    case pl::Value::Type::string:
        return "\"" + v.asString()->substr(0, 40) + "\" (" + std::to_string(v.asString()->size()) + " bytes)";
    case pl::Value::Type::data:
        return "data of " + std::to_string(v.asData()->size()) + " bytes";
    case pl::Value::Type::array: {
        std::string s = "[";
        for (const auto& e : *v.asArray())
            s += describe(e) + ", ";
        return s + "]";
    }
    case pl::Value::Type::dictionary: {
        std::string s = "{";
        for (const auto& [k, e] : *v.asDictionary())
            s += k + ": " + describe(e) + ", ";
        return s + "}";
    }
    }
    return "?";
}

// A binary property list put together object by object. Each object is its
// encoded bytes; the trailer fields can be overridden to make them wrong.
struct HandBinary {
    std::vector<Bytes> objects;
    unsigned offsetSize = 1;
    unsigned refSize = 1;
    std::optional<std::uint64_t> objectCount, topObject, tableOffset;
    // Offsets to use instead of the real ones, by object index.
    std::vector<std::pair<std::size_t, std::uint64_t>> offsetOverrides;

    std::size_t add(Bytes object) {
        objects.push_back(std::move(object));
        return objects.size() - 1;
    }

    static void put(Bytes& out, std::uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    Bytes build() const {
        Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        for (auto [index, offset] : offsetOverrides)
            offsets[index] = offset;
        const std::uint64_t table = out.size();
        for (auto offset : offsets)
            put(out, offset, offsetSize);
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        put(out, objectCount.value_or(objects.size()), 8);
        put(out, topObject.value_or(0), 8);
        put(out, tableOffset.value_or(table), 8);
        return out;
    }

    // Object encoders.
    static Bytes header(std::uint8_t kind, std::uint64_t length) {
        Bytes b;
        if (length < 15) {
            b.push_back(static_cast<std::uint8_t>(kind << 4 | length));
        } else {
            b.push_back(static_cast<std::uint8_t>(kind << 4 | 0xF));
            b.push_back(0x13);
            put(b, length, 8);
        }
        return b;
    }
    static Bytes ascii(const std::string& s) {
        Bytes b = header(0x5, s.size());
        b.insert(b.end(), s.begin(), s.end());
        return b;
    }
    static Bytes utf16(const std::vector<std::uint16_t>& units) {
        Bytes b = header(0x6, units.size());
        for (auto u : units)
            put(b, u, 2);
        return b;
    }
    static Bytes integer(std::int64_t v) {
        Bytes b = {0x13};
        put(b, static_cast<std::uint64_t>(v), 8);
        return b;
    }
    Bytes array(const std::vector<std::uint64_t>& refs) const {
        Bytes b = header(0xA, refs.size());
        for (auto r : refs)
            put(b, r, refSize);
        return b;
    }
    Bytes dict(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) const {
        Bytes b = header(0xD, keys.size());
        for (auto r : keys)
            put(b, r, refSize);
        for (auto r : values)
            put(b, r, refSize);
        return b;
    }
};

} // namespace plist_test
