/*
 * Implements the registry's prefix test and the process-wide registry, whose stop operation passes
 * each surface to stopSurface. The instance is created on first call and never deleted.
 */
#include "extension/host/surface_registry.hpp"

#include <cstdint>
#include <limits>

namespace cantovela::host {

bool keyMatchesPrefix(std::string_view key, std::string_view prefix) {
    if (!key.starts_with(prefix)) return false;
    const std::string_view rest = key.substr(prefix.size());
    // 4294967295 has ten digits.
    if (rest.empty() || rest.size() > 10) return false;
    std::uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return false;
        // At most ten digits keep value below 10^10, so the 64-bit sum cannot overflow. The range
        // check then rejects, for example, "4294967296" while accepting "4294967295".
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= std::numeric_limits<std::uint32_t>::max();
}

WallpaperSurfaceRegistry<WallpaperSurface>& surfaceRegistry() {
    static auto* const registry = new WallpaperSurfaceRegistry<WallpaperSurface>(
        [](const std::shared_ptr<WallpaperSurface>& surface) { stopSurface(surface); });
    return *registry;
}

} // namespace cantovela::host
