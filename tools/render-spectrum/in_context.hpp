#pragma once
// A spectrum layer's shown frame as the wallpaper shows it: the layer in the
// middle of a flat background as wide as the layer and twice its height,
// composited by the software compositor that draws the remote contexts, so
// the edges of the layer's drawable can be looked at and measured. Used by
// render-spectrum and the renderer's pixel tests.

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/core/result.hpp"
#include "platform/graphics/color.hpp"
#include "platform/graphics/compositor.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"

namespace cantovela::tools {

struct InContext {
    plat::ImageRef picture; // width x 2 height points at the scale, row 0 at the top
    std::size_t top = 0;    // the picture's row that holds the drawable's top row
    std::size_t rows = 0;   // the drawable's rows
};

// The layer leaves the picture's tree again before this returns.
inline plat::Result<InContext> in_context(const std::shared_ptr<plat::MetalLayer>& layer, double width,
                                          double height, double scale, const plat::Color& background) {
    InContext result;
    result.rows = static_cast<std::size_t>(std::round(height * scale));
    // Whole pixels above and below, so the frame is not resampled.
    result.top = result.rows / 2;
    const double rows = static_cast<double>(result.rows);
    auto root = plat::Layer::make();
    plat::Transaction::begin();
    root->setFrame(plat::Rect(0, 0, width, 2 * rows / scale));
    root->setBackgroundColor(background);
    layer->setFrame(plat::Rect(0, (rows - static_cast<double>(result.top)) / scale, width, rows / scale));
    root->addSublayer(layer);
    plat::Transaction::commit();
    plat::Compositor compositor;
    auto picture = compositor.renderImage(
        root->committedTree(), static_cast<std::size_t>(std::round(width * scale)), 2 * result.rows, scale);
    plat::Transaction::begin();
    layer->removeFromSuperlayer();
    plat::Transaction::commit();
    if (!picture) return picture.error();
    result.picture = std::move(picture).value();
    return result;
}

} // namespace cantovela::tools
