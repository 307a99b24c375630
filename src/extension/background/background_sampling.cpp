/*
 * Implements the two 8 x 8 samplers and the displayed-rectangle geometry. Both samplers go through
 * drawIntoGrid, which maps each grid pixel back onto a source rectangle and reads it through
 * bilinear and pixelAt, taking more samples when the picture shrinks. The caller then takes
 * pixelLuminance of each byte triple. luminanceGrid places a fractional, bottom-origin region over
 * the grid by offsetting and scaling the whole image. contrastStatistics first crops whole pixels
 * and stretches them over the grid. displayedRect is pure geometry of a contents gravity and
 * samples nothing.
 */
#include "extension/background/background_sampling.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace cantovela::background {

namespace {

// Side of the square grid; the bitmap holds kGrid * kGrid pixels of 4 bytes.
constexpr int kGrid = 8;
// Most samples per grid pixel and direction when the picture is shrunk.
constexpr int kMaxSupersample = 16;

// Components stay doubles so that blending and averaging round only once, in toByte.
struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
};

// One pixel of the image as premultiplied RGBA in 0...255.
Rgba pixelAt(const plat::Image& image, std::size_t x, std::size_t y) {
    // Memory row y, then x pixels across at the format's bytes per pixel.
    const std::uint8_t* p = image.row(y) + x * plat::bytesPerPixel(image.format());
    switch (image.format()) {
    case plat::PixelFormat::rgba8Premultiplied:
        return {double(p[0]), double(p[1]), double(p[2]), double(p[3])};
    case plat::PixelFormat::bgra8Premultiplied:
        return {double(p[2]), double(p[1]), double(p[0]), double(p[3])};
    case plat::PixelFormat::gray8:
        // Grey pixels are treated as opaque, with the one value copied to all three colours.
        return {double(p[0]), double(p[0]), double(p[0]), 255};
    }
    // A format not handled above reads as transparent black.
    return {};
}

// A whole-pixel rectangle of the image, top row first.
struct PixelRect {
    std::size_t x = 0, y = 0, width = 0, height = 0;
};

// The source rectangle sampled bilinearly between pixel centres at (px, py)
// (pixels from its left and top edges), edges repeated.
Rgba bilinear(const plat::Image& image, const PixelRect& src, double px, double py) {
    // Pixel centres lie at half coordinates, so 0.5 is removed before clamping to the first and
    // last centres. Example with width 4: px 0.2 gives fx 0, and px 3.9 gives 3.4, clamped to 3.
    // src must be at least one pixel wide and high.
    const double fx = std::clamp(px - 0.5, 0.0, double(src.width - 1));
    const double fy = std::clamp(py - 0.5, 0.0, double(src.height - 1));
    const auto x0 = static_cast<std::size_t>(fx), y0 = static_cast<std::size_t>(fy);
    // On the last row or column the neighbour is the same pixel, so the edge repeats.
    const std::size_t x1 = std::min(x0 + 1, src.width - 1), y1 = std::min(y0 + 1, src.height - 1);
    const double wx = fx - double(x0), wy = fy - double(y0);
    const Rgba a = pixelAt(image, src.x + x0, src.y + y0), b = pixelAt(image, src.x + x1, src.y + y0);
    const Rgba c = pixelAt(image, src.x + x0, src.y + y1), d = pixelAt(image, src.x + x1, src.y + y1);
    const auto mix = [&](double va, double vb, double vc, double vd) {
        // Blends horizontally within the upper and lower rows, then vertically between them.
        return (1 - wy) * ((1 - wx) * va + wx * vb) + wy * ((1 - wx) * vc + wx * vd);
    };
    return {mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b),
            mix(a.a, b.a, c.a, d.a)};
}

