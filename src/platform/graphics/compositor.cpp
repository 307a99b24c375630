/*
 * Renders a tree of layer nodes with cairo, either into a pixel buffer through a kept previous
 * frame or into a caller's cairo context, and keeps caches between calls. render() compares the
 * new tree with the tree of the previous frame to find damaged device rectangles. It then keeps
 * the old frame, repaints only the damaged pixels, or redraws everything, and always copies the
 * kept frame to the target. Drawing descends drawNode, drawSelf and drawBody, which stack the
 * shadow, background, a cached raster of own content, Metal shown frames and sublayers, using
 * groups for masks and group opacity. Content rasters, blurred A8 shadow rasters, extents and
 * converted images are stamped with a tick and evicted after 90 frames unused. Contexts made here
 * are marked as red-first, so colours and BGRA images are swapped on the way in, and
 * renderInContext swaps back before painting into a caller's context.
 */
#include "platform/graphics/compositor.hpp"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/graphics/blur.hpp"
#include "platform/graphics/drawing_libraries.hpp"
#include "platform/graphics/layer_content.hpp"

namespace plat {

namespace {

// Only the address of this key matters: a context holding user data under it draws into bytes
// ordered red, green, blue, alpha, not cairo's native little-endian blue-first ARGB32 order.
cairo_user_data_key_t kRgbaOrderKey;

// True only for a non-null context marked by markRgbaOrder; contexts handed in by callers are not
// marked, so they keep cairo's own channel order.
bool rgbaOrder(cairo_t* cr) {
    return cr && cairo_get_user_data(cr, &kRgbaOrderKey) != nullptr;
}
// The key's own address is stored as a non-null marker with no destroy callback, since nothing is
// owned by it.
void markRgbaOrder(cairo_t* cr) {
    cairo_set_user_data(cr, &kRgbaOrderKey, &kRgbaOrderKey, nullptr);
}

bool finite(double v) {
    return std::isfinite(v);
}
bool finiteRect(const Rect& r) {
    return finite(r.origin.x) && finite(r.origin.y) && finite(r.size.width) && finite(r.size.height);
}

// Largest side and area of any offscreen raster.
constexpr double kMaxRasterSide = 8192;

// The whole device pixels covering the part of `user` (user space) inside
// the current clip, at most kMaxRasterSide a side. Nothing when that part is
// empty or does not map to finite device coordinates.
struct DeviceBox {
    double x0, y0;
    int width, height;
};
std::optional<DeviceBox> visibleDeviceBox(cairo_t* cr, const Rect& user, bool refuseEmpty) {
    double cx0, cy0, cx1, cy1;
    // Clip extents are in user space, so the rectangle is intersected there first and only the
    // visible part is mapped to device space.
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    const Rect visible = user.intersection(Rect(cx0, cy0, cx1 - cx0, cy1 - cy0));
    if (visible.isNull() || (refuseEmpty && visible.isEmpty())) return std::nullopt;
    // All four corners are mapped because a rotating or skewing matrix can put any one of them at
    // a device extreme.
    double xs[4] = {visible.minX(), visible.maxX(), visible.minX(), visible.maxX()};
    double ys[4] = {visible.minY(), visible.minY(), visible.maxY(), visible.maxY()};
    double dx0 = INFINITY, dy0 = INFINITY, dx1 = -INFINITY, dy1 = -INFINITY;
    for (int i = 0; i < 4; ++i) {
        cairo_user_to_device(cr, &xs[i], &ys[i]);
        dx0 = std::min(dx0, xs[i]);
        dy0 = std::min(dy0, ys[i]);
        dx1 = std::max(dx1, xs[i]);
        dy1 = std::max(dy1, ys[i]);
    }
    if (!std::isfinite(dx0) || !std::isfinite(dy0) || !std::isfinite(dx1) || !std::isfinite(dy1))
        return std::nullopt;
    // Example: corners mapping to device x 10.3...20.7 and y 5...9.2 give x0 10, y0 5, width 11,
    // height 5.
    dx0 = std::floor(dx0);
    dy0 = std::floor(dy0);
    // The far edges are rounded outwards and then capped kMaxRasterSide pixels past the near ones,
    // so a huge visible area is cut at its right or bottom instead of being scaled.
    dx1 = std::min(std::ceil(dx1), dx0 + kMaxRasterSide);
    dy1 = std::min(std::ceil(dy1), dy0 + kMaxRasterSide);
    // The cap keeps both sides in int range; a result of zero pixels still yields nothing, even
    // when refuseEmpty is false.
    const int w = int(dx1 - dx0), h = int(dy1 - dy0);
    if (w <= 0 || h <= 0) return std::nullopt;
    return DeviceBox{dx0, dy0, w, h};
}
// 16 Mi pixels, a 4096 x 4096 square, so square rasters hit this limit long before kMaxRasterSide.
constexpr double kMaxRasterArea = 16.0 * 1024 * 1024;
// Cached rasters unused for this many frames are dropped.
constexpr std::uint64_t kCacheFrames = 90;

// These deleters let unique_ptr release cairo objects; each drops one reference.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

struct PatternDeleter {
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using PatternPtr = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

// cairo_matrix_init takes xx, yx, xy, yy, x0, y0, so a, b, c, d, tx, ty give x' = a x + c y + tx
// and y' = b x + d y + ty.
cairo_matrix_t toCairo(const AffineTransform& t) {
    cairo_matrix_t m;
    // cairo: x' = xx x + xy y + x0, y' = yx x + yy y + y0
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    return m;
}

// A transform with any non-finite entry, or with a determinant within 1e-12 of zero, is refused,
// because it collapses the layer to a line or a point and cairo needs an invertible matrix.
bool usable(const AffineTransform& t) {
    const double det = t.a * t.d - t.b * t.c;
    return finite(t.a) && finite(t.b) && finite(t.c) && finite(t.d) && finite(t.tx) && finite(t.ty) &&
           std::fabs(det) > 1e-12 && finite(det);
}

// A radius that is zero, negative, NaN or infinite gives a plain rectangle; otherwise
// Path::roundedRect builds the path with equal x and y radii. Standardizing first lets negative
// widths and heights describe the same area.
void roundedRectPath(cairo_t* cr, const Rect& r0, double radius) {
    const Rect r = r0.standardized();
    if (!(radius > 0) || !finite(radius)) {
        cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    appendPathToContext(cr, Path::roundedRect(r, radius, radius));
}

// A raster of part of a layer's own space: `rect` (layer points) is covered
// by width x height pixels at `scale` pixels per point, row 0 at rect.maxY.
struct Raster {
    // Null until rasterContext succeeds; a cache entry whose surface is null records that there
    // was nothing to draw.
    SurfacePtr surface;
    Rect rect = Rect::null();
    // The pixels per layer point actually used, which planRaster may have lowered below the scale
    // asked for.
    double scale = 1;
    int width = 0;
    int height = 0;

    // The pattern matrix mapping layer points, shifted by (dx, dy), onto pixels.
    cairo_matrix_t patternMatrix(double dx = 0, double dy = 0) const {
        // Worked: px = scale * (x - minX - dx) and py = height - scale * (y - minY - dy), so layer
        // point (minX + dx, maxY + dy) lands on pixel (0, 0). A positive dx or dy shows the raster
        // moved that far in layer space, which is how shadows get their offset.
        cairo_matrix_t m;
        cairo_matrix_init(&m, scale, 0, 0, -scale, -(rect.minX() + dx) * scale,
                          height + (rect.minY() + dy) * scale);
        return m;
    }
};

// Snaps `r` outwards to the pixel grid of `scale` and bounds the pixel size,
// lowering the scale when needed. False when nothing is left.
bool planRaster(Rect r, double scale, Raster& out) {
    // Null, non-finite or zero-area rectangles give nothing; a bad scale falls back to 1.
    if (r.isNull() || !finiteRect(r) || r.isEmpty()) return false;
    if (!finite(scale) || scale <= 0) scale = 1;
    r = r.standardized();
    // Example: rect x 0.2...10.2 and y 0...5 at scale 2 gives pixels 0...21 by 0...10, a 21 x 10
    // raster whose rect widens to 0...10.5 by 0...5.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const double x0 = std::floor(r.minX() * scale), y0 = std::floor(r.minY() * scale);
        const double x1 = std::ceil(r.maxX() * scale), y1 = std::ceil(r.maxY() * scale);
        const double w = x1 - x0, h = y1 - y0;
        if (!(w >= 1 && h >= 1) || !finite(w) || !finite(h)) return false;
        if (w <= kMaxRasterSide && h <= kMaxRasterSide && w * h <= kMaxRasterArea) {
            out.rect = Rect(x0 / scale, y0 / scale, w / scale, h / scale);
            out.scale = scale;
            out.width = static_cast<int>(w);
            out.height = static_cast<int>(h);
            return true;
        }
        // The shrink factor is the tightest of the two side limits and the area limit: 10000 x 100
        // pixels gives f = 0.8192 from the width. The 0.999 margin absorbs the pixel that outward
        // rounding can add back, and after two tries the plan gives up.
        const double f =
            std::min({kMaxRasterSide / w, kMaxRasterSide / h, std::sqrt(kMaxRasterArea / (w * h))});
        scale *= f * 0.999;
    }
    return false;
}

// A context drawing in the raster's layer space (y up).
ContextPtr rasterContext(Raster& r, cairo_format_t format) {
    // cairo_image_surface_create starts the surface fully transparent, which is what
    // fillImageRect's freshTarget case relies on.
    r.surface.reset(cairo_image_surface_create(format, r.width, r.height));
    // On failure the raster is left without a surface and null is returned.
    if (cairo_surface_status(r.surface.get()) != CAIRO_STATUS_SUCCESS) {
        r.surface.reset();
        return nullptr;
    }
    ContextPtr cr(cairo_create(r.surface.get()));
    // The mark makes colours and image bytes land red first, the same order as the frame these
    // rasters are later blitted onto.
    markRgbaOrder(cr.get());
    // The three steps compose to device = (scale * (x - minX), height - scale * (y - minY)), the
    // inverse of patternMatrix: layer y grows upwards and rect.maxY is pixel row 0.
    cairo_translate(cr.get(), 0, r.height);
    cairo_scale(cr.get(), r.scale, -r.scale);
    cairo_translate(cr.get(), -r.rect.minX(), -r.rect.minY());
    return cr;
}

// contentsScale is clamped to 0.01...16; NaN, infinite or non-positive values mean 1.
double rasterScaleOf(const LayerProperties& p) {
    const double s = p.contentsScale;
    return finite(s) && s > 0 ? std::clamp(s, 0.01, 16.0) : 1.0;
}

// Where the contents image lies in layer space, by the gravity.
Rect gravityRect(const LayerProperties& p, const Image& image) {
    const Rect b = p.bounds.standardized();
    const double cs = rasterScaleOf(p);
    // The image's size in layer points is its pixel size over the contents scale: 200 x 100 pixels
    // at scale 2 cover 100 x 50 points.
    const double iw = double(image.width()) / cs, ih = double(image.height()) / cs;
    switch (p.contentsGravity) {
    case ContentsGravity::resize:
        return b;
    case ContentsGravity::resizeAspect:
    // Fit takes the smaller ratio and fill the larger, and the result is centred. Bounds 200 x 100
    // with a 100 x 100 point image give 100 x 100 at x 50 (fit) or 200 x 200 at y -50 (fill).
    // Empty bounds return null rather than dividing by zero.
    case ContentsGravity::resizeAspectFill: {
        if (b.isEmpty()) return Rect::null();
        const double sx = b.width() / iw, sy = b.height() / ih;
        const double s =
            p.contentsGravity == ContentsGravity::resizeAspect ? std::min(sx, sy) : std::max(sx, sy);
        const double w = iw * s, h = ih * s;
        return {b.midX() - w / 2, b.midY() - h / 2, w, h};
    }
    case ContentsGravity::center:
        return {b.midX() - iw / 2, b.midY() - ih / 2, iw, ih};
    }
    // Reached only for a gravity outside the enumerators, which then behaves as resize.
    return b;
}

// Trilinear maps to CAIRO_FILTER_GOOD; any unlisted value gets bilinear.
cairo_filter_t cairoFilter(ContentsFilter f) {
    switch (f) {
    case ContentsFilter::nearest:
        return CAIRO_FILTER_NEAREST;
    case ContentsFilter::linear:
        return CAIRO_FILTER_BILINEAR;
    case ContentsFilter::trilinear:
        return CAIRO_FILTER_GOOD;
    }
    return CAIRO_FILTER_BILINEAR;
}

void swapRedBlue(std::uint8_t* data, std::size_t width, std::size_t height, std::size_t stride) {
    // Whole pixels as words: bytes 0 and 2 trade places, 1 and 3 stay.
    static_assert(std::endian::native == std::endian::little);
    // Four 32-bit lanes, 16 bytes, handle four pixels a step; memcpy in and out makes no alignment
    // assumption about the row.
    typedef std::uint32_t Words4 __attribute__((vector_size(16)));
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = data + y * stride;
        std::size_t x = 0;
        for (; x + 4 <= width; x += 4) {
            Words4 v;
            std::memcpy(&v, row + 4 * x, sizeof v);
            // Worked: bytes 11 22 33 44 read as the word 0x44332211 become 0x44112233, which is
            // stored as 33 22 11 44. The byte positions inside the word are why the little-endian
            // assertion is needed.
            v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
            std::memcpy(row + 4 * x, &v, sizeof v);
        }
        // The tail loop handles widths that are not a multiple of four, one pixel at a time.
        for (; x < width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, row + 4 * x, 4);
            v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16);
            std::memcpy(row + 4 * x, &v, 4);
        }
    }
}

} // namespace

