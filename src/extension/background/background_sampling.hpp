#pragma once
// Small samplers over a still picture (a poster): the 8 x 8 luminance grid of
// a region for the spectrum, and the contrast statistics of a region for the
// card. Both draw the region into an 8 x 8 bitmap of 8-bit premultiplied
// components (zero where no picture lies) and take the luminance of its 64
// pixels.

#include <array>
#include <optional>

#include "extension/background/sampling_records.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"

namespace cantovela::background {

// 64 luminances of an 8 x 8 grid, bottom row first, each row left to right.
using SpectrumLuminances = std::array<float, 64>;

// The grid of `region`, a rectangle in fractions of the image's width and
// height with the origin at the lower left. The region fills the grid; parts
// of it outside the image sample as 0. Nothing for a null image, a width or
// height <= 0, or a region with a coordinate that is not finite.
std::optional<SpectrumLuminances> luminanceGrid(const plat::ImageRef& image, const plat::Rect& region);

// The contrast statistics of `region`, a rectangle in fractions of the
// image's width and height with the origin at the upper left: the pixels of
// that rectangle (rounded outwards to whole pixels, cut to the image) drawn
// over the whole 8 x 8 grid. Nothing for a null image, or a region that is
// not finite or leaves no pixel.
std::optional<WallpaperContrastSample> contrastStatistics(const plat::ImageRef& image,
                                                          const plat::Rect& region);

// Where content of `contentSize` pixels shows in bounds of `boundsSize`
// points for each contents gravity (the displayed rectangle of the
// background layer). `centeredPixelSize` replaces the content size under
// centre gravity; `contentsScale` is the layer's.
plat::Rect displayedRect(plat::Size contentSize, plat::Size boundsSize, plat::ContentsGravity gravity,
                         double contentsScale, std::optional<plat::Size> centeredPixelSize);

} // namespace cantovela::background