std::uint8_t toByte(double v) {
    // Rounds to the nearest integer, then clamps. Example: 255.6 gives 256 and then 255; -0.4
    // gives 0.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// An 8 x 8 bitmap of premultiplied RGBA bytes, memory rows top first,
// zero-filled.
using GridBitmap = std::array<std::uint8_t, kGrid * kGrid * 4>;

// Draws `src` of the image into the rectangle (dx, dy, dw, dh) of the grid
// (grid pixels, origin at the lower left). Each grid pixel averages samples
// spread over its footprint, more of them when the picture shrinks; samples
// outside the drawn rectangle add nothing.
GridBitmap drawIntoGrid(const plat::Image& image, const PixelRect& src, double dx, double dy, double dw,
                        double dh) {
    GridBitmap out{};
    // Samples per grid pixel along one axis: the number of source pixels per grid pixel, rounded
    // up and kept within 1 to kMaxSupersample. The epsilon stops an exact ratio such as 3 from
    // becoming 4 through rounding. Example: 100 source pixels over dw 8 gives 12.5, so 13 samples.
    // A zero dw gives an infinite ratio and the maximum.
    const auto count = [](double ratio) {
        if (!std::isfinite(ratio)) return kMaxSupersample;
        return static_cast<int>(std::clamp(std::ceil(ratio - 1e-9), 1.0, double(kMaxSupersample)));
    };
    const int nx = count(double(src.width) / dw), ny = count(double(src.height) / dh);
    // The weight counts every sample, including those skipped outside the drawn rectangle. A
    // partly covered grid pixel therefore fades toward 0 in colour and alpha.
    const double weight = 1.0 / (nx * ny);
    for (int row = 0; row < kGrid; ++row) { // from the bottom
        for (int col = 0; col < kGrid; ++col) {
            Rgba sum;
            for (int sy = 0; sy < ny; ++sy) {
                for (int sx = 0; sx < nx; ++sx) {
                    // Sample point in grid coordinates, origin at the lower left.
                    const double X = col + (sx + 0.5) / nx, Y = row + (sy + 0.5) / ny;
                    // Fractions across the drawn rectangle; only 0 <= u, v < 1 lies on the
                    // picture.
                    const double u = (X - dx) / dw, v = (Y - dy) / dh;
                    if (!std::isfinite(u) || !std::isfinite(v) || u < 0 || u >= 1 || v < 0 || v >= 1)
                        continue;
                    // v counts from the bottom but image rows count from the top, hence 1 - v.
                    const Rgba p = bilinear(image, src, u * double(src.width), (1 - v) * double(src.height));
                    sum.r += p.r;
                    sum.g += p.g;
                    sum.b += p.b;
                    sum.a += p.a;
                }
            }
            // Memory rows are top first, so grid row 0 (the bottom) goes into the last memory row.
            std::uint8_t* o = out.data() + ((kGrid - 1 - row) * kGrid + col) * 4;
            o[0] = toByte(sum.r * weight);
            o[1] = toByte(sum.g * weight);
            o[2] = toByte(sum.b * weight);
            o[3] = toByte(sum.a * weight);
        }
    }
    return out;
}

bool finite(const plat::Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

} // namespace

std::optional<SpectrumLuminances> luminanceGrid(const plat::ImageRef& image, const plat::Rect& region) {
    if (!image || image->width() == 0 || image->height() == 0) return std::nullopt;
    // A NaN coordinate is treated like an infinite one: no values.
    if (!finite(region)) return std::nullopt;
    const double x = region.origin.x, y = region.origin.y, w = region.size.width, h = region.size.height;
    // Dividing by w and h below needs both positive.
    if (w <= 0 || h <= 0) return std::nullopt;
    // Grid pixels per whole image width and height. The image is drawn that large, shifted so the
    // region's corner lands on the grid's origin. Example: x 0.25, w 0.5 gives dw 16 and dx -4, so
    // the grid covers u from 0.25 to 0.75.
    const double dw = kGrid / w, dh = kGrid / h;
    const GridBitmap bitmap =
        drawIntoGrid(*image, PixelRect{0, 0, image->width(), image->height()}, -x * dw, -y * dh, dw, dh);
    SpectrumLuminances values{};
    for (int i = 0; i < kGrid * kGrid; ++i) {
        const int r = i / kGrid, c = i % kGrid;
        // Reads memory row kGrid - 1 - r so that values run bottom row first, undoing the flip in
        // drawIntoGrid.
        const std::uint8_t* p = bitmap.data() + ((kGrid - 1 - r) * kGrid + c) * 4;
        // Alpha is ignored, so grid pixels outside the image give luminance 0.
        values[static_cast<std::size_t>(i)] = pixelLuminance<float>(p[0], p[1], p[2]);
    }
    return values;
}

std::optional<WallpaperContrastSample> contrastStatistics(const plat::ImageRef& image,
                                                          const plat::Rect& region) {
    if (!image || image->width() == 0 || image->height() == 0) return std::nullopt;
    if (!finite(region) || region.isEmpty()) return std::nullopt;
    const auto W = double(image->width()), H = double(image->height());
    // Fractions become pixels, are rounded outwards and cut to the image. Example: on a 100 x 50
    // image, region (0.105, 0, 0.5, 1) gives (10.5, 0, 50, 50), rounded outwards to (10, 0, 51,
    // 50).
    const plat::Rect crop =
        plat::Rect(region.minX() * W, region.minY() * H, region.width() * W, region.height() * H)
            .integral()
            .intersection(plat::Rect(0, 0, W, H));
    if (crop.isEmpty() || !finite(crop)) return std::nullopt;
    // Pixel rows and the region both count from the top, so the crop's origin indexes the image
    // directly.
    const PixelRect src{static_cast<std::size_t>(crop.minX()), static_cast<std::size_t>(crop.minY()),
                        static_cast<std::size_t>(crop.width()), static_cast<std::size_t>(crop.height())};
    if (src.width == 0 || src.height == 0) return std::nullopt;
    // The crop fills the whole grid whatever its aspect ratio.
    const GridBitmap bitmap = drawIntoGrid(*image, src, 0, 0, kGrid, kGrid);
    std::array<double, kGrid * kGrid> luminances{};
    // Read in memory order; the order does not affect the mean or the deviation.
    for (std::size_t i = 0; i < luminances.size(); ++i)
        luminances[i] = pixelLuminance<double>(bitmap[i * 4], bitmap[i * 4 + 1], bitmap[i * 4 + 2]);
    return WallpaperContrastSample(luminances);
}

plat::Rect displayedRect(plat::Size contentSize, plat::Size boundsSize, plat::ContentsGravity gravity,
                         double contentsScale, std::optional<plat::Size> centeredPixelSize) {
    // All sizes are centred in the bounds. Examples with bounds 100 x 100 and content 200 x 100:
    // resizeAspect gives factor 0.5 and (0, 25, 100, 50); resizeAspectFill gives factor 1 and
    // (-50, 0, 200, 100); center at contentsScale 2 gives (50, 25, 100, 50).
    double w = contentSize.width, h = contentSize.height;
    const double W = boundsSize.width, H = boundsSize.height;
    if (gravity == plat::ContentsGravity::center && centeredPixelSize) {
        w = centeredPixelSize->width;
        h = centeredPixelSize->height;
    }
    // A gravity not listed in the switch leaves factor 0, giving an empty rectangle at the centre.
    double factor = 0;
    switch (gravity) {
    case plat::ContentsGravity::resizeAspect:
        factor = std::min(W / w, H / h);
        break;
    case plat::ContentsGravity::center:
        factor = 1 / contentsScale;
        break;
    case plat::ContentsGravity::resize:
    case plat::ContentsGravity::resizeAspectFill:
        factor = std::max(W / w, H / h);
        break;
    }
    const plat::Size size =
        gravity == plat::ContentsGravity::resize ? plat::Size(W, H) : plat::Size(w * factor, h * factor);
    return plat::Rect((W - size.width) / 2, (H - size.height) / 2, size.width, size.height);
}

} // namespace cantovela::background
