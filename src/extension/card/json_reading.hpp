#pragma once
// Strict member reads for the card's JSON records. Each read answers false
// when the member has the wrong JSON type; a missing member or JSON null
// leaves an optional absent and fails a required read. Strings are moved out
// of the object.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace cantovela::card::json_reading {

using plat::json::Value;

// plat::json::member on an object the caller may move from.
inline Value* member(Value& object, std::string_view key) {
    return const_cast<Value*>(plat::json::member(object, key));
}

inline bool absent(const Value* v) {
    return v == nullptr || v->is_null();
}

inline bool requiredString(Value& object, std::string_view key, std::string& out) {
    Value* v = member(object, key);
    if (v == nullptr || !v->is_string()) return false;
    out = std::move(v->get_ref<std::string&>());
    return true;
}

inline bool optionalString(Value& object, std::string_view key, std::optional<std::string>& out) {
    Value* v = member(object, key);
    if (absent(v)) return true;
    if (!v->is_string()) return false;
    out = std::move(v->get_ref<std::string&>());
    return true;
}

// A member read through one of plat::json's typed reads.
template <class T>
bool requiredValue(const Value& object, std::string_view key, std::optional<T> (*read)(const Value&),
                   T& out) {
    const Value* v = plat::json::member(object, key);
    const std::optional<T> value = v ? read(*v) : std::nullopt;
    if (value) out = *value;
    return value.has_value();
}

template <class T>
bool optionalValue(const Value& object, std::string_view key, std::optional<T> (*read)(const Value&),
                   std::optional<T>& out) {
    const Value* v = plat::json::member(object, key);
    if (absent(v)) return true;
    out = read(*v);
    return out.has_value();
}

inline bool requiredNumber(const Value& object, std::string_view key, double& out) {
    return requiredValue(object, key, plat::json::asDouble, out);
}

inline bool optionalNumber(const Value& object, std::string_view key, std::optional<double>& out) {
    return optionalValue(object, key, plat::json::asDouble, out);
}

inline bool requiredBool(const Value& object, std::string_view key, bool& out) {
    return requiredValue(object, key, plat::json::asBool, out);
}

inline bool optionalBool(const Value& object, std::string_view key, std::optional<bool>& out) {
    return optionalValue(object, key, plat::json::asBool, out);
}

} // namespace cantovela::card::json_reading
