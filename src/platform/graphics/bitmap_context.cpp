/*
 * Wraps a Cairo ARGB32 image surface and its drawing context so callers can draw offscreen and
 * turn the result into an RGBA image. make and wrap both check their arguments, load the drawing
 * libraries, create a surface and hand it to adopt. adopt checks the surface and the context, and
 * either keeps both or destroys them. Callers draw through context(); fill and useLowerLeftOrigin
 * act on that same context, and makeImage copies the surface's native words out in byte order.
 */
#include "platform/graphics/bitmap_context.hpp"

#include <cairo.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/graphics/drawing_libraries.hpp"

namespace plat {

std::unique_ptr<BitmapContext> BitmapContext::make(std::size_t width, std::size_t height) {
    // The same side limits apply to wrap, so both ways of making a context accept the same sizes.
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return nullptr;
    if (!detail::loadDrawingLibraries()) return nullptr;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    return adopt(surface, width, height);
}

std::unique_ptr<BitmapContext> BitmapContext::wrap(std::uint8_t* data, std::size_t width, std::size_t height,
                                                   std::size_t bytesPerRow) {
    if (!data || width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) return nullptr;
    // Cairo takes the stride as an int, hence the INT_MAX bound; rows must be at least width words
    // long and whole words apart.
    if (bytesPerRow < width * 4 || bytesPerRow % 4 != 0 || bytesPerRow > INT_MAX) return nullptr;
    if (!detail::loadDrawingLibraries()) return nullptr;
    // Cairo's ARGB32 is a native 32-bit word with alpha in the high byte:
    // on little-endian machines exactly the layout asked for.
    static_assert(std::endian::native == std::endian::little);
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                            static_cast<int>(height), static_cast<int>(bytesPerRow));
    return adopt(surface, width, height);
}

// On every failure path the surface is destroyed here, so callers never have to release it
// themselves.
std::unique_ptr<BitmapContext> BitmapContext::adopt(cairo_surface_t* surface, std::size_t width,
                                                    std::size_t height) {
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return std::unique_ptr<BitmapContext>(new BitmapContext(surface, cr, width, height));
}

// Cairo's context holds its own reference to the surface, so destroying the context first and the
// surface second releases both.
BitmapContext::~BitmapContext() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

void BitmapContext::useLowerLeftOrigin(double scale) {
    // Resets any earlier transform, so calling this twice does not compound the flip. For example,
    // with height 100 and scale 2, point (10, 10) lands on device pixel (20, 80).
    cairo_identity_matrix(cr_);
    cairo_translate(cr_, 0, static_cast<double>(height_));
    cairo_scale(cr_, scale, -scale);
}

void BitmapContext::fill(const Color& color) {
    const Color c = color.clamped();
    // save and restore bring back the clip and operator that were reset for the paint. SOURCE
    // replaces pixels instead of blending, and paint covers the whole surface whatever the
    // transform.
    cairo_save(cr_);
    cairo_reset_clip(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
    cairo_paint(cr_);
    cairo_restore(cr_);
}

ImageRef BitmapContext::makeImage(ColorSpace space) const {
    // Cairo keeps premultiplied ARGB in native 32-bit words; images are bytes
    // in RGBA order.
    cairo_surface_flush(surface_);
    // The stride can exceed width * 4, so each row is located by stride rather than packed width.
    const int stride = cairo_image_surface_get_stride(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    std::vector<std::uint8_t> pixels(width_ * height_ * 4);
    std::uint8_t* out = pixels.data();
    for (std::size_t y = 0; y < height_; ++y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (std::size_t x = 0; x < width_; ++x) {
            // The word is red in bits 16..23, green in 8..15, blue in 0..7 and alpha in 24..31. It
            // is emitted as bytes R, G, B, A, still premultiplied.
            const std::uint32_t p = row[x];
            *out++ = static_cast<std::uint8_t>(p >> 16);
            *out++ = static_cast<std::uint8_t>(p >> 8);
            *out++ = static_cast<std::uint8_t>(p);
            *out++ = static_cast<std::uint8_t>(p >> 24);
        }
    }
    auto made = Image::make(width_, height_, PixelFormat::rgba8Premultiplied, std::move(pixels), 0, space);
    // A failed Image::make yields null rather than an error.
    return made ? std::move(made).value() : nullptr;
}

} // namespace plat