// Colours reach cairo clamped to 0...1. For red-first contexts red and blue are exchanged, so the
// byte cairo writes as blue holds the red value.
Color contextColor(cairo_t* cr, const Color& c) {
    Color o = c.clamped();
    if (rgbaOrder(cr)) std::swap(o.red, o.blue);
    return o;
}

void setContextSourceColor(cairo_t* cr, const Color& c, double extraAlpha) {
    const Color o = contextColor(cr, c);
    cairo_set_source_rgba(cr, o.red, o.green, o.blue, o.alpha * clampUnit(extraAlpha));
}

// The current point and the subpath start are tracked because cairo has no quadratic segment and
// the conversion needs the segment's start; closing returns the current point to the start, as
// cairo does.
void appendPathToContext(cairo_t* cr, const Path& path) {
    Point current{}, start{};
    for (const auto& e : path.elements()) {
        switch (e.type) {
        case PathElementType::moveTo:
            cairo_move_to(cr, e.points[0].x, e.points[0].y);
            current = start = e.points[0];
            break;
        case PathElementType::lineTo:
            cairo_line_to(cr, e.points[0].x, e.points[0].y);
            current = e.points[0];
            break;
        case PathElementType::quadCurveTo: {
            const Point c = e.points[0], end = e.points[1];
            // A quadratic from P0 through control C to P2 becomes the cubic with controls P0 + 2/3
            // (C - P0) and P2 + 2/3 (C - P2): from (0, 0) via (3, 3) to (6, 0) the controls are
            // (2, 2) and (4, 2).
            cairo_curve_to(cr, current.x + 2.0 / 3 * (c.x - current.x),
                           current.y + 2.0 / 3 * (c.y - current.y), end.x + 2.0 / 3 * (c.x - end.x),
                           end.y + 2.0 / 3 * (c.y - end.y), end.x, end.y);
            current = end;
            break;
        }
        case PathElementType::curveTo:
            cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x,
                           e.points[2].y);
            current = e.points[2];
            break;
        case PathElementType::closeSubpath:
            cairo_close_path(cr);
            current = start;
            break;
        }
    }
}

// ---------------------------------------------------------------------------

