#pragma once
// A small image-filter graph in the manner of Core Image, computed on the CPU.
//
// A FilterImage is an immutable recipe: an image placed in a plane with y
// growing upwards, covering its extent (possibly infinite) and transparent
// outside it. Operations build new recipes; nothing is computed until a
// Context renders a rectangle of one into an RGBA8 plat::Image.
//
// Pixels are laid out on the integer grid of the plane: the pixel (i, j)
// covers [i, i + 1] x [j, j + 1] and its value is the image's value at the
// centre (i + 0.5, j + 0.5). A bitmap placed with fromImage covers
// (0, 0, width, height), its first (top) row at y = height - 1.
//
// Values are premultiplied RGBA floats, in the encoded (non-linear) values of
// the working space; every space is treated as sRGB, so no conversion takes
// place. Values may leave 0...1 in between; rendering clamps them.
//
// Models of the filters:
// - Resampling (transformed): bilinear interpolation between pixel centres,
//   transparent outside the source's extent. With high-quality downsampling,
//   a shrinking transform averages an n x m grid of bilinear samples spread
//   over each output pixel's footprint, n and m being the shrink factors
//   rounded up, which is close to an area average. A resampling that would
//   read more than a few million source pixels at once renders its output
//   in parts, so a large shrink stays within kMaxWorkPixels.
// - gaussianBlur(radius): a separable Gaussian whose standard deviation is
//   the radius, in pixels; the kernel reaches ceil(3 x radius) pixels and is
//   normalised, so a constant image stays constant. The extent grows by that
//   reach on every side.
// - colorControls(saturation): out = luma + saturation x (colour - luma) with
//   luma = 0.2125 R + 0.7154 G + 0.0721 B; alpha unchanged.
// - glassDistortion(texture, center, scale): the texture is a height field h
//   (its Rec. 709 luma, 0...1) laid with its origin at `center`. The output at
//   p is the input sampled bilinearly at p + scale x grad h(p), the gradient
//   taken by central differences over one pixel on each side. Raised parts of
//   the texture thus act like a convex lens. The extent is the input's.
// - blendWithMask(background, mask): with m the mask's Rec. 709 luma
//   (0 outside the mask's extent), out = m x input + (1 - m) x background.
//   The extent is the union of the input's and the background's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core/result.hpp"
#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/graphics/image.hpp"

namespace plat::filters {

// The extent of an image without bounds: CGRectInfinite's values.
Rect infiniteRect();
bool isInfinite(const Rect& r);

// Largest intermediate buffer a rendering may need, in pixels; a rendering
// that would need more fails instead.
inline constexpr std::size_t kMaxWorkPixels = std::size_t{1} << 24;
// Largest rectangle side that may be rendered, in pixels.
inline constexpr double kMaxRenderSide = 8192;

class FilterImage {
  public:
    struct Node;

    // The empty image: transparent everywhere, null extent.
    FilterImage();

    // The bitmap placed at (0, 0, width, height). Gray images are opaque
    // greys. A null image gives the empty image.
    static FilterImage fromImage(const ImageRef& image);
    // The colour everywhere (infinite extent); colour components are
    // premultiplied here.
    static FilterImage constant(const Color& color);

    Rect extent() const;
    bool isEmpty() const { return extent().isEmpty(); }

    // The bitmap this image was made from, when it is one placed by
    // fromImage and not transformed since; null otherwise.
    ImageRef sourceImage() const;
    // The colour space of the bitmap this image was made from, when it is
    // such an image; nothing for derived and generated images.
    std::optional<ColorSpace> colorSpace() const;

    FilterImage transformed(const AffineTransform& t, bool highQualityDownsample = false) const;
    FilterImage cropped(const Rect& rect) const;
    // Pixels outside the extent repeat the nearest edge pixel; the extent
    // becomes infinite. An image with an empty extent stays empty.
    FilterImage clampedToExtent() const;
    // This image over `background` (source-over).
    FilterImage compositedOver(const FilterImage& background) const;

    FilterImage gaussianBlur(double radius) const;
    FilterImage colorControls(double saturation) const;
    FilterImage glassDistortion(const FilterImage& texture, Point center, double scale) const;
    FilterImage blendWithMask(const FilterImage& background, const FilterImage& mask) const;

    // Same recipe object.
    bool isSame(const FilterImage& other) const { return node_ == other.node_; }

    const std::shared_ptr<const Node>& node() const { return node_; }

  private:
    explicit FilterImage(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
    std::shared_ptr<const Node> node_;
};

struct ContextOptions {
    // Accepted for parity with the callers' options; intermediates are never
    // kept between renderings.
    bool cacheIntermediates = true;
    ColorSpace workingSpace = ColorSpace::sRGB;
};

// Renders filter images. Holds nothing but its options; safe to share
// between threads. Within one rendering, a node that several others read
// (the same image under a blur and a distortion) is computed once; float
// buffers are reused through a small pool of each rendering thread.
class Context {
  public:
    explicit Context(ContextOptions options = {}) : options_(options) {}

    const ContextOptions& options() const { return options_; }

    // The pixels of `rect` (integral after rounding outwards, at most
    // kMaxRenderSide a side) as an RGBA8 premultiplied image tagged with
    // `space`; its top row is the top of the rectangle. Fails on an empty,
    // non-finite or oversized rectangle and when an intermediate buffer
    // would exceed kMaxWorkPixels.
    Result<ImageRef> render(const FilterImage& image, const Rect& rect, ColorSpace space) const;

  private:
    ContextOptions options_;
};

} // namespace plat::filters
