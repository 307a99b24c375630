/*
 * Wraps nlohmann::json with a strict parse and typed accessors. parse first measures nesting with
 * a plain character scan and then parses without exceptions. The accessors map the library's three
 * number tags onto integer and real with range checks. write produces compact text that does not
 * throw on invalid UTF-8.
 */
#include "platform/json/json.hpp"

#include <limits>

namespace plat::json {

std::size_t nestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // A backslash makes the next character literal, so an escaped quote such as \" does
            // not end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                // The scan stops at the first opener past the limit. With limit 2, "[[[" returns 3
                // after reading three characters.
                if (deepest > limit) return limit + 1;
            }
            break;
        case ']':
        case '}':
            // A closer with nothing open is ignored rather than driving depth below zero; the
            // parser rejects such text afterwards.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return deepest;
}

Result<Value> parse(std::string_view text, std::size_t maxDepth) {
    // The cheap scan runs first, so deeply nested input is refused before the library's parser
    // builds any tree.
    if (nestingDepth(text, maxDepth) > maxDepth)
        return Error(std::string(kErrorDomain), static_cast<std::int64_t>(ErrorCode::tooDeep),
                     "JSON nesting exceeds " + std::to_string(maxDepth) + " levels");
    // With exceptions off, a syntax error yields a discarded value instead of throwing.
    Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
    if (v.is_discarded())
        return Error(std::string(kErrorDomain), static_cast<std::int64_t>(ErrorCode::syntax),
                     "The data is not valid JSON");
    return v;
}

Kind kindOf(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return Kind::null;
    case Value::value_t::boolean: return Kind::boolean;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return Kind::integer;
    case Value::value_t::number_float: return Kind::real;
    case Value::value_t::string: return Kind::string;
    case Value::value_t::array: return Kind::array;
    case Value::value_t::object: return Kind::object;
    // Other tags, such as discarded or binary, are reported as null.
    default: return Kind::null;
    }
}

std::optional<bool> asBool(const Value& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

std::optional<std::int64_t> asInt64(const Value& v) {
    // Both integer tags are checked because the library tags parsed non-negative integers as
    // unsigned. 2^63 and above does not fit and gives nothing.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> asUInt64(const Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // -1 is refused rather than wrapping to 2^64 - 1.
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<double> asDouble(const Value& v) {
    if (v.is_number_float()) return v.get<double>();
    // Integers above 2^53 may not be exactly representable and are rounded.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return std::nullopt;
}

// The pointer points into v and is valid only while v lives unchanged.
const std::string* asString(const Value& v) { return v.is_string() ? v.get_ptr<const std::string*>() : nullptr; }

const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Indent -1 gives compact output. With error_handler_t::replace, invalid UTF-8 in strings becomes
// U+FFFD instead of throwing.
std::string write(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

} // namespace plat::json