struct Compositor::Impl {
    // Cached raster of a layer's own content, keyed by layer id and reused while the content
    // version and the requested scale both match.
    struct ContentEntry {
        std::uint64_t version = 0;
        // The scale asked for, not the one planRaster settled on, so a lowered scale still matches
        // on the next frame.
        double requestedScale = 0;
        Raster raster; // no surface: nothing to draw
        std::uint64_t lastUsed = 0;
    };
    // Cached blurred shadow, keyed by layer id. A shadow from a path is tied to that path; one
    // from the layer's own drawing is tied to the node generation.
    struct ShadowEntry {
        std::uint64_t generation = 0; // subtree the shadow follows (0 with a path)
        std::optional<Path> path;
        double radius = 0;
        double requestedScale = 0;
        Raster raster;
        std::uint64_t lastUsed = 0;
    };
    // Keyed by node generation, so a node seen again with the same generation reuses its extents
    // without walking its subtree.
    struct ExtentEntry {
        std::uint64_t generation = 0; // 0 until computed
        Rect extent = Rect::null();
        Rect body = Rect::null();
        std::uint64_t lastUsed = 0;
    };
    // Keyed by Image address; the weak pointer tells whether that address still belongs to the
    // same image.
    struct ConvertedImage {
        // Weak, so the cache does not keep the image alive; expired entries are evicted.
        std::weak_ptr<const Image> image;
        std::vector<std::uint8_t> pixels;
        SurfacePtr surface;
        std::uint64_t lastUsed = 0;
    };

    std::unordered_map<std::uint64_t, ContentEntry> content;
    std::unordered_map<std::uint64_t, ShadowEntry> shadows;
    std::unordered_map<std::uint64_t, ExtentEntry> extents; // by node generation
    std::unordered_map<const Image*, ConvertedImage> images;
    // Pixels of the scratch raster through which BGRA images reach an RGBA
    // context (see fillImageRect).
    std::vector<std::uint8_t> scratchPixels;

    // Metal layers drawn into the previous frame: the shown frame each one
    // showed and where (device pixels), so a new shown frame in an unchanged
    // tree counts as damage.
    struct MetalDrawn {
        std::uint64_t layerId = 0;
        std::shared_ptr<const detail::MetalContent> content;
        // The shown frame's generation as drawn; the next render() compares it with the content's
        // current generation.
        std::uint64_t generation = 0;
        // Device bounds of the layer grown by a pixel, which become damage when its shown frame
        // changes; null when the bounds were unusable.
        Rect deviceRect = Rect::null();
    };
    // Cleared and refilled by each redraw of the frame, full or partial.
    std::vector<MetalDrawn> metalDrawn;
    // During render(): the frame's context (Metal layers drawn into it are
    // recorded) and the shown frames read when the damage was taken, so the
    // pixels drawn are the ones the damage was computed for.
    cairo_t* frameContext = nullptr;
    // Filled at the start of render() and cleared at its end; outside render() drawMetalFrame asks
    // the content directly.
    std::unordered_map<std::uint64_t, MetalShownFrame> metalFrames;

    // The previous frame.
    // The last frame; every pixel is painted before it is read, so a new
    // buffer is not zeroed first.
    std::unique_ptr<std::uint8_t[]> frame;
    // Byte size of `frame`, compared to decide whether a new buffer is needed.
    std::size_t frameBytes = 0;
    // False while a frame is drawn and after a failure or purge, so a half-drawn frame is never
    // reused or patched.
    bool frameValid = false;
    // The tree the kept frame shows: the old side of the next diff.
    LayerNodeRef frameTree;
    std::uint64_t frameGeneration = 0;
    double frameScale = 0;
    std::size_t frameWidth = 0, frameHeight = 0;
    Color frameClear;

    // Advanced once per render() or renderInContext(); caches stamp lastUsed with it for eviction.
    std::uint64_t tick = 0;
    CompositorStats stats;

    // --- Images -------------------------------------------------------------

    // A cairo surface over the image's pixels: RGBA and BGRA images with
    // word-aligned rows are used in place (`bgra` tells which order the
    // surface's bytes are in); others are converted to RGBA once and kept.
    // Null when the image cannot be used.
    SurfacePtr imageSurface(const ImageRef& image, bool& bgra) {
        bgra = false;
        // A null, zero-width or zero-height image gives no surface.
        if (!image || image->width() == 0 || image->height() == 0) return nullptr;
        const int w = static_cast<int>(image->width()), h = static_cast<int>(image->height());
        // In-place use needs four-byte pixels (not grey), a row stride that is a multiple of four
        // and word-aligned data, so the buffer can be read as 32-bit ARGB32 pixels.
        const bool inPlace = image->format() != PixelFormat::gray8 && image->bytesPerRow() % 4 == 0 &&
                             reinterpret_cast<std::uintptr_t>(image->pixels().data()) % 4 == 0;
        if (inPlace) {
            // cairo takes a non-const pointer; in this file such a surface serves only as a
            // pattern source, so the image's pixels are read, not written.
            auto* data = const_cast<std::uint8_t*>(image->pixels().data());
            // The surface does not own the pixels, so it must not outlive `image`; drawImage and
            // drawMetalFrame hold the image for the whole draw.
            SurfacePtr s(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, w, h,
                                                             static_cast<int>(image->bytesPerRow())));
            if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
            // RGBA bytes read as ARGB32 come out right when copied into a red-first context; only
            // BGRA needs the swap that `bgra` asks fillImageRect to do.
            bgra = image->format() == PixelFormat::bgra8Premultiplied;
            return s;
        }
        // A different image now living at the same address, an expired image or a missing surface
        // all cause a rebuild of the cached copy.
        auto& c = images[image.get()];
        if (c.image.lock() != image || !c.surface) {
            c = ConvertedImage{};
            c.image = image;
            // The copy is tightly packed at four bytes a pixel, so its stride is always a multiple
            // of four.
            const std::size_t stride = std::size_t(w) * 4;
            c.pixels.assign(stride * std::size_t(h), 0);
            for (std::size_t y = 0; y < image->height(); ++y) {
                const std::uint8_t* src = image->row(y);
                std::uint8_t* dst = c.pixels.data() + y * stride;
                if (image->format() == PixelFormat::gray8) {
                    for (int x = 0; x < w; ++x) {
                        // Grey becomes equal red, green and blue at full alpha.
                        dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = src[x];
                        dst[4 * x + 3] = 255;
                    }
                } else if (image->format() == PixelFormat::bgra8Premultiplied) {
                    // BGRA is reordered to RGBA here, so a converted surface is never flagged
                    // `bgra`.
                    for (int x = 0; x < w; ++x) {
                        dst[4 * x] = src[4 * x + 2];
                        dst[4 * x + 1] = src[4 * x + 1];
                        dst[4 * x + 2] = src[4 * x];
                        dst[4 * x + 3] = src[4 * x + 3];
                    }
                } else {
                    // The remaining formats are copied row by row unchanged; only their stride or
                    // alignment kept them from being used in place.
                    std::memcpy(dst, src, stride);
                }
            }
            c.surface.reset(cairo_image_surface_create_for_data(c.pixels.data(), CAIRO_FORMAT_ARGB32, w, h,
                                                                static_cast<int>(stride)));
        }
        // Stamped whether the copy was rebuilt or reused.
        c.lastUsed = tick;
        if (cairo_surface_status(c.surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
        // An extra reference is returned so the caller's pointer and the cache entry each release
        // their own.
        return SurfacePtr(cairo_surface_reference(c.surface.get()));
    }

    // Fills the user-space rectangle `r` with `pattern` at `alpha`. A
    // pattern whose bytes are in the other red/blue order than the context's
    // is drawn into a scratch raster the size of the visible part, which
    // then has red and blue exchanged before it is painted: the image's own
    // pixels are never copied.
    // With `freshTarget` the context's surface is a new transparent image
    // surface that nothing else has been drawn on yet: a BGRA pattern is then
    // drawn on it directly and red and blue exchanged there afterwards.
    void fillImageRect(cairo_t* cr, cairo_pattern_t* pattern, bool bgra, const Rect& r, double alpha,
                       bool freshTarget = false) {
        // Save and restore keep the rectangle path, source and clip set here out of the caller's
        // context. Below full alpha the rectangle becomes a clip and the pattern is painted
        // through it with paint_with_alpha.
        const auto fill = [&] {
            cairo_save(cr);
            cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
            cairo_set_source(cr, pattern);
            if (alpha >= 1) {
                cairo_fill(cr);
            } else {
                cairo_clip(cr);
                cairo_paint_with_alpha(cr, alpha);
            }
            cairo_restore(cr);
        };
        // The whole target is swapped, and only this image changes because the surface held
        // nothing before; drawing added to it afterwards is not swapped.
        if (bgra && rgbaOrder(cr) && freshTarget) {
            fill();
            cairo_surface_t* target = cairo_get_target(cr);
            // Flush before touching the pixels directly and mark dirty afterwards, so cairo
            // neither holds pending drawing nor keeps stale cached data.
            cairo_surface_flush(target);
            swapRedBlue(cairo_image_surface_get_data(target),
                        std::size_t(cairo_image_surface_get_width(target)),
                        std::size_t(cairo_image_surface_get_height(target)),
                        std::size_t(cairo_image_surface_get_stride(target)));
            cairo_surface_mark_dirty(target);
            return;
        }
        // With no order mismatch the pattern is drawn straight onto the context.
        if (!bgra || !rgbaOrder(cr)) {
            fill();
            return;
        }
        // The scratch covers only the device pixels of `r` that are visible under the current
        // clip, at most kMaxRasterSide a side.
        const std::optional<DeviceBox> box = visibleDeviceBox(cr, r, true);
        if (!box) return;
        const double dx0 = box->x0, dy0 = box->y0;
        const int w = box->width, h = box->height;
        // The scratch pixels are kept between draws (a new frame every tick
        // would otherwise fault in fresh pages every time) and cleared here.
        const std::size_t stride = std::size_t(w) * 4;
        if (scratchPixels.size() < stride * std::size_t(h)) scratchPixels.resize(stride * std::size_t(h));
        // The fill composites over the scratch, so leftovers from the previous draw would show;
        // zeroing also leaves pixels outside `r` transparent for the final paint.
        std::memset(scratchPixels.data(), 0, stride * std::size_t(h));
        SurfacePtr scratch(cairo_image_surface_create_for_data(scratchPixels.data(), CAIRO_FORMAT_ARGB32, w,
                                                               h, static_cast<int>(stride)));
        if (cairo_surface_status(scratch.get()) != CAIRO_STATUS_SUCCESS) return;
        {
            ContextPtr sc(cairo_create(scratch.get()));
            // The scratch copies the context's whole matrix shifted by the box origin, so a user
            // point landing at device pixel (x, y) lands at scratch pixel (x - x0, y - y0).
            cairo_matrix_t m;
            cairo_get_matrix(cr, &m);
            m.x0 -= dx0;
            m.y0 -= dy0;
            cairo_set_matrix(sc.get(), &m);
            cairo_rectangle(sc.get(), r.minX(), r.minY(), r.width(), r.height());
            cairo_set_source(sc.get(), pattern);
            // Filled at full strength; `alpha` is applied only when the scratch is painted back.
            cairo_fill(sc.get());
        }
        cairo_surface_flush(scratch.get());
        swapRedBlue(cairo_image_surface_get_data(scratch.get()), std::size_t(w), std::size_t(h),
                    std::size_t(cairo_image_surface_get_stride(scratch.get())));
        cairo_surface_mark_dirty(scratch.get());
        cairo_save(cr);
        // The identity matrix places the scratch by device pixels; the context's clip still
        // applies to the paint.
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, scratch.get(), dx0, dy0);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
    }

