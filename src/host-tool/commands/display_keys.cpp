#include "host-tool/commands/display_keys.hpp"

#include <limits>

namespace cantovela::host_tool {

std::optional<std::uint32_t> parseDisplayKey(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Leading zeros never grow the value, so any length stays bounded.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace cantovela::host_tool
