#pragma once
// Gaussian kernel tables and the smoothed band profiles drawn by the
// glass-wave and silk-ribbons shaders.

#include <array>
#include <cstddef>

#include "native-runtime/visualization/common.hpp"

namespace cantovela::visualization {

inline constexpr std::size_t SILK_TAPS = 17;
inline constexpr std::size_t GLASS_TAPS = 11;

// Three kernel rows; tap k weighs a neighbour k bands away, exp(-k²/(2σ²)).
template <std::size_t Taps> using KernelRows = std::array<std::array<float, Taps>, 3>;

// Built once on first use (from any thread) and only read afterwards.
const KernelRows<SILK_TAPS>& silk_kernel_rows();
const KernelRows<GLASS_TAPS>& glass_kernel_rows();

// Indexable handle on a lazily built kernel table: TABLE[row][tap].
template <std::size_t Taps, const KernelRows<Taps>& (*Build)()> struct KernelTable {
    static constexpr std::size_t taps = Taps;
    const std::array<float, Taps>& operator[](std::size_t row) const { return Build()[row]; }
    const KernelRows<Taps>& rows() const { return Build(); }
};

// σ of rows 0, 1, 2: 2.25, 3.5, 4.0.
inline constexpr KernelTable<SILK_TAPS, &silk_kernel_rows> SILK_KERNELS{};
// σ of rows 0, 1, 2: 1.25, 1.8, 2.5.
inline constexpr KernelTable<GLASS_TAPS, &glass_kernel_rows> GLASS_KERNELS{};

// Power mean (exponent 4) of the sanitised row over SILK_KERNELS[kernel_row]
// (kernel rows above 2 use row 2), rescaled so that its peak equals the
// input's peak. All zeros for a silent row.
Row band_profile(const Row& row, std::size_t kernel_row);

namespace silk {
// Rows 1, 2 and 3 of a frame to the three ribbon profiles: a's profile, then
// b's and c's profiles shifted three bands towards the start and the end.
ProfileRows profiles(const Row& a, const Row& b, const Row& c);
} // namespace silk

namespace glass {
// Row 0: power mean of exponent 4 renormalised to the input peak; rows 1
// and 2: power means of exponent 2 at the input's scale.
ProfileRows profiles(const Row& bands);
} // namespace glass

} // namespace cantovela::visualization
