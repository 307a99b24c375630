#pragma once
// The software compositor: draws published layer trees (layer.hpp) with Cairo.
//
// - render() draws a tree into an RGBA8 premultiplied buffer (row 0 at the
//   top). The buffer shows the root layer's superlayer space: point (0, 0) at
//   the buffer's lower left, `scale` pixels per point; the root's own position,
//   anchor point and transform apply.
// - renderInContext() draws one layer subtree in the layer's own coordinate
//   space into a cairo context whose user space the caller has set up as y-up
//   points (as a Core Graphics context is); the layer's own position and
//   transform are not applied. Used for still snapshots.
//
// Caching: each layer's own raster content (contents image by gravity, text,
// shape, gradient) is kept per layer and redrawn only when the layer's content
// version or raster scale changes; shadows are kept per subtree generation. A
// tree identical to the previous frame's (same snapshot node, size and scale)
// is answered with a copy of the previous frame; otherwise only the pixels
// under layers that changed since the previous frame are drawn again.
//
// A Compositor is used by one thread at a time; separate compositors may run
// concurrently on any threads, over the same published trees.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/core/result.hpp"
#include "platform/graphics/color.hpp"
#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"

typedef struct _cairo cairo_t;

namespace plat {

// Borrowed pixels: RGBA8 premultiplied, `bytesPerRow` apart, row 0 at the top.
struct PixelBuffer {
    std::uint8_t* data = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;
};

struct CompositorStats {
    bool frameReused = false;          // the whole previous frame was copied
    std::size_t pixelsRedrawn = 0;     // pixels drawn again (the rest kept from the previous frame)
    std::size_t layersDrawn = 0;       // layers visited and drawn
    std::size_t contentRasterized = 0; // own-content rasters (re)made
    std::size_t contentReused = 0;     // own-content rasters taken from the cache
    std::size_t shadowsRendered = 0;   // shadow masks (re)made
    std::size_t shadowsReused = 0;
};

struct RenderOptions {
    // Filled first; transparent by default.
    Color clearColor = Color::clear();
};

class Compositor {
  public:
    Compositor();
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Draws `tree` (null draws only the clear colour) into `target`. Fails for
    // a buffer that is null, empty, larger than kMaxImageSide a side, has a
    // row length under width * 4, for a scale that is not finite and > 0,
    // and with the loader's error when the drawing libraries cannot be
    // loaded.
    Result<void> render(const LayerNodeRef& tree, double scale, PixelBuffer target,
                        const RenderOptions& options = {});
    // The same into a new image of width x height pixels.
    Result<ImageRef> renderImage(const LayerNodeRef& tree, std::size_t width, std::size_t height,
                                 double scale, const RenderOptions& options = {});
    // See above. The context's current clip and transform are respected.
    // A context exists only once the drawing libraries are loaded.
    void renderInContext(cairo_t* cr, const LayerNodeRef& tree);

    const CompositorStats& lastStats() const;
    // Drops every cached raster and the remembered frame.
    void purge();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Adds `path` to the context's current path (cairo's y-down space is not
// flipped here: the path's coordinates are used as they are).
void appendPathToContext(cairo_t* cr, const Path& path);

// The compositor's own contexts draw in RGBA byte order, which cairo does by
// swapping red and blue in every colour it is given; contexts made elsewhere
// use cairo's order. Code drawing into a context it was handed (a layer kind's
// content, text) sets colours through these so both kinds of context work.
Color contextColor(cairo_t* cr, const Color& c);
void setContextSourceColor(cairo_t* cr, const Color& c, double extraAlpha = 1);

} // namespace plat
