#include "native-runtime/visualization/profiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace cantovela::visualization {
namespace {

// Double-precision smoothed power mean straight from its definition:
// t = (Σ w·(x/M)^exponent / Σ w)^(1/root), scaled to the input peak or by M.
Row reference_power_mean(const Row& row, double sigma, int reach, int exponent, int root, bool renormalise) {
    std::array<double, BAND_COUNT> x{};
    double m = 0;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        const double v = row[i];
        x[i] = std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
        m = std::max(m, x[i]);
    }
    Row out{};
    if (m == 0) return out;
    std::array<double, BAND_COUNT> t{};
    double peak = 0;
    for (int i = 0; i < 64; ++i) {
        double num = 0, den = 0;
        for (int j = std::max(0, i - reach); j <= std::min(63, i + reach); ++j) {
            const double w = std::exp(-double((i - j) * (i - j)) / (2 * sigma * sigma));
            num += w * std::pow(x[j] / m, exponent);
            den += w;
        }
        t[i] = std::pow(num / den, 1.0 / root);
        peak = std::max(peak, t[i]);
    }
    const double scale = renormalise ? m / peak : m;
    for (std::size_t i = 0; i < BAND_COUNT; ++i)
        out[i] = static_cast<float>(std::min(t[i] * scale, m));
    return out;
}

Row test_row() {
    Row row;
    for (std::size_t i = 0; i < BAND_COUNT; ++i)
        row[i] = static_cast<float>(0.5 + 0.45 * std::sin(0.37 * double(i)) * std::cos(0.11 * double(i)));
    row[20] = 0.97f;
    row[41] = 0.0f;
    return row;
}

void expect_rows_near(const Row& actual, const Row& expected, float tolerance) {
    for (std::size_t i = 0; i < BAND_COUNT; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "band " << i;
}

TEST(KernelTablesTest, HoldGaussianTapsAsF32) {
    const double silk_sigma[] = {2.25, 3.5, 4.0};
    const double glass_sigma[] = {1.25, 1.8, 2.5};
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(SILK_KERNELS[r][0], 1.0f);
        EXPECT_EQ(GLASS_KERNELS[r][0], 1.0f);
        for (std::size_t k = 0; k < SILK_TAPS; ++k)
            EXPECT_FLOAT_EQ(SILK_KERNELS[r][k],
                            float(std::exp(-double(k * k) / (2 * silk_sigma[r] * silk_sigma[r]))));
        for (std::size_t k = 0; k < GLASS_TAPS; ++k)
            EXPECT_FLOAT_EQ(GLASS_KERNELS[r][k],
                            float(std::exp(-double(k * k) / (2 * glass_sigma[r] * glass_sigma[r]))));
    }
    EXPECT_EQ(&SILK_KERNELS.rows(), &silk_kernel_rows());
}

TEST(BandProfileTest, MatchesTheSmoothedPowerMeanForEachKernelRow) {
    const Row row = test_row();
    const double sigma[] = {2.25, 3.5, 4.0};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const Row profile = band_profile(row, r);
        expect_rows_near(profile, reference_power_mean(row, sigma[r], 16, 4, 4, true), 2e-6f);
        EXPECT_FLOAT_EQ(*std::max_element(profile.begin(), profile.end()), 0.97f);
    }
}

TEST(BandProfileTest, SilentRowGivesZeros) {
    const Row zeros{};
    EXPECT_EQ(band_profile(zeros, 0), zeros);
    Row negative;
    negative.fill(-1.0f);
    EXPECT_EQ(band_profile(negative, 1), zeros);
}

TEST(BandProfileTest, SingleBandPeaksAtItselfSymmetrically) {
    Row row{};
    row[30] = 0.5f;
    const Row profile = band_profile(row, 0);
    EXPECT_EQ(profile[30], 0.5f);
    for (std::size_t k = 1; k <= 14; ++k) {
        EXPECT_EQ(profile[30 - k], profile[30 + k]) << k;
        EXPECT_LT(profile[30 + k], profile[30 + k - 1]) << k;
        EXPECT_GT(profile[30 + k], 0.0f) << k;
    }
    // Beyond the kernel's reach nothing arrives.
    EXPECT_EQ(profile[30 - 17], 0.0f);
    EXPECT_EQ(profile[30 + 17], 0.0f);
}

