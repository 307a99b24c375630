#pragma once
// Strict JSON: parsing with a depth limit, typed reads that tell null, bool,
// integer, real and string apart, and compact writing with sorted keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.hpp"
#include "platform/json/json_fwd.hpp"

namespace plat::json {

inline constexpr std::string_view kErrorDomain = "plat.json";
inline constexpr std::size_t kDefaultMaxDepth = 64;

// Error codes in kErrorDomain.
enum class ErrorCode : std::int64_t { syntax = 1, tooDeep = 2 };

// Parses one JSON text. Arrays and objects nested deeper than maxDepth are
// refused before any tree is built (a top-level array is depth 1).
Result<Value> parse(std::string_view text, std::size_t maxDepth = kDefaultMaxDepth);

// Largest nesting depth of arrays and objects in text, stopping early once
// limit is exceeded (the result is then limit + 1). Strings are skipped.
std::size_t nestingDepth(std::string_view text, std::size_t limit);

enum class Kind { null, boolean, integer, real, string, array, object };
Kind kindOf(const Value& v);

// Typed reads; nothing when the value is of another kind.
std::optional<bool> asBool(const Value& v);
// Integers only (a real such as 1.0 is not an integer); nothing when out of range.
std::optional<std::int64_t> asInt64(const Value& v);
std::optional<std::uint64_t> asUInt64(const Value& v);
// Integers and reals.
std::optional<double> asDouble(const Value& v);
const std::string* asString(const Value& v);

// Member lookup on an object; nullptr when v is not an object or has no key.
const Value* member(const Value& v, std::string_view key);

// Compact text with sorted object keys.
std::string write(const Value& v);

} // namespace plat::json
