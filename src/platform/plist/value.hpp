#pragma once
// Property-list values: dictionaries (string keys in file order), arrays,
// strings (UTF-8), data, integers (signed and unsigned 64-bit kept apart),
// reals, booleans, dates and UIDs.
//
// Integers: a value that fits a signed 64-bit integer is stored signed, so
// only unsigned values above INT64_MAX are unsigned; -1 and 2^64-1 are two
// different values.
//
// Equality is deep and follows the system's dictionary equality: numbers
// compare by their mathematical value across integer and real (1 equals 1.0,
// 2^53+1 does not equal 2^53 as a real), booleans are not numbers,
// dictionaries compare as sets of keys regardless of order, arrays element by
// element, dates by their seconds. A NaN (real or date) equals nothing, as in
// IEEE arithmetic; 0.0 equals -0.0.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/encoding.hpp"

namespace plat::plist {

// Seconds from 1970-01-01 to 2001-01-01.
inline constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

// Seconds since 2001-01-01 00:00:00 UTC, kept bit for bit.
struct Date {
    double seconds = 0;

    static Date fromSecondsSince1970(double unixSeconds) {
        return {unixSeconds - static_cast<double>(kSecondsFrom1970To2001)};
    }
    double secondsSince1970() const { return seconds + static_cast<double>(kSecondsFrom1970To2001); }

    friend bool operator==(const Date& a, const Date& b) { return a.seconds == b.seconds; }
};

// A keyed-archive object reference.
struct Uid {
    std::uint64_t value = 0;
    friend bool operator==(const Uid&, const Uid&) = default;
};

class Value;
using Array = std::vector<Value>;

// String-keyed dictionary that keeps its keys in insertion (file) order.
// Lookups compare keys exactly and are linear; equality hashes the keys of
// large dictionaries.
class Dictionary {
  public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);

    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    void clear();

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Replaces the value of an existing key in place, else appends.
    Value& set(std::string key, Value value);
    // Appends; false (and nothing changed) when the key is already there.
    bool insert(std::string key, Value value);
    // Appends without looking for the key. For readers that have already
    // checked for duplicates.
    Value& appendUnchecked(std::string key, Value value);
    bool erase(std::string_view key);

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // Same keys with equal values, in any order.
    friend bool operator==(const Dictionary& a, const Dictionary& b);

  private:
    std::vector<Entry> entries_;
};

class Value {
  public:
    enum class Type { boolean, integer, real, string, data, date, uid, array, dictionary };

    // A default value is the boolean false.
    Value() : v_(false) {}
    Value(bool b) : v_(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n) {
        if constexpr (std::is_signed_v<T>)
            v_ = static_cast<std::int64_t>(n);
        else
            setUnsigned(static_cast<std::uint64_t>(n));
    }
    template <std::floating_point T> Value(T x) : v_(static_cast<double>(x)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes data) : v_(std::move(data)) {}
    Value(Date d) : v_(d) {}
    Value(Uid u) : v_(u) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Type type() const;
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInteger() const { return v_.index() == 1 || v_.index() == 2; }
    bool isUnsignedInteger() const { return v_.index() == 2; }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    bool isData() const { return std::holds_alternative<Bytes>(v_); }
    bool isDate() const { return std::holds_alternative<Date>(v_); }
    bool isUid() const { return std::holds_alternative<Uid>(v_); }
    bool isArray() const { return std::holds_alternative<Array>(v_); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(v_); }

    // Typed reads; nothing (or nullptr) when the value is of another type.
    std::optional<bool> asBool() const;
    // Integers in the target's range only (a real is not an integer).
    std::optional<std::int64_t> asInt64() const;
    std::optional<std::uint64_t> asUInt64() const;
    // Reals only.
    std::optional<double> asReal() const;
    // Integers and reals as a double.
    std::optional<double> asNumber() const;
    std::optional<Date> asDate() const;
    std::optional<Uid> asUid() const;
    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const Bytes* asData() const { return std::get_if<Bytes>(&v_); }
    const Array* asArray() const { return std::get_if<Array>(&v_); }
    Array* asArray() { return std::get_if<Array>(&v_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v_); }
    Dictionary* asDictionary() { return std::get_if<Dictionary>(&v_); }

    // Member of a dictionary value; nullptr for other types or a missing key.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);

  private:
    void setUnsigned(std::uint64_t n) {
        if (n <= static_cast<std::uint64_t>(INT64_MAX))
            v_ = static_cast<std::int64_t>(n);
        else
            v_ = n;
    }

    // Index order is relied on by isInteger().
    std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Date, Uid, Array, Dictionary> v_;
};

// Dictionary members that need Value complete.
inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline void Dictionary::reserve(std::size_t n) { entries_.reserve(n); }
inline void Dictionary::clear() { entries_.clear(); }

const char* typeName(Value::Type type);

} // namespace plat::plist
