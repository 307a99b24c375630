#pragma once
// The records the background's samplers hand to the scene and the card, and
// the two computations they share: the luminance of a pixel and the contrast
// statistics of a set of luminances.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/graphics/color.hpp"
#include "platform/graphics/filters.hpp"
#include "platform/graphics/geometry.hpp"

namespace cantovela::background {

// Rec. 709 luma of 8-bit components, divided by 255 (0...1); alpha is not
// looked at. T picks the precision of the computation.
template <class T = double> constexpr T pixelLuminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return plat::rec709Luma(T(r), T(g), T(b)) / T(255);
}

struct WallpaperContrastSample {
    // Mean of the sampled luminances, 0...1.
    double brightness = 0;
    // Population standard deviation of the sampled luminances.
    double variation = 0;

    WallpaperContrastSample() = default;
    // Both 0 for no values.
    explicit WallpaperContrastSample(std::span<const double> luminances);

    friend bool operator==(const WallpaperContrastSample&, const WallpaperContrastSample&) = default;
};

// The 12.5 %, 50 % and 87.5 % points of a backdrop's luminance.
struct LuminancePercentiles {
    double low = 0;
    double median = 0;
    double high = 0;

    friend bool operator==(const LuminancePercentiles&, const LuminancePercentiles&) = default;
};

struct WallpaperGlassFrame {
    // The backdrop source (video frame or poster) in its own pixel
    // coordinates.
    plat::filters::FilterImage image;
    // The object the frame comes from (the video renderer or the poster
    // image), compared by object. Frames without one are never served from a
    // cache.
    std::shared_ptr<const void> identity;
    // The renderer's frame revision for a video frame; 0 for a poster.
    std::uint64_t revision = 0;
    // Where the image is shown inside the background layer (points, origin
    // at the lower left).
    plat::Rect drawnRect;

    // The luminance percentiles of the backdrop under `rects` (same
    // coordinates as drawnRect): 12 x 8 samples for every non-empty rectangle
    // lying wholly inside drawnRect. Nothing when the image extent or
    // drawnRect is empty or no sample could be taken.
    std::optional<LuminancePercentiles> luminancePercentiles(std::span<const plat::Rect> rects) const;
};

} // namespace cantovela::background