    void drawImage(cairo_t* cr, const LayerProperties& p, double rasterScale, bool freshTarget = false) {
        const ImageRef& image = p.contents;
        // `image` is dereferenced unchecked: callers reach this only when p.contents is set.
        const Rect r = gravityRect(p, *image);
        if (r.isNull() || r.isEmpty() || !finiteRect(r)) return;
        bool bgra = false;
        SurfacePtr s = imageSurface(image, bgra);
        if (!s) return;
        const double iw = double(image->width()), ih = double(image->height());
        PatternPtr pattern(cairo_pattern_create_for_surface(s.get()));
        cairo_matrix_t m;
        // Layer points map to image pixels as px = iw / w * (x - minX) and py = ih / h * (maxY -
        // y), so image row 0 sits at the top of `r` in y-up layer space. With r (10, 20, 100, 50)
        // and a 200 x 100 image, point (10, 70) maps to pixel (0, 0).
        cairo_matrix_init(&m, iw / r.width(), 0, 0, -ih / r.height(), -r.minX() * iw / r.width(),
                          r.maxY() * ih / r.height());
        cairo_pattern_set_matrix(pattern.get(), &m);
        // PAD repeats the edge pixels, so filtering at the border of `r` does not blend with
        // transparency beyond the image.
        cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
        // Example: a 400 x 300 pixel image filling 100 x 75 points at raster scale 2 covers 200 x
        // 150 pixels, fewer than the image has, so the minification filter is used.
        const bool minifying = r.width() * rasterScale < iw || r.height() * rasterScale < ih;
        cairo_pattern_set_filter(pattern.get(),
                                 cairoFilter(minifying ? p.minificationFilter : p.magnificationFilter));
        fillImageRect(cr, pattern.get(), bgra, r, 1.0, freshTarget);
    }

    // --- Own content ----------------------------------------------------------

    static bool hasOwnContent(const LayerNode& n) { return n.props.contents || n.content; }
    // Metal and frame slot layers: a shown frame read at render time.
    static bool drawsShownFrame(const LayerNode& n) {
        return n.kind == LayerKind::metal || n.kind == LayerKind::frameSlot;
    }
    // Own content kept as a cached raster (a Metal layer's shown frame is
    // drawn directly instead).
    static bool hasRasterContent(const LayerNode& n) {
        // Shown frames are drawn at render time, so only contents images and other content types
        // are cached.
        return n.props.contents || (n.content && !drawsShownFrame(n));
    }

    Rect ownContentExtent(const LayerNode& n) {
        Rect e = Rect::null();
        // Both the contents image rect and the content object's own extent count towards the
        // raster's area.
        if (n.props.contents) e = e.unionWith(gravityRect(n.props, *n.props.contents));
        if (n.content) e = e.unionWith(n.content->extent(n.props));
        return e;
    }

    const Raster* contentRaster(const LayerNode& n) {
        if (!hasRasterContent(n)) return nullptr;
        const double scale = rasterScaleOf(n.props);
        // operator[] creates an empty entry for a layer seen for the first time; its requested
        // scale of 0 never matches, so it is drawn.
        auto& entry = content[n.layerId];
        entry.lastUsed = tick;
        if (entry.version == n.contentVersion && entry.requestedScale == scale) {
            ++stats.contentReused;
            // A matching entry without a surface means the last attempt drew nothing; null is
            // returned again until the version or the scale changes.
            return entry.raster.surface ? &entry.raster : nullptr;
        }
        ++stats.contentRasterized;
        entry.version = n.contentVersion;
        entry.requestedScale = scale;
        // Cleared before drawing so any failure below leaves an entry without a surface.
        entry.raster = Raster{};
        Raster plan;
        if (!planRaster(ownContentExtent(n), scale, plan)) return nullptr;
        ContextPtr cr = rasterContext(plan, CAIRO_FORMAT_ARGB32);
        if (!cr) return nullptr;
        // freshTarget holds because the raster was just created and nothing is on it yet; the
        // content object then draws over the image.
        if (n.props.contents) drawImage(cr.get(), n.props, plan.scale, true);
        if (n.content && !drawsShownFrame(n)) n.content->draw(cr.get(), n.props);
        // The context is destroyed before the flush so all drawing has reached the surface.
        cr.reset();
        cairo_surface_flush(plan.surface.get());
        entry.raster = std::move(plan);
        return &entry.raster;
    }

