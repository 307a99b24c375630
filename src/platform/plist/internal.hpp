#pragma once
// Pieces shared by the binary and XML readers and writers of this module.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/unicode.hpp"
#include "platform/plist/plist.hpp"

namespace plat::plist::detail {

// Deepest nesting any reader or writer goes to, whatever the options ask:
// the readers recurse once per level.
inline constexpr std::size_t kDepthLimit = 4096;
// Nesting the writers accept.
inline constexpr std::size_t kWriteDepthLimit = 256;

Error corrupt(std::string description);
Error invalid(std::string description);

// The first key that appears twice, or nothing.
std::optional<std::string_view> duplicateKey(const Dictionary& d);

// Days from 2001-01-01 to the given day of the proleptic Gregorian calendar,
// and back.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

Result<Value> readBinary(std::span<const std::uint8_t> bytes, const ReadOptions& options);
Result<Bytes> writeBinary(const Value& value);
Result<Value> readXml(std::span<const std::uint8_t> bytes, const ReadOptions& options);
Result<Bytes> writeXml(const Value& value);

} // namespace plat::plist::detail
