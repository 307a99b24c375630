#include "native-runtime/visualization/profiles.hpp"

#include <algorithm>
#include <cmath>

namespace cantovela::visualization {
namespace {

template <std::size_t Taps> KernelRows<Taps> build_kernels(const std::array<double, 3>& sigmas) {
    KernelRows<Taps> rows{};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double two_sigma_sq = 2.0 * sigmas[r] * sigmas[r];
        for (std::size_t k = 0; k < Taps; ++k) {
            const double kk = static_cast<double>(k * k);
            rows[r][k] = static_cast<float>(std::exp(-kk / two_sigma_sq));
        }
    }
    return rows;
}

// Sanitises a row into `out` and returns its maximum.
float sanitise_row(const Row& row, Row& out) {
    float m = 0.0f;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        out[i] = sanitised(row[i]);
        m = std::max(m, out[i]);
    }
    return m;
}

// Σ w·q / Σ w over the window of half-width Taps - 1 around band i.
template <std::size_t Taps>
float weighted_mean(const Row& q, const std::array<float, Taps>& kernel, std::size_t i) {
    constexpr std::size_t reach = Taps - 1;
    const std::size_t first = i > reach ? i - reach : 0;
    const std::size_t last = std::min(BAND_COUNT - 1, i + reach);
    float weighted = 0.0f;
    float weights = 0.0f;
    for (std::size_t j = first; j <= last; ++j) {
        const float w = kernel[i > j ? i - j : j - i];
        weighted += w * q[j];
        weights += w;
    }
    return weighted / weights;
}

// q4 (the fourth powers of x / m) averaged over the kernel and its fourth
// root; returns the root's peak.
template <std::size_t Taps> float power4_mean(const Row& q4, const std::array<float, Taps>& kernel, Row& t) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        t[i] = std::sqrt(std::sqrt(weighted_mean(q4, kernel, i)));
        peak = std::max(peak, t[i]);
    }
    return peak;
}

} // namespace

const KernelRows<SILK_TAPS>& silk_kernel_rows() {
    static const KernelRows<SILK_TAPS> rows = build_kernels<SILK_TAPS>({2.25, 3.5, 4.0});
    return rows;
}

const KernelRows<GLASS_TAPS>& glass_kernel_rows() {
    static const KernelRows<GLASS_TAPS> rows = build_kernels<GLASS_TAPS>({1.25, 1.8, 2.5});
    return rows;
}

Row band_profile(const Row& row, std::size_t kernel_row) {
    Row x;
    const float m = sanitise_row(row, x);
    if (m == 0.0f) return Row{};
    Row q;
    for (std::size_t j = 0; j < BAND_COUNT; ++j) {
        const float r = x[j] / m;
        const float r2 = r * r;
        q[j] = r2 * r2;
    }
    Row t;
    const float peak = power4_mean(q, SILK_KERNELS[std::min<std::size_t>(kernel_row, 2)], t);
    // (t·M)/P, in this order: the block holds these exact bits.
    Row out;
    for (std::size_t i = 0; i < BAND_COUNT; ++i)
        out[i] = std::min(t[i] * m / peak, m);
    return out;
}

namespace silk {

ProfileRows profiles(const Row& a, const Row& b, const Row& c) {
    ProfileRows out;
    out[0] = band_profile(a, 0);
    const Row pb = band_profile(b, 1);
    const Row pc = band_profile(c, 2);
    for (std::size_t i = 0; i < BAND_COUNT; ++i) {
        const float f = static_cast<float>(std::min({i, BAND_COUNT - 1 - i, std::size_t{8}})) / 8.0f;
        out[1][i] = (1.0f - f) * pb[i] + f * pb[std::min<std::size_t>(i, 60) + 3];
        out[2][i] = (1.0f - f) * pc[i] + f * pc[i - std::min<std::size_t>(i, 3)];
    }
    return out;
}

} // namespace silk

namespace glass {

ProfileRows profiles(const Row& bands) {
    Row x;
    const float m = sanitise_row(bands, x);
    ProfileRows out{};
    if (m == 0.0f) return out;

    Row q;
    Row q2;
    for (std::size_t j = 0; j < BAND_COUNT; ++j) {
        const float r = x[j] / m;
        q[j] = r * r;
        q2[j] = q[j] * q[j];
    }
    const KernelRows<GLASS_TAPS>& kernels = GLASS_KERNELS.rows();
    // Row 0: the scale M/P first, then t·scale (not (t·M)/P: the bits differ).
    Row t;
    const float scale = m / power4_mean(q2, kernels[0], t);
    for (std::size_t i = 0; i < BAND_COUNT; ++i)
        out[0][i] = std::min(t[i] * scale, m);
    for (std::size_t c = 1; c < 3; ++c)
        for (std::size_t i = 0; i < BAND_COUNT; ++i)
            out[c][i] = std::min(std::sqrt(weighted_mean(q, kernels[c], i)) * m, m);
    return out;
}

} // namespace glass

} // namespace cantovela::visualization