    // A Metal layer's shown frame over its bounds, as contents with resize
    // gravity; a frame slot's by the contents gravity, within the bounds.
    void drawMetalFrame(cairo_t* cr, const LayerNode& n, double alpha) {
        // Only MetalContent carries shown frames; a layer with any other content draws nothing
        // here.
        const auto* content = dynamic_cast<const detail::MetalContent*>(n.content.get());
        if (!content) return;
        MetalShownFrame frame;
        // The snapshot taken by render() wins, so the pixels drawn match the frame generation the
        // damage was computed for.
        if (auto it = metalFrames.find(n.layerId); it != metalFrames.end())
            frame = it->second;
        else
            frame = content->frame();
        const Rect r = n.props.bounds.standardized();
        // Recorded only on the frame's context, and even when the frame has no image, so a later
        // change of generation at this layer is noticed as damage.
        if (cr == frameContext) {
            MetalDrawn drawn;
            drawn.layerId = n.layerId;
            drawn.content = std::static_pointer_cast<const detail::MetalContent>(n.content);
            drawn.generation = frame.generation;
            if (!r.isEmpty() && finiteRect(r)) {
                // The device rect is the bounding box of the four mapped corners; unionWith
                // accumulates the zero-size rects one by one.
                double xs[4] = {r.minX(), r.maxX(), r.minX(), r.maxX()};
                double ys[4] = {r.minY(), r.minY(), r.maxY(), r.maxY()};
                for (int i = 0; i < 4; ++i) {
                    cairo_user_to_device(cr, &xs[i], &ys[i]);
                    drawn.deviceRect = drawn.deviceRect.unionWith(Rect(xs[i], ys[i], 0, 0));
                }
                if (!finiteRect(drawn.deviceRect))
                    drawn.deviceRect = Rect::null();
                else
                    drawn.deviceRect = drawn.deviceRect.insetBy(-1, -1);
            }
            metalDrawn.push_back(std::move(drawn));
        }
        if (!frame.image || r.isEmpty() || !finiteRect(r)) return;
        const Rect g = n.kind == LayerKind::frameSlot ? gravityRect(n.props, *frame.image) : r;
        // Frames spilling past the bounds under aspect-fill or centre gravity are cut at the
        // bounds.
        const Rect fill = g.intersection(r);
        if (g.isNull() || g.isEmpty() || !finiteRect(g) || fill.isNull() || fill.isEmpty()) return;
        bool bgra = false;
        SurfacePtr s = imageSurface(frame.image, bgra);
        if (!s) return;
        const double iw = double(frame.image->width()), ih = double(frame.image->height());
        PatternPtr pattern(cairo_pattern_create_for_surface(s.get()));
        cairo_matrix_t m;
        cairo_matrix_init(&m, iw / g.width(), 0, 0, -ih / g.height(), -g.minX() * iw / g.width(),
                          g.maxY() * ih / g.height());
        cairo_pattern_set_matrix(pattern.get(), &m);
        cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
        double sx = g.width(), sy = g.height();
        cairo_user_to_device_distance(cr, &sx, &sy);
        // Decided from the device size, since shown frames are drawn straight into the given
        // context rather than into a raster.
        const bool minifying = std::fabs(sx) < iw || std::fabs(sy) < ih;
        cairo_pattern_set_filter(
            pattern.get(), cairoFilter(minifying ? n.props.minificationFilter : n.props.magnificationFilter));
        fillImageRect(cr, pattern.get(), bgra, fill, alpha);
    }

