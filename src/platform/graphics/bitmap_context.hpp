#pragma once
// An offscreen bitmap to draw into (8 bits per component, premultiplied
// RGBA), made into an image when done.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/color.hpp"
#include "platform/graphics/image.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace plat {

class BitmapContext {
  public:
    // Nothing when the size is zero, above kMaxImageSide a side, or the
    // bitmap cannot be made (the drawing libraries cannot be loaded, say).
    static std::unique_ptr<BitmapContext> make(std::size_t width, std::size_t height);
    // A context drawing straight into caller memory, which must outlive it:
    // 32-bit little-endian words with premultiplied alpha first (bitmap
    // info 0x2002: bytes blue, green, red, alpha), rows bytesPerRow apart.
    // Nothing for null data, a zero side or one above kMaxImageSide, a row
    // length under width * 4 or not a multiple of 4, or drawing libraries
    // that cannot be loaded.
    static std::unique_ptr<BitmapContext> wrap(std::uint8_t* data, std::size_t width, std::size_t height,
                                               std::size_t bytesPerRow);
    ~BitmapContext();
    BitmapContext(const BitmapContext&) = delete;
    BitmapContext& operator=(const BitmapContext&) = delete;

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    cairo_t* context() const { return cr_; }

    // From here on drawing is in points of `scale` pixels, origin at the
    // lower left, y up.
    void useLowerLeftOrigin(double scale);

    // Every pixel becomes `color` (replaced, not blended), whatever the
    // current transform.
    void fill(const Color& color);

    // The pixels drawn so far as an image (RGBA byte order).
    ImageRef makeImage(ColorSpace space = ColorSpace::deviceRGB) const;

  private:
    // Takes the surface; nothing when it or its context failed.
    static std::unique_ptr<BitmapContext> adopt(cairo_surface_t* surface, std::size_t width,
                                                std::size_t height);
    BitmapContext(cairo_surface_t* surface, cairo_t* cr, std::size_t width, std::size_t height)
        : surface_(surface), cr_(cr), width_(width), height_(height) {}
    cairo_surface_t* surface_;
    cairo_t* cr_;
    std::size_t width_, height_;
};

} // namespace plat
