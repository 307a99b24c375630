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

inline Value* member(Value& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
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

inline bool requiredNumber(const Value& object, std::string_view key, double& out) {
    const Value* v = plat::json::member(object, key);
    if (v == nullptr) return false;
    auto d = plat::json::asDouble(*v);
    if (!d) return false;
    out = *d;
    return true;
}

inline bool optionalNumber(const Value& object, std::string_view key, std::optional<double>& out) {
    const Value* v = plat::json::member(object, key);
    if (absent(v)) return true;
    out = plat::json::asDouble(*v);
    return out.has_value();
}

inline bool requiredBool(const Value& object, std::string_view key, bool& out) {
    const Value* v = plat::json::member(object, key);
    if (v == nullptr) return false;
    auto b = plat::json::asBool(*v);
    if (!b) return false;
    out = *b;
    return true;
}

inline bool optionalBool(const Value& object, std::string_view key, std::optional<bool>& out) {
    const Value* v = plat::json::member(object, key);
    if (absent(v)) return true;
    out = plat::json::asBool(*v);
    return out.has_value();
}

} // namespace cantovela::card::json_reading