    // The raster is painted through a clip of its own rect at `alpha`, with bilinear filtering
    // because the raster's scale need not match the device's.
    static void blit(cairo_t* cr, const Raster& r, double alpha) {
        PatternPtr pattern(cairo_pattern_create_for_surface(r.surface.get()));
        cairo_matrix_t m = r.patternMatrix();
        cairo_pattern_set_matrix(pattern.get(), &m);
        cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_BILINEAR);
        cairo_save(cr);
        cairo_rectangle(cr, r.rect.minX(), r.rect.minY(), r.rect.width(), r.rect.height());
        cairo_clip(cr);
        cairo_set_source(cr, pattern.get());
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
    }

    // --- Extents ----------------------------------------------------------------

    static bool drawsShadow(const LayerProperties& p) {
        // A shadow is drawn only with a colour of non-zero alpha and a non-zero clamped opacity.
        return p.shadowColor && p.shadowColor->alpha > 0 && clampUnit(p.shadowOpacity) > 0;
    }
    static double shadowReach(const LayerProperties& p) {
        const double r = finite(p.shadowRadius) && p.shadowRadius > 0 ? p.shadowRadius : 0;
        // Worked: radius 10 reaches 16 points beyond the shape; no radius still reserves 1 point.
        return 1.5 * r + 1;
    }
    static bool visible(const LayerNode& n) {
        // The layer's own tests that drawNode also applies, so extents and damage skip layers that
        // could not be drawn at all.
        return !n.props.hidden && clampUnit(n.props.opacity) > 0 && usable(n.props.toSuperlayer());
    }

    // The layer-space region a layer's drawing may touch (`extent`), and the
    // same without its own shadow (`body`).
    const ExtentEntry& extentOf(const LayerNode& n) {
        // A node with a new generation gets a fresh entry; the recursive calls below may add
        // entries to the map.
        auto& e = extents[n.generation];
        e.lastUsed = tick;
        if (e.generation == n.generation) return e;
        const LayerProperties& p = n.props;
        Rect body = Rect::null();
        // The background counts only with visible alpha, and then with its full bounds.
        if (p.backgroundColor && p.backgroundColor->alpha > 0) body = p.bounds.standardized();
        if (hasOwnContent(n)) body = body.unionWith(ownContentExtent(n));
        for (const auto& child : n.sublayers) {
            if (!visible(*child)) continue;
            Rect c = extentOf(*child).extent;
            // Each child's extent is mapped into this layer's space by the child's transform; a
            // rotated child contributes its bounding box.
            if (!c.isNull()) body = body.unionWith(c.applying(child->props.toSuperlayer()));
        }
        Rect all = body;
        if (drawsShadow(p)) {
            // Example: body 0...100 by 0...50, radius 10 (reach 16) and offset (0, -5) give
            // -16...116 by -21...61.
            Rect base = p.shadowPath ? p.shadowPath->boundingBox() : body;
            if (!base.isNull()) {
                const double reach = shadowReach(p);
                Rect s = base.insetBy(-reach, -reach);
                if (finite(p.shadowOffset.width) && finite(p.shadowOffset.height))
                    s = s.offsetBy(p.shadowOffset.width, p.shadowOffset.height);
                all = all.unionWith(s);
            }
        }
        // Intersecting with the plain bounds while the clip may be rounded only over-approximates.
        if (p.masksToBounds) {
            body = body.intersection(p.bounds);
            all = all.intersection(p.bounds);
        }
        // The mask's extent bounds the layer because drawSelf shows the body only where the mask
        // draws.
        if (n.mask) {
            Rect m = Rect::null();
            if (visible(*n.mask)) {
                Rect me = extentOf(*n.mask).extent;
                if (!me.isNull()) m = me.applying(n.mask->props.toSuperlayer());
            }
            body = body.intersection(m);
            all = all.intersection(m);
        }
        // `e` stays valid: map entries do not move when others are added.
        e.generation = n.generation;
        // Non-finite results are stored as null so no infinities reach cairo clips or damage.
        e.body = finiteRect(body) ? body : Rect::null();
        e.extent = finiteRect(all) ? all : Rect::null();
        return e;
    }

    // --- Shadows --------------------------------------------------------------

    void drawShadow(cairo_t* cr, const LayerNode& n, double alpha) {
        const LayerProperties& p = n.props;
        // Example: opacity 0.5, colour alpha 0.8 and inherited alpha 0.5 give 0.2; at 0 nothing is
        // drawn or rasterised.
        const double sa = clampUnit(p.shadowOpacity) * clampUnit(p.shadowColor->alpha) * alpha;
        if (sa <= 0) return;
        // A non-finite offset draws no shadow.
        if (!finite(p.shadowOffset.width) || !finite(p.shadowOffset.height)) return;
        const double radius = finite(p.shadowRadius) && p.shadowRadius > 0 ? p.shadowRadius : 0;
        const double scale = rasterScaleOf(p);

        auto& entry = shadows[n.layerId];
        entry.lastUsed = tick;
        // The raster depends only on shape, radius and requested scale. Colour, opacity, offset
        // and inherited alpha are applied when it is drawn, so changing them reuses it.
        const bool same = entry.radius == radius && entry.requestedScale == scale &&
                          (p.shadowPath ? (entry.generation == 0 && entry.path == p.shadowPath)
                                        : (!entry.path && entry.generation == n.generation));
        if (same) {
            ++stats.shadowsReused;
        } else {
            ++stats.shadowsRendered;
            // The entry is reset first, so a failed rebuild leaves no raster and nothing is drawn
            // until the key changes.
            entry = ShadowEntry{};
            entry.lastUsed = tick;
            entry.radius = radius;
            entry.requestedScale = scale;
            entry.path = p.shadowPath;
            entry.generation = p.shadowPath ? 0 : n.generation;
            // Without a path the shape is the layer's body, which leaves out its own shadow.
            Rect base = p.shadowPath ? p.shadowPath->boundingBox() : extentOf(n).body;
            Raster plan;
            if (!base.isNull() && planRaster(base.insetBy(-shadowReach(p), -shadowReach(p)), scale, plan)) {
                // A8 keeps only coverage; the colour comes from the source when the raster is used
                // as a mask.
                ContextPtr scr = rasterContext(plan, CAIRO_FORMAT_A8);
                if (scr) {
                    if (p.shadowPath) {
                        appendPathToContext(scr.get(), *p.shadowPath);
                        cairo_set_fill_rule(scr.get(), CAIRO_FILL_RULE_WINDING);
                        cairo_set_source_rgba(scr.get(), 0, 0, 0, 1);
                        cairo_fill(scr.get());
                    } else {
                        // Drawing the layer itself at full alpha and without its shadow makes its
                        // coverage the shadow's shape; drawSelf still applies the layer's mask and
                        // group rules.
                        drawSelf(scr.get(), n, 1.0, 1.0, false);
                    }
                    scr.reset();
                    cairo_surface_flush(plan.surface.get());
                    // The blur gets half the radius in raster pixels: radius 10 at scale 2 gives
                    // 10.
                    gaussianBlurAlpha(cairo_image_surface_get_data(plan.surface.get()),
                                      std::size_t(plan.width), std::size_t(plan.height),
                                      std::size_t(cairo_image_surface_get_stride(plan.surface.get())),
                                      radius / 2 * plan.scale);
                    cairo_surface_mark_dirty(plan.surface.get());
                    entry.raster = std::move(plan);
                }
            }
        }
        if (!entry.raster.surface) return;
        PatternPtr pattern(cairo_pattern_create_for_surface(entry.raster.surface.get()));
        // The offset shifts the pattern matrix, so one raster serves any offset.
        cairo_matrix_t m = entry.raster.patternMatrix(p.shadowOffset.width, p.shadowOffset.height);
        cairo_pattern_set_matrix(pattern.get(), &m);
        cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_BILINEAR);
        // The source alpha is colour alpha times opacity times inherited alpha, and the mask
        // multiplies it by the blurred coverage.
        setContextSourceColor(cr, *p.shadowColor, clampUnit(p.shadowOpacity) * alpha);
        cairo_mask(cr, pattern.get());
    }

    // --- Layers -----------------------------------------------------------------

    // Background, own content and sublayers, in layer space, with the
    // masksToBounds clip and (when asked) the layer's own shadow.
    void drawBody(cairo_t* cr, const LayerNode& n, double alpha, bool withShadow) {
        const LayerProperties& p = n.props;
        // Save and restore limit the masksToBounds clip to this layer and its sublayers.
        cairo_save(cr);
        if (p.masksToBounds) {
            roundedRectPath(cr, p.bounds, p.cornerRadius);
            cairo_clip(cr);
        }
        // The shadow is drawn inside the masksToBounds clip, so a clipping layer's shadow shows
        // only within its bounds, as extentOf assumes.
        if (withShadow && drawsShadow(p)) drawShadow(cr, n, alpha);
        // Each piece goes over the previous one: shadow, background, contents raster, shown frame,
        // then sublayers.
        if (p.backgroundColor && p.backgroundColor->alpha > 0) {
            roundedRectPath(cr, p.bounds, p.cornerRadius);
            setContextSourceColor(cr, *p.backgroundColor, alpha);
            cairo_fill(cr);
        }
        if (const Raster* r = contentRaster(n)) blit(cr, *r, alpha);
        if (drawsShownFrame(n)) drawMetalFrame(cr, n, alpha);
        // Sublayers are drawn in list order, later ones on top; each multiplies `alpha` by its own
        // opacity.
        for (const auto& child : n.sublayers)
            drawNode(cr, *child, alpha);
        cairo_restore(cr);
    }

    // Counts the pieces that can overlap; with fewer than two nothing overlaps, so group opacity
    // is not needed. Contents and a content object together count as one.
    int elementCount(const LayerNode& n) {
        int count = 0;
        if (n.props.backgroundColor && n.props.backgroundColor->alpha > 0) ++count;
        if (hasOwnContent(n)) ++count;
        if (drawsShadow(n.props)) ++count;
        for (const auto& c : n.sublayers)
            if (visible(*c)) ++count;
        return count;
    }

    // The layer in its own space: `alpha` is the product of the opacities down
    // to and including this layer's `opacity`.
    void drawSelf(cairo_t* cr, const LayerNode& n, double alpha, double opacity, bool withShadow) {
        // Without a group each piece carries the alpha itself, so overlapping pieces show through
        // each other; a group composes them first and fades the result once. A mask always needs a
        // group.
        const bool group = n.mask || (opacity < 1 && n.props.allowsGroupOpacity && elementCount(n) > 1);
        if (!group) {
            drawBody(cr, n, alpha, withShadow);
            return;
        }
        // The group is bounded by the extent with or without the shadow, following withShadow, and
        // by the current clip.
        const Rect ext = withShadow ? extentOf(n).extent : extentOf(n).body;
        if (ext.isNull() || ext.isEmpty()) return;
        cairo_save(cr);
        cairo_rectangle(cr, ext.minX(), ext.minY(), ext.width(), ext.height());
        cairo_clip(cr);
        double x0, y0, x1, y1;
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        // An empty clip would show nothing, so no group is pushed.
        if (x1 > x0 && y1 > y0) {
            cairo_push_group(cr);
            // The body is drawn at alpha 1 inside the group; `alpha` is applied once when
            // compositing.
            drawBody(cr, n, 1.0, withShadow);
            PatternPtr body(cairo_pop_group(cr));
            if (n.mask) {
                // The mask is drawn into an alpha-only group, placed by its own transform and
                // carrying `alpha`, so its coverage times alpha becomes the body's opacity.
                cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
                drawNode(cr, *n.mask, alpha);
                PatternPtr mask(cairo_pop_group(cr));
                cairo_set_source(cr, body.get());
                cairo_mask(cr, mask.get());
            } else {
                cairo_set_source(cr, body.get());
                cairo_paint_with_alpha(cr, alpha);
            }
        }
        cairo_restore(cr);
    }

    // The layer placed in its superlayer's space (the current user space).
    void drawNode(cairo_t* cr, const LayerNode& n, double parentAlpha) {
        if (n.props.hidden) return;
        const double opacity = clampUnit(n.props.opacity);
        // Example: parent alpha 0.8 and opacity 0.5 give 0.4 for this layer and the start for its
        // sublayers.
        const double alpha = parentAlpha * opacity;
        if (alpha <= 0) return;
        const AffineTransform t = n.props.toSuperlayer();
        if (!usable(t)) return;
        ++stats.layersDrawn;
        cairo_save(cr);
        cairo_matrix_t m = toCairo(t);
        // The layer's transform to its superlayer; save and restore keep siblings unaffected.
        cairo_transform(cr, &m);
        // Every layer reached through drawNode draws its own shadow.
        drawSelf(cr, n, alpha, opacity, true);
        cairo_restore(cr);
    }

    // --- Damage ---------------------------------------------------------------

    // Device rectangles (pixels, y down) whose content differs between the
    // previous frame's tree and the new one. Over-approximates.
    struct Damage {
        std::vector<Rect> rects;
        bool everything = false;
        // Null and empty rects are dropped; once `everything` is set, further rects are ignored.
        void add(Rect r) {
            if (everything || r.isNull() || r.isEmpty()) return;
            rects.push_back(r);
        }
    };

    static bool sameProps(const LayerProperties& a, const LayerProperties& b) {
        // NaN equals NaN here, so a NaN property does not count as a change on every frame.
        auto eq = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
        return a.bounds.origin == b.bounds.origin && a.bounds.size == b.bounds.size &&
               a.position == b.position && a.anchorPoint == b.anchorPoint && a.transform == b.transform &&
               eq(a.contentsScale, b.contentsScale) && a.hidden == b.hidden && eq(a.opacity, b.opacity) &&
               a.backgroundColor == b.backgroundColor && eq(a.cornerRadius, b.cornerRadius) &&
               a.masksToBounds == b.masksToBounds && a.allowsGroupOpacity == b.allowsGroupOpacity &&
               a.contents == b.contents && a.contentsGravity == b.contentsGravity &&
               a.minificationFilter == b.minificationFilter &&
               a.magnificationFilter == b.magnificationFilter && a.shadowColor == b.shadowColor &&
               eq(a.shadowOpacity, b.shadowOpacity) && eq(a.shadowRadius, b.shadowRadius) &&
               a.shadowOffset == b.shadowOffset && a.shadowPath == b.shadowPath;
    }

    void damageNode(const LayerNode& n, const AffineTransform& parent, Damage& d) {
        if (!visible(n)) return;
        const Rect e = extentOf(n).extent;
        if (e.isNull()) return;
        // The extent in the layer's own space is mapped by its transform and then by the parent
        // chain to device pixels, as a bounding box.
        d.add(e.applying(n.props.toSuperlayer().concatenating(parent)));
    }

    void diff(const LayerNode& o, const LayerNode& n, const AffineTransform& parentOld,
              const AffineTransform& parentNew, Damage& d) {
        if (d.everything) return;
        // The same node object under the same transform is taken as unchanged and its subtree is
        // skipped.
        if (&o == &n && parentOld == parentNew) return;
        // The layer's own drawing counts as unchanged only with the same id, placement,
        // properties, content version and object, mask node and kind.
        const bool sameOwn = o.layerId == n.layerId && parentOld == parentNew &&
                             sameProps(o.props, n.props) && o.contentVersion == n.contentVersion &&
                             o.content == n.content && o.mask == n.mask && o.kind == n.kind;
        // A shadow without a path follows the whole subtree.
        const bool subtreeShadow = drawsShadow(n.props) && !n.props.shadowPath;
        bool sameList = o.sublayers.size() == n.sublayers.size();
        for (std::size_t i = 0; sameList && i < o.sublayers.size(); ++i)
            sameList = o.sublayers[i]->layerId == n.sublayers[i]->layerId;
        // A changed own drawing, a shadow following the subtree, or a changed sublayer list
        // damages the whole old and new extents, covering the layer where it was and where it is.
        if (!sameOwn || subtreeShadow || !sameList) {
            damageNode(o, parentOld, d);
            damageNode(n, parentNew, d);
            return;
        }
        // With its own drawing unchanged, an invisible layer was invisible in both trees, so
        // nothing below it can show.
        if (!visible(n)) return;
        // Sublayers are compared pairwise by position, which sameList has shown carry the same
        // ids, under the transform both trees share.
        const AffineTransform self = n.props.toSuperlayer().concatenating(parentNew);
        for (std::size_t i = 0; i < n.sublayers.size(); ++i)
            diff(*o.sublayers[i], *n.sublayers[i], self, self, d);
    }

    void evict() {
        // Example: an entry last used at tick 10 survives through tick 100 and is dropped at tick
        // 101.
        auto old = [&](std::uint64_t used) { return used + kCacheFrames < tick; };
        std::erase_if(content, [&](const auto& kv) { return old(kv.second.lastUsed); });
        std::erase_if(shadows, [&](const auto& kv) { return old(kv.second.lastUsed); });
        std::erase_if(extents, [&](const auto& kv) { return old(kv.second.lastUsed); });
        // Converted images are also dropped as soon as their image has expired.
        std::erase_if(images,
                      [&](const auto& kv) { return old(kv.second.lastUsed) || kv.second.image.expired(); });
    }
};

