/*
 * Checks the raw-value mapping of presentation modes, the locked-or-idle test, and the display
 * role derived from a display id and the primary display's id.
 */
#include "extension/host/wallpaper_presentation.hpp"

#include <gtest/gtest.h>

namespace {

using cantovela::WallpaperDisplayRole;
using cantovela::WallpaperPresentationMode;

TEST(WallpaperPresentationMode, RawValues) {
    for (auto mode : {WallpaperPresentationMode::desktop, WallpaperPresentationMode::locked,
                      WallpaperPresentationMode::idle, WallpaperPresentationMode::unknown}) {
        EXPECT_EQ(cantovela::presentationModeFromRawValue(cantovela::rawValue(mode)), mode);
    }
    // desktop's raw value is "default", so the case name is refused, and matching is
    // case-sensitive, as "Locked" shows.
    EXPECT_EQ(cantovela::rawValue(WallpaperPresentationMode::desktop), "default");
    EXPECT_FALSE(cantovela::presentationModeFromRawValue("desktop"));
    EXPECT_FALSE(cantovela::presentationModeFromRawValue("Locked"));
    EXPECT_FALSE(cantovela::presentationModeFromRawValue(""));
    EXPECT_TRUE(cantovela::isLockedOrIdle(WallpaperPresentationMode::locked));
    EXPECT_TRUE(cantovela::isLockedOrIdle(WallpaperPresentationMode::idle));
    EXPECT_FALSE(cantovela::isLockedOrIdle(WallpaperPresentationMode::desktop));
    EXPECT_FALSE(cantovela::isLockedOrIdle(WallpaperPresentationMode::unknown));
}

TEST(WallpaperDisplayRole, FromDisplayIds) {
    // A missing or zero display id, or a zero primary id, gives unknown; otherwise equal ids mean
    // primary and different ones secondary, as 2 against 1 shows.
    EXPECT_EQ(cantovela::displayRole(std::nullopt, 1), WallpaperDisplayRole::unknown);
    EXPECT_EQ(cantovela::displayRole(0u, 1), WallpaperDisplayRole::unknown);
    EXPECT_EQ(cantovela::displayRole(1u, 0), WallpaperDisplayRole::unknown);
    EXPECT_EQ(cantovela::displayRole(1u, 1), WallpaperDisplayRole::primary);
    EXPECT_EQ(cantovela::displayRole(2u, 1), WallpaperDisplayRole::secondary);
    EXPECT_EQ(cantovela::caseName(WallpaperDisplayRole::secondary), "secondary");
}

} // namespace
