#include "platform/plist/value.hpp"

#include <cmath>
#include <unordered_map>

namespace plat::plist {

namespace {

// Above this size dictionary equality looks keys up through a hash table.
constexpr std::size_t kLinearEqualityLimit = 16;

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool realEqualsSigned(double d, std::int64_t i) {
    if (!(d >= -kTwoTo63 && d < kTwoTo63) || d != std::trunc(d)) return false;
    return static_cast<std::int64_t>(d) == i;
}

bool realEqualsUnsigned(double d, std::uint64_t u) {
    if (!(d >= 0 && d < kTwoTo64) || d != std::trunc(d)) return false;
    return static_cast<std::uint64_t>(d) == u;
}

} // namespace

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries)
        set(e.first, e.second);
}

const Value* Dictionary::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value* Dictionary::find(std::string_view key) {
    for (auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

Value& Dictionary::set(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return appendUnchecked(std::move(key), std::move(value));
}

bool Dictionary::insert(std::string key, Value value) {
    if (contains(key)) return false;
    appendUnchecked(std::move(key), std::move(value));
    return true;
}

Value& Dictionary::appendUnchecked(std::string key, Value value) {
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
}

bool Dictionary::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

bool operator==(const Dictionary& a, const Dictionary& b) {
    if (a.size() != b.size()) return false;
    if (a.size() <= kLinearEqualityLimit) {
        for (const auto& [key, value] : a.entries_) {
            const Value* other = b.find(key);
            if (!other || !(value == *other)) return false;
        }
        return true;
    }
    std::unordered_map<std::string_view, const Value*> index;
    index.reserve(b.size());
    for (const auto& [key, value] : b.entries_)
        index.emplace(key, &value);
    for (const auto& [key, value] : a.entries_) {
        auto it = index.find(key);
        if (it == index.end() || !(value == *it->second)) return false;
    }
    return true;
}

Value::Type Value::type() const {
    switch (v_.index()) {
    case 0:
        return Type::boolean;
    case 1:
    case 2:
        return Type::integer;
    case 3:
        return Type::real;
    case 4:
        return Type::string;
    case 5:
        return Type::data;
    case 6:
        return Type::date;
    case 7:
        return Type::uid;
    case 8:
        return Type::array;
    default:
        return Type::dictionary;
    }
}

std::optional<bool> Value::asBool() const {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInt64() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v_))
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

std::optional<std::uint64_t> Value::asUInt64() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_))
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;
}

std::optional<double> Value::asReal() const {
    if (const double* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

std::optional<double> Value::asNumber() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
    return asReal();
}

std::optional<Date> Value::asDate() const {
    if (const Date* d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}

std::optional<Uid> Value::asUid() const {
    if (const Uid* u = std::get_if<Uid>(&v_)) return *u;
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const Dictionary* d = asDictionary();
    return d ? d->find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        const auto* ai = std::get_if<std::int64_t>(&a.v_);
        const auto* au = std::get_if<std::uint64_t>(&a.v_);
        const auto* ad = std::get_if<double>(&a.v_);
        const auto* bi = std::get_if<std::int64_t>(&b.v_);
        const auto* bu = std::get_if<std::uint64_t>(&b.v_);
        const auto* bd = std::get_if<double>(&b.v_);
        if (ad && bd) return *ad == *bd;
        if (ad) return bi ? realEqualsSigned(*ad, *bi) : realEqualsUnsigned(*ad, *bu);
        if (bd) return ai ? realEqualsSigned(*bd, *ai) : realEqualsUnsigned(*bd, *au);
        if (ai && bi) return *ai == *bi;
        if (au && bu) return *au == *bu;
        if (ai) return *ai >= 0 && static_cast<std::uint64_t>(*ai) == *bu;
        return *bi >= 0 && static_cast<std::uint64_t>(*bi) == *au;
    }
    if (a.v_.index() != b.v_.index()) return false;
    return a.v_ == b.v_;
}

const char* typeName(Value::Type type) {
    switch (type) {
    case Value::Type::boolean:
        return "boolean";
    case Value::Type::integer:
        return "integer";
    case Value::Type::real:
        return "real";
    case Value::Type::string:
        return "string";
    case Value::Type::data:
        return "data";
    case Value::Type::date:
        return "date";
    case Value::Type::uid:
        return "uid";
    case Value::Type::array:
        return "array";
    case Value::Type::dictionary:
        return "dictionary";
    }
    return "unknown";
}

} // namespace plat::plist