Compositor::Compositor() : impl_(std::make_unique<Impl>()) {}
Compositor::~Compositor() = default;

// Counts from the latest render() or renderInContext(); each call resets them.
const CompositorStats& Compositor::lastStats() const {
    return impl_->stats;
}

// Drops every cache and the kept frame, so the next render() draws everything.
void Compositor::purge() {
    impl_->content.clear();
    impl_->shadows.clear();
    impl_->extents.clear();
    impl_->images.clear();
    impl_->metalDrawn.clear();
    impl_->frame.reset();
    impl_->frameBytes = 0;
    impl_->frameValid = false;
    impl_->frameTree.reset();
}

// Draws `tree` at `scale` pixels per point into `target`: the kept frame is reused when nothing
// changed, repaired over its damaged pixels when the change is small, and redrawn otherwise; the
// result is always copied out of the kept frame.
Result<void> Compositor::render(const LayerNodeRef& tree, double scale, PixelBuffer target,
                                const RenderOptions& options) {
    // The target needs at least four bytes per pixel in a row and sides within kMaxImageSide.
    if (!target.data || target.width == 0 || target.height == 0 || target.width > kMaxImageSide ||
        target.height > kMaxImageSide || target.bytesPerRow < target.width * 4)
        return Error("plat.graphics", 10, "Render target is not a usable pixel buffer");
    if (!finite(scale) || scale <= 0) return Error("plat.graphics", 11, "Render scale is not usable");
    // The drawing libraries must load before any cairo call below; their error is passed on.
    if (auto loaded = detail::loadDrawingLibraries(); !loaded) return loaded.error();

    Impl& d = *impl_;
    ++d.tick;
    d.stats = CompositorStats{};
    // The kept frame is tightly packed, whatever the target's row stride.
    const std::size_t w = target.width, h = target.height, stride = w * 4;
    // A null tree has generation 0 and draws only the clear colour.
    const std::uint64_t generation = tree ? tree->generation : 0;

    // The kept frame can be reused or repaired only if it was drawn at this scale, size and clear
    // colour.
    const bool sameTarget = d.frameValid && d.frameScale == scale && d.frameWidth == w &&
                            d.frameHeight == h && d.frameClear == options.clearColor;
    // Metal layers of the previous frame whose shown frame has changed since.
    std::vector<Rect> metalDamage;
    // Each Metal layer drawn last time is asked once for its current shown frame; that snapshot
    // feeds both the damage and the drawing.
    d.metalFrames.clear();
    bool metalChanged = false;
    for (const auto& drawn : d.metalDrawn) {
        MetalShownFrame now = drawn.content->frame();
        if (now.generation != drawn.generation) {
            metalChanged = true;
            metalDamage.push_back(drawn.deviceRect);
        }
        d.metalFrames[drawn.layerId] = std::move(now);
    }
    // The same tree generation and no changed shown frame mean the kept frame is copied as it is.
    bool reuse = sameTarget && d.frameGeneration == generation && !metalChanged;

    // Pixel rectangles to redraw over the previous frame; empty with
    // `partial` false means the whole frame.
    std::vector<Rect> redraw;
    bool partial = false;
    // Damage needs both trees; the first render, or one after a failure or purge, redraws fully.
    if (!reuse && sameTarget && d.frameTree && tree) {
        Impl::Damage damage;
        // Maps root superlayer points to device pixels with y flipped, as the frame context does
        // below: at scale 2 on a 600-pixel-high frame, point (10, 0) lands on pixel (20, 600).
        const AffineTransform device(scale, 0, 0, -scale, 0, double(h));
        d.diff(*d.frameTree, *tree, device, device, damage);
        for (const Rect& r : metalDamage)
            damage.add(r);
        double area = 0;
        const Rect frameRect(0, 0, double(w), double(h));
        for (const Rect& r : damage.rects) {
            Rect c = r.intersection(frameRect);
            if (c.isNull() || !finiteRect(c)) continue;
            // Snapped with integral and clipped to the frame again, so redraw rects cover whole
            // pixels.
            c = c.integral().intersection(frameRect);
            if (c.isNull()) continue;
            // Overlapping rectangles become their union.
            for (bool merged = true; merged;) {
                merged = false;
                // After a merge the grown rect may meet rects already passed, so the scan restarts
                // until nothing merges.
                for (std::size_t i = 0; i < redraw.size(); ++i) {
                    if (!redraw[i].intersects(c)) continue;
                    c = c.unionWith(redraw[i]);
                    redraw.erase(redraw.begin() + static_cast<std::ptrdiff_t>(i));
                    merged = true;
                    break;
                }
            }
            redraw.push_back(c);
        }
        for (const Rect& r : redraw)
            area += r.width() * r.height();
        // More than 32 rects collapse to their bounding box, keeping the clip path small; `area`
        // then counts the box.
        if (redraw.size() > 32) {
            Rect box = Rect::null();
            for (const Rect& r : redraw)
                box = box.unionWith(r);
            redraw.assign(1, box);
            area = box.width() * box.height();
        }
        // A repair is kept only under 60% of the frame: at 1000 x 800 pixels the redraw must stay
        // under 480000 pixels, otherwise everything is redrawn.
        partial = area < 0.6 * double(w) * double(h);
        if (partial && redraw.empty()) reuse = true; // nothing visible changed
    }

    if (!reuse) {
        // Marked invalid until drawing succeeds.
        d.frameValid = false;
        // A new buffer only when the byte size changes; partial redraws rely on the buffer still
        // holding the previous frame.
        if (d.frameBytes != stride * h) {
            d.frame.reset(new std::uint8_t[stride * h]);
            d.frameBytes = stride * h;
        }
        SurfacePtr surface(cairo_image_surface_create_for_data(d.frame.get(), CAIRO_FORMAT_ARGB32, int(w),
                                                               int(h), int(stride)));
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
            return Error("plat.graphics", 12, "Cannot make the frame surface");
        ContextPtr cr(cairo_create(surface.get()));
        markRgbaOrder(cr.get());
        // The clip is the union of the redraw rects; every other pixel keeps the previous frame.
        if (partial) {
            for (const Rect& r : redraw) {
                cairo_rectangle(cr.get(), r.minX(), r.minY(), r.width(), r.height());
                d.stats.pixelsRedrawn += std::size_t(r.width() * r.height());
            }
            cairo_clip(cr.get());
        } else {
            d.stats.pixelsRedrawn = w * h;
        }
        // SOURCE replaces pixels with the clear colour, even a transparent one, instead of
        // blending over the old frame.
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        setContextSourceColor(cr.get(), options.clearColor);
        cairo_paint(cr.get());
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
        // Root superlayer space: y up and points times `scale`, matching `device` used for the
        // damage.
        cairo_translate(cr.get(), 0, double(h));
        cairo_scale(cr.get(), scale, -scale);
        // Refilled by drawMetalFrame during this draw, for every Metal layer the traversal
        // reaches, including layers outside the clip.
        d.metalDrawn.clear();
        // Lets drawMetalFrame tell the frame's context from the raster contexts used for shadows
        // and contents.
        d.frameContext = cr.get();
        if (tree) d.drawNode(cr.get(), *tree, 1.0);
        d.frameContext = nullptr;
        // Read before the context is destroyed; a cairo error at any drawing step stays in the
        // context's status.
        const cairo_status_t status = cairo_status(cr.get());
        cr.reset();
        cairo_surface_flush(surface.get());
        surface.reset();
        if (status != CAIRO_STATUS_SUCCESS) {
            // Without a kept tree the next render cannot diff and redraws fully.
            d.frameTree.reset();
            return Error("plat.graphics", 13, cairo_status_to_string(status));
        }
        d.frameValid = true;
        d.frameScale = scale;
        d.frameWidth = w;
        d.frameHeight = h;
        d.frameClear = options.clearColor;
        // Eviction runs only after a successful draw; a reused frame skips it.
        d.evict();
    } else {
        d.stats.frameReused = true;
    }
    // Updated on reuse as well, so the next diff starts from this tree.
    d.frameGeneration = generation;
    d.frameTree = tree;
    // The snapshot is dropped, so drawMetalFrame outside render() reads live frames.
    d.metalFrames.clear();

    // Rows are copied one at a time when the target's stride has padding.
    if (target.bytesPerRow == stride) {
        std::memcpy(target.data, d.frame.get(), stride * h);
    } else {
        for (std::size_t y = 0; y < h; ++y)
            std::memcpy(target.data + y * target.bytesPerRow, d.frame.get() + y * stride, stride);
    }
    return success();
}

