/*
 * Gives the card tests short shared constants: the non-finite doubles used as bad sizes, and the
 * wallpaper presentation modes and display roles.
 */
#pragma once
// Values the card's test files share.

#include <limits>

#include "extension/host/wallpaper_presentation.hpp"

namespace cantovela::testing::card_values {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr auto kDesktop = WallpaperPresentationMode::desktop;
inline constexpr auto kLocked = WallpaperPresentationMode::locked;
inline constexpr auto kPrimary = WallpaperDisplayRole::primary;
inline constexpr auto kSecondary = WallpaperDisplayRole::secondary;

} // namespace cantovela::testing::card_values
