/*
 * Builds the card's glass texture from a wallpaper frame and measures the frame's luminance
 * percentiles. WallpaperGlassTexture::image places the frame's image in its drawn rectangle over
 * an opaque base colour, crops a margin around the region, and scales the crop down. It then blurs
 * and saturates it, and blends in a glass distortion where optics maps exist. The result is cached
 * until an input changes. The texture and the luminance probes render through one shared filter
 * context whose working space is sRGB.
 */
#include "extension/background/wallpaper_glass_texture.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "extension/card/music_glass_optics.hpp"

namespace cantovela::background {

namespace {

using plat::AffineTransform;
using plat::Rect;
using plat::filters::FilterImage;

struct Material {
    double blurRadius;
    double distortionScale;
    double saturation;
};

// Clear glass blurs lightly and keeps saturation; the frosted material blurs ten units and adds 3
// percent saturation. Example: unit 2 gives clear glass a blur of 1.6 and a distortion of 44.
Material material(bool clear, double unit) {
    if (clear) return {0.8 * unit, 22 * unit, 1};
    return {10 * unit, 28 * unit, 1.03};
}

bool isRGBModel(plat::ColorSpace space) {
    switch (space) {
    case plat::ColorSpace::sRGB:
    case plat::ColorSpace::deviceRGB:
    case plat::ColorSpace::calibratedRGB:
    case plat::ColorSpace::displayP3:
        return true;
    case plat::ColorSpace::genericGray:
    case plat::ColorSpace::deviceGray:
        return false;
    }
    return false;
}

// Compares owners rather than stored pointers, so a weak pointer matches the shared pointer whose
// ownership it was taken from.
bool sameObject(const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Maps the rectangle `from` onto `to`: move to the origin, scale, move to
// the target's origin.
AffineTransform mapping(const Rect& from, const Rect& to) {
    // Example: from (0,0,100,50) to (10,20,200,100) scales by 2 and puts the origin at (10,20).
    return AffineTransform::translation(-from.minX(), -from.minY())
        .concatenating(AffineTransform::scale(to.width() / from.width(), to.height() / from.height()))
        .concatenating(AffineTransform::translation(to.minX(), to.minY()));
}

bool usableExtent(const Rect& e) {
    return !e.isEmpty() && !plat::filters::isInfinite(e);
}

plat::ImageRef render(const WallpaperGlassFrame& frame, const Rect& region, double unit, bool clear) {
    const Rect E = frame.image.extent();
    // An empty or infinite extent cannot be mapped onto the drawn rectangle, so no texture is
    // made.
    if (!usableExtent(E)) return nullptr;
    const Rect& D = frame.drawnRect;
    const FilterImage placed = frame.image.transformed(mapping(E, D));

    const Material m = material(clear, unit);
    // The crop reaches past the region by the larger of the distortion and three blur radii, so
    // effects near the edges read real pixels. Example: frosted glass at unit 1 gives max(28, 30)
    // = 30 points.
    const double margin = std::max(m.distortionScale, 3 * m.blurRadius);
    const FilterImage base =
        FilterImage::constant(plat::Color::rgb(kGlassBaseRed, kGlassBaseGreen, kGlassBaseBlue, 1));
    const FilterImage source = placed.compositedOver(base).cropped(region.insetBy(-margin, -margin));

    // Example: a 400-point region gives s = 0.75 and a 300-pixel side; a 1024-point region gives s
    // = 0.5 and 512 pixels.
    const double s = std::min(512 / region.width(), 0.75);
    const double width = std::ceil(region.width() * s), height = std::ceil(region.height() * s);
    if (!std::isfinite(width) || !std::isfinite(height) || width > kMaxGlassTextureSide ||
        height > kMaxGlassTextureSide)
        return nullptr;

    // Clamping repeats the edge pixels outward, so the blur does not fade into transparency at the
    // crop's border.
    const FilterImage work = source
                                 .transformed(AffineTransform::translation(-region.minX(), -region.minY())
                                                  .concatenating(AffineTransform::scale(s, s)))
                                 .clampedToExtent();
    const FilterImage tinted = work.gaussianBlur(m.blurRadius * s).colorControls(m.saturation);

    FilterImage output = tinted;
    // Without optics maps the output is the blurred tint alone; with them the height map is the
    // mask between the tint and the distorted, unblurred work image.
    if (const auto maps = card::MusicGlassOptics::maps(region.width(), region.height(), unit, clear)) {
        const FilterImage distorted =
            work.glassDistortion(maps->height, plat::Point(0, 0), m.distortionScale * s);
        output = tinted.blendWithMask(distorted, maps->height);
    }

    plat::ColorSpace space = plat::ColorSpace::sRGB;
    // Only clear glass keeps the frame's own RGB colour space; frosted glass and gray frames
    // render in sRGB.
    if (clear) {
        if (const auto own = frame.image.colorSpace(); own && isRGBModel(*own)) space = *own;
    }
    auto image = sharedGlassContext().render(output, Rect(0, 0, width, height), space);
    if (!image) return nullptr;
    return *image;
}

} // namespace

const plat::filters::Context& sharedGlassContext() {
    static const plat::filters::Context context(
        plat::filters::ContextOptions{.cacheIntermediates = false, .workingSpace = plat::ColorSpace::sRGB});
    return context;
}

void WallpaperGlassTexture::forget() {
    identity_.reset();
    image_ = nullptr;
    region_ = Rect::zero();
    drawnRect_ = Rect::zero();
}

plat::ImageRef WallpaperGlassTexture::image(const std::optional<WallpaperGlassFrame>& frame,
                                            const Rect& region, double unit, bool clear) {
    // Clears the cache, so a later call cannot return a texture made for other input.
    if (!frame || region.isEmpty() || !frame->drawnRect.contains(region)) {
        forget();
        return nullptr;
    }
    // A frame without an identity never hits the cache and re-renders on every call; otherwise
    // every input must match exactly.
    if (frame->identity && sameObject(identity_, frame->identity) && revision_ == frame->revision &&
        region_ == region && drawnRect_ == frame->drawnRect && unit_ == unit && clearMaterial_ == clear)
        return image_;

    ++renders_;
    image_ = render(*frame, region, unit, clear);
    identity_ = frame->identity;
    revision_ = frame->revision;
    region_ = region;
    drawnRect_ = frame->drawnRect;
    unit_ = unit;
    clearMaterial_ = clear;
    return image_;
}

std::optional<LuminancePercentiles>
WallpaperGlassFrame::luminancePercentiles(std::span<const plat::Rect> rects) const {
    const Rect E = image.extent();
    const Rect& D = drawnRect;
    if (D.isEmpty() || !usableExtent(E)) return std::nullopt;

    const AffineTransform toImage = mapping(D, E);
    // Sampling near a rectangle's edges reads the edge pixels, never the
    // transparency beyond the image.
    const FilterImage clamped = image.clampedToExtent();
    std::vector<double> values;
    for (const Rect& r : rects) {
        // Rectangles that are empty or reach outside the drawn rectangle are skipped.
        if (r.isEmpty() || !D.contains(r)) continue;
        const Rect inImage = r.applying(toImage);
        if (inImage.isEmpty()) continue;
        // Each rectangle is resampled to 12 x 8 pixels, giving 96 luminances.
        const FilterImage probe = clamped.cropped(inImage).transformed(
            AffineTransform::translation(-inImage.minX(), -inImage.minY())
                .concatenating(AffineTransform::scale(12 / inImage.width(), 8 / inImage.height())),
            true);
        auto pixels = sharedGlassContext().render(probe, Rect(0, 0, 12, 8), plat::ColorSpace::sRGB);
        if (!pixels) continue;
        const plat::Image& img = **pixels;
        for (std::size_t y = 0; y < img.height(); ++y) {
            const std::uint8_t* row = img.row(y);
            for (std::size_t x = 0; x < img.width(); ++x)
                values.push_back(pixelLuminance<double>(row[x * 4], row[x * 4 + 1], row[x * 4 + 2]));
        }
    }
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t k = values.size() - 1;
    // Example: two rectangles give 192 values and k = 191, so indices 23, 95 and 167 are taken,
    // about the 12.5th, 50th and 87.5th percentiles.
    return LuminancePercentiles{values[k / 8], values[k / 2], values[7 * k / 8]};
}

} // namespace cantovela::background