// Renders into a new, tightly packed buffer and wraps it as premultiplied RGBA, the byte order the
// frame is drawn in. It shares the kept frame with render(), so a following render() at another
// size or scale redraws fully.
Result<ImageRef> Compositor::renderImage(const LayerNodeRef& tree, std::size_t width, std::size_t height,
                                         double scale, const RenderOptions& options) {
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide)
        return Error("plat.graphics", 10, "Render size is not usable");
    std::vector<std::uint8_t> pixels(width * height * 4);
    auto r = render(tree, scale, PixelBuffer{pixels.data(), width, height, width * 4}, options);
    if (!r) return r.error();
    return Image::make(width, height, PixelFormat::rgba8Premultiplied, std::move(pixels));
}

// Draws a subtree into a caller's context whose current matrix is taken as the root layer's own
// space: the root's own transform is not applied, only its opacity. No kept frame or damage is
// involved.
void Compositor::renderInContext(cairo_t* cr, const LayerNodeRef& tree) {
    if (!cr || !tree || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return;
    Impl& d = *impl_;
    ++d.tick;
    d.stats = CompositorStats{};
    const LayerNode& n = *tree;
    if (n.props.hidden) return;
    const double opacity = clampUnit(n.props.opacity);
    if (opacity <= 0) return;

    // Device box of the subtree within the context's clip.
    const Rect ext = d.extentOf(n).extent;
    // The root's extent, shadow included, bounds the offscreen raster.
    if (ext.isNull() || ext.isEmpty()) return;
    // The zero-area case was already refused above; the box still rejects a result of zero pixels.
    const std::optional<DeviceBox> box = visibleDeviceBox(cr, ext, false);
    if (!box) return;
    const double dx0 = box->x0, dy0 = box->y0;
    const int w = box->width, h = box->height;

    // A new transparent surface sized to the visible device pixels.
    SurfacePtr off(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (cairo_surface_status(off.get()) != CAIRO_STATUS_SUCCESS) return;
    {
        ContextPtr oc(cairo_create(off.get()));
        // Drawn red first like the frame, then swapped back below, because the caller's unmarked
        // context uses cairo's own order.
        markRgbaOrder(oc.get());
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        m.x0 -= dx0;
        m.y0 -= dy0;
        cairo_set_matrix(oc.get(), &m);
        // drawSelf rather than drawNode skips the root's transform; alpha and opacity are both the
        // root's opacity since it has no parent.
        d.drawSelf(oc.get(), n, opacity, opacity, true);
    }
    cairo_surface_flush(off.get());
    swapRedBlue(cairo_image_surface_get_data(off.get()), std::size_t(w), std::size_t(h),
                std::size_t(cairo_image_surface_get_stride(off.get())));
    cairo_surface_mark_dirty(off.get());
    cairo_save(cr);
    // The identity matrix places the offscreen by device pixels; the caller's clip still applies
    // to the paint.
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, off.get(), dx0, dy0);
    cairo_paint(cr);
    cairo_restore(cr);
    // Evicts caches unused for 90 ticks, as render() does after drawing.
    d.evict();
}

} // namespace plat
