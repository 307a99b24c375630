#pragma once
// Typed looks into property-list values as the index and the preferences
// hold them: anything of another type counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace deskward {

// A property-list integer that fits signed 64 bits.
std::optional<std::int64_t> integerValue(const plat::plist::Value* value);
// A text value.
const std::string* textValue(const plat::plist::Value* value);
// An array whose every element is a dictionary.
const plat::plist::Array* arrayOfDictionaries(const plat::plist::Value* value);
// The value under key when it is a dictionary; nullptr for a null parent.
const plat::plist::Dictionary* dictionaryAt(const plat::plist::Dictionary& dictionary, std::string_view key);
const plat::plist::Dictionary* dictionaryAt(const plat::plist::Dictionary* dictionary, std::string_view key);

// {"Type": "individual"}: an index entry with choices of its own.
plat::plist::Dictionary individualEntry();

} // namespace deskward
