#pragma once
// Display keys: a display's numeric id written in decimal.

#include <cstdint>
#include <optional>
#include <string_view>

namespace cantovela::host_tool {

// The display id a key names: ASCII digits only (leading zeros allowed)
// with a value of at most 4294967295; no sign, blank or other character.
// Nothing otherwise.
std::optional<std::uint32_t> parseDisplayKey(std::string_view key);

} // namespace cantovela::host_tool