TEST(BandProfileTest, NonFiniteAndOutOfRangeValuesAreSanitised) {
    Row dirty = test_row();
    Row clean = dirty;
    dirty[3] = std::numeric_limits<float>::quiet_NaN();
    clean[3] = 0.0f;
    dirty[10] = 2.0f;
    clean[10] = 1.0f;
    dirty[11] = std::numeric_limits<float>::infinity();
    clean[11] = 0.0f;
    dirty[12] = -0.5f;
    clean[12] = 0.0f;
    EXPECT_EQ(band_profile(dirty, 2), band_profile(clean, 2));
}

TEST(GlassProfilesTest, MatchThePowerMeansOfEachRow) {
    const Row row = test_row();
    const ProfileRows rows = glass::profiles(row);
    expect_rows_near(rows[0], reference_power_mean(row, 1.25, 10, 4, 4, true), 2e-6f);
    expect_rows_near(rows[1], reference_power_mean(row, 1.8, 10, 2, 2, false), 2e-6f);
    expect_rows_near(rows[2], reference_power_mean(row, 2.5, 10, 2, 2, false), 2e-6f);
    EXPECT_FLOAT_EQ(*std::max_element(rows[0].begin(), rows[0].end()), 0.97f);
}

// The shaders get these exact bits, so the order of the rescaling is pinned:
// the band profile multiplies by M and then divides by the peak; glass row 0
// divides M by the peak first and multiplies t by that scale. The other order
// is 1 or 2 ulp away on these bands.
TEST(GlassProfilesTest, RescalingOrderGivesTheExactBits) {
    Row row{};
    row[20] = 0.25f;
    row[21] = 0.5f;
    const ProfileRows glass_rows = glass::profiles(row);
    EXPECT_EQ(glass_rows[0][19], 0x1.7dd9b4p-2f); // (t·M)/P: 0x1.7dd9b2p-2
    EXPECT_EQ(glass_rows[0][20], 0x1.dd2b3p-2f);  // (t·M)/P: 0x1.dd2b2ep-2
    EXPECT_EQ(glass_rows[0][21], 0.5f);
    const Row profile = band_profile(row, 0);
    EXPECT_EQ(profile[10], 0x1.c285fap-6f); // t·(M/P): 0x1.c285f8p-6
    EXPECT_EQ(profile[21], 0.5f);
}

TEST(GlassProfilesTest, EqualBandsStayEqualAndSilenceStaysSilent) {
    Row flat;
    flat.fill(0.3f);
    for (const Row& r : glass::profiles(flat))
        for (float v : r)
            EXPECT_EQ(v, 0.3f);
    for (const Row& r : glass::profiles(Row{}))
        for (float v : r)
            EXPECT_EQ(v, 0.0f);
}

TEST(SilkProfilesTest, ShiftRowsTowardsTheEndsWithFadingAtTheEdges) {
    const Row a = test_row();
    Row b{};
    b[40] = 0.8f;
    Row c{};
    c[20] = 0.6f;
    const Row pb = band_profile(b, 1);
    const Row pc = band_profile(c, 2);

    const ProfileRows rows = silk::profiles(a, b, c);
    EXPECT_EQ(rows[0], band_profile(a, 0));
    // From 8 bands inwards the shift is whole.
    for (std::size_t i = 8; i <= 55; ++i) {
        EXPECT_EQ(rows[1][i], pb[i + 3]) << i;
        EXPECT_EQ(rows[2][i], pc[i - 3]) << i;
    }
    // At the ends it fades out: unshifted at bands 0 and 63, half way at 4.
    EXPECT_EQ(rows[1][0], pb[0]);
    EXPECT_EQ(rows[1][63], pb[63]);
    EXPECT_EQ(rows[2][0], pc[0]);
    EXPECT_EQ(rows[2][63], pc[63]);
    EXPECT_FLOAT_EQ(rows[1][4], 0.5f * pb[4] + 0.5f * pb[7]);
    EXPECT_FLOAT_EQ(rows[2][59], 0.5f * pc[59] + 0.5f * pc[56]);
}

} // namespace
} // namespace cantovela::visualization
