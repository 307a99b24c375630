/*
 * Checks the two sampling helpers: pixelLuminance turns 0–255 channels into a 0–1 luminance, and
 * WallpaperContrastSample reduces a list of luminances to their mean (brightness) and population
 * standard deviation (variation), with an empty list giving 0 for both.
 */
#include "extension/background/sampling_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using cantovela::background::pixelLuminance;
using cantovela::background::WallpaperContrastSample;

TEST(PixelLuminance, UsesRec709WeightsOver255) {
    EXPECT_DOUBLE_EQ(pixelLuminance(255, 0, 0), 0.2126);
    EXPECT_DOUBLE_EQ(pixelLuminance(0, 255, 0), 0.7152);
    EXPECT_DOUBLE_EQ(pixelLuminance(0, 0, 255), 0.0722);
    EXPECT_NEAR(pixelLuminance(255, 255, 255), 1.0, 1e-12);
    EXPECT_EQ(pixelLuminance(0, 0, 0), 0.0);
    EXPECT_NEAR(pixelLuminance<float>(10, 20, 30), (0.2126 * 10 + 0.7152 * 20 + 0.0722 * 30) / 255, 1e-6);
}

TEST(WallpaperContrastSample, MeanAndPopulationDeviation) {
    struct Case {
        std::vector<double> values;
        double brightness;
        double variation;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{0.37, 0.37, 0.37, 0.37}, 0.37, 0},
        {{0, 1}, 0.5, 0.5},
        {{0.2, 0.4, 0.6}, 0.4, std::sqrt(0.08 / 3)},
    };
    for (const Case& c : cases) {
        const WallpaperContrastSample s(c.values);
        EXPECT_NEAR(s.brightness, c.brightness, 1e-12);
        EXPECT_NEAR(s.variation, c.variation, 1e-7);
    }
}

TEST(WallpaperContrastSample, RoundingNeverTakesTheRootOfANegative) {
    // For three values of 0.1 the mean of squares falls just below the square
    // of the mean in double arithmetic.
    const std::vector<double> values(3, 0.1);
    double sum = 0, squares = 0;
    for (double v : values) {
        sum += v;
        squares += v * v;
    }
    // Confirms the premise, so the checks below really exercise a negative variance.
    ASSERT_LT(squares / 3 - (sum / 3) * (sum / 3), 0);

    const WallpaperContrastSample s(values);
    // Exactly 0 is required: a negative difference must not reach sqrt and give NaN.
    EXPECT_EQ(s.variation, 0);
    EXPECT_NEAR(s.brightness, 0.1, 1e-15);
}

} // namespace
