#pragma once
// The presentation mode of a wallpaper and the role of its display, shared by
// the whole extension.

#include <cstdint>
#include <optional>
#include <string_view>

namespace cantovela {

enum class WallpaperPresentationMode { desktop, locked, idle, unknown };

constexpr std::string_view rawValue(WallpaperPresentationMode mode) {
    switch (mode) {
    case WallpaperPresentationMode::desktop:
        return "default";
    case WallpaperPresentationMode::locked:
        return "locked";
    case WallpaperPresentationMode::idle:
        return "idle";
    case WallpaperPresentationMode::unknown:
        return "unknown";
    }
    return "unknown";
}

// Exact, case-sensitive match of the raw values.
constexpr std::optional<WallpaperPresentationMode> presentationModeFromRawValue(std::string_view raw) {
    if (raw == "default") return WallpaperPresentationMode::desktop;
    if (raw == "locked") return WallpaperPresentationMode::locked;
    if (raw == "idle") return WallpaperPresentationMode::idle;
    if (raw == "unknown") return WallpaperPresentationMode::unknown;
    return std::nullopt;
}

constexpr bool isLockedOrIdle(WallpaperPresentationMode mode) {
    return mode == WallpaperPresentationMode::locked || mode == WallpaperPresentationMode::idle;
}

enum class WallpaperDisplayRole { primary, secondary, unknown };

constexpr std::string_view caseName(WallpaperDisplayRole role) {
    switch (role) {
    case WallpaperDisplayRole::primary:
        return "primary";
    case WallpaperDisplayRole::secondary:
        return "secondary";
    case WallpaperDisplayRole::unknown:
        return "unknown";
    }
    return "unknown";
}

// Unknown without a display id or without a primary display; otherwise primary
// when the display is the primary one.
constexpr WallpaperDisplayRole displayRole(std::optional<std::uint32_t> displayID,
                                           std::uint32_t primaryDisplayID) {
    if (!displayID || *displayID == 0 || primaryDisplayID == 0) return WallpaperDisplayRole::unknown;
    return *displayID == primaryDisplayID ? WallpaperDisplayRole::primary : WallpaperDisplayRole::secondary;
}

} // namespace cantovela
